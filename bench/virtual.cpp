// The point bus manager's work pass with 64 devices of 64 points (32 outputs, 32 inputs),
// 10 % of the points changing per second, one pass every 100 ms of a driven clock. Half
// of each device's outputs push to the next device's inputs, a quarter of its inputs pull
// from the previous device's outputs. The run covers 700 s, so every device also makes its
// ten-minute save of produced values (files in a temporary folder, synced).
//
// Counters: mean, median, 99th percentile and longest pass, the longest pass without and with
// device file saves (and how many), once without and once with a user interface attached
// (heartbeat pacing). The board's budget for a pass is 20 ms.
//
// The scale rows run the same bus with 10, 100, 1000 and 3000 devices for 30 s of driven
// clock (no saves fall in that span): the pass should grow linearly with the device count.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Libs/Communication/ComValue.h"
#include "Libs/File.h"
#include "Libs/OwnerTrust/OwnerTrust_Authorize.h"
#include "Libs/Platform.h"
#include "Libs/Scheduler.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/wCom/Client/CloudClientNetwork.h"
#include "Libs/wCom/Client/CloudClientSession.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComTransport.h"
#include "core/VornCore.h"
#include "../tests/support/PointBusStart.h"

namespace {

constexpr int kDevices = 64;
constexpr int64_t kScalePasses = 300;
constexpr int kOutputs = 32;
constexpr int kInputs = 32;
constexpr int kPoints = kOutputs + kInputs;
constexpr int64_t kPassMS = 100;
constexpr int kPassesPerSecond = 1000 / kPassMS;
// 10 % of all points per second.
constexpr int ChangesPerPass(int devices) { return devices * kPoints / 10 / kPassesPerSecond; }
constexpr int64_t kRunPasses = 700 * kPassesPerSecond;

std::string Id(int device)
{
  char text[40];
  std::snprintf(text, sizeof text, "aaaaaaaa-0000-4000-8000-%012d", device);
  return text;
}

// "o3", "i12": built with snprintf (GCC 12 warns falsely on "o" + std::to_string(i)).
std::string Name(char kind, int index)
{
  char text[16];
  std::snprintf(text, sizeof text, "%c%d", kind, index);
  return text;
}

int Create(VirtualModel*, void*, json_t*, VirtualDevice* device)
{
  for (int i = 0; i < kOutputs; ++i)
    VirtualDevice_CreatePoint(
        device, json_pack("{s:s,s:i,s:i}", "name", Name('o', i).c_str(), "type", ComValue_Type_FLOAT, "direction", 1),
        nullptr);
  for (int i = 0; i < kInputs; ++i)
    VirtualDevice_CreatePoint(device, json_pack("{s:s,s:i}", "name", Name('i', i).c_str(), "type", ComValue_Type_FLOAT),
                              nullptr);
  return 0;
}

struct Bus {
  wComTransport* transport = nullptr;
  CloudClientNetwork network{};
  CloudClientSession core{};
  std::string folder;
  std::vector<VirtualPoint*> outputs;

