// Field devices on the real clock.
//
// ModbusFanOut: one TCP master daemon (the libmodbus stand-in) polling a pymodbus slave for
// 32 master devices of 4 holding registers each, every subscription at 1 ms; counted are
// the register values that reach the devices per second. MbpollDirect: mbpoll polling the
// same 4 registers of the same slave as fast as it may (every 11 ms, its shortest period is
// above 10 ms) and as one process per read; counted are the values per second it prints.
// The ratio of the two is the fan-out's gain over polling the slave directly.
//
// ShellyPolls: one SHELLY device with 32 input legs of 50 ms interval (640 polls a second
// asked) on the emulator; counted are the polls the emulator answered per second. The
// emulator is the limit, not the driver: Python's http.server, one thread per connection
// and a listen backlog of 5, serves about 150 to 200 requests a second here even to a
// Python client. Asked more, its accept queue overflows (the kernel's ListenOverflows
// counter climbs by thousands), dropped connects wait a second for their SYN to be sent
// again, and requests still unanswered after the driver's 2000 ms inactivity time-out are
// reset, wasting the work the emulator already spent on them: 160 asked a second are
// answered at about 110, 320 at about 60, 640 at about 40. The driver starts polls without
// waiting for the previous answer, as it must, and its process stays mostly idle.
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ChildProcess.h"
#include "Libs/Communication/ComValue.h"
#include "Libs/Modbus/ModbusMaster.h"
#include "Libs/Modbus/ModbusMasterDevice.h"
#include "Libs/Modbus/ModbusService.h"
#include "Libs/OwnerTrust/OwnerTrust_Authorize.h"
#include "Libs/Platform.h"
#include "Libs/Scheduler.h"
#include "Libs/Settings.h"
#include "Libs/Shelly/ShellyDescriptor.h"
#include "Libs/Shelly/ShellyDevice.h"
#include "Libs/Shelly/ShellyService.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/wCom/Client/CloudClientNetwork.h"
#include "Libs/wCom/Client/CloudClientSession.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComTransport.h"
#include "NetPeers.h"
#include "TestSupport.h"
#include "core/VornCore.h"
#include "../tests/support/PointBusStart.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kDevices = 32;
constexpr int kRegisters = 4;
constexpr double kSeconds = 5.0;

std::string Source(const std::string& path) { return fs::path(VORN_BINARY_DIR).parent_path().string() + "/" + path; }

// The point bus in a temporary folder, with a device root of its own.
struct Bus {
  wComTransport* transport = nullptr;
  CloudClientNetwork network{};
  CloudClientSession core{};
  std::string folder;

  Bus()
  {
    char name[] = "/tmp/vorn-bench-field-XXXXXX";
    folder = mkdtemp(name);
    fs::create_directories(folder + "/root/tmp");
    fs::create_directories(folder + "/root/usr/bin");
    fs::create_directories(folder + "/work");
    fs::create_symlink(std::string(VORN_BINARY_DIR) + "/sim/ModbusDaemon", folder + "/root/usr/bin/ModbusDaemon");
    setenv(Settings_ROOT_ENV, (folder + "/root").c_str(), 1);
    setenv(Settings_SHELLY_DISCOVERY_ENV, "0", 1);
    fs::current_path(folder + "/work");
    VLog_Initialize();
    VornCore_ResetRecord(nullptr);
    // An unowned device with ownership's gate: ordinary requests are admitted.
    OwnerTrust_InstallGate();
    StateMachineWorker_Initialize();
    Scheduler_Initialize();
    wComTransport_InitializePtr(&transport);
    ComValue node, net, coreName;
    ComValue_Parse("UUID(bbbbbbbb-0000-4000-8000-00000000000b)", &node);
    ComValue_Parse("UUID(0511f1e8-1169-4bcb-a59b-a6ef7c3eeb38)", &net);
    ComValue_Parse("STRING(Core)", &coreName);
    wComTransport_CreateDevice(transport, &node, &net, &network.device);
    g_CloudNetwork = &network;
    wComDevice_CreateSession(network.device, nullptr, &coreName, nullptr, nullptr, &core.session);
    g_VornCore.coreSession = &core;
    vorn_test::StartPointBus(network.device, core.session);
  }
  ~Bus()
  {
    VirtualManager_Dispose();
    g_VornCore.coreSession = nullptr;
    g_CloudNetwork = nullptr;
    wComDevice_DestroySession(network.device, core.session);
    wComTransport_DisposePtr(&transport);
    Scheduler_Dispose();
    StateMachineWorker_Dispose();
    VLog_Shutdown();
    fs::current_path("/");
    fs::remove_all(folder);
    unsetenv(Settings_ROOT_ENV);
  }
  VirtualDevice* Create(const char* model, const std::string& name, json_t* data)
  {
    json_t* json = json_pack("{s:s,s:o}", "name", name.c_str(), "data", data);
    VirtualDevice* device = nullptr;
    if (VirtualManager_CreateDevice(model, json, &device) != 0) device = nullptr;
    json_decref(json);
    return device;
  }
};

