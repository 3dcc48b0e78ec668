// One metric: loading, start times, catching up many slots a call with its progress entry,
// lateness and schedule offset, the trigger, output values and types, against the same
// slot deltas computed by the Python meter.
#include "Libs/Metrics/MetricsDefinition.h"

#include "../AggregatePeers.h"
#include "LocalZone.h"
#include "../SeriesFile.h"
#include "Libs/Communication/ComValue.h"
#include "Libs/DateTimeMS.h"
#include "Libs/Settings.h"
#include "core/Progress.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "LogCapture.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr const char* kMetricId = "0f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a";
constexpr const char* kMeterUuid = "6a2f0c1e-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr uint64_t kMinute = 60000;
constexpr uint64_t kQuarter = 15 * kMinute;
constexpr uint64_t kMarch25 = 1742857200000;  // 2025-03-25 00:00 local (CET)
constexpr uint64_t kApril4 = 1743717600000;   // 2025-04-04 00:00 local (CEST)
constexpr float kGap = std::numeric_limits<float>::quiet_NaN();

struct JsonRelease {
  void operator()(json_t* value) const { json_decref(value); }
};
using Json = std::unique_ptr<json_t, JsonRelease>;

Json Parse(const std::string& text) { return Json(json_loads(text.c_str(), 0, nullptr)); }

std::string Definition(const std::string& extra, const std::string& expression = "delta(m)")
{
  return std::string("{\"id\": \"") + kMetricId +
         "\", \"name\": \"Heat\", \"sources\": [{\"id\": \"m\", \"source\": \"" + kMeterUuid +
         "\"}], \"expression\": \"" + expression + "\"" + extra + "}";
}

class MetricsDefinitionTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    Progress_InitializeGlobal();
    g_SystemTimeMS_IsSet = 1;
  }
  void TearDown() override
  {
    if (loaded_) MetricsDefinition_Dispose(&metric_);
    TimeSeriesRegistry_Dispose();
    Progress_DisposeGlobal();
    g_SystemTimeMS_IsSet = 0;
  }

  // A meter of one value a minute from `from` to the clock's now (exclusive), rising by a
  // random step, with some gaps; the samples are kept for the peers.
  void WriteMeter(uint64_t from, uint64_t to, unsigned seed = 28)
  {
    std::mt19937 random(seed);
    std::vector<float> values;
    float reading = 1000;
    for (uint64_t t = from; t < to; t += kMinute) {
      reading += static_cast<float>(random() % 300) / 100.0f;
      const bool gap = random() % 17 == 0;
      values.push_back(gap ? kGap : reading);
      if (!gap) samples_.push_back({t, reading});
    }
    vorn_test::WriteFloatSeries(root_.work(), kMeterUuid, from, kMinute, values);
  }

  void Load(const std::string& text)
  {
    json_t* json = json_loads(text.c_str(), 0, nullptr);
    ASSERT_NE(json, nullptr);
    ASSERT_EQ(MetricsDefinition_Initialize(&metric_, json), 0);
    loaded_ = true;
  }

  // The stored output value of a slot, or none.
  std::optional<double> Stored(uint64_t slot)
  {
    if (!metric_.output) return std::nullopt;
    ComValue value{};
    uint64_t t = slot;
    if (TimeSeries_GetValue(metric_.output, &t, &value, TimeSeries_MODE_EXACT) != TimeSeries_GET_FOUND)
      return std::nullopt;
    return ComValue_ToDouble(&value);
  }

  vorn_test::LocalZone zone_;
  vorn_test::TempRoot root_;
  vorn_test::ManualClock clock_{static_cast<int64_t>(kApril4 + 7 * kMinute + 30000)};
  std::vector<vorn_test::Sample> samples_;
  MetricsDefinition metric_{};
  bool loaded_ = false;
};

