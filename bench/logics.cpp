// A logic of point blocks in pages: k_pages inline pages chained one after the other, each
// with four point blocks inside (a decimal and a boolean passed through), fed by two input
// blocks and read by one output block at the top. Measured: building and wiring it (the
// document read, every block built, the first turn that builds the pages and rewires the
// outer logic after each), one tick turn and one plain turn; beside them the floor, the same
// copies written as plain C++ over records wired by pointers.
//
// The rows with bounds: 2,000 pages built in one turn (each build wires the connections
// naming its page) and the wiring of 16,000 blocks, each beside a plain-C++ floor doing the
// same building and wiring by id and port name over records (x_floor; bound the multiple
// it stays within).
#include <benchmark/benchmark.h>
#include <jansson.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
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

// ---- 2,000 pages built in one turn, and 16,000 blocks wired.
constexpr int k_manyPages = 2000;
constexpr int k_wiredBlocks = 16000;
// The multiples of the floor the rows stay within (see the README's bench table).
constexpr double k_pagesBound = 250;
constexpr double k_wiringBound = 100;

// Two sources, then k_manyPages pages in a chain, each fed by the one before.
json_t* ManyPages()
{
  const std::string page =
      R"({"version":3,"name":"P","block":[)" + BlockText(1, 4, R"("constant":{"Name":"Temp"})") + "," +
      BlockText(2, 5, R"("constant":{"Name":"Result"},"input":[)" + Connection("DEC", "Input", "Output", 1) + "]") +
      "," + BlockText(3, 2, R"("constant":{"Name":"On"})") + "," +
      BlockText(4, 3, R"("constant":{"Name":"OnOut"},"input":[)" + Connection("BOOL", "Input", "Output", 3) + "]") +
      "]}";
  std::string blocks = BlockText(1, 4, R"("constant":{})") + "," + BlockText(2, 2, R"("constant":{})");
  for (int i = 0; i < k_manyPages; ++i) {
    const unsigned id = 10 + unsigned(i);
    const bool first = i == 0;
    blocks += "," + BlockText(id, 0,
                              R"("pageData":)" + page + R"(,"input":[)" +
                                  Connection("DEC", "Temp", first ? "Output" : "Result", first ? 1 : id - 1) + "," +
                                  Connection("BOOL", "On", first ? "Output" : "OnOut", first ? 2 : id - 1) + "]");
  }
  return json_loads(
      (R"({"version":3,"id":"5a3c1e2d-0000-4000-8000-000000000004","name":"Pages","block":[)" + blocks + "]}").c_str(),
      0, nullptr);
}

// The floors' records: a block with an id and named ports, a page of four such blocks, a
// connection by id and port names.
struct PlainPort {
  const char* name = nullptr;
  void* value = nullptr;
};
struct PlainBlock {
  uint32_t id = 0;
  double dec = 0;
  uint8_t flag = 0;
  const void* input1 = nullptr;
  const void* input2 = nullptr;
  std::array<PlainPort, 2> outputs{}, inputs{};
};
struct PlainPageOf {
  std::array<PlainBlock, 4> blocks;
};
struct PlainConnection {
  uint32_t source;
  const char* output;
  const char* input;
};

void* FindPort(std::array<PlainPort, 2>& ports, const char* name)
{
  for (PlainPort& port : ports)
    if (port.name && std::strcmp(port.name, name) == 0) return port.value;
  return nullptr;
}

// Wiring by id and port name: the source from the map, then its output and the
// destination's input by name.
void PlainWire(const std::unordered_map<uint32_t, PlainBlock*>& byId, PlainBlock& destination,
               const PlainConnection* connections, size_t count)
{
  for (size_t i = 0; i < count; ++i) {
    const PlainConnection& c = connections[i];
    const auto it = byId.find(c.source);
    if (it == byId.end()) continue;
    auto* slot = static_cast<const void**>(FindPort(destination.inputs, c.input));
    if (slot) *slot = FindPort(it->second->outputs, c.output);
  }
}

double s_pagesFloorNs = 0, s_wiringFloorNs = 0;

