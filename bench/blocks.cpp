// Block kinds at work: the cost of one Work of each gate, arithmetic, regulator, timer, clock,
// text, Solar, alarm, counting and filtering, actuator, stage, operator, dimmer and sequencer
// kind with its inputs wired (kinds that run on ticks get a tick each time);
// one tick turn and one plain turn of a 1000-block mixed diagram of these
// kinds, beside the floor (the same computation written as plain C++ over wired records);
// the same turns of a 1000-block diagram of every kind above, set beside that floor
// (x_floor); and one PID2 step.
#include <benchmark/benchmark.h>
#include <jansson.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <cmath>
#include <string>
#include <vector>

#include "Libs/Alarms/Alarms.h"
#include "Libs/CivilTime.h"
#include "Libs/Folder.h"
#include "Libs/Logics/Blocks/Global/PID2.h"
#include "Libs/Logics/Logic.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/wString.h"
#include "core/VornCore.h"
#include "BenchSupport.h"

namespace {

std::string BlockText(unsigned id, unsigned type, const std::string& extra)
{
  char uuid[40];
  std::snprintf(uuid, sizeof uuid, "b10c0000-0000-4000-8000-%012u", id);
  return "{\"id\":" + std::to_string(id) + ",\"type\":" + std::to_string(type) + ",\"uuid\":\"" + uuid + "\"" +
         (extra.empty() ? "" : "," + extra) + "}";
}

// ---- One kind's Work
struct KindRow {
  unsigned type;
  const char* constants;
  std::vector<std::pair<const char*, const char*>> inputs;  // type name, port
};

const KindRow kRows[] = {
    {201, "", {{"BOOL", "Input1"}, {"BOOL", "Input2"}}},
    {204, "", {{"BOOL", "Input"}}},
    {701, R"("Type":4)", {{"DEC", "Input1"}, {"DEC", "Input2"}}},
    {702, R"("Type":3)", {{"DEC", "Input1"}, {"DEC", "Input2"}}},
    {703, R"("X2":10,"Y2":100)", {{"DEC", "Input"}}},
    {704, "", {{"DEC", "Input1"}, {"DEC", "Input2"}}},
    {705, "", {{"DEC", "Input1"}, {"DEC", "Input2"}}},
    {707, "", {{"DEC", "Temperature"}, {"DEC", "Humidity"}}},
    {710, R"("Curve":"0>0;5>20;10>100")", {{"DEC", "Input"}}},
    {711, "", {{"DEC", "Input1"}, {"DEC", "Input2"}}},
    {1001, "", {{"DEC", "Temperature"}}},
    {1003, "", {{"DEC", "Temperature"}}},
    {501, "", {{"DEC", "Input"}}},
    {503, "", {{"DEC", "Decimal"}}},
    {504, R"("Format":"%Y-%m-%d %H:%M")", {{"DEC", "Time"}}},
    {505, "", {{"DEC", "Value"}}},
    {506, "", {{"STRING", "Input1"}, {"STRING", "Input2"}}},
    {601, R"("Type":1,"Time":5)", {{"BOOL", "Enabled"}}},
    {602, R"("OnPeriod":2,"OffPeriod":3)", {{"BOOL", "Enabled"}}},
    {603, "", {}},
    {604, "", {}},
    {606, "", {{"DEC", "Duty"}}},
    {609, R"("Latitude":59.3293,"Longitude":18.0686)", {}},
    {611, "", {{"BOOL", "Active"}}},
    {612, "", {}},
    {613, "", {}},
    {614, R"("MinOn":2,"MinOff":2)", {{"BOOL", "Input"}}},
    {301, "", {{"BOOL", "Input"}}},
    {302, "", {{"BOOL", "Select"}, {"DEC", "Input1"}, {"DEC", "Input2"}}},
    {303, "", {{"BOOL", "Select"}, {"STRING", "Input1"}, {"STRING", "Input2"}}},
    {304, "", {{"BOOL", "Input"}}},
    {305, R"("LatchTime":60,"LatchCount":3)", {{"BOOL", "Input"}}},
    {306, R"("Type":1,"StageNumber":4)", {{"DEC", "Input"}}},
    {307, "", {{"BOOL", "Push"}}},
    {308, "", {{"BOOL", "Trigger"}}},
    {309, "", {{"BOOL", "Bit1"}, {"BOOL", "Bit9"}}},
    {310, R"("Stage1_ON":20,"Stage1_OFF":19.8,"Stage2_ON":20.5,"Stage2_OFF":20)", {{"DEC", "Input"}}},
    {311, "", {{"BOOL", "AutoInput"}}},
    {502, R"("Delay":5000)", {{"BOOL", "State"}, {"BOOL", "Sign"}}},
    {607, "", {{"DEC", "Input"}}},
    {610, "", {}},
    {706, "", {{"BOOL", "Input"}}},
    {709, "", {{"DEC", "Input"}}},
    {712, "", {{"DEC", "Value"}}},
    {713, "", {}},
    {714, R"("StartupTime":0)", {{"DEC", "Input"}}},
    {1303, R"("Reference":20,"DelayTime":10)", {{"DEC", "Input"}}},
    {1304, "", {{"DEC", "Temperature"}, {"DEC", "Humidity"}}},
};

void BM_BlockWork(benchmark::State& state)
{
  const KindRow& row = kRows[state.range(0)];
  bench::Scratch scratch("vorn-bench-blocks");  // where kinds with storage save
  Folder_Create(Logic_STORAGE_FOLDER);
  // The alarm block works against a running alarm manager.
  const bool alarms = row.type == 502;
  if (alarms) {
    StateMachineWorker_Initialize();
    Alarms_Initialize();
  }
  Logic logic{};
  logic.saveInterval = Logic_SAVE_INTERVAL_S;
  json_t* object =
      json_loads(BlockText(1, row.type, std::string(R"("constant":{)") + row.constants + "}").c_str(), 0, nullptr);
  LogicBlock* block = nullptr;
  if (LogicBlock_Initialize(&logic, object, &block) != LogicBlock_OK) state.SkipWithError("not built");
  double dec = 19.5;
  uint8_t flag = 1;
  wString text{};
  wString_Initialize(&text, 16);
  wString_Set(&text, "kW");
  for (const auto& [type, name] : row.inputs) {
    void** slot = nullptr;
    LogicBlock_GetInput(block, type, name, &slot);
    if (slot) *slot = type[0] == 'B' ? static_cast<void*>(&flag) : type[0] == 'S' ? static_cast<void*>(&text) : &dec;
  }
  const bool ticks = block && block->tickDivisor > 0;
  int32_t cycle = 0;
  double now = 1.0;
  for (auto _ : state) {
    LogicBlock_Work(block, now += 0.02, ticks ? ++cycle : -1);
    dec = dec > 21.0 ? 19.5 : dec + 0.001;
    benchmark::ClobberMemory();
  }
  state.SetLabel(std::to_string(row.type));
  LogicBlock_Dispose(block);
  json_decref(object);
  wString_Dispose(&text);
  if (alarms) {
    Alarms_Dispose();
    StateMachineWorker_Dispose();
  }
}

// ---- The mixed diagram: groups of ten blocks, each group fed by the one before.
constexpr int k_groups = 100;
constexpr int k_blocks = k_groups * 10;

std::string In(const char* type, const char* name, const char* output, unsigned block)
{
  return std::string("{\"type\":\"") + type + "\",\"name\":\"" + name + "\",\"output\":\"" + output +
         "\",\"block\":" + std::to_string(block) + "}";
}

json_t* Diagram()
{
  std::string blocks;
  for (unsigned g = 0; g < k_groups; ++g) {
    const unsigned b = 10 + 10 * g;                                               // ids b .. b + 9
    const std::string feed = g == 0 ? "" : In("DEC", "Input1", "Output", b - 6);  // the last group's Average
    const std::vector<std::string> group{
        BlockText(b, 701, R"("constant":{"Type":2,"Input1":20,"Input2":1.0001},"input":[)" + feed + "]"),
        BlockText(b + 1, 703, R"("constant":{"X2":40,"Y2":100},"input":[)" + In("DEC", "Input", "Output", b) + "]"),
        BlockText(b + 2, 704, R"("input":[)" + In("DEC", "Input1", "Output", b + 1) + "]"),
        BlockText(b + 3, 705, R"("input":[)" + In("DEC", "Input1", "Output", b + 2) + "]"),
        BlockText(b + 4, 711,
                  R"("input":[)" + In("DEC", "Input1", "Output", b) + "," + In("DEC", "Input2", "Output", b + 3) + "]"),
        BlockText(b + 5, 710,
                  R"("constant":{"Curve":"0>0;50>10;100>30"},"input":[)" + In("DEC", "Input", "Output", b + 4) + "]"),
        BlockText(b + 6, 707,
                  R"("input":[)" + In("DEC", "Temperature", "Output", b + 5) + "," +
                      In("DEC", "Humidity", "Output", b + 1) + "]"),
        BlockText(b + 7, 702, R"("constant":{"Type":1},"input":[)" + In("DEC", "Input1", "Output", b + 6) + "]"),
        BlockText(
            b + 8, 201,
            R"("input":[)" + In("BOOL", "Input1", "Output", b + 7) + "," + In("BOOL", "Input2", "Output", b + 7) + "]"),
        BlockText(b + 9, 1003, R"("input":[)" + In("DEC", "Temperature", "Output", b + 5) + "]"),
    };
    for (const std::string& block : group)
      blocks += (blocks.empty() ? "" : ",") + block;
  }
  const std::string text =
      R"({"version":3,"id":"5a3c1e2d-0000-4000-8000-000000000002","name":"Mixed","block":[)" + blocks + "]}";
  return json_loads(text.c_str(), 0, nullptr);
}

// Turns of the diagram's logic; nanoseconds per turn.
double Turns(benchmark::State& state, json_t* document, bool tick)
{
  Logic* logic = nullptr;
  if (!document || Logic_Initialize(nullptr, nullptr, document, nullptr, nullptr, &logic) != Logic_OK ||
      logic->blocks.count != k_blocks)
    state.SkipWithError("not built");
  int32_t cycle = 0;
  double now = 1.0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state)
    Logic_Work(logic, now += tick ? 1.0 : 0.02, tick ? ++cycle : -1);
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                    static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  if (logic) Logic_Dispose(logic);
  json_decref(document);
  state.counters["blocks"] = k_blocks;
  return ns;
}