TEST_F(MetricsDefinitionTest, LoadingCodes)
{
  struct Case {
    std::string json;
    int result;
    const char* log;
  } cases[] = {
      {"{}", MetricsDefinition_NO_ID, "MetricsDefinition: Missing 'id' field"},
      {"{\"id\": 5}", MetricsDefinition_NO_ID, "MetricsDefinition: Missing 'id' field"},
      {"{\"id\": \"abc\"}", MetricsDefinition_BAD_ID, "MetricsDefinition: Invalid id 'abc'"},
      {Definition(", \"interval\": 0"), MetricsDefinition_BAD_INTERVAL, nullptr},
      {Definition(", \"interval\": \"hourly\""), MetricsDefinition_BAD_INTERVAL,
       "MetricsDefinition 'Heat': Failed to parse interval"},
      {Definition(", \"interval\": 1.5"), MetricsDefinition_BAD_INTERVAL,
       "MetricsDefinition 'Heat': Failed to parse interval"},
      {std::string("{\"id\": \"") + kMetricId + "\", \"name\": \"Heat\", \"expression\": \"1\"}",
       MetricsDefinition_NO_SOURCES, "MetricsDefinition 'Heat': Missing or invalid 'sources' array"},
      {std::string("{\"id\": \"") + kMetricId + "\", \"sources\": {}, \"expression\": \"1\"}",
       MetricsDefinition_NO_SOURCES, "MetricsDefinition '(unnamed)': Missing or invalid 'sources' array"},
      {std::string("{\"id\": \"") + kMetricId + "\", \"sources\": [], \"expression\": \"1\"}",
       MetricsDefinition_EMPTY_SOURCES, nullptr},
      {std::string("{\"id\": \"") + kMetricId + "\", \"name\": \"Heat\", \"sources\": [{\"id\": \"m\"}]}",
       MetricsDefinition_NO_EXPRESSION, "MetricsDefinition 'Heat': Missing 'expression'"},
      {Definition("", "delta(q)"), MetricsDefinition_BAD_EXPRESSION,
       "MetricsDefinition 'Heat': Failed to parse expression \"delta(q)\""},
      {Definition(""), MetricsDefinition_LOADED, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    vorn_test::LogCapture log;
    Json json = Parse(c.json);
    ASSERT_NE(json, nullptr);
    MetricsDefinition* record = nullptr;
    EXPECT_EQ(MetricsDefinition_InitializePtr(json.get(), &record), c.result);
    if (c.log) {
      EXPECT_EQ(log.count(c.log), 1);
    }
    if (record) {
      // The record owns the JSON now.
      json_incref(json.get());
      MetricsDefinition_DisposePtr(&record);
    }
    EXPECT_EQ(json->refcount, 1u);
  }
  EXPECT_EQ(MetricsDefinition_Initialize(nullptr, nullptr), MetricsDefinition_MISSING);
}

TEST_F(MetricsDefinitionTest, DefaultsAndOutput)
{
  Load(Definition(", \"output\": {\"unit\": \"kWh-long-unit\", \"type\": \"UINT16\"}, \"enabled\": 0"));
  EXPECT_EQ(metric_.interval.kind, CalendarInterval_FIXED);
  EXPECT_EQ(metric_.interval.interval, 900000u);
  EXPECT_EQ(metric_.pollInterval, 60000u);
  EXPECT_EQ(metric_.enabled, 0);
  EXPECT_EQ(metric_.startTime, 0u);
  EXPECT_STREQ(metric_.unit, "kWh-long");
  EXPECT_EQ(metric_.outputType, ComValue_Type_UI16);
  uuid expected{};
  uuid_GenerateHash(&expected, (std::string("metric:") + kMetricId).c_str());
  EXPECT_STREQ(metric_.outputId.text, expected.text);
  char name[64];
  MetricsDefinition_LivePointName(&metric_, name, sizeof(name));
  EXPECT_STREQ(name, "metrics/Heat/live");
  MetricsDefinition_TriggerPointName(&metric_, name, sizeof(name));
  EXPECT_STREQ(name, "metrics/Heat/trigger");
  MetricsDefinition_LivePointName(nullptr, name, sizeof(name));
  EXPECT_STREQ(name, "");

  // Disabled: nothing is acquired or written.
  WriteMeter(kMarch25, kApril4);
  MetricsDefinition_Work(&metric_, 1000, nullptr);
  EXPECT_EQ(metric_.initialised, 0);
  EXPECT_FALSE(vorn_test::Exists(root_.work() + "/TS/" + metric_.outputId.text + ".ts"));
}

TEST_F(MetricsDefinitionTest, StartTimesAreAlignedAndWrittenBack)
{
  struct Case {
    std::string start;
    std::string interval;
    const char* saved;
  } cases[] = {
      {"\"2025-01-15 10:07\"", "\"daily\"", "2025-01-15"},
      {"\"2025-01-15 10:07\"", "900000", "2025-01-15 10:00:00"},
      {"\"2025-03-30 10:07:59\"", "\"weekly\"", "2025-03-24"},
      {"\"2025-03-30\"", "\"monthly\"", "2025-03-01"},
      {"1736932020000", "900000", "2025-01-15 10:00:00"},  // 10:07 local in ms
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start + " " + c.interval);
    Json json = Parse(Definition(", \"startTime\": " + c.start + ", \"interval\": " + c.interval));
    MetricsDefinition record{};
    ASSERT_EQ(MetricsDefinition_Initialize(&record, json.get()), 0);
    json_incref(json.get());
    EXPECT_STREQ(json_string_value(json_object_get(json.get(), "startTime")), c.saved);
    MetricsDefinition_Dispose(&record);
  }
  for (const char* none : {"\"not a date\"", "0", "-5"}) {
    SCOPED_TRACE(none);
    Json json = Parse(Definition(std::string(", \"startTime\": ") + none));
    MetricsDefinition record{};
    ASSERT_EQ(MetricsDefinition_Initialize(&record, json.get()), 0);
    json_incref(json.get());
    EXPECT_EQ(record.startTime, 0u);
    MetricsDefinition_Dispose(&record);
  }
}

