// A logic of point blocks in pages: k_pages inline pages chained one after the other, each
// with four point blocks inside (a decimal and a boolean passed through), fed by two input
// blocks and read by one output block at the top. Measured: building and wiring it (the
// document read, every block built, the first turn that builds the pages and rewires the
// outer logic after each), one tick turn and one plain turn; beside them the floor, the same
// copies written as plain C++ over records wired by pointers.
#include <benchmark/benchmark.h>
#include <jansson.h>

#include <memory>
#include <string>
#include <vector>

#include "Libs/Logics/Logic.h"
#include "Libs/StateMachineWorker.h"

namespace {

constexpr int k_pages = 199;
constexpr int k_blocks = k_pages * 5 + 3;  // pages with four blocks each, two sources, one sink

std::string BlockText(unsigned id, unsigned type, const std::string& extra)
{
  char uuid[40];
  std::snprintf(uuid, sizeof uuid, "b10c0000-0000-4000-8000-%012u", id);
  return "{\"id\":" + std::to_string(id) + ",\"type\":" + std::to_string(type) + ",\"uuid\":\"" + uuid + "\"," + extra +
         "}";
}

std::string Connection(const char* type, const char* name, const char* output, unsigned block)
{
  return std::string("{\"type\":\"") + type + "\",\"name\":\"" + name + "\",\"output\":\"" + output +
         "\",\"block\":" + std::to_string(block) + "}";
}

json_t* Diagram()
{
  unsigned next = 100000;  // page blocks' own ids stay apart from the outer ones
  std::string blocks =
      BlockText(1, 4, R"("constant":{"Name":"Source"})") + "," + BlockText(2, 2, R"("constant":{"Name":"Enable"})");
  for (int i = 0; i < k_pages; ++i) {
    const unsigned id = 10 + unsigned(i);
    const std::string page =
        R"({"version":3,"name":"P","block":[)" + BlockText(next, 4, R"("constant":{"Name":"Temp"})") + "," +
        BlockText(next + 1, 5,
                  R"("constant":{"Name":"Result"},"input":[)" + Connection("DEC", "Input", "Output", next) + "]") +
        "," + BlockText(next + 2, 2, R"("constant":{"Name":"On"})") + "," +
        BlockText(next + 3, 3,
                  R"("constant":{"Name":"OnOut"},"input":[)" + Connection("BOOL", "Input", "Output", next + 2) + "]") +
        "]}";
    next += 4;
    const bool first = i == 0;
    blocks += "," + BlockText(id, 0,
                              R"("pageData":)" + page + R"(,"input":[)" +
                                  Connection("DEC", "Temp", first ? "Output" : "Result", first ? 1 : id - 1) + "," +
                                  Connection("BOOL", "On", first ? "Output" : "OnOut", first ? 2 : id - 1) + "]");
  }
  blocks += "," + BlockText(5, 5,
                            R"("constant":{"Name":"Sink"},"input":[)" +
                                Connection("DEC", "Input", "Result", 10 + k_pages - 1) + "]");
  const std::string text =
      R"({"version":3,"id":"5a3c1e2d-0000-4000-8000-000000000001","name":"Bench","block":[)" + blocks + "]}";
  return json_loads(text.c_str(), 0, nullptr);
}

// Built, wired and with its pages up.
Logic* Build(json_t* document)
{
  Logic* logic = nullptr;
  if (Logic_Initialize(nullptr, nullptr, document, nullptr, nullptr, &logic) != Logic_OK) return nullptr;
  Logic_Work(logic, 1.0, 1);
  return logic;
}

void BM_LogicBuildAndWire(benchmark::State& state)
{
  StateMachineWorker_Initialize();
  json_t* document = Diagram();
  for (auto _ : state) {
    Logic* logic = Build(document);
    benchmark::DoNotOptimize(logic);
    state.PauseTiming();
    if (!logic || logic->blocks.count != k_pages + 3) state.SkipWithError("not built");
    Logic_Dispose(logic);
    state.ResumeTiming();
  }
  json_decref(document);
  state.counters["blocks"] = k_blocks;
  StateMachineWorker_Dispose();
}

void Turn(benchmark::State& state, bool tick)
{
  StateMachineWorker_Initialize();
  json_t* document = Diagram();
  Logic* logic = Build(document);
  if (!logic) state.SkipWithError("not built");
  int32_t cycle = 1;
  double now = 2.0;
  for (auto _ : state)
    Logic_Work(logic, now += 0.02, tick ? ++cycle : -1);
  Logic_Dispose(logic);
  json_decref(document);
  state.counters["blocks"] = k_blocks;
  StateMachineWorker_Dispose();
}

void BM_LogicTickTurn(benchmark::State& state) { Turn(state, true); }
void BM_LogicPlainTurn(benchmark::State& state) { Turn(state, false); }

// The floor: the same values passed along the same chain by hand.
struct PlainPage {
  const double* temp = nullptr;
  const uint8_t* on = nullptr;
  double tempValue = 0, result = 0;
  uint8_t onValue = 0, onOut = 0;
};
struct PlainDiagram {
  double source = 1.5;
  uint8_t enable = 1;
  std::vector<PlainPage> pages;
  const double* sinkInput = nullptr;
  double sink = 0;
};

std::unique_ptr<PlainDiagram> PlainBuild()
{
  auto diagram = std::make_unique<PlainDiagram>();
  diagram->pages.resize(k_pages);
  for (int i = 0; i < k_pages; ++i) {
    PlainPage& page = diagram->pages[size_t(i)];
    page.temp = i == 0 ? &diagram->source : &diagram->pages[size_t(i) - 1].result;
    page.on = i == 0 ? &diagram->enable : &diagram->pages[size_t(i) - 1].onOut;
  }
  diagram->sinkInput = &diagram->pages.back().result;
  return diagram;
}

void PlainTurn(PlainDiagram& diagram)
{
  for (PlainPage& page : diagram.pages) {
    page.tempValue = *page.temp;
    page.result = page.tempValue;
    page.onValue = *page.on;
    page.onOut = page.onValue;
  }
  diagram.sink = *diagram.sinkInput;
}

void BM_PlainBuildAndWire(benchmark::State& state)
{
  for (auto _ : state) {
    auto diagram = PlainBuild();
    benchmark::DoNotOptimize(diagram.get());
  }
}

void BM_PlainTurn(benchmark::State& state)
{
  auto diagram = PlainBuild();
  for (auto _ : state) {
    PlainTurn(*diagram);
    benchmark::DoNotOptimize(diagram->sink);
    benchmark::ClobberMemory();
  }
}

BENCHMARK(BM_LogicBuildAndWire)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainBuildAndWire)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LogicTickTurn)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LogicPlainTurn)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainTurn)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