void Turn(benchmark::State& state, bool tick)
{
  StateMachineWorker_Initialize();
  Turns(state, Diagram(), tick);
  StateMachineWorker_Dispose();
}

void BM_MixedTickTurn(benchmark::State& state) { Turn(state, true); }
void BM_MixedPlainTurn(benchmark::State& state) { Turn(state, false); }

// The floor: each group's computation written out, the regulator as a bare PID2.
struct PlainGroup {
  const double* feed = nullptr;
  double math = 0, span = 0, min = 0, max = 0, average = 0, scaled = 0, dew = 0;
  uint8_t greater = 0, both = 0;
  double pv = 0, out = 0, sp = 20;
  PID2 pid{};
};

double Scale(double v)
{
  static constexpr double xs[] = {0, 50, 100}, ys[] = {0, 10, 30};
  if (!(v > xs[0])) return ys[0];
  for (int i = 1; i < 3; ++i)
    if (v <= xs[i]) return ys[i - 1] + (ys[i] - ys[i - 1]) * (v - xs[i - 1]) / (xs[i] - xs[i - 1]);
  return ys[2];
}

void PlainTurn(std::vector<PlainGroup>& groups, double now)
{
  for (PlainGroup& g : groups) {
    g.math = (g.feed ? *g.feed : 20.0) * 1.0001;
    g.span = g.math > 40 ? 100 : g.math < 0 ? 0 : 100 * g.math / 40;
    g.min = std::min(g.span, 1.0);
    g.max = std::max(g.min, 1.0);
    g.average = 0.5 * g.math + 0.5 * g.max;
    g.scaled = Scale(g.average);
    if (g.span > 0) {
      const double gm = std::log(g.span / 100.0) + 17.625 * g.scaled / (243.04 + g.scaled);
      g.dew = 243.04 * gm / (17.625 - gm);
    }
    g.greater = g.dew > 0;
    g.both = g.greater && g.greater;
    g.pv = g.scaled;
    if (PID2_need_compute(&g.pid, now)) PID2_compute(&g.pid, now);
  }
}

