// Slot statistics over stored series: the statistics, meter interpolation and deltas, the
// budget that splits a slot over calls, and a month of minutes checked against sqlite3's
// GROUP BY and an independent interpolation in Python.
#include "Libs/Metrics/MetricsAggregate.h"

#include "../AggregatePeers.h"
#include "LocalZone.h"
#include "../SeriesFile.h"
#include "Libs/CalendarInterval/CalendarInterval.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr const char* kMeterUuid = "6a2f0c1e-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr const char* kOtherUuid = "7b3a1d2f-4c5e-4f60-9bac-1d2e3f4a5b6c";
constexpr uint64_t kMinute = 60000;
constexpr uint64_t kTen = 1741165200000;  // 2025-03-05 10:00 local
constexpr float kGap = std::numeric_limits<float>::quiet_NaN();

struct SeriesRelease {
  void operator()(TimeSeries* series) const { TimeSeries_DisposePtr(&series); }
};
using Series = std::unique_ptr<TimeSeries, SeriesRelease>;

class MetricsAggregateTest : public ::testing::Test {
protected:
  // A minute series beginning at start; values[i] at start + i minutes.
  Series Write(const char* uuidText, uint64_t start, const std::vector<float>& values)
  {
    vorn_test::WriteFloatSeries(root_.work(), uuidText, start, kMinute, values);
    TimeSeries* series = nullptr;
    EXPECT_EQ(TimeSeries_InitializePtr(uuidText, &series), TimeSeries_OPEN_READ);
    return Series(series);
  }

  vorn_test::LocalZone zone_;
  vorn_test::TempRoot root_;
};

struct Results {
  explicit Results(int n) : items(static_cast<size_t>(n)), set{items.data(), n} {}
  std::vector<SourceStats> items;
  SourceStatsSet set;
};

TEST_F(MetricsAggregateTest, MissingArgumentsAndSlotsNotDue)
{
  Series meter = Write(kMeterUuid, kTen - 60 * kMinute, std::vector<float>(120, 1.0f));
  TimeSeries* sources[] = {meter.get()};
  Results results(1);
  MetricsAggregate cursor{};
  uint32_t reads = 7;
  EXPECT_EQ(MetricsAggregate_Step(nullptr, sources, 1, kTen, kTen + 15 * kMinute, kTen + 15 * kMinute, 0, 0, &reads,
                                  &results.set),
            MetricsAggregate_MISSING);
  EXPECT_EQ(reads, 0u);
  EXPECT_EQ(MetricsAggregate_Step(&cursor, sources, 1, kTen, kTen + 15 * kMinute, kTen + 15 * kMinute, 0, 0, nullptr,
                                  nullptr),
            MetricsAggregate_MISSING);
  SourceStatsSet empty{nullptr, 1};
  EXPECT_EQ(
      MetricsAggregate_Step(&cursor, sources, 1, kTen, kTen + 15 * kMinute, kTen + 15 * kMinute, 0, 0, nullptr, &empty),
      MetricsAggregate_MISSING);

  // Not due, also when resuming: nothing read, nothing changed.
  std::memset(results.items.data(), 0x5a, sizeof(SourceStats));
  const SourceStats before = results.items[0];
  for (uint64_t delay : {uint64_t{0}, 5 * kMinute}) {
    reads = 7;
    EXPECT_EQ(MetricsAggregate_Step(&cursor, sources, 1, kTen, kTen + 15 * kMinute, kTen + 15 * kMinute - 1 + delay,
                                    delay + 1, 0, &reads, &results.set),
              MetricsAggregate_NOT_DUE);
    EXPECT_EQ(reads, 0u);
    EXPECT_EQ(std::memcmp(&before, &results.items[0], sizeof(SourceStats)), 0);
    EXPECT_EQ(cursor.started, 0);
  }
}