// Ten days behind over the spring change: one slot per call, asking to be called again,
// with a progress entry while more than two slots behind; the stored deltas equal the
// Python meter's, and the file keeps the aligned start.
// Each call under the engine's budget finishes as many slots as its reads allow, and the
// stored values are the Python meter's slot deltas.
TEST_F(MetricsDefinitionTest, CatchesUpManySlotsPerCallWithProgress)
{
  const uint64_t wall = kApril4 + 7 * kMinute + 30000;
  WriteMeter(kMarch25 - 60 * kMinute, wall - 30000);
  Load(Definition(", \"startTime\": \"2025-03-25 00:05\", \"maxLatenessIntervals\": 2"));
  ASSERT_EQ(mkdir((root_.work() + "/metrics").c_str(), 0755), 0);
  EXPECT_EQ(metric_.startTime, kMarch25);
  ASSERT_EQ(MetricsDefinition_Save(&metric_), 0);
  Json saved(json_load_file((root_.work() + "/metrics/" + kMetricId + ".json").c_str(), 0, nullptr));
  ASSERT_NE(saved, nullptr);
  EXPECT_STREQ(json_string_value(json_object_get(saved.get(), "startTime")), "2025-03-25");

  const int slots = static_cast<int>((kApril4 - kMarch25) / kQuarter);
  ASSERT_EQ(slots, 956);  // ten days, one of them 23 hours long
  uint64_t now = 5000;
  int calls = 0;
  for (; metric_.nextSlot != kApril4 && calls < slots; ++calls, now += 10) {
    const uint64_t before = metric_.nextSlot;
    int budget = 512;
    MetricsDefinition_Work(&metric_, now, &budget);
    ASSERT_EQ(metric_.initialised, 1);
    ASSERT_TRUE(metric_.nextSlot == kApril4 || metric_.nextSlot >= before + 8 * kQuarter) << calls;
    if (metric_.nextSlot + 3 * kQuarter <= kApril4) {
      ASSERT_EQ(metric_.nextPoll, now) << "asks to be called again";
      ASSERT_EQ(Progress_Count(), 1);
      EXPECT_STREQ(Progress_At(0)->module, "Metrics");
      EXPECT_STREQ(Progress_At(0)->task, "Calculating Heat");
    }
  }
  EXPECT_LE(calls, slots / 10);
  // Without a budget a call takes up to its cap of slots.
  MetricsDefinition_DeleteOutput(&metric_);
  MetricsDefinition_Work(&metric_, now += 70000, nullptr);
  EXPECT_EQ(metric_.nextSlot, kMarch25 + MetricsDefinition_PASS_SLOTS * kQuarter);
  MetricsDefinition_Work(&metric_, now, nullptr);
  EXPECT_EQ(metric_.nextSlot, kApril4);
  EXPECT_EQ(Progress_Count(), 0);
  MetricsDefinition_Work(&metric_, now, nullptr);
  EXPECT_EQ(metric_.nextSlot, kApril4) << "the running slot waits";
  EXPECT_GT(metric_.nextPoll, now);

  std::vector<vorn_test::Slot> all;
  for (uint64_t t = kMarch25; t < kApril4; t += kQuarter)
    all.push_back({t, t + kQuarter});
  const auto deltas = vorn_test::PeerDeltas(samples_, all, wall, root_.base() + "/meter.json");
  ASSERT_EQ(deltas.size(), all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].first);
    const auto stored = Stored(all[i].first);
    ASSERT_EQ(stored.has_value(), deltas[i].has_value());
    if (stored) {
      EXPECT_NEAR(*stored, *deltas[i], 2e-3);
    }
  }
  // The live value of the running slot.
  EXPECT_EQ(metric_.valueValid, 1);
}