double ElapsedNs(std::chrono::steady_clock::time_point start)
{
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

void BM_PlainPagesBuilt(benchmark::State& state)
{
  std::vector<PlainBlock> outer(2 + k_manyPages);
  std::unordered_map<uint32_t, PlainBlock*> byId;
  for (uint32_t i = 0; i < outer.size(); ++i) {
    outer[i].id = i < 2 ? i + 1 : 8 + i;
    byId[outer[i].id] = &outer[i];
  }
  outer[0].outputs[0] = {"Output", &outer[0].dec};
  outer[1].outputs[0] = {"Output", &outer[1].flag};
  std::vector<std::array<PlainConnection, 2>> connections;
  for (int i = 0; i < k_manyPages; ++i) {
    const bool first = i == 0;
    const uint32_t id = 10 + uint32_t(i);
    connections.push_back({{{first ? 1u : id - 1, first ? "Output" : "Result", "Temp"},
                            {first ? 2u : id - 1, first ? "Output" : "OnOut", "On"}}});
  }
  // The pages' records come from one reserved area: the floor is the building and wiring.
  std::vector<PlainPageOf> pages;
  pages.reserve(k_manyPages);
  double total = 0;
  for (auto _ : state) {
    pages.clear();
    const auto start = std::chrono::steady_clock::now();
    // Each page: its four blocks made and wired inside, its ports named, then its connections.
    for (int i = 0; i < k_manyPages; ++i) {
      PlainBlock& host = outer[size_t(i) + 2];
      auto& b = pages.emplace_back().blocks;
      b[1].input1 = &b[0].dec;
      b[3].input1 = &b[2].flag;
      host.inputs = {{{"Temp", &b[0].input1}, {"On", &b[2].input1}}};
      host.outputs = {{{"Result", &b[1].dec}, {"OnOut", &b[3].flag}}};
      PlainWire(byId, host, connections[size_t(i)].data(), 2);
    }
    total += ElapsedNs(start);
    benchmark::DoNotOptimize(outer.back().input1);
  }
  s_pagesFloorNs = total / double(state.iterations());
  state.counters["ms"] = s_pagesFloorNs / 1e6;
}

void BM_LogicPagesBuiltInOneTurn(benchmark::State& state)
{
  StateMachineWorker_Initialize();
  json_t* document = ManyPages();
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Logic* logic = nullptr;
    if (Logic_Initialize(nullptr, nullptr, document, nullptr, nullptr, &logic) != Logic_OK) {
      state.SkipWithError("not built");
      break;
    }
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    Logic_Work(logic, 1.0, 1);
    total += ElapsedNs(start);
    state.PauseTiming();
    Logic_Dispose(logic);
    state.ResumeTiming();
  }
  json_decref(document);
  const double ns = total / double(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["pages"] = k_manyPages;
  state.counters["ms"] = ns / 1e6;
  if (s_pagesFloorNs > 0) state.counters["x_floor"] = ns / s_pagesFloorNs;
  state.counters["bound"] = k_pagesBound;
  StateMachineWorker_Dispose();
}

// 16,000 Math blocks: Input1 from the block before, Input2 from one further back.
uint32_t Back(uint32_t i) { return i < 2 ? 0 : (i * 7919u) % (i - 1); }

json_t* ManyBlocks()
{
  std::string blocks;
  for (uint32_t i = 0; i < k_wiredBlocks; ++i) {
    std::string inputs;
    if (i > 0)
      inputs = Connection("DEC", "Input1", "Output", 100 + i - 1) + "," +
               Connection("DEC", "Input2", "Output", 100 + Back(i));
    blocks += (i ? "," : "") + BlockText(100 + i, 701, R"("input":[)" + inputs + "]");
  }
  return json_loads(
      (R"({"version":3,"id":"5a3c1e2d-0000-4000-8000-000000000005","name":"Wide","block":[)" + blocks + "]}").c_str(),
      0, nullptr);
}

void BM_PlainBlocksWired(benchmark::State& state)
{
  std::vector<PlainBlock> blocks(k_wiredBlocks);
  std::unordered_map<uint32_t, PlainBlock*> byId;
  std::vector<std::array<PlainConnection, 2>> connections(k_wiredBlocks);
  for (uint32_t i = 0; i < k_wiredBlocks; ++i) {
    PlainBlock& block = blocks[i];
    block.id = 100 + i;
    block.outputs[0] = {"Output", &block.dec};
    block.inputs = {{{"Input1", &block.input1}, {"Input2", &block.input2}}};
    byId[block.id] = &block;
    if (i > 0) connections[i] = {{{100 + i - 1, "Output", "Input1"}, {100 + Back(i), "Output", "Input2"}}};
  }
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state)
    for (uint32_t i = 1; i < k_wiredBlocks; ++i)
      PlainWire(byId, blocks[i], connections[i].data(), 2);
  s_wiringFloorNs = ElapsedNs(start) / double(state.iterations());
  state.counters["ms"] = s_wiringFloorNs / 1e6;
  benchmark::DoNotOptimize(blocks.back().input2);
}

void BM_LogicBlocksWired(benchmark::State& state)
{
  StateMachineWorker_Initialize();
  json_t* document = ManyBlocks();
  Logic* logic = nullptr;
  if (Logic_Initialize(nullptr, nullptr, document, nullptr, nullptr, &logic) != Logic_OK ||
      logic->blocks.count != k_wiredBlocks)
    state.SkipWithError("not built");
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state)
    if (logic) Logic_ConnectBlocks(logic);
  const double ns = ElapsedNs(start) / double(std::max<benchmark::IterationCount>(state.iterations(), 1));
  Logic_Dispose(logic);
  json_decref(document);
  state.counters["blocks"] = k_wiredBlocks;
  state.counters["ms"] = ns / 1e6;
  if (s_wiringFloorNs > 0) state.counters["x_floor"] = ns / s_wiringFloorNs;
  state.counters["bound"] = k_wiringBound;
  StateMachineWorker_Dispose();
}

BENCHMARK(BM_LogicBuildAndWire)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainBuildAndWire)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LogicTickTurn)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LogicPlainTurn)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainTurn)->Unit(benchmark::kMicrosecond);
// Each floor runs before its row, which reads it.
BENCHMARK(BM_PlainPagesBuilt)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_LogicPagesBuiltInOneTurn)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_PlainBlocksWired)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_LogicBlocksWired)->Unit(benchmark::kMillisecond)->Repetitions(5);

}  // namespace

BENCHMARK_MAIN();