TEST_F(MetricsAggregateTest, SourcesWithoutASeriesOrGridGiveZeroStats)
{
  Series meter = Write(kMeterUuid, kTen, std::vector<float>(30, 2.0f));
  TimeSeries noGrid{};  // never read: its interval is 0
  TimeSeries* sources[] = {nullptr, &noGrid, meter.get()};
  Results results(3);
  std::memset(results.items.data(), 0x5a, sizeof(SourceStats) * 3);
  ASSERT_EQ(MetricsAggregate_Slot(sources, 3, kTen, kTen + 15 * kMinute, kTen + 30 * kMinute, 0, &results.set),
            MetricsAggregate_DONE);
  const SourceStats zero{};
  for (int i : {0, 1}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::memcmp(&zero, &results.items[i], sizeof(SourceStats)), 0);
  }
  EXPECT_EQ(results.items[2].count, 15);
  EXPECT_EQ(results.items[2].hasGaps, 0);
}

TEST_F(MetricsAggregateTest, StatisticsOfOneSlot)
{
  struct Case {
    const char* what;
    std::vector<float> values;  // from 10:00 on, one a minute
    int count, expected;
    uint8_t hasGaps, hasValues;
    float first, last, min, max, sum;
  } cases[] = {
      {"12 of 15 minutes", {5, 3, kGap, 9, 1, 4, kGap, 4, 6, 2, 8, kGap, 7, 3, 5}, 12, 15, 1, 1, 5, 5, 1, 9, 57},
      {"one value", {kGap, kGap, kGap, 4.5f}, 1, 15, 1, 1, 4.5f, 4.5f, 4.5f, 4.5f, 4.5f},
      {"none", {kGap, kGap}, 0, 15, 1, 0, 0, 0, 0, 0, 0},
      {"negative values",
       {-1, -3, -2, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -0.5f},
       15,
       15,
       0,
       1,
       -1,
       -0.5f,
       -3,
       -0.5f,
       -17.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> values = c.values;
    values.resize(40, kGap);
    Series series = Write(kMeterUuid, kTen, values);
    TimeSeries* sources[] = {series.get()};
    Results results(1);
    ASSERT_EQ(MetricsAggregate_Slot(sources, 1, kTen, kTen + 15 * kMinute, kTen + 40 * kMinute, 0, &results.set),
              MetricsAggregate_DONE);
    const SourceStats& s = results.items[0];
    EXPECT_EQ(s.count, c.count);
    EXPECT_EQ(s.expected, c.expected);
    EXPECT_EQ(s.hasGaps, c.hasGaps);
    EXPECT_EQ(s.hasValues, c.hasValues);
    EXPECT_EQ(s.first, c.first);
    EXPECT_EQ(s.last, c.last);
    EXPECT_EQ(s.min, c.min);
    EXPECT_EQ(s.max, c.max);
    EXPECT_FLOAT_EQ(s.sum, c.sum);
    EXPECT_FLOAT_EQ(s.avg, c.count ? c.sum / static_cast<float>(c.count) : 0.0f);
  }
}

TEST_F(MetricsAggregateTest, MeterInterpolation)
{
  struct Case {
    const char* what;
    std::vector<std::pair<int, float>> samples;  // minute after 09:50, value
    bool valid;
    float value;
  } cases[] = {
      {"between 09:58 and 10:02", {{8, 100}, {12, 104}}, true, 102},
      {"only before", {{8, 100}}, false, 0},
      {"only after", {{12, 104}}, true, 104},
      {"exactly at the target", {{8, 100}, {10, 101.5f}, {12, 104}}, true, 101.5f},
      {"a quarter of the way", {{9, 100}, {13, 108}}, true, 102},
  };
  const uint64_t start = kTen - 10 * kMinute;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> values(30, kGap);
    for (auto [minute, value] : c.samples)
      values[static_cast<size_t>(minute)] = value;
    Series series = Write(kMeterUuid, start, values);
    float out = -1;
    EXPECT_EQ(MetricsAggregate_InterpolateMeter(series.get(), kTen, start + 30 * kMinute, kMinute, &out), c.valid);
    if (c.valid) {
      EXPECT_FLOAT_EQ(out, c.value);
    }
    // A later sample beyond now is not seen.
    if (c.what == std::string("only after")) {
      EXPECT_FALSE(MetricsAggregate_InterpolateMeter(series.get(), kTen, kTen + kMinute, kMinute, &out));
    }
    EXPECT_FALSE(MetricsAggregate_InterpolateMeter(series.get(), kTen, start + 30 * kMinute, 0, &out));
  }
}