TEST_F(MetricsDefinitionTest, ABudgetSplitsASlotOverCalls)
{
  const uint64_t wall = kApril4 + 7 * kMinute + 30000;
  WriteMeter(kApril4 - 120 * kMinute, wall - 30000);
  Load(Definition(", \"startTime\": \"2025-04-03 23:00\""));
  uint64_t now = 5000;
  int calls = 0;
  while (metric_.nextSlot != kApril4 && calls < 1000) {
    int budget = 4;
    MetricsDefinition_Work(&metric_, now, &budget);
    EXPECT_GE(budget, 0);
    now += 10;
    ++calls;
  }
  EXPECT_EQ(metric_.nextSlot, kApril4);
  // Four slots of 16 reads each (15 minutes and the meter at the end), 4 reads a call.
  EXPECT_EQ(calls, 4 * 16 / 4);
  int none = 0;
  const uint64_t slot = metric_.nextSlot;
  MetricsDefinition_Work(&metric_, now + 60000, &none);
  EXPECT_EQ(metric_.nextSlot, slot);
  for (uint64_t t = kApril4 - 60 * kMinute; t < kApril4; t += kQuarter) {
    SourceStats stats[1]{};
    SourceStatsSet set{stats, 1};
    TimeSeries* sources[] = {metric_.sources[0].series};
    ASSERT_EQ(MetricsAggregate_Slot(sources, 1, t, t + kQuarter, wall, 0, &set), 0);
    ASSERT_TRUE(Stored(t).has_value());
    EXPECT_FLOAT_EQ(static_cast<float>(*Stored(t)), stats[0].delta);
  }
}