  explicit Bus(int devices)
  {
    char name[] = "/tmp/vorn-bench-virtual-XXXXXX";
    folder = mkdtemp(name);
    std::filesystem::current_path(folder);
    VLog_Initialize();
    Platform_UseManualClock(1767225600000, 1000000);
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
    VirtualModel* model = VirtualManager_RegisterModel(nullptr, "device", "BENCH", "Bench");
    model->create = Create;
    for (int d = 0; d < devices; ++d) {
      json_t* json = json_pack("{s:s,s:s,s:{}}", "id", Id(d).c_str(), "name", Id(d).c_str(), "data");
      VirtualDevice* device = nullptr;
      VirtualManager_CreateDevice("BENCH", json, &device);
      json_decref(json);
      for (int i = 0; i < kOutputs; ++i) {
        VirtualPoint* p = nullptr;
        VirtualDevice_GetPoint(device, Name('o', i).c_str(), &p);
        outputs.push_back(p);
      }
    }
    for (int d = 0; d < devices; ++d) {
      VirtualDevice* device = nullptr;
      VirtualManager_GetDeviceByID(Id(d).c_str(), &device);
      const std::string next = Id((d + 1) % devices), previous = Id((d + devices - 1) % devices);
      for (int i = 0; i < kOutputs / 2; ++i)
        VirtualDevice_ConnectPoint(device, Name('o', i).c_str(), (next + "." + Name('i', i)).c_str());
      for (int i = kInputs / 2; i < kInputs / 2 + kInputs / 4; ++i)
        VirtualDevice_ConnectPoint(device, Name('i', i).c_str(), (previous + "." + Name('o', i)).c_str());
    }
    // The connections' saves happen before the measurement.
    Pass();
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
    Platform_UseSystemClock();
    std::filesystem::current_path("/");
    std::filesystem::remove_all(folder);
  }

  static void Pass() { VirtualManager_Work(g_VirtualManager->task, uint64_t(Platform_MonotonicMS())); }
};

// A measured pass, out of line so that a profiler can count the measured passes alone
// (valgrind --toggle-collect=MeasuredPass), without the set-up pass and its saves.
__attribute__((noinline)) void MeasuredPass() { Bus::Pass(); }

int s_writes = 0;

void Measure(benchmark::State& state, int devices, bool attached)
{
  Bus bus(devices);
  std::vector<double> passes;
  passes.reserve(size_t(state.max_iterations));
  double saveMax = 0, quietMax = 0;
  int savePasses = 0, saves = 0;
  g_File_AtomicStepHook = [](int step) { s_writes += step == 8; };
  size_t next = 0;
  int step = 0;
  for (auto _ : state) {
    Platform_AdvanceManualClock(kPassMS);
    if (attached) g_VirtualManager->heartbeatTime = uint64_t(Platform_MonotonicMS());
    for (int i = 0; i < ChangesPerPass(devices); ++i, next = (next + 7) % bus.outputs.size()) {
      ComValue v;
      ComValue_Clear(&v);
      v.type = ComValue_Type_FLOAT;
      ComValue_SetFloat(&v, float(step * 1000 + i), 0);
      VirtualPoint_SetValue(bus.outputs[next], &v);
    }
    ++step;
    s_writes = 0;
    const auto start = std::chrono::steady_clock::now();
    MeasuredPass();
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    passes.push_back(us);
    if (s_writes) {
      saveMax = std::max(saveMax, us);
      savePasses++;
      saves += s_writes;
    } else {
      quietMax = std::max(quietMax, us);
    }
  }
  g_File_AtomicStepHook = nullptr;
  std::vector<double> sorted = passes;
  std::sort(sorted.begin(), sorted.end());
  double sum = 0;
  for (double p : passes)
    sum += p;
  state.counters["devices"] = devices;
  state.counters["mean_us"] = sum / double(passes.size());
  state.counters["p50_us"] = sorted[sorted.size() / 2];
  state.counters["p99_us"] = sorted[sorted.size() * 99 / 100];
  state.counters["max_us"] = sorted.back();
  state.counters["max_without_saves_us"] = quietMax;
  state.counters["save_passes"] = savePasses;
  state.counters["saves"] = saves;
  state.counters["max_save_pass_us"] = saveMax;
  state.counters["budget_us"] = 20000;
}

void BM_ManagerPass(benchmark::State& state) { Measure(state, kDevices, false); }
void BM_ManagerPassWithUserInterface(benchmark::State& state) { Measure(state, kDevices, true); }
void BM_ManagerPassAtScale(benchmark::State& state) { Measure(state, int(state.range(0)), false); }

}  // namespace

BENCHMARK(BM_ManagerPass)->Iterations(kRunPasses)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ManagerPassWithUserInterface)->Iterations(kRunPasses)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ManagerPassAtScale)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(3000)
    ->Iterations(kScalePasses)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