TEST_F(MetricsAggregateTest, DeltaNeedsTheMeterAtBothEnds)
{
  // 09:58 100, 10:02 104, 10:13 115, 10:17 119: 102 at 10:00, 117 at 10:15.
  std::vector<float> values(40, kGap);
  values[8] = 100;
  values[12] = 104;
  values[23] = 115;
  values[27] = 119;
  Series meter = Write(kMeterUuid, kTen - 10 * kMinute, values);
  TimeSeries* sources[] = {meter.get()};
  Results results(1);
  const uint64_t end = kTen + 15 * kMinute;
  ASSERT_EQ(MetricsAggregate_Slot(sources, 1, kTen, end, kTen + 30 * kMinute, 0, &results.set), 0);
  EXPECT_EQ(results.items[0].deltaValid, 1);
  EXPECT_FLOAT_EQ(results.items[0].delta, 15);

  // Nothing after the end up to now: no delta, and the start is not looked for, so the
  // reads are the scan's and the end interpolation's only.
  MeterInterpolation alone{};
  alone.target = alone.beforeTime = alone.afterTime = end;
  uint32_t endReads = 0;
  ASSERT_EQ(MetricsAggregate_InterpStep(meter.get(), end + kMinute, kMinute, &alone, 0, &endReads), 0);
  EXPECT_EQ(alone.resultValid, 0);
  MetricsAggregate cursor{};
  uint32_t reads = 0;
  ASSERT_EQ(MetricsAggregate_Step(&cursor, sources, 1, kTen, end, end + kMinute, 0, 0, &reads, &results.set), 0);
  EXPECT_EQ(results.items[0].deltaValid, 0);
  EXPECT_EQ(results.items[0].count, 2);
  EXPECT_EQ(reads, 15 + endReads);
}

// A value read once is not read again: the scan's value at the slot's start is the meter
// there, and a value stored at the end is found by the first step back. Only bounds without
// a value of their own walk to their neighbours.
TEST_F(MetricsAggregateTest, EachStoredValueIsReadOnceForTheDelta)
{
  struct Case {
    const char* what;
    int gap;  // index without a value, -1 none
    uint32_t reads;
  };
  // A meter rising by 1 a minute from 09:50 (index 0); the slot 10:00-10:15 spans indices 10
  // to 24 and its end is index 25.
  const Case cases[] = {
      {"every minute", -1, 15 + 1},
      {"none at the start", 10, 15 + 1 + 2 + 2},  // back to 09:59, forward to 10:01
      {"none at the end", 25, 15 + 2 + 2},        // back to 10:14, forward to 10:16
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> values(40);
    for (size_t i = 0; i < values.size(); ++i)
      values[i] = 100.0f + static_cast<float>(i);
    if (c.gap >= 0) values[static_cast<size_t>(c.gap)] = kGap;
    Series meter = Write(kMeterUuid, kTen - 10 * kMinute, values);
    TimeSeries* sources[] = {meter.get()};
    Results results(1);
    MetricsAggregate cursor{};
    uint32_t reads = 0;
    const uint64_t end = kTen + 15 * kMinute;
    ASSERT_EQ(MetricsAggregate_Step(&cursor, sources, 1, kTen, end, end + 20 * kMinute, 0, 0, &reads, &results.set), 0);
    EXPECT_EQ(reads, c.reads);
    EXPECT_EQ(results.items[0].deltaValid, 1);
    EXPECT_FLOAT_EQ(results.items[0].delta, 15);
    float atEnd = 0;
    ASSERT_TRUE(MetricsAggregate_InterpolateMeter(meter.get(), end, end + 20 * kMinute, kMinute, &atEnd));
    EXPECT_FLOAT_EQ(atEnd, 125);
  }
}