// A slot whose end cannot be interpolated yet: skipped at once without lateness, computed
// when the schedule offset lets the data arrive first.
TEST_F(MetricsDefinitionTest, LatenessAndScheduleOffset)
{
  const uint64_t slotEnd = kApril4;
  const uint64_t wall = slotEnd + 30000;
  WriteMeter(slotEnd - 60 * kMinute, slotEnd);  // nothing at or after the slot end
  for (const bool offset : {false, true}) {
    SCOPED_TRACE(offset);
    clock_.advance(static_cast<int64_t>(wall) - static_cast<int64_t>(SystemTimeMS(nullptr)));
    Load(Definition(std::string(", \"startTime\": \"2025-04-03 23:45\"") +
                    (offset ? ", \"scheduleOffsetMs\": 180000" : "")));
    MetricsDefinition_Work(&metric_, 1000, nullptr);
    if (!offset) {
      EXPECT_EQ(metric_.nextSlot, slotEnd) << "skipped";
      EXPECT_FALSE(Stored(slotEnd - kQuarter).has_value());
    } else {
      EXPECT_EQ(metric_.nextSlot, slotEnd - kQuarter) << "waits for the offset";
      // The data arrives; the offset has passed.
      TimeSeries* writer = nullptr;
      ASSERT_EQ(TimeSeriesRegistry_Acquire(kMeterUuid, TimeSeriesRegistry_WRITER, &writer), 0);
      for (uint64_t t = slotEnd; t < slotEnd + 4 * kMinute; t += kMinute) {
        ComValue value{};
        ComValue_SetFloat(&value, 5000.0f, 1);
        uint64_t at = t;
        ASSERT_EQ(TimeSeries_SetValue(writer, &at, &value, 1), 0);
      }
      TimeSeriesRegistry_Release(kMeterUuid, TimeSeriesRegistry_WRITER);
      clock_.advance(200000);
      MetricsDefinition_Work(&metric_, 70000, nullptr);
      EXPECT_EQ(metric_.nextSlot, slotEnd);
      EXPECT_TRUE(Stored(slotEnd - kQuarter).has_value());
    }
    MetricsDefinition_DeleteOutput(&metric_);
    MetricsDefinition_Dispose(&metric_);
    loaded_ = false;
  }
}

// The values of a call are stored at its end: a slot the output refuses (here one past the
// fill cap, after a stretch of slots without data) leaves the slots before it stored and is
// the next one computed; once the output takes it the metric goes on from there.
TEST_F(MetricsDefinitionTest, ASlotTheOutputRefusesIsComputedAgainAtTheNextPoll)
{
  const uint64_t from = kApril4 - 12 * 4 * kQuarter;  // 2025-04-03 12:00
  const uint64_t resume = kApril4 - 4 * kQuarter;     // 23:00, in the sixth block
  std::vector<float> readings;
  for (uint64_t t = from; t < kApril4 + 7 * kMinute; t += kMinute)
    readings.push_back(t < from + 4 * kQuarter || t >= resume ? static_cast<float>(t % 997) : kGap);
  vorn_test::WriteFloatSeries(root_.work(), kMeterUuid, from, kMinute, readings);
  const uint32_t cap = g_Settings.seriesMaxFillBytes;
  g_Settings.seriesMaxFillBytes = 100;  // about three FLOAT blocks
  vorn_test::LogCapture log;
  Load(Definition(", \"startTime\": " + std::to_string(from), "avg(m)"));
  MetricsDefinition_Work(&metric_, 1000, nullptr);
  g_Settings.seriesMaxFillBytes = cap;

  EXPECT_EQ(metric_.nextSlot, resume);
  EXPECT_TRUE(log.has("MetricsDefinition 'Heat': TimeSeries_SetValue failed (-3)"));
  EXPECT_GT(metric_.nextPoll, 1000u) << "waits for the next poll";
  for (uint64_t t = from; t < kApril4; t += kQuarter)
    EXPECT_EQ(Stored(t).has_value(), t < from + 4 * kQuarter) << (t - from) / kQuarter;
  ASSERT_EQ(metric_.valueValid, 1);
  EXPECT_FLOAT_EQ(metric_.value, static_cast<float>(*Stored(from + 3 * kQuarter)));

  MetricsDefinition_Work(&metric_, 1000 + MetricsDefinition_DEFAULT_POLL_MS, nullptr);
  EXPECT_EQ(metric_.nextSlot, kApril4);
  for (uint64_t t = resume; t < kApril4; t += kQuarter) {
    ASSERT_TRUE(Stored(t).has_value());
    float sum = 0;
    for (uint64_t m = t; m < t + kQuarter; m += kMinute)
      sum += static_cast<float>(m % 997);
    EXPECT_FLOAT_EQ(static_cast<float>(*Stored(t)), sum / 15);
  }
}

