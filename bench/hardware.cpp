// The I/O board's configuration store and link:
//  - saving one channel record into "hardware.dat" (block writes, read-backs and syncs per
//    save counted at the image's adaptors);
//  - mounting the file system and starting the board object with 120 channel files;
//  - a full sync of a 120-channel board over a pseudo-terminal (the MCU stand-in's board in
//    this process on the master side), beside the time the same bytes take on a 115200-baud
//    line (10 bits a byte), which the pseudo-terminal does not pace.
#include "../sim/vorn-mcu/McuBoard.h"
#include "Libs/FileEEPROM.h"
#include "Libs/Hardware/HWFS/HWFS.h"
#include "Libs/Hardware/HWFS/HardwareMemory.h"
#include "Libs/Hardware/Hardware.h"
#include "Libs/Hardware/Peripheral.h"
#include "Libs/Serial.h"
#include "Libs/Platform.h"
#include "Libs/wCom/wComLink.h"
#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

constexpr uint32_t kImageSize = 32768;
constexpr int kChannels = 120;
constexpr double kBaud = 115200.0;

// The image file with counting adaptors.
struct Image {
  FileEEPROM eeprom{};
  HardwareMemory memory{};
  HWFS fs{};
  uint64_t writes = 0, reads = 0, fullReads = 0, syncs = 0;
  explicit Image(const char* path = "hardware.dat")
  {
    FileEEPROM_Initialize(&eeprom, path);
    HardwareMemory_Initialize(&memory, this, kImageSize, Read, Write);
    memory.sync = Sync;  // as the hardware service has it
  }
  ~Image() { FileEEPROM_Dispose(&eeprom); }
  static int Read(void* user, uint32_t address, uint8_t* destination, uint32_t length)
  {
    auto* image = static_cast<Image*>(user);
    ++image->reads;
    if (length == HardwareMemory_BLOCK_SIZE) ++image->fullReads;
    return FileEEPROM_Read(&image->eeprom, address, destination, length) == int(length) ? 0 : -1;
  }
  static int Write(void* user, uint32_t address, const uint8_t* source, uint32_t length)
  {
    auto* image = static_cast<Image*>(user);
    ++image->writes;
    return FileEEPROM_Write(&image->eeprom, address, source, length) == int(length) ? 0 : -1;
  }
  static void Sync(void* user)
  {
    auto* image = static_cast<Image*>(user);
    ++image->syncs;
    FileEEPROM_Flush(&image->eeprom);
  }
};

void BM_SaveChannelRecord(benchmark::State& state)
{
  bench::Scratch scratch("vorn-bench-hw");
  Image image;
  HWFS_Initialize(&image.fs, &image.memory);
  Hardware hardware{};
  hardware.fs = &image.fs;
  hardware.role = Hardware_ROLE_CONTROLLER;
  HWFS_MakeDir(&image.fs, Hardware_PIO_FOLDER);
  Peripheral channel{};
  channel.hardware = &hardware;
  channel.index = 7;
  channel.type = Peripheral_TYPE_ANALOG_INPUT;
  channel.flags = Peripheral_FLAG_ENABLED | Peripheral_FLAG_CONFIGURED;
  std::strcpy(channel.name, "Outside temperature");
  Peripheral_AnalogInput_InitializePtr(&channel, &channel.settings);
  Peripheral_Save(&channel);
  image.writes = image.reads = image.fullReads = image.syncs = 0;
  for (auto _ : state) {
    ++channel.saveTime;
    if (Peripheral_Save(&channel) != 0) state.SkipWithError("save failed");
  }
  const double saves = double(state.iterations());
  state.counters["block_writes"] = double(image.writes) / saves;
  state.counters["block_reads"] = double(image.fullReads) / saves;
  state.counters["header_reads"] = double(image.reads - image.fullReads) / saves;
  state.counters["syncs"] = double(image.syncs) / saves;
  Peripheral_AnalogInput_Function_Dispose(&channel.settings);
}
BENCHMARK(BM_SaveChannelRecord)->Unit(benchmark::kMicrosecond);

