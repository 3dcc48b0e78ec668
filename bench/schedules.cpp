// Weekly schedules: the worst evaluation of a week item (one that can never run, so the scan
// spends all its 365 passes), the listing of a year of occurrences of a week item with two
// windows on three days beside python3-dateutil's weekly rrule listing the same windows (the
// two lists must be equal), and one work step of 100 schedules of 50 items each, both
// steady (items only compare their stored occurrence) and evaluating every item afresh.
#include <benchmark/benchmark.h>
#include <jansson.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Libs/Folder.h"
#include "Libs/Platform.h"
#include "Libs/wScheduleV2/wScheduleV2.h"
#include "TestSupport.h"
#include "core/VornCore.h"

namespace {

constexpr int64_t kMonday = 1772438400000;  // 2026-03-02 09:00 CET

std::string Item(int n, const char* days, const char* times)
{
  char id[40];
  std::snprintf(id, sizeof id, "aaaaaaaa-0000-4000-8000-%012d", n);
  return std::string(R"({"uuid":")") + id +
         R"(","title":"T","description":"","startDate":"2026-01-01","endDate":"2027-12-31","holidays":"ignore",)"
         R"("priority":0,"outputs":["Fan"],"value":{"enabled":false,"value":0},"excludes":{"range":[],"event":[]},)"
         R"("repeat":{"type":"week","every":1,"days":)" +
         days + R"(,"time":)" + times + R"(,"range":[]}})";
}

// A schedule of the items, loaded from its file as at start.
wScheduleV2* Schedule(int n, const std::vector<std::string>& items)
{
  char id[40];
  std::snprintf(id, sizeof id, "5c4ed01e-0000-4000-8000-%012d", n);
  std::string text = std::string(R"({"version":2,"uuid":")") + id + R"(","name":"B","outputs":["Fan"],"items":[)";
  for (size_t i = 0; i < items.size(); ++i)
    text += (i ? "," : "") + items[i];
  vorn_test::WriteFile(std::string("Schedules/") + id + ".json", text + "]}");
  wScheduleV2* schedule = nullptr;
  wScheduleV2_Initialize(nullptr, id, "B", nullptr, &schedule);
  return schedule;
}

struct Setting {
  vorn_test::TempRoot root;
  Setting()
  {
    setenv("TZ", VornCore_DEFAULT_TZ, 1);
    tzset();
    Folder_Create(wScheduleV2_FOLDER);
    Platform_UseManualClock(kMonday, 1000000);
  }
};

const char* kTwoWindows = R"([{"start":"08:00:00","end":"10:00:00"},{"start":"14:00:00","end":"15:00:00"}])";

void BM_WeekItemNeverRuns(benchmark::State& state)
{
  Setting setting;
  wScheduleV2* schedule = Schedule(1, {Item(1, "[]", kTwoWindows)});
  wScheduleV2Item* item = schedule->items[0];
  for (auto _ : state) {
    wScheduleV2Item_Result result{};
    wScheduleV2Item_Process(item, kMonday / 1000, &result);
    benchmark::DoNotOptimize(result.state);
  }
  wScheduleV2Item_Result result{};
  wScheduleV2Item_Process(item, kMonday / 1000, &result);
  if (result.state != wScheduleV2Item_ENDED_STATE) state.SkipWithError("the item did not end");
  wScheduleV2_Dispose(schedule);
}
BENCHMARK(BM_WeekItemNeverRuns)->Unit(benchmark::kMicrosecond);

std::string Starts(json_t* list)
{
  std::string out;
  for (size_t i = 0; i < json_array_size(list); ++i)
    out += std::string(json_string_value(json_object_get(json_array_get(list, i), "start"))) + "\n";
  return out;
}

constexpr const char* kRrule =
    "import sys,timeit\n"
    "from datetime import datetime\n"
    "from dateutil.rrule import rrule,WEEKLY,MO,WE,FR\n"
    "f=lambda:list(rrule(WEEKLY,byweekday=(MO,WE,FR),byhour=(8,14),byminute=0,bysecond=0,"
    "dtstart=datetime(2026,1,1),until=datetime(2026,12,31,23,59,59)))\n"
    "n=50\n"
    "t=timeit.timeit(f,number=n)/n\n"
    "print(t*1e6)\n"
    "print('\\n'.join(d.strftime('%Y-%m-%d %H:%M:%S') for d in f()))\n";

void BM_ListYear(benchmark::State& state)
{
  Setting setting;
  wScheduleV2* schedule = Schedule(2, {Item(2, R"(["mon","wed","fri"])", kTwoWindows)});
  wScheduleV2Item* item = schedule->items[0];
  size_t count = 0;
  for (auto _ : state) {
    json_t* list = wScheduleV2Item_GetEvents(item, "2026-01-01", "2027-01-01", 0, 0);
    count = json_array_size(list);
    json_decref(list);
  }
  state.counters["occurrences"] = static_cast<double>(count);
  json_t* list = wScheduleV2Item_GetEvents(item, "2026-01-01", "2027-01-01", 0, 0);
  const std::string ours = Starts(list);
  json_decref(list);
  const std::string peer = bench::CommandOutput("/usr/bin/python3 -c \"" + std::string(kRrule) + "\" 2>/dev/null");
  const size_t line = peer.find('\n');
  if (line == std::string::npos) {
    state.SkipWithError("python3-dateutil is missing");
  } else {
    state.counters["dateutil_us"] = std::atof(peer.substr(0, line).c_str());
    if (peer.substr(line + 1) != ours) state.SkipWithError("the occurrences differ from dateutil's");
  }
  wScheduleV2_Dispose(schedule);
}
BENCHMARK(BM_ListYear)->Unit(benchmark::kMicrosecond);

// 100 schedules of 50 items: weekly items with different days and windows.
void WorkStep(benchmark::State& state, bool afresh)
{
  Setting setting;
  std::vector<wScheduleV2*> schedules;
  static const char* kDays[] = {R"(["mon","tue"])", R"(["wed"])", R"(["all"])", R"(["sat","sun"])", R"(["fri"])"};
  for (int s = 0; s < 100; ++s) {
    std::vector<std::string> items;
    for (int i = 0; i < 50; ++i)
      items.push_back(Item(s * 100 + i, kDays[(s + i) % 5], kTwoWindows));
    schedules.push_back(Schedule(100 + s, items));
  }
  uint64_t monotonic = 1000000;
  for (wScheduleV2* schedule : schedules)
    wScheduleV2_Work(schedule, monotonic);
  for (auto _ : state) {
    monotonic += 1000;
    if (afresh)
      for (wScheduleV2* schedule : schedules)
        for (wScheduleV2Item* item : schedule->items)
          item->state = wScheduleV2Item_CALCULATING;
    for (wScheduleV2* schedule : schedules)
      wScheduleV2_Work(schedule, monotonic);
  }
  if (schedules[0]->items.size() != 50) state.SkipWithError("items were lost");
  for (wScheduleV2* schedule : schedules)
    wScheduleV2_Dispose(schedule);
}
void BM_WorkStep100x50(benchmark::State& state) { WorkStep(state, false); }
void BM_WorkStep100x50Afresh(benchmark::State& state) { WorkStep(state, true); }
BENCHMARK(BM_WorkStep100x50)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WorkStep100x50Afresh)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
