// Network client figures against real peers on 127.0.0.1:
//  - HTTP download throughput of SimpleHTTPClient from nginx into a file (kept as ".part",
//    fsync'd, MD5-checked and renamed), and curl followed by an fsync of the file it wrote
//    (counter "vs_curl": the client's bytes per second over curl's). tasks 16: the download is an
//    ordinary task among 16 of a worker run as the core runs it (50 cycles a second, the
//    core's wait between cycles); tasks 0: it is the worker's only task, without throttle;
//  - TLS handshakes per second of TLSClient against openssl s_server (test CA made here).
#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/TCP/TLSClient.h"

#include "Libs/MD5.h"
#include "NetPeers.h"
#include "StaticWeb.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// The served file: 64 MiB, or the MiB that VORN_BENCH_NET_MB names.
const size_t kFileBytes =
    (std::getenv("VORN_BENCH_NET_MB") ? std::strtoull(std::getenv("VORN_BENCH_NET_MB"), nullptr, 10) : 64u) << 20;

// nginx serving the file from a scratch folder of its own.
struct Nginx {
  std::string folder = [] {
    char tmpl[] = "/tmp/vorn-bench-XXXXXX";
    return std::string(mkdtemp(tmpl));
  }();
  vorn_test::StaticWeb web{folder};
  uint8_t md5[16] = {};  // of the served file: the download checks it
  bool ok = false;
  Nginx()
  {
    std::filesystem::create_directories(web.www);
    {
      std::ofstream file(web.www + "/file.bin", std::ios::binary);
      std::string block(1 << 20, '\0');
      for (size_t i = 0; i < block.size(); i++)
        block[i] = char(i * 31 + 7);
      MD5Context digest;
      MD5_Init(&digest);
      for (size_t i = 0; i < kFileBytes / block.size(); i++) {
        file << block;
        MD5_Update(&digest, block.data(), block.size());
      }
      MD5_Final(md5, &digest);
    }
    ok = web.Start();
  }
  ~Nginx()
  {
    web.peer.Stop();
    std::filesystem::remove_all(folder);
  }
  std::string Url() const { return web.Url("file.bin"); }
};

Nginx& Server()
{
  static Nginx nginx;
  return nginx;
}

void OnDone(void* user, int status, SimpleHTTPClient*)
{
  if (status != SIMPLEHTTP_STATUS_PROGRESS) *static_cast<int*>(user) = status;
}

// curl's download, then an fsync of that one file, as the client syncs its own.
double CurlSeconds(const Nginx& nginx, const std::string& target)
{
  auto start = std::chrono::steady_clock::now();
  int r = net_test::Run("curl -s -o " + target + " " + nginx.Url());
  const int fd = r == 0 ? open(target.c_str(), O_RDONLY) : -1;
  const bool synced = fd >= 0 && fsync(fd) == 0;
  if (fd >= 0) close(fd);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return synced ? seconds : 0;
}

void IdleTask(StateMachineTask*, uint64_t) {}

void BM_HttpDownload(benchmark::State& state)
{
  Nginx& nginx = Server();
  if (!nginx.ok) {
    state.SkipWithError("nginx could not start (scripts/deps)");
    return;
  }
  const int tasks = static_cast<int>(state.range(0));
  StateMachineWorker_Initialize();
  if (tasks > 0) {
    StateMachineWorker_SetThrottle(1, 50, 5, 10, 1000);
    StateMachineWorker_SetIdleFunc(StateMachineWorker_WaitForCycle);
    for (int i = 1; i < tasks; ++i)
      StateMachineWorker_CreateTask(nullptr, IdleTask, "Idle", nullptr);
  }
  const std::string target = nginx.folder + "/download.bin";
  double clientSeconds = 0, curlSeconds = 0;
  for (auto _ : state) {
    int status = -1;
    SimpleHTTPClient_Config config{};
    std::snprintf(config.url, sizeof(config.url), "%s", nginx.Url().c_str());
    std::snprintf(config.filePath, sizeof(config.filePath), "%s", target.c_str());
    std::copy(std::begin(nginx.md5), std::end(nginx.md5), std::begin(config.expectedMD5));
    config.callback = OnDone;
    config.user = &status;
    auto start = std::chrono::steady_clock::now();
    if (SimpleHTTPClient_DOWNLOAD(&config) != 0) {
      state.SkipWithError("download did not start");
      break;
    }
    while (status < 0)
      StateMachineWorker_Work(nullptr);
    clientSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (int i = 0; i <= tasks; ++i)
      StateMachineWorker_Work(nullptr);  // the client frees itself at its next turn
    if (status != SIMPLEHTTP_STATUS_SUCCESS || std::filesystem::file_size(target) != kFileBytes) {
      state.SkipWithError("download failed");
      break;
    }
    state.PauseTiming();
    curlSeconds += CurlSeconds(nginx, target + ".curl");
    state.ResumeTiming();
  }
  StateMachineWorker_Dispose();
  double iterations = double(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileBytes));
  if (clientSeconds > 0 && curlSeconds > 0) {
    state.counters["client_MiBps"] = iterations * kFileBytes / clientSeconds / (1 << 20);
    state.counters["curl_MiBps"] = iterations * kFileBytes / curlSeconds / (1 << 20);
    state.counters["vs_curl"] = curlSeconds / clientSeconds;
  }
}
BENCHMARK(BM_HttpDownload)
    ->ArgName("tasks")
    ->Arg(16)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

void BM_TlsHandshake(benchmark::State& state)
{
  const auto& certs = net_test::Certs();
  uint16_t port = net_test::FreePort(SOCK_STREAM);
  net_test::Peer server;
  if (!server.Start({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                     certs.goodCert, "-key", certs.goodKey, "-www"}) ||
      !net_test::WaitForTcp(port)) {
    state.SkipWithError("openssl s_server could not start");
    return;
  }
  const char request[] = "GET / HTTP/1.0\r\n\r\n";
  for (auto _ : state) {
    TLSClient* client = nullptr;
    TLSClient_InitializePtr("localhost", port, &client);
    TLSClient_SetCABundle(client, certs.caCert.c_str());
    int r = CARRIER_CONNECT_PENDING;
    while (r == CARRIER_CONNECT_PENDING)
      r = TLSClient_Connect(client);
    int n = 0;
    while (r == CARRIER_CONNECT_READY && n == 0)
      n = TLSClient_Write(client, request, sizeof(request) - 1);
    TLSClient_DisposePtr(&client);
    if (n <= 0) {
      state.SkipWithError("handshake failed");
      break;
    }
  }
  state.counters["handshakes_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TlsHandshake)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