// A slot worked through under random budgets gives the same results as one call without.
TEST_F(MetricsAggregateTest, AnyBudgetGivesTheUnlimitedResults)
{
  std::mt19937 random(28);
  std::vector<float> meter(24 * 60), temperature(24 * 60);
  float reading = 1000;
  for (size_t i = 0; i < meter.size(); ++i) {
    reading += static_cast<float>(random() % 100) / 40.0f;
    meter[i] = random() % 9 == 0 ? kGap : reading;
    temperature[i] = (i > 300 && i < 700) ? kGap : static_cast<float>(random() % 400) / 10.0f - 10.0f;
  }
  const uint64_t start = kTen - 10 * 60 * kMinute;
  Series a = Write(kMeterUuid, start, meter);
  Series b = Write(kOtherUuid, start, temperature);
  TimeSeries* sources[] = {a.get(), nullptr, b.get()};
  const uint64_t now = start + 24 * 60 * kMinute;

  const std::vector<std::pair<uint64_t, uint64_t>> slots = {
      {kTen, kTen + 15 * kMinute},
      {start + 290 * kMinute, start + 420 * kMinute},  // over the temperature gap
      {start, start + 24 * 60 * kMinute},
  };
  for (auto [slotStart, slotEnd] : slots) {
    Results unlimited(3);
    ASSERT_EQ(MetricsAggregate_Slot(sources, 3, slotStart, slotEnd, now, 0, &unlimited.set), 0);
    for (int round = 0; round < 8; ++round) {
      const uint32_t largest = round < 4 ? 5 : 600;
      Results results(3);
      MetricsAggregate cursor{};
      int result = MetricsAggregate_BUDGET;
      float progress = 0;
      for (int calls = 0; result == MetricsAggregate_BUDGET && calls < 100000; ++calls) {
        const uint32_t budget = 1 + random() % largest;
        uint32_t reads = 0;
        result = MetricsAggregate_Step(&cursor, sources, 3, slotStart, slotEnd, now, 0, budget, &reads, &results.set);
        EXPECT_LE(reads, budget);
        if (result == MetricsAggregate_BUDGET) {
          EXPECT_EQ(reads, budget);
        }
        const float next = MetricsAggregate_CursorProgress(&cursor, 3, slotStart, slotEnd);
        EXPECT_GE(next, progress);
        progress = next;
      }
      ASSERT_EQ(result, MetricsAggregate_DONE);
      EXPECT_EQ(progress, 1.0f);
      EXPECT_EQ(std::memcmp(results.items.data(), unlimited.items.data(), sizeof(SourceStats) * 3), 0);
    }
  }
}

TEST_F(MetricsAggregateTest, CursorProgress)
{
  MetricsAggregate cursor{};
  EXPECT_EQ(MetricsAggregate_CursorProgress(nullptr, 2, 0, 100), 0.0f);
  EXPECT_EQ(MetricsAggregate_CursorProgress(&cursor, 2, 0, 100), 0.0f);
  cursor.started = 1;
  EXPECT_EQ(MetricsAggregate_CursorProgress(&cursor, 0, 0, 100), 0.0f);
  cursor.sourceIndex = 1;
  cursor.scanTime = 25;
  EXPECT_FLOAT_EQ(MetricsAggregate_CursorProgress(&cursor, 2, 0, 100), 0.625f);
  cursor.phase = MetricsAggregate_INTERP_END;
  EXPECT_FLOAT_EQ(MetricsAggregate_CursorProgress(&cursor, 2, 0, 100), 1.0f);
  cursor.sourceIndex = 0;
  EXPECT_FLOAT_EQ(MetricsAggregate_CursorProgress(&cursor, 2, 0, 100), 0.5f);
  cursor.sourceIndex = 2;
  EXPECT_EQ(MetricsAggregate_CursorProgress(&cursor, 2, 0, 100), 1.0f);
}

