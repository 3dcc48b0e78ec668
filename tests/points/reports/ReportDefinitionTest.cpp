// One report: loading, one output per period with "open", "incomplete" and "closed" rows,
// closed outputs skipped, regeneration on period end and trigger, the newest output, and a
// year of hourly values against sqlite3's GROUP BY and the Python meter.
#include "Libs/Report/ReportDefinition.h"

#include "../AggregatePeers.h"
#include "LocalZone.h"
#include "../SeriesFile.h"
#include "Libs/Communication/ComValue.h"
#include "Libs/DateTimeMS.h"
#include "Libs/Folder.h"
#include "core/Progress.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "LogCapture.h"
#include "TestSupport.h"
#include "PointBusFixture.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr const char* kId = "3c1d7a52-9e84-4b6f-a0d2-5e8f1b7c9a30";
constexpr const char* kTemperature = "6a2f0c1e-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr const char* kMeter = "7b3a1d2f-4c5e-4f60-9bac-1d2e3f4a5b6c";
constexpr uint64_t kHour = 3600000;
constexpr uint64_t kMarch15Noon = 1742036400000;  // 2025-03-15 12:00 local
constexpr uint64_t kMarch2024 = 1709247600000;    // 2024-03-01 00:00 local
constexpr uint64_t kJanuary2025 = 1735686000000;  // 2025-01-01 00:00 local
constexpr uint64_t kApril1 = 1743459000000;       // 2025-04-01 00:10 local
constexpr float kGap = std::numeric_limits<float>::quiet_NaN();

struct JsonRelease {
  void operator()(json_t* value) const { json_decref(value); }
};
using Json = std::unique_ptr<json_t, JsonRelease>;

std::string Definition(const std::string& extra, const std::string& columns = "")
{
  const std::string all = R"j([{"id": "sum", "label": "Sum", "unit": "K", "expression": "sum(t)"},
      {"id": "avg", "expression": "avg(t)"}, {"id": "min", "expression": "min(t)"},
      {"id": "max", "expression": "max(t)"}, {"id": "count", "expression": "count(t)"},
      {"id": "energy", "expression": "delta(m)"}])j";
  return std::string(R"j({"id": ")j") + kId + R"j(", "name": "Year", "sources": [{"id": "t", "ts": ")j" + kTemperature +
         R"j("}, {"id": "m", "ts": ")j" + kMeter + R"j("}], "columns": )j" + (columns.empty() ? all : columns) + extra +
         "}";
}

class ReportDefinitionTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    Progress_InitializeGlobal();
    g_SystemTimeMS_IsSet = 1;
    ASSERT_EQ(Folder_Create("reports/output"), 0);
  }
  void TearDown() override
  {
    if (loaded_) ReportDefinition_Dispose(&report_);
    TimeSeriesRegistry_Dispose();
    Progress_DisposeGlobal();
    g_SystemTimeMS_IsSet = 0;
  }

  // Hourly temperature and meter from March 2024 up to the clock; gap(t) empties a slot.
  template <typename Gap>
  void WriteSeries(Gap gap)
  {
    std::vector<float> temperature, meter;
    float reading = 100;
    int i = 0;
    for (uint64_t t = kMarch2024; t < kMarch15Noon; t += kHour, ++i) {
      const float v = 5.0f + 10.0f * std::sin(static_cast<float>(i) / 24.0f) + static_cast<float>(i % 7) / 8.0f;
      reading += static_cast<float>(i % 5) / 4.0f;
      const bool empty = gap(t);
      temperature.push_back(empty ? kGap : v);
      meter.push_back(reading);
      if (!empty) temperatures_.push_back({t, v});
      meters_.push_back({t, reading});
    }
    vorn_test::WriteFloatSeries(root_.work(), kTemperature, kMarch2024, kHour, temperature);
    vorn_test::WriteFloatSeries(root_.work(), kMeter, kMarch2024, kHour, meter);
  }

  void Load(const std::string& text)
  {
    json_t* json = json_loads(text.c_str(), 0, nullptr);
    ASSERT_NE(json, nullptr) << text;
    ASSERT_EQ(ReportDefinition_Initialize(&report_, json), 0);
    loaded_ = true;
  }

  Json Output(const char* name)
  {
    return Json(json_load_file((root_.work() + "/reports/output/" + kId + "/" + name).c_str(), 0, nullptr));
  }

  static std::vector<std::string> States(const json_t* output)
  {
    std::vector<std::string> states;
    const json_t* rows = json_object_get(output, "rows");
    for (size_t i = 0; i < json_array_size(rows); ++i)
      states.push_back(json_string_value(json_object_get(json_array_get(rows, i), "state")));
    return states;
  }

  // Passes until the report has caught up.
  void RunUntilCaughtUp(uint64_t& now)
  {
    for (int pass = 0; pass < 10000 && !(report_.initialised && report_.caughtUp); ++pass, now += 1000) {
      int budget = 512;
      ReportDefinition_Work(&report_, now, &budget);
    }
    ASSERT_TRUE(report_.caughtUp);
  }

  vorn_test::LocalZone zone_;
  vorn_test::TempRoot root_;
  vorn_test::ManualClock clock_{static_cast<int64_t>(kMarch15Noon)};
  std::vector<vorn_test::Sample> temperatures_, meters_;
  ReportDefinition report_{};
  bool loaded_ = false;
};