TEST_F(MetricsDefinitionTest, OutputTypesAndValuesThatAreNotFinite)
{
  struct Case {
    const char* type;
    const char* expression;
    double stored;
  } cases[] = {
      {"FLOAT", "2.5", 2.5},
      {"DOUBLE", "2.5", 2.5},
      {"INT8", "-2.5", -2},
      {"UINT16", "70000.7", 65535},  // saturates
      {"UINT8", "-3", 0},
      {"INT16", "0 - 40000", -32768},
      {"BOOL", "0.99", 0},
      {"FLOAT", "340000000000000000000000000000000000000 * 10", 0},  // infinite: 0
      {"BOOL", "1", 1},
      {"FLOAT", "(0 - 340000000000000000000000000000000000000 * 10) + 340000000000000000000000000000000000000 * 10", 0},
  };
  // Each case changes the type, so the output series kept from the case before is formatted
  // anew (its slot emptied) rather than refusing the write.
  const uint64_t wall = kApril4 + 7 * kMinute + 30000;
  WriteMeter(kApril4 - 60 * kMinute, wall - 30000);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.expression);
    Load(Definition(std::string(", \"startTime\": \"2025-04-03 23:45\", \"output\": {\"type\": \"") + c.type + "\"}",
                    c.expression));
    MetricsDefinition_Work(&metric_, 1000, nullptr);
    ASSERT_EQ(metric_.nextSlot, kApril4);
    const auto stored = Stored(kApril4 - kQuarter);
    ASSERT_TRUE(stored.has_value());
    EXPECT_NEAR(*stored, c.stored, 1e-6);
    EXPECT_EQ(metric_.output->type, metric_.outputType) << "a series of another type is formatted anew";
    MetricsDefinition_Dispose(&metric_);
    loaded_ = false;
    TimeSeriesRegistry_Dispose();
  }
}

TEST_F(MetricsDefinitionTest, TheTriggerRecomputesFromTheFirstSlot)
{
  const uint64_t wall = kApril4 + 7 * kMinute + 30000;
  WriteMeter(kApril4 - 120 * kMinute, wall - 30000);
  Load(Definition(", \"startTime\": \"2025-04-03 23:00\""));
  json_t* pointJson = json_loads(
      "{\"name\": \"metrics/Heat/trigger\", \"direction\": 0, \"type\": 9, \"value\": \"BOOL(False)\", \"pulse\": "
      "\"BOOL(True)\", \"default\": \"BOOL(False)\"}",
      0, nullptr);
  VirtualPoint* trigger = nullptr;
  ASSERT_EQ(VirtualPoint_InitializePtr(nullptr, pointJson, nullptr, nullptr, &trigger), 0);
  metric_.triggerPoint = trigger;
  uint64_t now = 1000;
  for (int i = 0; i < 8; ++i, now += 10)
    MetricsDefinition_Work(&metric_, now, nullptr);
  ASSERT_EQ(metric_.nextSlot, kApril4);

  // A restart stores the first slot again over a value put there by hand.
  const uint64_t first = kApril4 - 60 * kMinute;
  const std::optional<double> computed = Stored(first);
  ASSERT_TRUE(computed.has_value());
  ComValue planted{};
  ComValue_SetFloat(&planted, 12345.0f, 1);
  ComValue on{};
  ComValue_Parse("BOOL(True)", &on);
  struct Step {
    int64_t advance;  // wall ms before the write
    bool restarts;
  } steps[] = {{0, true}, {500, false}, {600, true}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.advance);
    clock_.advance(step.advance);
    for (int i = 0; i < 8; ++i, now += 10)
      MetricsDefinition_Work(&metric_, now, nullptr);
    ASSERT_EQ(metric_.nextSlot, kApril4);
    uint64_t at = first;
    ASSERT_GE(TimeSeries_SetValue(metric_.output, &at, &planted, 1), 0);
    trigger->pending = on;
    MetricsDefinition_Work(&metric_, now, nullptr);
    now += 10;
    EXPECT_EQ(ComValue_ToBool(&trigger->pending), 0) << "a written trigger counts once";
    EXPECT_EQ(metric_.nextSlot, kApril4);
    EXPECT_EQ(Stored(first), step.restarts ? computed : std::optional<double>(12345.0));
  }
  metric_.triggerPoint = nullptr;
  VirtualPoint_DisposePtr(&trigger);
}

