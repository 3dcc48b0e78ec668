// The MCU firmware updater:
//  - programming a 64 KB image (128-byte records) into the MCU stand-in's bootloader over a
//    pseudo-terminal, from the start to the verified image: records per second, beside the
//    records per second the same bytes allow on a 115200-baud line (10 bits a byte), which
//    the pseudo-terminal does not pace;
//  - downloading an 8 MiB ".ofw" from nginx over loopback HTTPS (test CA) 4 times through the
//    updater's own path (download with its fsync, then the file's MD5 and header checks),
//    beside one warm curl process fetching the same file 4 times, each on a new connection
//    as the updater's are (counter "vs_curl": curl's time over the updater's; curl does not
//    sync its file).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "../sim/vorn-mcu/McuBoard.h"
#include "Libs/FileEEPROM.h"
#include "Libs/Hardware/HWFS/HWFS.h"
#include "Libs/Hardware/HWFS/HardwareMemory.h"
#include "Libs/Hardware/Hardware.h"
#include "Libs/Hardware/VeltrumBootloaderClient.h"
#include "Libs/Platform.h"
#include "Libs/Serial.h"
#include "Libs/Settings.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/wCom/wComLink.h"
#include "BenchSupport.h"
#include "NetPeers.h"
#include "StaticWeb.h"

