// Bundle transfers beside curl on the same bytes and the same servers, each the median of five
// runs:
//  - the file-transfer client sending a 1 MiB file: "req" through the stand-in router to the
//    file-transfer stand-in, then the PUT to its HTTP store, beside curl putting the same
//    bytes to that store;
//  - the file-transfer client downloading a 1 MiB archive from loopback nginx into the
//    uploads' staging folder, beside curl fetching the same URL.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "BenchSupport.h"
#include "CloudStandIns.h"
#include "CloudTestKeys.h"
#include "Libs/Auth/Auth_Client.h"
#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/Platform.h"
#include "Libs/Scheduler.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/tolm/Client/tolmClient.h"
#include "Libs/wCom/Client/CloudClient.h"
#include "NetPeers.h"
#include "StaticWeb.h"
#include "TestSupport.h"
#include "TransferStandIn.h"

namespace {

constexpr size_t kFileBytes = 1 << 20;
constexpr const char* kDevice = "aaaaaaaa-0000-4000-8000-0000000000be";

void WriteBytes(const std::string& path, unsigned seed)
{
  std::string bytes(kFileBytes, '\0');
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = char(i * 31 + seed * 7 + (i >> 12));
  std::ofstream(path, std::ios::binary) << bytes;
}

double Seconds(std::chrono::steady_clock::time_point start)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Report(benchmark::State& state, double client, double curl, const char* name)
{
  const double iterations = double(state.iterations());
  if (client <= 0 || curl <= 0) return;
  state.counters[std::string(name) + "_ms"] = client / iterations * 1000;
  state.counters["curl_ms"] = curl / iterations * 1000;
  state.counters["vs_curl"] = curl / client;
}

// Waits for the file's end: true when done.
bool Drive(tolmClientFile* file)
{
  const int64_t deadline = Platform_MonotonicMS() + 60000;
  while (file->state != tolmClientFile_DONE && file->state != tolmClientFile_FAILED &&
         file->state != tolmClientFile_FAILED_FOR_GOOD && Platform_MonotonicMS() < deadline)
    StateMachineWorker_Work(nullptr);
  return file->state == tolmClientFile_DONE;
}

void BM_TolmSend1MiB(benchmark::State& state)
{
  VLog_SetGlobalLevel(VLOG_LEVEL_ERR + 1);
  vorn_test::TempRoot root;
  cloud_test::CloudStandIns cloud(root.base());
  transfer_test::TransferStandIn transfer(cloud, root.base());
  if (!cloud.MakeMaster({root.root()}) || !cloud.StartRouter() || !cloud.StartServer() || !transfer.Start()) {
    state.SkipWithError("the stand-ins could not start");
    return;
  }
  ComPublicKey_SetMasterKeyPath(nullptr);
  cloud_test::MakeKeyPair(kDevice, ComKey_Size_1024, ComKey_KeyType_Device);
  if (!cloud_test::ConnectDevice(kDevice, cloud.port)) {
    state.SkipWithError("the device could not connect");
    return;
  }
  tolmClient_Initialize();

  // curl's file under a name of its own, with keys the store checks.
  const std::string name = "0123456789abcdef0123456789abcdef", key = "00112233445566778899aabbccddeeff";
  std::ofstream(transfer.store + "/" + name + ".keys") << key << "\n" << key << "\n";
  double client = 0, curl = 0;
  unsigned seed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string path = "send-" + std::to_string(++seed) + ".bin";
    WriteBytes(path, seed);  // new bytes: the server has no copy, so each send uploads
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    tolmClientFile* file = nullptr;
    const bool sent = tolmClient_OpenFile(path.c_str(), &file) == 0 && Drive(file);
    client += Seconds(start);
    tolmClient_CloseFile(&file);
    if (!sent) {
      state.SkipWithError("the send failed");
      break;
    }
    state.PauseTiming();
    const auto curlStart = std::chrono::steady_clock::now();
    if (net_test::Run("curl -sf -o /dev/null -T " + path + " '" + transfer.HttpUrl() + "/" + name + "?key=" + key +
                      "'") != 0)
      state.SkipWithError("curl failed");
    curl += Seconds(curlStart);
    state.ResumeTiming();
  }
  Report(state, client, curl, "client");
  tolmClient_Dispose();
  SimpleHTTPClient_DisposeAll();
  cloud_test::DisconnectDevice();
}
BENCHMARK(BM_TolmSend1MiB)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

void BM_UploadDownload1MiB(benchmark::State& state)
{
  VLog_SetGlobalLevel(VLOG_LEVEL_ERR + 1);
  vorn_test::TempRoot root;
  vorn_test::StaticWeb web(root.base());
  if (!web.Start()) {
    state.SkipWithError("nginx could not start (scripts/deps)");
    return;
  }
  WriteBytes(web.www + "/upload.bundle", 1);
  const std::string url = web.Url("upload.bundle");
  StateMachineWorker_Initialize();
  std::filesystem::create_directories("bundles/.staging");
  double client = 0, curl = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    tolmClientFile* file = nullptr;
    const bool fetched =
        tolmClient_OpenFileForReceive("bundles/.staging/upload.bundle", url.c_str(), &file) == 0 && Drive(file);
    client += Seconds(start);
    tolmClient_CloseFile(&file);
    if (!fetched) {
      state.SkipWithError("the download failed");
      break;
    }
    state.PauseTiming();
    const auto curlStart = std::chrono::steady_clock::now();
    if (net_test::Run("curl -sf -o curl.bundle " + url) != 0) state.SkipWithError("curl failed");
    curl += Seconds(curlStart);
    state.ResumeTiming();
  }
  Report(state, client, curl, "client");
  tolmClient_Dispose();
  SimpleHTTPClient_DisposeAll();
  StateMachineWorker_Dispose();
}
BENCHMARK(BM_UploadDownload1MiB)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
