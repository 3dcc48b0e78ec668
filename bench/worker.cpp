// The idle worker as the controller runs it: the core's throttle (target 50 cycles a second)
// and idle function (StateMachineWorker_WaitForCycle: the passes of a cycle back to back, then
// the wait on the watched descriptors until the cycle's deadline), with the idle controller's
// 20 ordinary and 4 priority tasks, each doing nothing. One fixed run of k_measuredCycles
// cycles (5 s at the target rate) after one second of warm-up.
//
// Counters: cycles and passes per second, processor time per cycle and per pass, and the
// wake-ups per second (context switches of this process).
#include "Libs/DateTimeMS.h"
#include "Libs/StateMachineWorker.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <ctime>

namespace {

constexpr int k_idleTasks = 20;
constexpr int k_prioTasks = 4;
constexpr int64_t k_measuredCycles = 250;
constexpr uint64_t k_warmUpMS = 1000;

void IdleTask(StateMachineTask*, uint64_t) {}

long ContextSwitches()
{
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

void BM_WorkerIdleTasks(benchmark::State& state)
{
  StateMachineWorker_Initialize();
  StateMachineWorker_SetThrottle(1, 50, 5, 10, 1000);
  StateMachineWorker_SetIdleFunc(StateMachineWorker_WaitForCycle);
  for (int i = 0; i < k_prioTasks; ++i)
    StateMachineWorker_CreatePrio(nullptr, IdleTask);
  for (int i = 0; i < k_idleTasks; ++i)
    StateMachineWorker_CreateTask(nullptr, IdleTask, "Idle", nullptr);

  for (const uint64_t start = SystemMonotonicMS(nullptr); SystemMonotonicMS(nullptr) - start < k_warmUpMS;)
    StateMachineWorker_Work(nullptr);

  const long switchesStart = ContextSwitches();
  const uint64_t wallStart = SystemMonotonicMS(nullptr);
  const clock_t cpuStart = std::clock();
  for (auto _ : state)
    StateMachineWorker_Work(nullptr);
  const clock_t cpuUsed = std::clock() - cpuStart;
  const double seconds = static_cast<double>(SystemMonotonicMS(nullptr) - wallStart) / 1000.0;
  const long switches = ContextSwitches() - switchesStart;

  const double passes = static_cast<double>(state.iterations());
  const double cycles = passes / k_idleTasks;
  const double cpuUS = static_cast<double>(cpuUsed) * 1e6 / CLOCKS_PER_SEC;
  state.counters["cycles_per_s"] = cycles / seconds;
  state.counters["passes_per_s"] = passes / seconds;
  state.counters["cpu_us_per_cycle"] = cpuUS / cycles;
  state.counters["cpu_us_per_pass"] = cpuUS / passes;
  state.counters["wakeups_per_s"] = static_cast<double>(switches) / seconds;
  StateMachineWorker_Dispose();
}

BENCHMARK(BM_WorkerIdleTasks)
    ->UseRealTime()
    ->Iterations(k_measuredCycles * k_idleTasks)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
