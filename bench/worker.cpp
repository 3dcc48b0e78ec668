// The worker with a few idle tasks under the throttle the core uses (target 50 cycles a
// second, tolerance 5, step 10 µs, evaluated every 1000 ms). The delay starts at 100 µs and
// moves one step a second, so the worker first runs until the delay has stayed put for
// k_settledSeconds (at most VORN_BENCH_SETTLE_LIMIT_S seconds, default 900), then measures.
//
// Counters: passes per second, processor time per pass, the throttle's delay, the time
// since start and when the delay settled. One fixed run (k_measuredPasses, about 5 s at the
// target rate), so that the settling happens once.
#include "Libs/DateTimeMS.h"
#include "Libs/StateMachineWorker.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

constexpr int k_idleTasks = 5;
constexpr uint64_t k_settledSeconds = 10;
constexpr int64_t k_measuredPasses = 1250;

void IdleTask(StateMachineTask*, uint64_t) {}

uint64_t SettleLimitMS()
{
  const char* limit = std::getenv("VORN_BENCH_SETTLE_LIMIT_S");
  return (limit ? std::strtoull(limit, nullptr, 10) : 900) * 1000;
}

void BM_WorkerIdleTasks(benchmark::State& state)
{
  StateMachineWorker_Initialize();
  StateMachineWorker_SetThrottle(1, 50, 5, 10, 1000);
  for (int i = 0; i < k_idleTasks; ++i)
    StateMachineWorker_CreateTask(nullptr, IdleTask, "Idle", nullptr);

  const uint64_t start = SystemMonotonicMS(nullptr);
  uint64_t lastChange = start;
  uint32_t lastDelay = g_StateMachineWorker.delay;
  for (uint64_t now = start; now - lastChange < k_settledSeconds * 1000 && now - start < SettleLimitMS();) {
    now = StateMachineWorker_Work(nullptr);
    if (g_StateMachineWorker.delay != lastDelay) {
      lastDelay = g_StateMachineWorker.delay;
      lastChange = now;
    }
  }
  const double settledAfter = (lastChange - start) / 1000.0;

  const clock_t cpuStart = std::clock();
  for (auto _ : state)
    StateMachineWorker_Work(nullptr);
  const clock_t cpuUsed = std::clock() - cpuStart;

  const double passes = static_cast<double>(state.iterations());
  state.counters["passes_per_s"] = benchmark::Counter(passes, benchmark::Counter::kIsRate);
  state.counters["cpu_us_per_pass"] = static_cast<double>(cpuUsed) * 1e6 / CLOCKS_PER_SEC / passes;
  state.counters["delay_us"] = g_StateMachineWorker.delay;
  state.counters["settled_after_s"] = settledAfter;
  state.counters["since_start_s"] = (SystemMonotonicMS(nullptr) - start) / 1000.0;
  StateMachineWorker_Dispose();
}

BENCHMARK(BM_WorkerIdleTasks)->UseRealTime()->Iterations(k_measuredPasses)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