namespace {

constexpr double kBaud = 115200.0;
constexpr int kFirmwareBytes = 8 << 20;
constexpr int kDownloads = 4;  // per iteration, by the updater and by one curl process
const std::string kMakeOfw = std::string(VORN_SOURCE_DIR) + "/sim/firmware/make-ofw.py";

// The board's image file behind the hardware file system.
struct Image {
  FileEEPROM eeprom{};
  HardwareMemory memory{};
  HWFS fs{};
  Image()
  {
    FileEEPROM_Initialize(&eeprom, "hardware.dat");
    HardwareMemory_Initialize(&memory, this, 32768, Read, Write);
    HWFS_Initialize(&fs, &memory);
  }
  ~Image() { FileEEPROM_Dispose(&eeprom); }
  static int Read(void* user, uint32_t address, uint8_t* destination, uint32_t length)
  {
    auto* image = static_cast<Image*>(user);
    return FileEEPROM_Read(&image->eeprom, address, destination, length) == int(length) ? 0 : -1;
  }
  static int Write(void* user, uint32_t address, const uint8_t* source, uint32_t length)
  {
    auto* image = static_cast<Image*>(user);
    return FileEEPROM_Write(&image->eeprom, address, source, length) == int(length) ? 0 : -1;
  }
};

void BM_Program64KOverPty(benchmark::State& state)
{
  VLog_SetGlobalLevel(VLOG_LEVEL_ERR + 1);
  double records = 0, bytes = 0, seconds = 0;
  for (auto _ : state) {
    bench::Scratch scratch("vorn-bench-fw");
    if (net_test::Run("/usr/bin/python3 " + kMakeOfw + " fw.ofw --version 12 --size 65536 --record 128") != 0)
      std::abort();
    bench::Pty pty;
    sim::McuBoard board;
    board.Start(pty.master, [](const std::string&) {});
    board.Command("mode 1");

    bench::CountingPort port;
    wComLink link{};
    port.Attach(&link, pty.slavePath);
    Image image;
    Hardware hardware{};
    Hardware_Initialize(&hardware, Hardware_ROLE_CONTROLLER, &link, &image.fs);
    VeltrumBootloader_HWInfo& info = hardware.mcuInfo;
    info.mode = 1;
    info.modelId = 3;
    std::snprintf(info.modelName, sizeof info.modelName, "IOB");
    VeltrumBootloaderClient* updater = hardware.updater;
    const auto start = std::chrono::steady_clock::now();
    VeltrumBootloaderClient_StartUpdateFromFile(updater, "fw.ofw", 12);
    while (updater->state != VBC_RESTARTING) {
      const uint64_t now = uint64_t(Platform_MonotonicMS());
      wComLink_Work(&link, now);
      Hardware_Work(&hardware, now);
      board.Work(now);
      if (updater->state == VBC_ERRORWAIT || std::chrono::steady_clock::now() - start > std::chrono::seconds(300)) {
        state.SkipWithError("the image was not programmed");
        break;
      }
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(elapsed);
    seconds += elapsed;
    records += updater->recordsDone;
    bytes += double(port.in + port.out);
    Hardware_Dispose(&hardware);
    Serial_Dispose(&port.serial);
    board.Stop();
  }
  const double lineSeconds = bytes * 10.0 / kBaud;
  state.counters["records"] = records / double(state.iterations());
  state.counters["line_bytes"] = bytes / double(state.iterations());
  state.counters["pty_records_per_s"] = seconds > 0 ? records / seconds : 0;
  state.counters["line_115200_records_per_s"] = lineSeconds > 0 ? records / lineSeconds : 0;
  state.counters["pty_over_line"] = lineSeconds > 0 && seconds > 0 ? lineSeconds / seconds : 0;
}
BENCHMARK(BM_Program64KOverPty)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// nginx serving an 8 MiB ".ofw" over TLS with the test CA's "localhost" certificate.
struct FirmwareServer {
  std::string folder = [] {
    char tmpl[] = "/tmp/vorn-bench-fw-XXXXXX";
    return std::string(mkdtemp(tmpl));
  }();
  vorn_test::StaticWeb web{folder};
  std::string base;
  bool ok = false;
  FirmwareServer()
  {
    const auto& certs = net_test::Certs();
    const std::string files = web.www + "/fw/IOB/v3/production/stable";
    std::filesystem::create_directories(files);
    ok = net_test::Run("/usr/bin/python3 " + kMakeOfw + " " + files + "/12.ofw --version 12 --size " +
                       std::to_string(kFirmwareBytes) + " --record 255") == 0 &&
         web.Start(certs.goodCert, certs.goodKey);
    base = web.Url("fw");
  }
  ~FirmwareServer()
  {
    web.peer.Stop();
    std::filesystem::remove_all(folder);
  }
};

void BM_Download8MiBOfwOverHttps(benchmark::State& state)
{
  VLog_SetGlobalLevel(VLOG_LEVEL_ERR + 1);
  static FirmwareServer server;
  if (!server.ok) {
    state.SkipWithError("nginx could not start (scripts/deps)");
    return;
  }
  g_Settings.httpCABundle = net_test::Certs().caCert.c_str();
  bench::Scratch scratch("vorn-bench-fw");
  StateMachineWorker_Initialize();
  VeltrumBootloader_HWInfo info{};
  info.mode = 2;
  info.modelId = 3;
  info.firmwareVersion = 9;
  info.firmwareTarget = 12;
  std::snprintf(info.modelName, sizeof info.modelName, "IOB");
  std::snprintf(info.release, sizeof info.release, "stable");
  VeltrumBootloaderClient* client = nullptr;
  VeltrumBootloaderClient_Initialize("HW", server.base.c_str(), nullptr, nullptr, &info, &client);
  double clientSeconds = 0, curlSeconds = 0;
  const std::string url = server.base + "/IOB/v3/production/stable/12.ofw";
  std::string curl = "curl -s --cacert " + net_test::Certs().caCert + " -H 'Connection: close'";
  for (int i = 0; i < kDownloads; ++i)
    curl += " -o curl.ofw " + url;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kDownloads && client->state != VBC_ERRORWAIT; ++i) {
      std::filesystem::remove("HW/IOB_v3_stable_stable_12.ofw");
      client->state = VBC_IDLE;
      VeltrumBootloaderClient_StartUpdate(client, 12);
      while (client->state != VBC_ERASE && client->state != VBC_ERRORWAIT) {
        StateMachineWorker_Work(nullptr);
        VeltrumBootloaderClient_Work(client, uint64_t(Platform_MonotonicMS()));
      }
    }
    clientSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (client->state != VBC_ERASE) {
      state.SkipWithError("download failed");
      break;
    }
    state.PauseTiming();
    const auto curlStart = std::chrono::steady_clock::now();
    if (net_test::Run(curl) != 0 ||
        std::filesystem::file_size("curl.ofw") != std::filesystem::file_size("HW/IOB_v3_stable_stable_12.ofw"))
      state.SkipWithError("curl failed");
    curlSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - curlStart).count();
    state.ResumeTiming();
  }
  VeltrumBootloaderClient_Dispose(&client);
  for (int i = 0; i < 3; ++i)
    StateMachineWorker_Work(nullptr);
  StateMachineWorker_Dispose();
  g_Settings.httpCABundle = Settings_DEFAULTS.httpCABundle;
  if (clientSeconds > 0 && curlSeconds > 0) {
    const double iterations = double(state.iterations());
    const double mib = iterations * kDownloads * (kFirmwareBytes / double(1 << 20));
    state.counters["updater_MiBps"] = mib / clientSeconds;
    state.counters["curl_MiBps"] = mib / curlSeconds;
    state.counters["vs_curl"] = curlSeconds / clientSeconds;
  }
}
BENCHMARK(BM_Download8MiBOfwOverHttps)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