// The wall clock ran ten days ahead, the metric computed slots there, and the clock was
// set back: the metric goes on from the running slot, whether it kept running or was
// restarted, and an output series first made while the clock ran ahead is made anew.
TEST_F(MetricsDefinitionTest, AClockSetBackResumesFromTheRunningSlot)
{
  constexpr int64_t kAhead = 10ll * 24 * 3600000;  // ten days
  const uint64_t wall = kApril4 + 7 * kMinute + 30000;
  WriteMeter(kApril4 - 120 * kMinute, wall - 30000);
  struct Case {
    const char* name;
    const char* extra;
    bool startsBeforeTheJump;
    bool restart;
  };
  const Case cases[] = {
      {"running on", ", \"startTime\": \"2025-04-03 23:00\"", true, false},
      {"restarted", ", \"startTime\": \"2025-04-03 23:00\"", true, true},
      {"output made ahead", "", false, false},
  };
  uint64_t now = 1000;
  const auto work = [&](int passes) {
    for (int i = 0; i < passes; ++i, now += 100000)
      MetricsDefinition_Work(&metric_, now, nullptr);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.advance(static_cast<int64_t>(wall) - static_cast<int64_t>(SystemTimeMS(nullptr)));
    Load(Definition(c.extra, "count(m)"));
    if (c.startsBeforeTheJump) work(8);
    clock_.advance(kAhead);
    work(6);
    ASSERT_GT(metric_.nextSlot, kApril4 + 4 * kQuarter);
    clock_.advance(-kAhead);
    if (c.restart) {
      MetricsDefinition_Dispose(&metric_);
      Load(Definition(c.extra, "count(m)"));
    }
    work(1);
    EXPECT_EQ(metric_.nextSlot, kApril4);
    clock_.advance(static_cast<int64_t>(kQuarter));
    work(1);
    EXPECT_EQ(metric_.nextSlot, kApril4 + kQuarter);
    EXPECT_TRUE(Stored(kApril4).has_value());
    MetricsDefinition_DeleteOutput(&metric_);
    MetricsDefinition_Dispose(&metric_);
    loaded_ = false;
  }

  // An ordinary restart goes on after the last stored value: the slots before it, one of
  // them changed by hand, are not computed again.
  clock_.advance(static_cast<int64_t>(wall) - static_cast<int64_t>(SystemTimeMS(nullptr)));
  Load(Definition(", \"startTime\": \"2025-04-03 23:00\""));
  work(8);
  ASSERT_EQ(metric_.nextSlot, kApril4);
  ComValue planted{};
  ComValue_SetFloat(&planted, 12345.0f, 1);
  uint64_t at = kApril4 - kQuarter;
  ASSERT_EQ(TimeSeries_SetValue(metric_.output, &at, &planted, 1), 0);
  MetricsDefinition_Dispose(&metric_);
  clock_.advance(static_cast<int64_t>(2 * 60 * kMinute));
  Load(Definition(", \"startTime\": \"2025-04-03 23:00\""));
  work(1);
  EXPECT_EQ(metric_.nextSlot, kApril4 + 8 * kQuarter);
  EXPECT_EQ(Stored(kApril4 - kQuarter), std::optional<double>(12345.0));
}

}  // namespace
