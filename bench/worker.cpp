// The idle worker as the controller runs it: the core's throttle (target 50 cycles a second)
// and idle function (StateMachineWorker_WaitForCycle: the passes of a cycle back to back, then
// the wait on the watched descriptors until the cycle's deadline), with the idle controller's
// 20 ordinary and 4 priority tasks, each doing nothing. The argument is the number of ordinary
// tasks suspended for the whole run (the idle controller has 16 of its 20 asleep: timers,
// services without work, streams nobody reads). One fixed run of k_measuredCycles cycles (5 s
// at the target rate) after one second of warm-up.
//
// Counters: cycles and passes per second, passes per cycle, processor time per cycle and per
// pass, and the wake-ups per second (context switches of this process).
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

int64_t s_cycles = 0;

// The core's idle function, counting the cycles it ends.
void CountingWait(uint64_t now)
{
  ++s_cycles;
  StateMachineWorker_WaitForCycle(now);
}

long ContextSwitches()
{
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

// Passes until the current cycle has ended; the passes made.
int64_t Cycle()
{
  int64_t passes = 0;
  for (const int64_t cycles = s_cycles; s_cycles == cycles; ++passes)
    StateMachineWorker_Work(nullptr);
  return passes;
}

void BM_WorkerIdleTasks(benchmark::State& state)
{
  const auto suspended = static_cast<int>(state.range(0));
  StateMachineWorker_Initialize();
  StateMachineWorker_SetThrottle(1, 50, 5, 10, 1000);
  StateMachineWorker_SetIdleFunc(CountingWait);
  for (int i = 0; i < k_prioTasks; ++i)
    StateMachineWorker_CreatePrio(nullptr, IdleTask);
  // Every fifth task stays due; the others sleep, as many as asked for.
  for (int i = 0, asleep = 0; i < k_idleTasks; ++i) {
    StateMachineTask* task = StateMachineWorker_CreateTask(nullptr, IdleTask, "Idle", nullptr);
    if (i % 5 != 0 && asleep < suspended) {
      StateMachineWorker_SuspendTask(task, 0);
      ++asleep;
    }
  }

  for (const uint64_t start = SystemMonotonicMS(nullptr); SystemMonotonicMS(nullptr) - start < k_warmUpMS;)
    Cycle();

  const long switchesStart = ContextSwitches();
  const uint64_t wallStart = SystemMonotonicMS(nullptr);
  const clock_t cpuStart = std::clock();
  int64_t passes = 0;
  for (auto _ : state)
    passes += Cycle();
  const clock_t cpuUsed = std::clock() - cpuStart;
  const double seconds = static_cast<double>(SystemMonotonicMS(nullptr) - wallStart) / 1000.0;
  const long switches = ContextSwitches() - switchesStart;

  const auto cycles = static_cast<double>(state.iterations());
  const double cpuUS = static_cast<double>(cpuUsed) * 1e6 / CLOCKS_PER_SEC;
  state.counters["cycles_per_s"] = cycles / seconds;
  state.counters["passes_per_s"] = static_cast<double>(passes) / seconds;
  state.counters["passes_per_cycle"] = static_cast<double>(passes) / cycles;
  state.counters["cpu_us_per_cycle"] = cpuUS / cycles;
  state.counters["cpu_us_per_pass"] = cpuUS / static_cast<double>(passes);
  state.counters["wakeups_per_s"] = static_cast<double>(switches) / seconds;
  StateMachineWorker_Dispose();
}

BENCHMARK(BM_WorkerIdleTasks)
    ->Arg(0)
    ->Arg(16)
    ->UseRealTime()
    ->Iterations(k_measuredCycles)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