// A month of minutes over the spring change, in 15-minute, daily and monthly slots, against
// sqlite3 and the Python meter.
TEST_F(MetricsAggregateTest, AMonthOfMinutesEqualsThePeers)
{
  constexpr uint64_t kMarch1 = 1740783600000;  // 2025-03-01 00:00 local
  constexpr uint64_t kApril1 = 1743458400000;  // 2025-04-01 00:00 local
  const uint64_t start = kMarch1 - 6 * 60 * kMinute;
  const uint64_t stop = kApril1 + 6 * 60 * kMinute;
  std::mt19937 random(2025);
  std::vector<float> values;
  std::vector<vorn_test::Sample> samples;
  float reading = 50000;
  for (uint64_t t = start; t < stop; t += kMinute) {
    reading += static_cast<float>(random() % 200) / 100.0f;
    const bool gap =
        random() % 31 == 0 || (t >= kMarch1 + 9 * 86400000ull && t < kMarch1 + 9 * 86400000ull + 3 * 3600000);
    values.push_back(gap ? kGap : reading);
    if (!gap) samples.push_back({t, reading});
  }
  Series meter = Write(kMeterUuid, start, values);
  TimeSeries* sources[] = {meter.get()};

  std::vector<vorn_test::Slot> slots;
  for (uint64_t t = kApril1 - 3 * 86400000ull; t < kApril1; t += 15 * kMinute)
    slots.push_back({t, t + 15 * kMinute});
  for (CalendarInterval kind :
       {CalendarInterval{CalendarInterval_DAILY, 0}, CalendarInterval{CalendarInterval_MONTHLY, 0}})
    for (uint64_t t = kMarch1; t < kApril1; t = CalendarInterval_NextBoundary(kind, t))
      slots.push_back({t, CalendarInterval_NextBoundary(kind, t)});
  ASSERT_EQ(slots.size(), 3u * 96 + 31 + 1);

  const auto peer = vorn_test::SqliteStats(samples, slots, root_.base() + "/sqlite.sql");
  const auto deltas = vorn_test::PeerDeltas(samples, slots, stop, root_.base() + "/meter.json");
  ASSERT_EQ(deltas.size(), slots.size());
  ASSERT_FALSE(peer.empty());
  const float ulp = std::nextafter(reading, 1e30f) - reading;
  for (size_t i = 0; i < slots.size(); ++i) {
    const auto [slotStart, slotEnd] = slots[i];
    SCOPED_TRACE(slotStart);
    Results results(1);
    ASSERT_EQ(MetricsAggregate_Slot(sources, 1, slotStart, slotEnd, stop, 0, &results.set), 0);
    const SourceStats& s = results.items[0];
    const auto found = peer.find(i);
    ASSERT_NE(found, peer.end());
    const vorn_test::PeerStats& p = found->second;
    EXPECT_EQ(s.count, p.count);
    EXPECT_EQ(s.expected, static_cast<int>((slotEnd - slotStart) / kMinute));
    EXPECT_EQ(s.hasGaps, s.count < s.expected ? 1 : 0);
    EXPECT_EQ(s.first, static_cast<float>(p.first));
    EXPECT_EQ(s.last, static_cast<float>(p.last));
    EXPECT_EQ(s.min, static_cast<float>(p.min));
    EXPECT_EQ(s.max, static_cast<float>(p.max));
    // f32 accumulation: the error grows with the number of values added.
    const double tolerance = 1e-7 * p.count + 1e-7;
    EXPECT_NEAR(s.sum, p.sum, std::abs(p.sum) * tolerance);
    EXPECT_NEAR(s.avg, p.avg, std::abs(p.avg) * tolerance);
    ASSERT_TRUE(deltas[i].has_value());
    EXPECT_EQ(s.deltaValid, 1);
    EXPECT_NEAR(s.delta, *deltas[i], 2 * ulp);
  }
}

}  // namespace
