// Alarms and notifications on the point bus (driven clock, files in a temporary folder).
//
// AlarmTick: one tick of the alarm service with 256 stored definitions of 8 leaves each (an
// AND group whose leaves are all true, so every leaf is read), every definition due at every
// tick (eval_interval 100 ms); the alarms have fired and been saved before the measurement.
// Counters: mean and longest tick, leaves evaluated per second.
//
// NotificationTable: the HTML table of a 12-row, 8-column report output into a reused text.
// NotificationSend: a whole send without recipients: the newest report output found and
// loaded, the tokens replaced, the body markup with the table built (bytes counted).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "Libs/Alarms/Alarms.h"
#include "Libs/Communication/ComValue.h"
#include "Libs/DateTimeMS.h"
#include "Libs/Notification/NotificationDefinition.h"
#include "Libs/Notification/NotificationReport.h"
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
#include "Libs/wString.h"
#include "core/VornCore.h"
#include "../tests/support/PointBusStart.h"

namespace {

constexpr int kDefinitions = 256;
constexpr int kLeaves = 8;
constexpr int kPoints = 64;
constexpr const char* kDevice = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr const char* kReport = "7e3f0c9a-1b2d-4e5f-8a9b-0c1d2e3f4a5b";

int Create(VirtualModel*, void*, json_t*, VirtualDevice* device)
{
  for (int i = 0; i < kPoints; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "p%d", i);
    VirtualDevice_CreatePoint(device, json_pack("{s:s,s:i,s:s}", "name", name, "type", 10, "value", "FLOAT(50.0)"),
                              nullptr);
  }
  return 0;
}

struct Bus {
  std::string folder;
  wComTransport* transport = nullptr;
  CloudClientNetwork network{};
  CloudClientSession core{};

  Bus()
  {
    char name[] = "/tmp/vorn-bench-alarms-XXXXXX";
    folder = mkdtemp(name);
    std::filesystem::current_path(folder);
    VLog_Initialize();
    VLog_SetGlobalLevel(VLOG_LEVEL_OFF);
    Platform_UseManualClock(1767225600000, 1000000);
    g_SystemTimeMS_IsSet = 1;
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
    json_t* json = json_pack("{s:s,s:s,s:{}}", "id", kDevice, "name", "Plant", "data");
    VirtualManager_CreateDevice("BENCH", json, nullptr);
    json_decref(json);
  }
  ~Bus()
  {
    Alarms_Dispose();
    VirtualManager_Dispose();
    g_VornCore.coreSession = nullptr;
    g_CloudNetwork = nullptr;
    wComDevice_DestroySession(network.device, core.session);
    wComTransport_DisposePtr(&transport);
    Scheduler_Dispose();
    StateMachineWorker_Dispose();
    g_SystemTimeMS_IsSet = 0;
    Platform_UseSystemClock();
    std::filesystem::current_path("/");
    std::filesystem::remove_all(folder);
  }
};

void WriteAlarms()
{
  std::filesystem::create_directories("alarms");
  for (int d = 0; d < kDefinitions; ++d) {
    std::string leaves;
    for (int l = 0; l < kLeaves; ++l) {
      char leaf[160];
      std::snprintf(leaf, sizeof leaf, R"j(%s{"point":"%s.p%d","operator":">","value":"FLOAT(%d.0)"})j", l ? "," : "",
                    kDevice, (d * kLeaves + l) % kPoints, l);
      leaves += leaf;
    }
    std::ofstream(std::string("alarms/a") + std::to_string(d) + ".alarm")
        << R"({"eval_interval":100,"delay":0,"conditions":{"logic":"AND","conditions":[)" << leaves << "]}}";
  }
}

void AlarmTick(benchmark::State& state)
{
  Bus bus;
  WriteAlarms();
  Alarms_Initialize();
  // Fire every alarm and let the saves happen before measuring.
  for (int i = 0; i < 60; ++i) {
    Platform_AdvanceManualClock(100);
    Alarms_Work(g_Alarms->task, uint64_t(Platform_MonotonicMS()));
  }
  double longest = 0, total = 0;
  int64_t ticks = 0;
  for (auto _ : state) {
    Platform_AdvanceManualClock(100);
    const uint64_t now = uint64_t(Platform_MonotonicMS());
    const auto start = std::chrono::steady_clock::now();
    Alarms_Work(g_Alarms->task, now);
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    longest = std::max(longest, us);
    total += us;
    ticks++;
  }
  state.counters["mean_tick_us"] = total / double(ticks);
  state.counters["max_tick_us"] = longest;
  state.counters["leaves_per_s"] = double(ticks) * kDefinitions * kLeaves / (total / 1e6);
  state.counters["definitions"] = kDefinitions;
}
BENCHMARK(AlarmTick)->Iterations(2000)->Unit(benchmark::kMicrosecond);

std::string ReportOutput()
{
  std::string columns, rows;
  for (int k = 0; k < 8; ++k) {
    columns += std::string(k ? "," : "") + R"({"label":"Meter )" + std::to_string(k) + R"(","unit":"kWh"})";
  }
  for (int j = 0; j < 12; ++j) {
    std::string values;
    for (int k = 0; k < 8; ++k)
      values += std::string(k ? "," : "") + std::to_string((j + 1) * (k + 3) * 10.25);
    char start[16];
    std::snprintf(start, sizeof start, "2025-%02d", j + 1);
    rows += std::string(j ? "," : "") + R"({"state":"final","period":{"start":")" + start + R"("},"values":[)" +
            values + "]}";
  }
  return R"({"name":"Energy & water","generated":1740787200000,"columns":[)" + columns + R"(],"rows":[)" + rows + "]}";
}

void NotificationTable(benchmark::State& state)
{
  json_error_t error;
  json_t* output = json_loads(ReportOutput().c_str(), 0, &error);
  wString text{};
  wString_Initialize(&text, 4096);
  for (auto _ : state) {
    text.length = 0;
    text.text[0] = '\0';
    NotificationReport_RenderHtmlTable(output, &text);
    benchmark::DoNotOptimize(text.text);
  }
  state.counters["bytes"] = double(text.length);
  wString_Dispose(&text);
  json_decref(output);
}
BENCHMARK(NotificationTable)->Unit(benchmark::kMicrosecond);

void NotificationSend(benchmark::State& state)
{
  Bus bus;
  std::filesystem::create_directories(std::string("reports/output/") + kReport);
  std::ofstream(std::string("reports/output/") + kReport + "/2025-12-01_00-00-00.json") << ReportOutput();
  json_t* document = json_pack("{s:s,s:s,s:s,s:s,s:s}", "id", "0b6c1f7e-5a3d-4c2b-9e8f-1122334455aa", "name", "Energy",
                               "report", kReport, "title", "{report} ({generated})", "message",
                               "The figures of {report}, generated {generated}.");
  NotificationDefinition* definition = nullptr;
  NotificationDefinition_InitializePtr(document, &definition);
  for (auto _ : state)
    benchmark::DoNotOptimize(NotificationDefinition_Send(definition));
  NotificationDefinition_DisposePtr(&definition);
}
BENCHMARK(NotificationSend)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
