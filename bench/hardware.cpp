// The I/O board's configuration store and link:
//  - saving one channel record into "hardware.dat" (block writes, read-backs and syncs per
//    save counted at the image's adaptors);
//  - mounting the file system and starting the board object with 120 channel files;
//  - a full sync of a 120-channel board over a pseudo-terminal (the MCU stand-in's board in
//    this process on the master side), beside the time the same bytes take on a 115200-baud
//    line (10 bits a byte), which the pseudo-terminal does not pace;
//  - set to serial: the app's "point set" on a digital output of the board, through two
//    in-process stacks to the point bus, the hardware service's board object and link, until
//    the first byte is on the board's line and until the board has read the value, beside a
//    plain write of as many bytes to the pseudo-terminal read on the other side (real time,
//    medians and 99th percentiles of 200 sets).
#include "../sim/vorn-mcu/McuBoard.h"
#include "../tests/points/requests/RequestFixture.h"
#include "Libs/Hardware/HardwareService.h"
#include "Libs/FileEEPROM.h"
#include "Libs/Hardware/HWFS/HWFS.h"
#include "Libs/Hardware/HWFS/HardwareMemory.h"
#include "Libs/Hardware/Hardware.h"
#include "Libs/Hardware/Peripheral.h"
#include "Libs/Serial.h"
#include "Libs/Platform.h"
#include "Libs/wCom/wComLink.h"
#include "BenchSupport.h"
#include "BenchTestMain.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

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

bool Readable(int fd)
{
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

// The app's stack and the controller's, as the request tests have them, with the hardware
// service's road on a pseudo-terminal whose other side is the MCU stand-in's board.
class SetToSerial : public requests_test::BusStack {
public:
  void TestBody() override {}
  bench::Pty pty;
  sim::McuBoard board;
  HardwareService service{};
  bool gotValue = false;

  bool Up()
  {
    SetUp();
    std::filesystem::create_directories(root_.device("/dev"));
    std::filesystem::create_symlink(pty.slavePath, root_.device(g_Settings.hardwareSerialPath));
    board.Start(pty.master, [this](const std::string& line) {
      if (line.rfind("got value 5 ", 0) == 0) gotValue = true;
    });
    if (HardwareService_Start(&service) != 0) return false;
    for (int i = 0; i < 20000 && !Synced(); ++i)
      Step(10);
    return Synced() && Output() != nullptr;
  }
  void Down()
  {
    HardwareService_Stop(&service);
    board.Stop();
    TearDown();
  }
  // Both stacks, the main loop's worker (the board object and its link) and the board, then
  // the clock moves on.
  void Step(uint64_t ms) override
  {
    Pass(0);
    uint64_t now = Now();
    StateMachineWorker_Work(&now);
    board.Work(Now());
    clock_.advance(int64_t(ms));
  }
  bool Synced()
  {
    Hardware* hw = g_Hardware;
    if (!hw || !hw->deviceSynced || hw->channels.count == 0) return false;
    for (LinkedListNode* n = hw->channels.first; n; n = n->next)
      if (static_cast<Peripheral*>(n->item)->syncState != Peripheral_SYNC_DONE) return false;
    return true;
  }
  // The board's second digital output, channel 5.
  VirtualPoint* Output()
  {
    VirtualPoint* point = nullptr;
    if (g_Hardware && g_Hardware->ioDevice) VirtualDevice_GetPoint(g_Hardware->ioDevice, "DO2", &point);
    return point;
  }
  // One set, timed in real time: to the first byte on the board's line and to the board's
  // reading of the value. The clock moves 1 ms a pass; false when the value did not come.
  bool Sample(bool on, double* firstByte, double* boardRead)
  {
    gotValue = false;
    const auto start = std::chrono::steady_clock::now();
    auto since = [&] {
      return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    };
    if (!SendSet(on)) return false;
    for (int i = 0; i < 5000 && !gotValue; ++i) {
      Pass(0);
      uint64_t now = Now();
      StateMachineWorker_Work(&now);
      if (*firstByte < 0 && Readable(pty.master)) *firstByte = since();
      board.Work(Now());
      clock_.advance(1);
    }
    *boardRead = since();
    return gotValue;
  }
  // Sends the app's "point set" without waiting for its answer.
  bool SendSet(bool on)
  {
    const std::string body = std::string(R"j({"cmd":"set","id":")j") + g_Hardware->ioDevice->id.text +
                             R"j(.DO2","value":"BOOL()j" + (on ? "true" : "false") + ")\"}";
    ComMessage* m = nullptr;
    json_t* value = points_test::Json(body);
    const int created = wComSession_CreateJSONMessage(app_, nullptr, ComMessage_Type_Request, "point", value, &m);
    json_decref(value);
    return created == 0 && wComSession_SendMessage(app_, m, 3000, 1, nullptr, nullptr) == 0;
  }
};

double Percentile(std::vector<double> values, double q)
{
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, size_t(q * double(values.size())))];
}

void BM_SetToSerialLatency(benchmark::State& state)
{
  constexpr int kSets = 200;
  std::vector<double> firstByteUs, boardUs, peerUs;
  for (auto _ : state) {
    SetToSerial bus;
    if (!bus.Up() || ::testing::Test::HasFailure()) {
      state.SkipWithError("the board did not come up");
      bus.Down();
      return;
    }
    for (int i = 0; i < 100; ++i)
      bus.Step(10);
    for (int n = 0; n < kSets; ++n) {
      // Between sets the line falls quiet: the board has read everything sent so far.
      for (int i = 0; i < 5; ++i)
        bus.Step(10);
      double firstByte = -1, boardRead = -1;
      if (!bus.Sample(n % 2 == 0, &firstByte, &boardRead)) {
        state.SkipWithError("the value did not reach the board");
        break;
      }
      firstByteUs.push_back(firstByte);
      boardUs.push_back(boardRead);
    }
    bus.Down();

    // The peer: a plain write of a value frame's size to the line, read on the other side.
    bench::Pty line;
    const int port = ::open(line.slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    uint8_t frame[40] = {0xFF}, in[256];
    for (int n = 0; n < kSets; ++n) {
      const auto start = std::chrono::steady_clock::now();
      if (::write(port, frame, sizeof frame) != ssize_t(sizeof frame)) state.SkipWithError("write failed");
      size_t got = 0;
      while (got < sizeof frame) {
        pollfd p{line.master, POLLIN, 1000};
        if (poll(&p, 1, 1000) != 1) break;
        const ssize_t r = ::read(line.master, in, sizeof in);
        if (r > 0) got += size_t(r);
      }
      peerUs.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    ::close(port);
  }
  state.counters["first_byte_us_median"] = Percentile(firstByteUs, 0.5);
  state.counters["first_byte_us_p99"] = Percentile(firstByteUs, 0.99);
  state.counters["board_read_us_median"] = Percentile(boardUs, 0.5);
  state.counters["board_read_us_p99"] = Percentile(boardUs, 0.99);
  state.counters["peer_write_us_median"] = Percentile(peerUs, 0.5);
  state.counters["peer_write_us_p99"] = Percentile(peerUs, 0.99);
  const double peer = Percentile(peerUs, 0.5);
  state.counters["first_byte_over_peer"] = peer > 0 ? Percentile(firstByteUs, 0.5) / peer : 0;
}
BENCHMARK(BM_SetToSerialLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench::RunWithTestFixtures(argc, argv); }
