// The remote shell's command run: Bash_Run (its own process group, standard input from
// /dev/null, output collected under the time limit and the cap) for `true` and for 60 KiB of
// output, beside popen of the same command through "sh -c" read to its end, the plain way.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Libs/Bash.h"

namespace {

const char* Command(int64_t kind) { return kind == 0 ? "true" : "head -c 61440 /dev/zero"; }

void BM_BashRun(benchmark::State& state)
{
  const char* command = Command(state.range(0));
  size_t bytes = 0;
  for (auto _ : state) {
    char* output = Bash_Run(command);
    if (!output) {
      state.SkipWithError("Bash_Run failed");
      break;
    }
    bytes = std::string(output).size();
    std::free(output);
  }
  state.counters["output_bytes"] = double(bytes);
}

void BM_Popen(benchmark::State& state)
{
  const char* command = Command(state.range(0));
  char buffer[4096];
  size_t bytes = 0;
  for (auto _ : state) {
    FILE* pipe = popen(command, "r");
    bytes = 0;
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
      bytes += n;
    pclose(pipe);
  }
  state.counters["output_bytes"] = double(bytes);
}

}  // namespace

BENCHMARK(BM_BashRun)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Popen)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_MAIN();