// Nanoseconds of one floor turn, for the every-kind turns' ratio.
double s_floorNs = 0;

void BM_PlainMixedTurn(benchmark::State& state)
{
  std::vector<PlainGroup> groups(k_groups);
  for (size_t i = 0; i < groups.size(); ++i) {
    PlainGroup& g = groups[i];
    g.feed = i ? &groups[i - 1].average : nullptr;
    PID2_init(&g.pid, &g.pv, &g.out, &g.sp, 1.0, 1200.0, 1.0, 0.0, 0.0);
  }
  double now = 1.0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    PlainTurn(groups, now += 1.0);
    benchmark::DoNotOptimize(groups.back().out);
    benchmark::ClobberMemory();
  }
  s_floorNs = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
              static_cast<double>(state.iterations());
  state.counters["blocks"] = k_blocks;
}

// ---- A diagram of every kind of the rows above (and the constant gates), in groups that
// each start with their sources: a Math block fed by the last group's Average, an If and a
// SecondsToString on it. Every other input of the group is wired to the source of its type.
json_t* EveryKindDiagram()
{
  std::vector<KindRow> rows{{701, R"("Type":2,"Input2":1.0001)", {{"DEC", "Input1"}}},
                            {702, R"("Type":1)", {{"DEC", "Input1"}}},
                            {501, "", {{"DEC", "Input"}}},
                            {202, "", {{"BOOL", "Input1"}, {"BOOL", "Input2"}}},
                            {203, "", {{"BOOL", "Input1"}, {"BOOL", "Input2"}}},
                            {708, R"("Decimal":3)", {}}};
  for (const KindRow& row : kRows)
    if (row.type != 701 && row.type != 702 && row.type != 501) rows.push_back(row);
  const auto average = static_cast<unsigned>(
      std::find_if(rows.begin(), rows.end(), [](const KindRow& r) { return r.type == 711; }) - rows.begin());
  std::string blocks;
  unsigned made = 0;
  for (unsigned g = 0; made < k_blocks; ++g) {
    const unsigned base = 10 + 100 * g;  // the Math block; the If and the text follow it
    for (unsigned i = 0; i < rows.size() && made < k_blocks; ++i, ++made) {
      const KindRow& row = rows[i];
      std::string inputs;
      for (const auto& [type, name] : row.inputs) {
        unsigned source = type[0] == 'B' ? base + 1 : type[0] == 'S' ? base + 2 : base;
        if (i == 0) {  // the Math block: the last group's Average
          if (g == 0) continue;
          source = base - 100 + average;
        }
        inputs += (inputs.empty() ? "" : ",") + In(type, name, "Output", source);
      }
      blocks += (blocks.empty() ? "" : ",") +
                BlockText(base + i, row.type,
                          std::string(R"("constant":{)") + row.constants + R"(},"input":[)" + inputs + "]");
    }
  }
  const std::string text =
      R"({"version":3,"id":"5a3c1e2d-0000-4000-8000-000000000003","name":"Every","block":[)" + blocks + "]}";
  return json_loads(text.c_str(), 0, nullptr);
}

