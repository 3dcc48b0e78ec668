// Bundle transfers beside curl on the same bytes and the same servers, each the median of five
// runs:
//  - the file-transfer client sending a 1 MiB file: "req" through the stand-in router to the
//    file-transfer stand-in, then the PUT to its HTTP store, beside curl putting the same
//    bytes to that store;
//  - the file-transfer client downloading a 1 MiB archive from loopback nginx into the
//    uploads' staging folder, beside curl fetching the same URL;
//  - the install of a 1 MiB, a 10 MiB and a 500-member archive (one blocking
//    Bundles_ProcessFile each, undone outside the timing), beside unzip -t, sha256sum and
//    openssl pkeyutl -verifyrecover run together on the same archive with its signature and
//    the publisher's public key. The members are ".font" payloads, which the install inflates
//    and hashes against the manifest as its peer does with every byte; their registration is
//    then refused (no display service runs, and random bytes are no font), which costs nothing
//    beside the hashing.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "BenchSupport.h"
#include "CloudStandIns.h"
#include "CloudTestKeys.h"
#include "Libs/Auth/Auth_Client.h"
#include "Libs/Bundles/Bundles.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/Platform.h"
#include "Libs/Scheduler.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/tolm/Client/tolmClient.h"
#include "Libs/uuid.h"
#include "Libs/wCom/Client/CloudClient.h"
#include "LogCapture.h"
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

// The master pair and the three archives, made once per program: each archive with the
// signature member and the publisher's public key in PEM beside it for openssl.
class InstallArchives {
public:
  static InstallArchives& Get()
  {
    static InstallArchives archives;
    return archives;
  }
  bool ok = false;
  std::string record;  // the master's public record

  std::string Archive(const std::string& name) const { return base_ + "/" + name + ".bundle"; }
  std::string Signature(const std::string& name) const { return base_ + "/" + name + ".sig"; }
  std::string Pem() const { return base_ + "/publisher.pem"; }

private:
  InstallArchives()
  {
    char folder[] = "/tmp/vorn-bench-bundles-XXXXXX";
    base_ = mkdtemp(folder);
    record = base_ + "/master.public";
    const std::string der = base_ + "/master.der", publisher = base_ + "/publisher.der";
    ok = Tool("master " + der + " " + record) == 0;
    ok = ok && Make("1mib", der, publisher, {{"data.font", 1u << 20}});
    ok = ok && Make("10mib", der, publisher, {{"data.font", 10u << 20}});
    std::vector<std::pair<std::string, size_t>> many;
    char name[32];
    for (int i = 0; i < 500; ++i) {
      std::snprintf(name, sizeof name, "data/%03d.font", i);
      many.emplace_back(name, 1024);
    }
    ok = ok && Make("500members", der, publisher, many);
    ok = ok && net_test::Run("openssl rsa -RSAPublicKey_in -inform DER -in " + base_ +
                             "/publisher.public.der -pubout -out " + Pem() + " 2>/dev/null") == 0;
  }
  ~InstallArchives() { std::filesystem::remove_all(base_); }

  static int Tool(const std::string& args)
  {
    return net_test::Run(std::string(VORN_BINARY_DIR) + "/sim/vorn-keytool " + args + " >/dev/null");
  }

  // Random (incompressible) members of the sizes, so the archive is as large as its data.
  bool Make(const std::string& name, const std::string& der, const std::string& publisher,
            const std::vector<std::pair<std::string, size_t>>& members)
  {
    const std::string folder = base_ + "/" + name;
    std::mt19937 random(uint32_t(members.size()));
    for (const auto& [member, size] : members) {
      std::filesystem::create_directories(std::filesystem::path(folder + "/" + member).parent_path());
      std::string bytes(size, '\0');
      for (char& byte : bytes)
        byte = char(random());
      std::ofstream(folder + "/" + member, std::ios::binary) << bytes;
    }
    std::ofstream(folder + "/manifest.json")
        << R"({"uuid":"bench-)" << name << R"(","name":"Bench","version":"1.0.0"})";
    const bool made = Tool("bundle " + der + " " + record + " " + folder + " " + Archive(name) + " --publisher-key " +
                           publisher + " --publisher-der " + base_ + "/publisher.public.der") == 0 &&
                      net_test::Run("unzip -p " + Archive(name) + " signature.bin > " + Signature(name)) == 0;
    std::filesystem::remove_all(folder);
    return made;
  }

  std::string base_;
};

void BM_Install(benchmark::State& state, const std::string& name, int members)
{
  const InstallArchives& archives = InstallArchives::Get();
  if (!archives.ok) {
    state.SkipWithError("the archives could not be made (vorn-keytool, unzip, openssl)");
    return;
  }
  vorn_test::TempRoot root;
  vorn_test::WriteFile(root.device(ComPublicKey_GetMasterKeyPath()), vorn_test::ReadFile(archives.record));
  uint8_t id[16];
  uuid master{};
  ComPublicKey* masterKey = nullptr;
  const bool haveId = ComPublicKey_GetMasterUUID(id) == 0;
  if (haveId) uuid_SetData(&master, id, 16);
  if (!haveId || ComPublicKey_InitializePtr(master.text, 0, &masterKey) != 1) {
    ComPublicKey_DisposePtr(&masterKey);
    state.SkipWithError("the master record could not be loaded");
    return;
  }
  // Device paths resolve under the temporary root: the archive is copied into its working folder.
  const std::string archive = name + ".bundle";
  std::filesystem::copy_file(archives.Archive(name), archive);
  const std::string peer = "unzip -tq " + archive + " >/dev/null && sha256sum " + archive +
                           " >/dev/null && openssl pkeyutl -verifyrecover -pubin -inkey " + archives.Pem() + " -in " +
                           archives.Signature(name) + " >/dev/null";
  // Every member is inflated, hashed and matched: only then does it reach its registration.
  {
    vorn_test::LogCapture log;
    Bundle* bundle = nullptr;
    const int rc = Bundles_ProcessFile(archive.c_str(), masterKey, &bundle);
    Bundles_UnregisterLogicsAndRemove(bundle);
    if (rc != Bundles_OK || log.count("failed to register font") != members) {
      ComPublicKey_DisposePtr(&masterKey);
      state.SkipWithError("the install did not hash every member");
      return;
    }
  }
  VLog_SetGlobalLevel(VLOG_LEVEL_ERR + 1);
  double ours = 0, tools = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    Bundle* bundle = nullptr;
    const int rc = Bundles_ProcessFile(archive.c_str(), masterKey, &bundle);
    ours += Seconds(start);
    state.PauseTiming();
    Bundles_UnregisterLogicsAndRemove(bundle);
    if (rc != Bundles_OK) {
      state.SkipWithError(("the install failed: " + std::to_string(rc)).c_str());
      break;
    }
    const auto peerStart = std::chrono::steady_clock::now();
    if (net_test::Run(peer) != 0) state.SkipWithError("unzip, sha256sum or openssl failed");
    tools += Seconds(peerStart);
    state.ResumeTiming();
  }
  const double iterations = double(state.iterations());
  if (ours > 0 && tools > 0) {
    state.counters["install_ms"] = ours / iterations * 1000;
    state.counters["tools_ms"] = tools / iterations * 1000;
    state.counters["vs_tools"] = tools / ours;
  }
  ComPublicKey_DisposePtr(&masterKey);
}
BENCHMARK_CAPTURE(BM_Install, 1MiB, std::string("1mib"), 1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Install, 10MiB, std::string("10mib"), 1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Install, 500Members, std::string("500members"), 500)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