// Turns the worker until done or the deadline.
template <typename Fn>
bool Turn(Fn&& done, double seconds)
{
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (Clock::now() >= end) return false;
    StateMachineWorker_Work(nullptr);
  }
  return true;
}

uint64_t g_values = 0;
ModbusDaemon_MessageFn g_inner = nullptr;
void Counting(const uint8_t* frame, const uint8_t* payload, void* user)
{
  if (frame[0] == ModbusDaemon_FRAME_VALUE) g_values += size_t(payload[4]) << 8 | payload[5];
  g_inner(frame, payload, user);
}

struct Slave {
  vorn_test::ChildProcess process;
  uint16_t port = 0;
  bool Start()
  {
    port = net_test::FreePort(SOCK_STREAM);
    vorn_test::ChildProcess::Options options;
    options.out = vorn_test::ChildProcess::kNull;
    return process.Start({"/usr/bin/python3", Source("tests/hardware/modbus/pymodbus_slave.py"), "--tcp",
                          std::to_string(port), "--regs", R"({"3":{"0":1,"1":2,"2":3,"3":4}})"},
                         options) &&
           net_test::WaitForTcp(port);
  }
};

void ModbusFanOut(benchmark::State& state)
{
  for (auto _ : state) {
    Slave slave;
    if (!slave.Start()) {
      state.SkipWithError("pymodbus slave did not start");
      return;
    }
    Bus bus;
    ModbusService_Initialize();
    ModbusMasterRegistry_InitializeGlobal(ModbusService_DEFAULT_DAEMON);
    MBS_Register();
    for (int d = 0; d < kDevices; ++d) {
      json_t* points = json_array();
      char name[16];
      for (int r = 0; r < kRegisters; ++r) {
        std::snprintf(name, sizeof name, "r%d", r);
        json_array_append_new(points, json_pack("{s:s,s:i,s:i,s:i,s:i}", "name", name, "direction", 1, "type",
                                                ComValue_Type_UI16, "modbus_address", r, "poll_interval", 1));
      }
      std::snprintf(name, sizeof name, "m%d", d);
      bus.Create(MBS_TYPE_NAME, name,
                 json_pack("{s:s,s:s,s:i,s:i,s:o}", "type", "master", "tcp_host", "127.0.0.1", "tcp_port", slave.port,
                           "slave_id", d + 1, "points", points));
    }
    ModbusMaster* master = g_ModbusMasterRegistry->masters[0];
    g_inner = master->daemon.onMessage;
    master->daemon.onMessage = Counting;
    if (!Turn([&] { return ModbusMaster_IsReady(master) == 1; }, 20)) {
      state.SkipWithError("daemon not ready");
      return;
    }
    Turn([] { return g_values > 0; }, 5);
    g_values = 0;
    const auto start = Clock::now();
    Turn([] { return false; }, kSeconds);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.counters["values_per_s"] = double(g_values) / seconds;
    state.counters["devices"] = kDevices;
    ModbusMasterRegistry_DisposeGlobal();
    ModbusService_Dispose();
  }
}