// An image with 120 channel files, made once.
void MakeImage120(const char* path)
{
  Image image(path);
  HWFS_Initialize(&image.fs, &image.memory);
  Hardware hardware{};
  if (Hardware_Initialize(&hardware, Hardware_ROLE_CONTROLLER, nullptr, &image.fs) != 0) std::abort();
  hardware.settings.channelCount = kChannels;
  Hardware_Save(&hardware, "bench", 1);
  Hardware_ConfigurePeripherals(&hardware);
  for (LinkedListNode* n = hardware.channels.first; n; n = n->next) {
    auto* channel = static_cast<Peripheral*>(n->item);
    channel->saveTime = 1000 + channel->index;
    channel->type = Peripheral_TYPE_DIGITAL_INPUT;
    channel->flags = Peripheral_FLAG_ENABLED | Peripheral_FLAG_CONFIGURED;
    std::snprintf(channel->name, sizeof(channel->name), "DI%u", unsigned(channel->index + 1));
    Peripheral_SetupType(channel, channel->type, nullptr);
    Peripheral_Save(channel);
  }
  Hardware_Dispose(&hardware);
}

void BM_MountWith120Channels(benchmark::State& state)
{
  bench::Scratch scratch("vorn-bench-hw");
  MakeImage120("hardware.dat");
  for (auto _ : state) {
    Image image;
    HWFS_Initialize(&image.fs, &image.memory);
    Hardware hardware{};
    Hardware_Initialize(&hardware, Hardware_ROLE_CONTROLLER, nullptr, &image.fs);
    if (hardware.channels.count != kChannels) state.SkipWithError("channels missing");
    state.counters["block_reads"] = double(image.fullReads);
    state.PauseTiming();
    Hardware_Dispose(&hardware);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MountWith120Channels)->Unit(benchmark::kMillisecond);

bool AllSynced(const Hardware& hardware)
{
  if (!hardware.deviceSynced || hardware.channels.count != kChannels) return false;
  for (LinkedListNode* n = hardware.channels.first; n; n = n->next)
    if (static_cast<Peripheral*>(n->item)->syncState != Peripheral_SYNC_DONE) return false;
  return true;
}

void BM_FullSync120OverPty(benchmark::State& state)
{
  double bytes = 0, lineMs = 0, syncMs = 0, totalMs = 0;
  for (auto _ : state) {
    bench::Scratch scratch("vorn-bench-hw");
    bench::Pty pty;
    sim::McuBoard board;
    board.Start(pty.master, [](const std::string&) {});
    board.Command("count 120");

    bench::CountingPort port;
    wComLink link{};
    port.Attach(&link, pty.slavePath);
    Image image;
    HWFS_Initialize(&image.fs, &image.memory);
    Hardware hardware{};
    const auto start = std::chrono::steady_clock::now();
    Hardware_Initialize(&hardware, Hardware_ROLE_CONTROLLER, &link, &image.fs);
    auto deviceSynced = start;
    uint64_t bytesAtDevice = 0;
    bool deviceSeen = false;
    for (;;) {
      const uint64_t now = uint64_t(Platform_MonotonicMS());
      wComLink_Work(&link, now);
      Hardware_Work(&hardware, now);
      board.Work(now);
      if (!deviceSeen && hardware.deviceSynced && hardware.channels.count == kChannels) {
        deviceSeen = true;
        deviceSynced = std::chrono::steady_clock::now();
        bytesAtDevice = port.in + port.out;
      }
      if (AllSynced(hardware)) break;
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(120)) {
        state.SkipWithError("no full sync within 120 s");
        break;
      }
    }
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - deviceSynced).count());
    const uint64_t syncBytes = port.in + port.out - bytesAtDevice;
    bytes += double(syncBytes);
    lineMs += double(syncBytes) * 10.0 / kBaud * 1000.0;
    syncMs += std::chrono::duration<double, std::milli>(end - deviceSynced).count();
    totalMs += std::chrono::duration<double, std::milli>(end - start).count();
    Hardware_Dispose(&hardware);
    Serial_Dispose(&port.serial);
    board.Stop();
  }
  // Means over the runs.
  const double runs = double(state.iterations());
  state.counters["sync_bytes"] = bytes / runs;
  state.counters["pty_ms"] = syncMs / runs;
  state.counters["line_115200_ms"] = lineMs / runs;
  state.counters["line_over_pty"] = syncMs > 0 ? lineMs / syncMs : 0;
  state.counters["total_ms_from_start"] = totalMs / runs;
}
BENCHMARK(BM_FullSync120OverPty)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