TEST_F(ReportDefinitionTest, LoadingCodes)
{
  const std::string sources = std::string(R"("sources": [{"id": "t", "ts": ")") + kTemperature + R"("}])";
  const std::string head = std::string(R"({"id": ")") + kId + R"(", "name": "R", )";
  struct Case {
    std::string json;
    int result;
    const char* log;
  } cases[] = {
      {"{}", ReportDefinition_NO_ID, "ReportDefinition: Missing 'id' field"},
      {R"({"id": "x"})", ReportDefinition_BAD_ID, "ReportDefinition: Invalid id 'x'"},
      {head + R"("interval": "hourly"})", ReportDefinition_BAD_INTERVAL,
       "ReportDefinition 'R': Failed to parse interval"},
      {head + R"("interval": 0})", ReportDefinition_ZERO_INTERVAL, nullptr},
      {head + R"("columns": []})", ReportDefinition_NO_SOURCES,
       "ReportDefinition 'R': Missing or invalid 'sources' array"},
      {head + R"("sources": []})", ReportDefinition_EMPTY_SOURCES, nullptr},
      {head + sources + "}", ReportDefinition_NO_COLUMNS, "ReportDefinition 'R': Missing or invalid 'columns' array"},
      {head + sources + R"(, "columns": []})", ReportDefinition_EMPTY_COLUMNS, nullptr},
      {head + sources + R"(, "columns": [{"id": "a"}]})", ReportDefinition_BAD_COLUMN,
       "'R': Column[0] missing expression"},
      {head + sources + R"j(, "columns": [{"expression": "sum(t)"}, {"expression": "sum(q)"}]})j",
       ReportDefinition_BAD_COLUMN, "'R': Failed to parse column[1] expression \"sum(q)\""},
      {head + sources + R"j(, "columns": [{"expression": "sum(t)"}]})j", ReportDefinition_LOADED, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    vorn_test::LogCapture log;
    Json json(json_loads(c.json.c_str(), 0, nullptr));
    ASSERT_NE(json, nullptr);
    ReportDefinition* record = nullptr;
    EXPECT_EQ(ReportDefinition_InitializePtr(json.get(), &record), c.result);
    if (c.log) {
      EXPECT_EQ(log.count(c.log), 1);
    }
    if (record) {
      json_incref(json.get());
      EXPECT_EQ(record->interval.kind, CalendarInterval_MONTHLY);
      EXPECT_EQ(record->periods, 12);
      ReportDefinition_DisposePtr(&record);
    }
    EXPECT_EQ(json->refcount, 1u);
  }
  for (auto [given, used] : {std::pair{0, 1}, {-3, 1}, {5000, 1000}, {7, 7}}) {
    Json json(json_loads(
        (head + sources + R"(, "columns": [{"expression": "1"}], "periods": )" + std::to_string(given) + "}").c_str(),
        0, nullptr));
    ReportDefinition record{};
    ASSERT_EQ(ReportDefinition_Initialize(&record, json.get()), 0);
    json_incref(json.get());
    EXPECT_EQ(record.periods, used);
    ReportDefinition_Dispose(&record);
  }
}

// Twelve months produced on 15 March 2025, against the peers.
TEST_F(ReportDefinitionTest, TwelveMonthsEqualThePeers)
{
  WriteSeries([](uint64_t) { return false; });
  Load(Definition(""));
  ASSERT_EQ(ReportDefinition_Generate(&report_), 0);
  EXPECT_EQ(report_.lastGenerated, kMarch15Noon);
  Json output = Output("2025-03-01_00-00-00.json");
  ASSERT_NE(output, nullptr);
  EXPECT_STREQ(json_string_value(json_object_get(output.get(), "id")), kId);
  EXPECT_STREQ(json_string_value(json_object_get(output.get(), "generated")), "2025-03-15 12:00:00");
  EXPECT_STREQ(json_string_value(json_object_get(output.get(), "interval")), "monthly");
  EXPECT_EQ(json_object_get(output.get(), "startTime"), nullptr);
  EXPECT_STREQ(json_string_value(json_object_get(output.get(), "state")), "open");
  const char* keys[] = {"id", "name", "generated", "interval", "periods", "columns", "rows", "state"};
  size_t k = 0;
  const char* key = nullptr;
  json_t* value = nullptr;
  json_object_foreach(output.get(), key, value)
  {
    ASSERT_LT(k, std::size(keys));
    EXPECT_STREQ(key, keys[k++]);
  }
  EXPECT_EQ(points_test::Compact(json_array_get(json_object_get(output.get(), "columns"), 0)),
            R"({"id":"sum","label":"Sum","unit":"K"})");
  std::vector<std::string> expected(11, "closed");
  expected.push_back("open");
  EXPECT_EQ(States(output.get()), expected);

  const json_t* rows = json_object_get(output.get(), "rows");
  ASSERT_EQ(json_array_size(rows), 12u);
  EXPECT_STREQ(json_string_value(json_object_get(json_object_get(json_array_get(rows, 0), "period"), "start")),
               "2024-04-01 00:00:00");
  EXPECT_STREQ(json_string_value(json_object_get(json_object_get(json_array_get(rows, 11), "period"), "end")),
               "2025-04-01 00:00:00");
  std::vector<vorn_test::Slot> slots;
  for (size_t i = 0; i < 12; ++i) {
    const json_t* period = json_object_get(json_array_get(rows, i), "period");
    uint64_t start = 0, end = 0;
    ASSERT_EQ(DateTimeMS_ParseLocalToEpoch(json_string_value(json_object_get(period, "start")), &start), 0);
    ASSERT_EQ(DateTimeMS_ParseLocalToEpoch(json_string_value(json_object_get(period, "end")), &end), 0);
    slots.push_back({start, std::min(end, kMarch15Noon)});
  }
  const auto peer = vorn_test::SqliteStats(temperatures_, slots, root_.base() + "/sqlite.sql");
  const auto deltas = vorn_test::PeerDeltas(meters_, slots, kMarch15Noon, root_.base() + "/meter.json");
  ASSERT_EQ(peer.size(), 12u);
  for (size_t i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    const json_t* values = json_object_get(json_array_get(rows, i), "values");
    const vorn_test::PeerStats& p = peer.at(i);
    const double tolerance = 1e-7 * p.count + 1e-6;
    EXPECT_NEAR(json_real_value(json_array_get(values, 0)), p.sum, std::abs(p.sum) * tolerance + 1e-3);
    EXPECT_NEAR(json_real_value(json_array_get(values, 1)), p.avg, std::abs(p.avg) * tolerance + 1e-5);
    EXPECT_FLOAT_EQ(static_cast<float>(json_real_value(json_array_get(values, 2))), static_cast<float>(p.min));
    EXPECT_FLOAT_EQ(static_cast<float>(json_real_value(json_array_get(values, 3))), static_cast<float>(p.max));
    EXPECT_EQ(json_real_value(json_array_get(values, 4)), p.count);
    // The open row's meter has no reading after its end yet: no delta on either side.
    const json_t* delta = json_array_get(values, 5);
    ASSERT_EQ(json_is_real(delta), deltas[i].has_value());
    if (deltas[i]) {
      EXPECT_NEAR(json_real_value(delta), *deltas[i], 0.02);
    }
  }
}

TEST_F(ReportDefinitionTest, RowsWithoutValuesOrWithGaps)
{
  // February 2025 has no temperature at all, January misses one hour.
  constexpr uint64_t kFebruary = 1738364400000;
  constexpr uint64_t kMarch = 1740783600000;
  WriteSeries([](uint64_t t) { return (t >= kFebruary && t < kMarch) || t == kJanuary2025 + 5 * kHour; });
  Load(Definition(R"j(, "periods": 3)j",
                  R"j([{"id": "avg", "expression": "avg(t)"}, {"id": "count", "expression": "count(t)"}])j"));
  ASSERT_EQ(ReportDefinition_Generate(&report_), 0);
  Json output = Output("2025-03-01_00-00-00.json");
  ASSERT_NE(output, nullptr);
  const json_t* rows = json_object_get(output.get(), "rows");
  ASSERT_EQ(json_array_size(rows), 3u);
  EXPECT_EQ(States(output.get()), (std::vector<std::string>{"incomplete", "incomplete", "open"}));
  EXPECT_STREQ(json_string_value(json_object_get(output.get(), "state")), "incomplete");
  EXPECT_EQ(json_real_value(json_array_get(json_object_get(json_array_get(rows, 0), "values"), 1)), 743.0);
  EXPECT_EQ(points_test::Compact(json_object_get(json_array_get(rows, 1), "values")), "[null,0.0]");
}

// With a start time the outputs from January on are produced, rows before it left out;
// after the period end the closed ones are skipped and the others produced again.
TEST_F(ReportDefinitionTest, OutputsFromTheStartTimeAndClosedOnesSkipped)
{
  WriteSeries([](uint64_t) { return false; });
  Load(Definition(R"j(, "startTime": "2025-01-01 10:00", "periods": 3)j",
                  R"j([{"id": "c", "expression": "count(t)"}])j"));
  EXPECT_EQ(report_.startTime, kJanuary2025);
  EXPECT_STREQ(json_string_value(json_object_get(report_.document, "startTime")), "2025-01-01");
  uint64_t now = 1000;
  RunUntilCaughtUp(now);
  const char* names[] = {"2025-01-01_00-00-00.json", "2025-02-01_00-00-00.json", "2025-03-01_00-00-00.json"};
  std::vector<std::vector<std::string>> states = {{"closed"}, {"closed", "closed"}, {"closed", "closed", "open"}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    Json output = Output(names[i]);
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(States(output.get()), states[i]);
    EXPECT_STREQ(json_string_value(json_object_get(output.get(), "startTime")), "2025-01-01");
  }
  EXPECT_FALSE(vorn_test::Exists(root_.work() + "/reports/output/" + kId + "/2024-12-01_00-00-00.json"));
  EXPECT_EQ(Progress_Count(), 0);

  // The period ends: January and February stay as they are, March is produced again.
  Json january = Output(names[0]);
  Json march = Output(names[2]);
  clock_.advance(static_cast<int64_t>(kApril1 - kMarch15Noon));
  now += 1000;
  RunUntilCaughtUp(now);
  for (int pass = 0; pass < 5; ++pass, now += 1000)
    ReportDefinition_Work(&report_, now, nullptr);
  Json january2 = Output(names[0]);
  Json march2 = Output(names[2]);
  EXPECT_EQ(points_test::Compact(january.get()), points_test::Compact(january2.get()));
  EXPECT_STRNE(json_string_value(json_object_get(march.get(), "generated")),
               json_string_value(json_object_get(march2.get(), "generated")));
  EXPECT_EQ(States(march2.get()), (std::vector<std::string>{"closed", "closed", "incomplete"}))
      << "the series ends on 15 March";
  EXPECT_TRUE(vorn_test::Exists(root_.work() + "/reports/output/" + kId + "/2025-04-01_00-00-00.json"));
}

TEST_F(ReportDefinitionTest, TheTriggerRegeneratesTheOutputsThatAreNotClosed)
{
  WriteSeries([](uint64_t) { return false; });
  Load(Definition(R"j(, "periods": 2)j", R"j([{"id": "c", "expression": "count(t)"}])j"));
  json_t* pointJson = json_loads(R"j({"name": "reports/Year/trigger", "direction": 0, "type": 9,
      "value": "BOOL(False)", "pulse": "BOOL(True)", "default": "BOOL(False)"})j",
                                 0, nullptr);
  VirtualPoint* trigger = nullptr;
  ASSERT_EQ(VirtualPoint_InitializePtr(nullptr, pointJson, nullptr, nullptr, &trigger), 0);
  report_.triggerPoint = trigger;
  uint64_t now = 1000;
  RunUntilCaughtUp(now);
  Json first = Output("2025-03-01_00-00-00.json");
  ASSERT_NE(first, nullptr);
  clock_.advance(60000);
  ComValue on{};
  ComValue_Parse("BOOL(True)", &on);
  trigger->pending = on;
  RunUntilCaughtUp(now);
  int budget = 512;
  ReportDefinition_Work(&report_, now, &budget);
  RunUntilCaughtUp(now);
  EXPECT_EQ(ComValue_ToBool(&trigger->pending), 0);
  Json second = Output("2025-03-01_00-00-00.json");
  EXPECT_STREQ(json_string_value(json_object_get(second.get(), "generated")), "2025-03-15 12:01:00");
  EXPECT_EQ(report_.lastGenerated, kMarch15Noon + 60000);
  report_.triggerPoint = nullptr;
  VirtualPoint_DisposePtr(&trigger);
}

TEST_F(ReportDefinitionTest, TheNewestOutputOfAReport)
{
  const std::string folder = root_.work() + "/reports/output/" + kId;
  char path[ReportDefinition_PATH_SIZE];
  EXPECT_EQ(ReportDefinition_LatestOutputPathForId(kId, path, sizeof(path)), ReportDefinition_LATEST_NO_FOLDER);
  ASSERT_EQ(Folder_Create((std::string("reports/output/") + kId).c_str()), 0);
  EXPECT_EQ(ReportDefinition_LatestOutputPathForId(kId, path, sizeof(path)), ReportDefinition_LATEST_NONE);
  for (const char* name : {"2025-02-01_00-00-00.json", "2025-03-01_00-00-00.json", "notes.txt"})
    vorn_test::WriteFile(folder + "/" + name, "{}");
  ASSERT_EQ(Folder_Create((std::string("reports/output/") + kId + "/2099-01-01_00-00-00.json").c_str()), 0);
  ASSERT_EQ(ReportDefinition_LatestOutputPathForId(kId, path, sizeof(path)), ReportDefinition_LATEST_FOUND);
  EXPECT_EQ(std::string(path), std::string("reports/output/") + kId + "/2025-03-01_00-00-00.json");

  // Scratch copies of outputs whose write was cut go when the folder is listed; other files stay.
  for (const char* name : {"2025-04-01_00-00-00.json.tmp", "2025-01-01_00-00-00.json.tmp", "notes.tmp"})
    vorn_test::WriteFile(folder + "/" + name, "{\"id\":");
  ASSERT_EQ(ReportDefinition_LatestOutputPathForId(kId, path, sizeof(path)), ReportDefinition_LATEST_FOUND);
  EXPECT_EQ(std::string(path), std::string("reports/output/") + kId + "/2025-03-01_00-00-00.json");
  EXPECT_FALSE(vorn_test::Exists(folder + "/2025-04-01_00-00-00.json.tmp"));
  EXPECT_FALSE(vorn_test::Exists(folder + "/2025-01-01_00-00-00.json.tmp"));
  EXPECT_TRUE(vorn_test::Exists(folder + "/notes.tmp"));
  EXPECT_TRUE(vorn_test::Exists(folder + "/notes.txt"));

  // Only an exact uuid text names a folder.
  ASSERT_EQ(Folder_Create("reports/x"), 0);
  vorn_test::WriteFile(root_.work() + "/reports/x/secret.json", "{}");
  const std::string longer = std::string(kId) + "/../../x";
  for (const char* id : {"", "../x", "../..", longer.c_str()}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(ReportDefinition_LatestOutputPathForId(id, path, sizeof(path)), ReportDefinition_LATEST_BAD_ARGUMENT);
  }
  EXPECT_EQ(ReportDefinition_LatestOutputPathForId(nullptr, path, sizeof(path)), ReportDefinition_LATEST_BAD_ARGUMENT);
  EXPECT_EQ(ReportDefinition_LatestOutputPathForId(kId, path, 0), ReportDefinition_LATEST_BAD_ARGUMENT);
}

// The wall clock ran four years ahead and was set back: the schedule starts again from the
// running period, the output written ahead stays on disk but is not the newest, and a
// trigger taken ahead does not lock out the next one.
TEST_F(ReportDefinitionTest, AClockSetBackReschedulesAndOutputsAheadAreIgnored)
{
  constexpr int64_t kFourYears = 1461ll * 24 * kHour;
  WriteSeries([](uint64_t) { return false; });
  Load(Definition(R"j(, "periods": 2)j", R"j([{"id": "c", "expression": "count(t)"}])j"));
  json_t* pointJson = json_loads(R"j({"name": "reports/Year/trigger", "direction": 0, "type": 9,
      "value": "BOOL(False)", "pulse": "BOOL(True)", "default": "BOOL(False)"})j",
                                 0, nullptr);
  VirtualPoint* trigger = nullptr;
  ASSERT_EQ(VirtualPoint_InitializePtr(nullptr, pointJson, nullptr, nullptr, &trigger), 0);
  report_.triggerPoint = trigger;
  ComValue on{};
  ComValue_Parse("BOOL(True)", &on);
  uint64_t now = 1000;
  // A pass that sees what changed, then passes until caught up.
  const auto run = [&] {
    int budget = 512;
    ReportDefinition_Work(&report_, now, &budget);
    now += 1000;
    RunUntilCaughtUp(now);
  };
  const auto generated = [&](const char* name) {
    Json output = Output(name);
    const char* text = json_string_value(json_object_get(output.get(), "generated"));
    return std::string(text ? text : "");
  };
  const auto latest = [] {
    char path[ReportDefinition_PATH_SIZE];
    return ReportDefinition_LatestOutputPathForId(kId, path, sizeof(path)) == ReportDefinition_LATEST_FOUND
               ? std::string(path)
               : std::string();
  };
  const std::string folder = std::string("reports/output/") + kId + "/";
  run();
  ASSERT_EQ(latest(), folder + "2025-03-01_00-00-00.json");

  clock_.advance(kFourYears);
  run();
  trigger->pending = on;
  run();
  ASSERT_EQ(generated("2029-03-01_00-00-00.json"), "2029-03-15 12:00:00");
  ASSERT_EQ(latest(), folder + "2029-03-01_00-00-00.json");

  clock_.advance(-kFourYears + static_cast<int64_t>(kHour));
  run();
  EXPECT_EQ(report_.nextDue, kApril1 - 600000) << "1 April 2025, local midnight";
  EXPECT_EQ(generated("2025-03-01_00-00-00.json"), "2025-03-15 13:00:00");
  EXPECT_EQ(latest(), folder + "2025-03-01_00-00-00.json");
  EXPECT_TRUE(vorn_test::Exists(folder + "2029-03-01_00-00-00.json"));

  clock_.advance(60000);
  trigger->pending = on;
  run();
  EXPECT_EQ(generated("2025-03-01_00-00-00.json"), "2025-03-15 13:01:00");

  clock_.advance(static_cast<int64_t>(kApril1) - static_cast<int64_t>(SystemTimeMS(nullptr)));
  run();
  EXPECT_EQ(latest(), folder + "2025-04-01_00-00-00.json");
  report_.triggerPoint = nullptr;
  VirtualPoint_DisposePtr(&trigger);
}

}  // namespace