// Argument 1: the process zone set as the core sets it; 0: TZ unset, where the C library
// reads the zone file again on every local conversion.
void EveryKindTurn(benchmark::State& state, bool tick)
{
  bench::Scratch scratch("vorn-bench-every-kind");  // the alarm and storage files
  Folder_Create(Logic_STORAGE_FOLDER);
  const bool zoned = state.range(0) != 0;
  if (zoned)
    setenv("TZ", VornCore_DEFAULT_TZ, 1);
  else
    unsetenv("TZ");
  tzset();
  CivilTime_ZoneApplied();
  state.SetLabel(zoned ? "TZ set" : "TZ unset");
  StateMachineWorker_Initialize();
  Alarms_Initialize();
  const double ns = Turns(state, EveryKindDiagram(), tick);
  if (s_floorNs > 0) state.counters["x_floor"] = ns / s_floorNs;
  Alarms_Dispose();
  StateMachineWorker_Dispose();
  unsetenv("TZ");
  tzset();
  CivilTime_ZoneApplied();
}

void BM_EveryKindTickTurn(benchmark::State& state) { EveryKindTurn(state, true); }
void BM_EveryKindPlainTurn(benchmark::State& state) { EveryKindTurn(state, false); }

void BM_PID2Step(benchmark::State& state)
{
  double pv = 19.0, out = 0.0, sp = 20.0;
  PID2 pid{};
  PID2_init(&pid, &pv, &out, &sp, 4.0, 900.0, 1.0, 0.0, 0.0);
  double now = 1.0;
  for (auto _ : state) {
    PID2_compute(&pid, now += 1.0);
    pv = pv > 21.0 ? 19.0 : pv + 0.01;
    benchmark::DoNotOptimize(out);
  }
}

BENCHMARK(BM_BlockWork)->DenseRange(0, int(std::size(kRows)) - 1)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_MixedTickTurn)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MixedPlainTurn)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainMixedTurn)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EveryKindTickTurn)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EveryKindPlainTurn)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PID2Step)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