// mbpoll's figures: one process polling every 11 ms, and one process per read.
void MbpollDirect(benchmark::State& state)
{
  for (auto _ : state) {
    Slave slave;
    if (!slave.Start()) {
      state.SkipWithError("pymodbus slave did not start");
      return;
    }
    const std::string out = "/tmp/vorn-bench-mbpoll-" + std::to_string(getpid());
    const std::string base =
        "mbpoll -m tcp -p " + std::to_string(slave.port) + " -0 -r 0 -c " + std::to_string(kRegisters) + " ";
    auto start = Clock::now();
    net_test::Run("timeout -s INT " + std::to_string(kSeconds) + " " + base + "-l 11 127.0.0.1 > " + out + " 2>&1");
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const std::string text = vorn_test::ReadFile(out);
    size_t lines = 0;
    for (size_t at = text.find("]: \t"); at != std::string::npos; at = text.find("]: \t", at + 1))
      ++lines;
    state.counters["values_per_s"] = double(lines) / seconds;
    start = Clock::now();
    int reads = 0;
    while (std::chrono::duration<double>(Clock::now() - start).count() < kSeconds / 2) {
      net_test::Run(base + "-1 -q 127.0.0.1 > /dev/null 2>&1");
      ++reads;
    }
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.counters["oneshot_values_per_s"] = reads * kRegisters / seconds;
    fs::remove(out);
  }
}

void ShellyPolls(benchmark::State& state)
{
  for (auto _ : state) {
    char text[32];
    std::snprintf(text, sizeof text, "127.77.%d.2", int(getpid() % 250));
    const std::string address = text;
    vorn_test::ChildProcess emulator;
    vorn_test::ChildProcess::Options options;
    if (!emulator.Start({"/usr/bin/python3", Source("tests/hardware/shelly/shelly_emulator.py"), address, "80",
                         "plus1pm", "C8F09E8A1B2C"},
                        options) ||
        !emulator.WaitFor("ready", 20000)) {
      state.SkipWithError("emulator did not start");
      return;
    }
    Bus bus;
    // A catalog of one entry with 32 input legs polled every 50 ms.
    std::string catalog = R"({"devices":[{"match":{"gen":2,"model":"BENCH"},"name":"Bench","points":[)";
    for (int i = 0; i < ShellyDevice_LEGS; ++i) {
      char point[160];
      std::snprintf(point, sizeof point,
                    R"(%s{"name":"p%d","in":{"type":10,"poll":"/rpc/Switch.GetStatus?id=0","path":"apower",)"
                    R"("interval":50}})",
                    i ? "," : "", i);
      catalog += point;
    }
    catalog += "]}]}";
    ShellyDescriptor_LoadString(catalog.c_str());
    Shelly_Register();
    VirtualDevice* device = bus.Create(
        Shelly_TYPE_NAME, "bench",
        json_pack("{s:s,s:i,s:s,s:s}", "mac", "C8F09E8A1B2C", "gen", 2, "model", "BENCH", "ip", address.c_str()));
    auto* driver = static_cast<ShellyDevice*>(device->modelData);
    const auto work = [&] {
      emulator.Poll();  // its request lines, so that it never blocks on a full pipe
      StateMachineWorker_Work(nullptr);
      ShellyDevice_Work(driver, nullptr, uint64_t(Platform_MonotonicMS()));
      return false;
    };
    Turn(work, 1.0);
    const auto counted = [&] {
      const size_t from = emulator.Output().size();
      emulator.Send("count");
      emulator.WaitFor("count ", 5000, nullptr, from);
      const std::string& out = emulator.Output();
      const size_t at = out.find("count ", from);
      return at == std::string::npos ? 0ul : std::stoul(out.substr(at + 6));
    };
    const size_t before = counted();
    const auto start = Clock::now();
    Turn(work, kSeconds);
    const size_t after = counted();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.counters["polls_per_s"] = double(after - before) / seconds;
    state.counters["legs"] = driver->legCount;
    device->model->destroy(nullptr, device->id.text);
    Turn([&] { return false; }, 0.5);
    ShellyDescriptor_Dispose();
  }
}

BENCHMARK(ModbusFanOut)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(MbpollDirect)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(ShellyPolls)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
