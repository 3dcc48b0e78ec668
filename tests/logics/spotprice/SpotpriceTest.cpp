// The day-ahead price store on a driven clock in central European time: its series (made,
// reset, reformatted), replies and the faults they may carry, the statistics windows, span
// figures bounded by the ring, polling at 16:15 and the backfill against the loopback price
// stand-in (sim/spotprice/price-server.py), area changes, and the service's device.
#include <gtest/gtest.h>
#include <jansson.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "../SpotpriceFixture.h"
#include "LocalZone.h"
#include "LogCapture.h"
#include "NetPeers.h"
#include "PointBusFixture.h"
#include "TestSupport.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/Gate.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Authorize.h"
#include "Libs/Platform.h"
#include "Libs/Services/Services.h"
#include "Libs/Settings.h"
#include "Libs/Spotprice/Spotprice.h"
#include "Libs/Spotprice/SpotpriceService.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemClock.h"
#include "Libs/TCP/TLSClient.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/TimeSeries/TimeSeriesMeta.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/uuid.h"
#include "core/VornCore.h"

namespace {

using spotprice_test::kQuarterMS;
using spotprice_test::kWallMS;
using spotprice_test::Reply;
using spotprice_test::Store;

constexpr int64_t kMonotonicMS = 1000000;
constexpr uint64_t kDayMS = 86400000;
constexpr uint64_t kHourMS = 3600000;
constexpr uint64_t kToday = kWallMS - kHourMS;  // local midnight of 2026-01-01

void Config(const char* text)
{
  json_decref(g_VornCore.config);
  g_VornCore.config = json_loads(text, 0, nullptr);
}

float Price(Spotprice* store, uint64_t t)
{
  float value = NAN;
  SpotpriceServer_GetValue(store, t, &value);
  return value;
}

class SpotpriceTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    StateMachineWorker_Initialize();
    Config(R"({"area":3})");
  }
  void TearDown() override
  {
    if (HasFailure())
      for (const auto& line : log_.all())
        std::printf("log: %s: %s\n", line.tag.c_str(), line.text.c_str());
    Spotprice_DisposeGlobal(&user_);
    EXPECT_EQ(g_Spotprice, nullptr);
    for (int turn = 0; turn < 3; ++turn)
      StateMachineWorker_Work(nullptr);
    TimeSeriesRegistry_Dispose();
    StateMachineWorker_Dispose();
    json_decref(g_VornCore.config);
    g_VornCore.config = nullptr;
    g_SystemTimeMS_IsSet = 0;
  }

  Spotprice* Join()
  {
    EXPECT_EQ(Spotprice_InitializeGlobal(&user_), 0);
    return g_Spotprice;
  }
  static void At(int64_t wallMS) { Platform_UseManualClock(wallMS, Platform_MonotonicMS()); }
  static int64_t Delay(StateMachineTask* task)
  {
    return static_cast<int64_t>(task->resume_ms) - Platform_MonotonicMS();
  }

  vorn_test::TempRoot root_;
  vorn_test::ManualClock clock_{kWallMS, kMonotonicMS};
  vorn_test::LocalZone zone_;
  vorn_test::LogCapture log_;
  int user_ = 0;
};

TEST_F(SpotpriceTest, TheSeriesIsAHalfYearRingMadeOnceTheClockIsValid)
{
  EXPECT_EQ(Spotprice_InitializeGlobal(nullptr), -1);
  At(static_cast<int64_t>(Spotprice_CLOCK_MIN_MS) - 1);
  Spotprice* store = Join();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->series, nullptr);
  EXPECT_STREQ(store->pollingTask->name.text, "Spotprice/Polling");
  EXPECT_STREQ(store->updateTask->name.text, "Spotprice/Update");
  EXPECT_STREQ(store->backfillTask->name.text, "Spotprice/Backfill");
  EXPECT_EQ(Delay(store->pollingTask), 10000);
  EXPECT_EQ(Delay(store->backfillTask), 30000);
  // The statistics start as the empty windows' markers.
  EXPECT_EQ(store->today.min, Spotprice_NO_MIN);
  EXPECT_EQ(store->today.max, Spotprice_NO_MAX);
  EXPECT_TRUE(std::isnan(store->month.avg));

  At(static_cast<int64_t>(Spotprice_CLOCK_MAX_MS));  // the last valid millisecond
  Spotprice_Update(store);
  ASSERT_NE(store->series, nullptr);
  Spotprice_DisposeGlobal(&user_);
  std::filesystem::remove_all("TS");

  At(kWallMS);
  store = Join();
  ASSERT_NE(store->series, nullptr);
  const TimeSeries* series = store->series;
  EXPECT_EQ(series->interval, Spotprice_INTERVAL_MS);
  EXPECT_EQ(series->ringCapacity, 17664u);
  EXPECT_EQ(series->start, (kWallMS / kDayMS - 182) * kDayMS);
  EXPECT_EQ(series->type, ComValue_Type_FLOAT);
  EXPECT_EQ(std::string(series->unit, strnlen(series->unit, 8)), "öre/kWh");
  char* name = nullptr;
  char* description = nullptr;
  ASSERT_EQ(TimeSeriesMeta_Get(Spotprice_SERIES_UUID, &name, &description), 0);
  EXPECT_STREQ(name, "Spotpris");
  EXPECT_EQ(std::string(description), std::string("Day-ahead spotpriser från ") + g_Settings.spotpriceSource);
  free(name);
  free(description);
}

TEST_F(SpotpriceTest, AnExistingSeriesIsKeptResetOrReformatted)
{
  struct Row {
    uint64_t interval;
    uint64_t ring;
    const char* warning;  // none: kept with its prices
  } rows[] = {
      {3600000, 0, "CDB interval mismatch. Expected 900000, got 3600000! Resetting database!"},
      {900000, 8192,
       "CDB ring mismatch. Expected 17664 intervals, got 8192! Reformatting as a 184-day ring (stored prices are "
       "cleared)."},
      {900000, 17664, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.interval + row.ring);
    log_.clear();
    std::filesystem::remove_all("TS");
    TimeSeries* series = nullptr;
    ASSERT_EQ(TimeSeriesRegistry_Acquire(Spotprice_SERIES_UUID, TimeSeriesRegistry_WRITER, &series),
              TimeSeriesRegistry_NEW);
    ASSERT_EQ(TimeSeries_Create(series, kToday - 10 * kDayMS, row.interval, ComValue_Type_FLOAT), 0);
    if (row.ring) {
      ASSERT_EQ(TimeSeries_SetCircular(series, row.ring, (kWallMS / kDayMS - 182) * kDayMS), 0);
    }
    Store(series, kToday, 1, [](int) { return 42.0; });
    TimeSeriesRegistry_Release(Spotprice_SERIES_UUID, TimeSeriesRegistry_WRITER);

    Spotprice* store = Join();
    ASSERT_NE(store->series, nullptr);
    EXPECT_EQ(store->series->interval, Spotprice_INTERVAL_MS);
    EXPECT_EQ(store->series->ringCapacity, 17664u);
    if (row.warning) {
      EXPECT_TRUE(log_.has(row.warning));
      EXPECT_TRUE(std::isnan(Price(store, kToday)));
    } else {
      EXPECT_EQ(Price(store, kToday), 42.0f);
    }
    Spotprice_DisposeGlobal(&user_);
  }
}

// A series file whose header is damaged is set aside; the store starts an empty ring, which
// the polls and the backfill fill again.
TEST_F(SpotpriceTest, ADamagedSeriesFileIsSetAsideAndAFreshRingMade)
{
  std::filesystem::create_directories("TS");
  const std::string path = std::string("TS/") + Spotprice_SERIES_UUID + ".ts";
  vorn_test::WriteFile(path, std::string(200, '\x5a'));
  Spotprice* store = Join();
  ASSERT_NE(store->series, nullptr);
  EXPECT_EQ(store->series->ringCapacity, 17664u);
  EXPECT_TRUE(std::filesystem::exists(path + "." + std::to_string(kWallMS) + ".bad"));
  const std::string body = Reply(kToday, 96, [](int) { return 1.0; });
  EXPECT_EQ(Spotprice_TakeReply(store, kToday, body.data(), body.size()), 96);
}

// Takes a reply of the local day at midnight day, every quarter sek SEK/kWh: the prices stored.
int TakeDay(Spotprice* store, uint64_t day, double sek)
{
  const std::string body = Reply(day, 96, [sek](int) { return sek; });
  return Spotprice_TakeReply(store, day, body.data(), body.size());
}

// The copies of the price series set aside.
int SetAsideCopies()
{
  const std::string prefix = std::string(Spotprice_SERIES_UUID) + ".ts.";
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("TS")) {
    const std::string name = entry.path().filename().string();
    count += name.starts_with(prefix) && name.ends_with(".bad") ? 1 : 0;
  }
  return count;
}

// The clock ran ahead to 2040 and came back: the ring that a 2040 reply moved on lies ahead of
// the clock and would leave every price before it. Found by the next reply with a price before
// the ring, or at the next start, it is set aside and made anew from now, once, and prices are
// stored again. Tomorrow's prices, ending two days ahead at most, are no reason.
TEST_F(SpotpriceTest, ARingMovedOnByAClockAheadIsMadeAnewOnceTheClockIsBack)
{
  constexpr int64_t k2040 = 2208988800000;   // 2040-01-01T00:00:00Z
  const uint64_t day2040 = k2040 - kHourMS;  // its local midnight
  const uint64_t ringStart = (kWallMS / kDayMS - 182) * kDayMS;
  g_SystemTimeMS_IsSet = 1;
  const struct {
    const char* what;
    bool restart;
  } cases[] = {{"found by a reply", false}, {"found at the start", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all("TS");
    At(kWallMS);
    Spotprice* store = Join();
    ASSERT_EQ(TakeDay(store, kToday, 1.0), 96);
    ASSERT_EQ(TakeDay(store, kToday + kDayMS, 1.5), 96);
    log_.clear();
    const uint64_t old = ringStart - 2 * kDayMS;
    EXPECT_EQ(TakeDay(store, Spotprice_LocalDayAt(old, 0, 0, 0), 1.0), 0);
    EXPECT_TRUE(log_.all().empty());
    EXPECT_EQ(store->series->start, ringStart);

    At(k2040);
    ASSERT_EQ(TakeDay(store, day2040, 2.0), 96);
    At(kWallMS);
    log_.clear();
    if (c.restart) {
      Spotprice_DisposeGlobal(&user_);
      store = Join();
    }
    EXPECT_EQ(TakeDay(store, kToday, 3.0), 96);
    EXPECT_EQ(TakeDay(store, kToday + kDayMS, 3.5), 96);
    EXPECT_EQ(log_.count("ahead of the wall clock! Set aside and reformatted as a 184-day ring from now."), 1);
    EXPECT_EQ(store->series->start, ringStart);
    EXPECT_EQ(store->series->ringCapacity, Spotprice_RING_SLOTS);
    EXPECT_FLOAT_EQ(Price(store, kToday), 300.0f);
    EXPECT_FLOAT_EQ(Price(store, kToday + kDayMS), 350.0f);
    EXPECT_EQ(SetAsideCopies(), 1);
    Spotprice_DisposeGlobal(&user_);
  }
}

// A board without a battery clock starts with its clock unset and days behind: the ring is
// judged only once the clock is set, so today's and tomorrow's prices stay. After a poll two
// days ahead the set clock finds the ring ending too far ahead: the prices after now go (the
// next poll fetches today's and tomorrow's again), the history and the ring's start stay.
TEST_F(SpotpriceTest, ARingIsJudgedOnceTheClockIsSetAndLosesOnlyWhatLiesAhead)
{
  const uint64_t now = kToday + 17 * kHourMS + 20 * 60000;  // 17:20 local: today and tomorrow polled
  const struct {
    const char* what;
    bool pollAhead;
  } cases[] = {{"restart behind", false}, {"restart behind after a poll two days ahead", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all("TS");
    log_.clear();
    g_SystemTimeMS_IsSet = 1;
    At(static_cast<int64_t>(now));
    Spotprice* store = Join();
    ASSERT_EQ(TakeDay(store, kToday - kDayMS, 1.0), 96);
    ASSERT_EQ(TakeDay(store, kToday, 2.0), 96);
    ASSERT_EQ(TakeDay(store, kToday + kDayMS, 3.0), 96);
    if (c.pollAhead) {
      At(static_cast<int64_t>(now + 2 * kDayMS));
      ASSERT_EQ(TakeDay(store, kToday + 2 * kDayMS, 4.0), 96);
      ASSERT_EQ(TakeDay(store, kToday + 3 * kDayMS, 5.0), 96);
    }
    const uint64_t ringStart = store->series->start;  // moved on with the prices ahead

    // Restarted with the clock unset three days behind; the poll of the clock's today answers.
    Spotprice_DisposeGlobal(&user_);
    g_SystemTimeMS_IsSet = 0;
    At(static_cast<int64_t>(now - 3 * kDayMS));
    store = Join();
    ASSERT_EQ(TakeDay(store, kToday - 3 * kDayMS, 0.5), 96);
    EXPECT_FLOAT_EQ(Price(store, kToday + 23 * kHourMS), 200.0f);
    EXPECT_FLOAT_EQ(Price(store, kToday + kDayMS + 12 * kHourMS), 300.0f);

    // Set right; the next reply (yesterday's, from the backfill) has the ring judged.
    g_SystemTimeMS_IsSet = 1;
    At(static_cast<int64_t>(now));
    ASSERT_EQ(TakeDay(store, kToday - kDayMS, 1.0), 96);
    EXPECT_EQ(SetAsideCopies(), 0);
    EXPECT_EQ(store->series->start, ringStart);
    EXPECT_FLOAT_EQ(Price(store, kToday - kDayMS + 12 * kHourMS), 100.0f);
    EXPECT_FLOAT_EQ(Price(store, kToday - 3 * kDayMS), 50.0f);
    EXPECT_FLOAT_EQ(Price(store, now - now % kQuarterMS), 200.0f);  // the quarter holding now
    EXPECT_EQ(log_.count("ahead of the wall clock! The prices after now were dropped."), c.pollAhead ? 1 : 0);
    if (c.pollAhead) {
      EXPECT_TRUE(std::isnan(Price(store, now - now % kQuarterMS + kQuarterMS)));
      EXPECT_TRUE(std::isnan(Price(store, kToday + kDayMS + 12 * kHourMS)));
      EXPECT_TRUE(std::isnan(Price(store, kToday + 2 * kDayMS + 12 * kHourMS)));
      ASSERT_EQ(TakeDay(store, kToday, 2.0), 96);
      ASSERT_EQ(TakeDay(store, kToday + kDayMS, 3.0), 96);
      // The ring moves on over the dropped days again: a lone price finds the rest empty.
      At(static_cast<int64_t>(now + 2 * kDayMS));
      const std::string one = Reply(kToday + 2 * kDayMS + 95 * kQuarterMS, 1, [](int) { return 6.0; });
      ASSERT_EQ(Spotprice_TakeReply(store, kToday + 2 * kDayMS, one.data(), one.size()), 1);
      EXPECT_TRUE(std::isnan(Price(store, kToday + 2 * kDayMS + 12 * kHourMS)));
      At(static_cast<int64_t>(now));
    }
    // Both days read.
    EXPECT_FLOAT_EQ(Price(store, kToday + 23 * kHourMS), 200.0f);
    EXPECT_FLOAT_EQ(Price(store, kToday + kDayMS + 12 * kHourMS), 300.0f);
    EXPECT_EQ(store->series->start, ringStart);
    Spotprice_DisposeGlobal(&user_);
  }
}

TEST_F(SpotpriceTest, RepliesStoreTheDaysQuartersAndSkipWhatDoesNotBelongToIt)
{
  Spotprice* store = Join();
  const uint64_t ringStart = store->series->start;
  json_t* day =
      json_loads(Reply(kToday, 96, [](int i) { return i == 0 ? 1.2345 : 1.0 + i / 100.0; }).c_str(), 0, nullptr);
  // Elements without a price, with a time that does not read, or dated years ahead.
  json_array_insert_new(day, 1, json_pack("{s:s}", "time_start", "2026-01-01T00:15:00+01:00"));
  json_array_insert_new(day, 2, json_pack("{s:f, s:s}", "SEK_per_kWh", 9.0, "time_start", "garbage"));
  json_array_insert_new(day, 3, json_pack("{s:f, s:s}", "SEK_per_kWh", 9.0, "time_start", "2031-06-01T12:00:00+02:00"));
  json_array_insert_new(day, 4, json_integer(5));
  char* text = json_dumps(day, 0);
  json_decref(day);
  EXPECT_EQ(Spotprice_TakeReply(store, kToday, text, strlen(text)), 96);
  free(text);
  EXPECT_FLOAT_EQ(Price(store, kToday), 123.45f);
  EXPECT_FLOAT_EQ(Price(store, kToday + kQuarterMS), 101.0f);
  EXPECT_FLOAT_EQ(Price(store, kToday + 95 * kQuarterMS), 195.0f);
  EXPECT_TRUE(log_.has("Failed to parse time \"garbage\""));
  EXPECT_TRUE(log_.has("outside the day requested"));
  // The ring did not move: the past half year is still there.
  EXPECT_EQ(store->series->start, ringStart);

  const std::string html = "<html>";
  EXPECT_EQ(Spotprice_TakeReply(store, kToday, html.data(), html.size()), -1);
  EXPECT_TRUE(log_.has("Spotprice_Callback: Failed to parse JSON response."));
  // Before the ring: skipped without a word.
  log_.clear();
  const uint64_t old = ringStart - 2 * kDayMS;
  const std::string before = Reply(old, 4, [](int) { return 1.0; });
  EXPECT_EQ(Spotprice_TakeReply(store, Spotprice_LocalDayAt(old, 0, 0, 0), before.data(), before.size()), 0);
  EXPECT_TRUE(log_.all().empty());
}

TEST_F(SpotpriceTest, TheAutumnChangesTwoTwoOClockHoursLandInSlotsOfTheirOwn)
{
  const int64_t autumn = 1792929600000;  // 2026-10-25T12:00:00Z
  At(autumn);
  Spotprice* store = Join();
  const uint64_t midnight = Spotprice_LocalDayAt(autumn, 0, 0, 0);
  const uint64_t next = Spotprice_LocalDayAt(autumn, 1, 0, 0);
  ASSERT_EQ(next - midnight, 25 * kHourMS);
  const std::string body = Reply(midnight, 100, [](int i) { return i; });
  EXPECT_EQ(Spotprice_TakeReply(store, midnight, body.data(), body.size()), 100);
  int count = 0;
  for (uint64_t t = midnight; t < next; t += kQuarterMS)
    count += std::isnan(Price(store, t)) ? 0 : 1;
  EXPECT_EQ(count, 100);
  EXPECT_FLOAT_EQ(Price(store, midnight + 99 * kQuarterMS), 9900.0f);
  // A text without an offset reads as local time.
  const std::string local = Reply(
      midnight, 1, [](int) { return 2.0; }, false);
  EXPECT_EQ(Spotprice_TakeReply(store, midnight, local.data(), local.size()), 1);
  EXPECT_FLOAT_EQ(Price(store, midnight), 200.0f);
}

TEST_F(SpotpriceTest, StatisticsWindowsTakeTheEarliestOfEqualPrices)
{
  At(kWallMS + 15 * 60000);  // 01:15 local
  Spotprice* store = Join();
  Store(store->series, kToday, 96, [](int i) { return i == 12 || i == 16 ? 10.0 : 50.0 + i; });
  Spotprice_Update(store);
  EXPECT_EQ(store->now, 55.0f);
  EXPECT_EQ(store->today.min, 10.0f);
  EXPECT_EQ(store->today.minTime, kToday + 12 * kQuarterMS);  // 03:00, not 04:00
  EXPECT_EQ(store->today.max, 145.0f);
  EXPECT_EQ(store->today.maxTime, kToday + 95 * kQuarterMS);
  EXPECT_FLOAT_EQ(store->today.mid, 77.5f);
  EXPECT_NEAR(store->today.avg, (96 * 50.0 + 95 * 96 / 2.0 - 62 - 66 + 20) / 96, 1e-3);
  // Forward: from 01:00 on; tomorrow has no prices yet.
  EXPECT_EQ(store->forward.min, 10.0f);
  EXPECT_EQ(store->forward.max, 145.0f);
  // Month: from the first's midnight up to now.
  EXPECT_EQ(store->month.min, 50.0f);
  EXPECT_EQ(store->month.max, 54.0f);

  SpotpriceStats span{};
  EXPECT_EQ(SpotpriceServer_GetSpanStats(store, kToday + kDayMS, kToday + 2 * kDayMS, &span), -1);
  EXPECT_EQ(span.min, Spotprice_NO_MIN);
  EXPECT_EQ(span.max, Spotprice_NO_MAX);
  EXPECT_EQ(span.mid, 0.0f);
  EXPECT_TRUE(std::isnan(span.avg));
  // A null end is the start of from's hour: an empty span.
  EXPECT_EQ(SpotpriceServer_GetSpanStats(store, 0, 0, &span), -1);
  // Spans of decades give what the ring holds, in as many steps as it has slots.
  SpotpriceStats wide{}, ring{};
  ASSERT_EQ(SpotpriceServer_GetSpanStats(store, 1000, 4102444800000, &wide), 0);
  ASSERT_EQ(SpotpriceServer_GetSpanStats(store, store->series->start, store->series->start + 17664 * kQuarterMS, &ring),
            0);
  EXPECT_EQ(wide.min, ring.min);
  EXPECT_EQ(wide.minTime, ring.minTime);
  EXPECT_EQ(wide.max, ring.max);
  EXPECT_EQ(wide.avg, ring.avg);

  // The block tables: from the start of the hour, slots without a price flagged so.
  SpotpriceSlot slots[8];
  ASSERT_EQ(SpotpriceServer_Getvalues(store, kToday + 95 * kQuarterMS + 60000, slots, 8), 0);
  EXPECT_EQ(slots[0].time, kToday + 92 * kQuarterMS);
  EXPECT_EQ(slots[3].flags, Spotprice_HAS_PRICE);
  EXPECT_EQ(slots[4].flags, 0);
  SpotpriceServer_Sortvalues(slots, 8, 0, 1);
  EXPECT_EQ(slots[0].value, 145.0f);
  EXPECT_EQ(slots[7].flags, 0);
}

TEST_F(SpotpriceTest, AreasOutsideOneToFourFetchNothingAndAChangeForcesAPoll)
{
  Spotprice* store = Join();
  for (const char* config : {R"({"area":0})", R"({"area":5})"}) {
    SCOPED_TRACE(config);
    Config(config);
    log_.clear();
    clock_.advance(1000);  // past the pace of the refusal's line
    Spotprice_Work(store->pollingTask, 0);
    EXPECT_TRUE(log_.has(std::string("Spotprice: Invalid area (") + (config[8] == '0' ? "0" : "5") + ")"));
    EXPECT_EQ(store->polls[0], nullptr);
  }
  Config(R"({"area":3})");
  store->area = 3;
  Spotprice_Work(store->updateTask, 0);
  EXPECT_FALSE(log_.has("Change in area-code detected"));
  EXPECT_EQ(Delay(store->updateTask), 60000 - Platform_WallClockMS() % 60000);  // the next minute
  Config(R"({"area":2})");
  Spotprice_Work(store->updateTask, 0);
  EXPECT_TRUE(log_.has("Spotprice: Change in area-code detected! Forcing a poll..."));
  EXPECT_EQ(store->area, 2);
  EXPECT_EQ(store->force, 1);
  EXPECT_NE(store->polls[0], nullptr);  // today, in flight
  // The last user leaving aborts it: no reply reaches the freed store.
  Spotprice_DisposeGlobal(&user_);
  for (int turn = 0; turn < 20; ++turn)
    StateMachineWorker_Work(nullptr);
}

// Against the stand-in: what is polled when, and the backfill's pace and choice of days.
class SpotpriceServerTest : public SpotpriceTest {
protected:
  void SetUp() override
  {
    SpotpriceTest::SetUp();
    const auto& certs = net_test::Certs();
    std::filesystem::create_directories(root_.device("/etc/ssl/certs"));
    vorn_test::WriteFile(root_.device(TLSCLIENT_DEFAULT_CA_BUNDLE), vorn_test::ReadFile(certs.caCert));
    served_ = root_.base() + "/prices";
    std::filesystem::create_directories(served_);
    vorn_test::WriteFile(served_ + "/generate", "");
    port_ = net_test::FreePort(SOCK_STREAM);
    ASSERT_TRUE(server_.Start({"/usr/bin/python3", VORN_SOURCE_DIR "/sim/spotprice/price-server.py",
                               std::to_string(port_), served_, certs.goodCert, certs.goodKey}));
    ASSERT_TRUE(net_test::WaitForTcp(port_));
    address_ = "https://localhost:" + std::to_string(port_);
    g_Settings.spotpriceServer = address_.c_str();
  }
  void TearDown() override
  {
    g_Settings.spotpriceServer = Settings_DEFAULTS.spotpriceServer;
    SpotpriceTest::TearDown();
    server_.Stop();
  }
  // The paths asked for, one a line, once no request is in flight.
  std::string Requests(Spotprice* store)
  {
    EXPECT_TRUE(net_test::Pump(
        [&] {
          for (SimpleHTTPClient* client : store->polls)
            if (client) return false;
          return store->backfillRequest == nullptr;
        },
        30000));
    const std::string log = served_ + "/requests.log";
    std::string paths;
    if (!std::filesystem::exists(log)) return paths;
    const std::string text = vorn_test::ReadFile(log);
    for (size_t at = 0; at < text.size();) {
      const size_t end = text.find('\n', at);
      paths += text.substr(text.find(' ', at) + 1, end - text.find(' ', at) - 1) + "\n";
      at = end + 1;
    }
    std::filesystem::remove(log);
    return paths;
  }

  net_test::Peer server_;
  uint16_t port_ = 0;
  std::string served_, address_;
};

TEST_F(SpotpriceServerTest, TodayIsPolledAndTomorrowFromQuarterPastFour)
{
  const int64_t before = kToday + 16 * kHourMS + 14 * 60000 + 59000;  // 16:14:59 local
  At(before);
  Spotprice* store = Join();
  store->area = 3;  // as the update task found it
  Spotprice_Work(store->pollingTask, 0);
  EXPECT_EQ(Requests(store), "/api/v1/prices/2026/01-01_SE3.json\n");
  EXPECT_EQ(store->pollingWakeMS, kToday + 16 * kHourMS + 15 * 60000);
  EXPECT_EQ(store->pollingTask->resume_wall_ms, store->pollingWakeMS);
  EXPECT_FLOAT_EQ(Price(store, kToday), 53.0f);  // 0.5 + 0.03 SEK for SE3

  At(before + 1000);
  Spotprice_Work(store->pollingTask, 0);
  EXPECT_EQ(Requests(store), "/api/v1/prices/2026/01-01_SE3.json\n/api/v1/prices/2026/01-02_SE3.json\n");
  EXPECT_EQ(store->pollingWakeMS, kToday + kDayMS + 16 * kHourMS + 15 * 60000);
  EXPECT_FALSE(std::isnan(Price(store, kToday + kDayMS + 95 * kQuarterMS)));

  // The clock set back three days: the update task wakes the polling task at once.
  At(before - 3 * kDayMS);
  Spotprice_Work(store->updateTask, 0);
  EXPECT_EQ(store->pollingWakeMS, 0u);
  EXPECT_EQ(store->pollingTask->resume_wall_ms, 0u);
}

// Given the zone the controller runs in (ROOT/zone, as the local run gives it), the stand-in
// makes its days in that zone: a poll of today stores every quarter hour of the controller's
// local day, the daylight-saving change included, and finds no price outside the day.
TEST_F(SpotpriceServerTest, GivenTheControllersZoneTheStandInFillsTheWholeLocalDay)
{
  struct Case {
    const char* rule;
    int64_t noonMS;  // local noon of the day polled
    const char* path;
    int quarters;
  };
  const Case cases[] = {
      {"UTC0", kWallMS + 12 * int64_t(kHourMS), "/api/v1/prices/2026/01-01_SE3.json\n", 96},
      // 2026-03-08, the day the clocks go forward in the US: 23 hours.
      {"EST5EDT,M3.2.0,M11.1.0", 1772985600000, "/api/v1/prices/2026/03-08_SE3.json\n", 92},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    vorn_test::WriteFile(served_ + "/zone", std::string(c.rule) + "\n");
    const vorn_test::LocalZone zone(c.rule);
    At(c.noonMS);
    Spotprice* store = Join();
    ASSERT_NE(store->series, nullptr);
    store->area = 3;
    Spotprice_Work(store->pollingTask, 0);
    EXPECT_EQ(Requests(store), c.path);
    const uint64_t midnight = Spotprice_LocalDayAt(uint64_t(c.noonMS), 0, 0, 0);
    const uint64_t next = Spotprice_LocalDayAt(uint64_t(c.noonMS), 1, 0, 0);
    int stored = 0;
    for (uint64_t t = midnight; t < next; t += kQuarterMS)
      stored += std::isnan(Price(store, t)) ? 0 : 1;
    EXPECT_EQ(stored, c.quarters);
    EXPECT_EQ(int((next - midnight) / kQuarterMS), c.quarters);
    EXPECT_FALSE(log_.has("lies outside the day requested"));
    Spotprice_DisposeGlobal(&user_);
    std::filesystem::remove_all("TS");
  }
}

TEST_F(SpotpriceServerTest, TheBackfillRequestsIncompleteDaysOneEveryFiveSeconds)
{
  Spotprice* store = Join();
  TimeSeries* series = store->series;
  const uint64_t first = Spotprice_LocalDayAt(series->start, 1, 0, 0);  // the first whole local day
  // A day of 92 prices is complete, then seven full days; the ninth has 91.
  Store(series, first, 92, [](int) { return 1.0; });
  for (int d = 1; d < 8; ++d)
    Store(series, first + d * kDayMS, 96, [](int) { return 1.0; });
  Store(series, first + 8 * kDayMS, 91, [](int) { return 1.0; });

  Spotprice_BackfillTask(store->backfillTask, 0);
  EXPECT_EQ(store->backfillCursor, first + 8 * kDayMS);  // eight days examined
  EXPECT_EQ(Delay(store->backfillTask), 100);
  EXPECT_EQ(store->backfillRequest, nullptr);

  Spotprice_BackfillTask(store->backfillTask, 0);
  EXPECT_EQ(Delay(store->backfillTask), 5000);
  EXPECT_EQ(store->backfillCursor, first + 9 * kDayMS);
  EXPECT_EQ(Requests(store), "/api/v1/prices/2025/07-12_SE3.json\n");

  // With force the first day is asked again, complete or not.
  Spotprice_BackfillRestart(store, 1);
  EXPECT_EQ(store->backfillTask->resume_ms, 0u);
  Spotprice_BackfillTask(store->backfillTask, 0);
  EXPECT_EQ(Requests(store), "/api/v1/prices/2025/07-04_SE3.json\n");
  EXPECT_EQ(store->force, 1);

  // Reaching today ends the pass until 00:30 tomorrow.
  store->backfillCursor = kToday;
  Spotprice_BackfillTask(store->backfillTask, 0);
  EXPECT_EQ(store->backfillCursor, 0u);
  EXPECT_EQ(store->force, 0);
  EXPECT_EQ(store->backfillWakeMS, kToday + kDayMS + 30 * 60000);
}

class SpotpriceServiceTest : public points_test::PointBus {
protected:
  void SetUp() override
  {
    PointBus::SetUp();
    ASSERT_EQ(Services_InitializeGlobal(), 0);
  }
  void TearDown() override
  {
    SpotpriceService_Dispose();
    EXPECT_EQ(g_Spotprice, nullptr);
    Services_DisposeGlobal();
    PointBus::TearDown();
  }
  static float Value(const char* name)
  {
    VirtualPoint* point = nullptr;
    if (VirtualDevice_GetPoint(g_SpotpriceService->device, name, &point) != 0) return NAN;
    return ComValue_ToFloat(&point->value);
  }
  vorn_test::LocalZone zone_;
};

// The service's work rests until its next push, at most a second, instead of running on every
// turn: the push still comes exactly 30 s after the last.
TEST_F(SpotpriceServiceTest, TheWorkRestsUntilTheNextPush)
{
  ASSERT_EQ(SpotpriceService_Initialize(), 0);
  Service* service = g_SpotpriceService->service;
  ASSERT_EQ(Service_Start(service), 0);
  StateMachineTask* task = service->task;
  const auto turn = [&](uint64_t at) {
    clock_.advance(int64_t(at - Now()));
    task->resume_ms = 0;
    Service_TaskFunc(task, Now());
    return task->resume_ms;
  };
  g_Spotprice->now = 12.5f;
  const uint64_t start = Now();
  EXPECT_EQ(turn(start), start + Service_IDLE_MS);
  EXPECT_EQ(Value("now"), 12.5f);
  g_Spotprice->now = 13.0f;
  EXPECT_EQ(turn(start + 29500), start + SpotpriceService_PUSH_MS) << "the push's own time";
  EXPECT_EQ(Value("now"), 12.5f);
  EXPECT_EQ(turn(start + SpotpriceService_PUSH_MS), start + SpotpriceService_PUSH_MS + Service_IDLE_MS);
  EXPECT_EQ(Value("now"), 13.0f);
  // Without a store, its arrival tells nothing: looked for on every turn.
  Spotprice* store = g_Spotprice;
  g_Spotprice = nullptr;
  EXPECT_EQ(turn(start + 40000), 0u);
  g_Spotprice = store;
}

TEST_F(SpotpriceServiceTest, TheDevicePublishesElevenPointsAndNeverTheMarkers)
{
  ASSERT_EQ(SpotpriceService_Initialize(), 0);
  EXPECT_EQ(g_SpotpriceService->service->enabled, 0);
  ASSERT_EQ(SpotpriceService_Start(g_SpotpriceService), 0);
  ASSERT_NE(g_Spotprice, nullptr);
  uuid id{};
  uuid_GenerateHash(&id, "spotprice-device");
  VirtualDevice* device = nullptr;
  ASSERT_EQ(VirtualManager_GetDeviceByID(id.text, &device), 0);
  EXPECT_EQ(device, g_SpotpriceService->device);
  const char* names[] = {"now",         "today_min", "today_max", "today_avg", "forward_min", "forward_max",
                         "forward_avg", "month_min", "month_max", "month_avg", "area"};
  for (int i = 0; i < 11; ++i) {
    SCOPED_TRACE(names[i]);
    VirtualPoint* point = g_SpotpriceService->points[i];
    ASSERT_NE(point, nullptr);
    EXPECT_STREQ(point->name, names[i]);
    EXPECT_EQ(point->direction, VirtualPoint_OUTPUT);
    EXPECT_EQ(point->value.type, i == 10 ? ComValue_Type_UI8 : ComValue_Type_FLOAT);
  }
  json_t* description = SpotpriceService_DeviceGet(g_SpotpriceService);
  EXPECT_EQ(points_test::Compact(description), R"x({"description":"Spot price (öre/kWh)"})x");
  json_decref(description);

  Spotprice* store = g_Spotprice;
  store->now = 12.5f;
  store->today.min = Spotprice_NO_MIN;
  store->today.max = Spotprice_NO_MAX;
  store->today.avg = NAN;
  store->forward.min = 7.0f;
  store->month.max = 9000001.0f;
  store->month.min = -9000000.0f;
  store->area = 3;
  SpotpriceService_Work(g_SpotpriceService, 1000);
  EXPECT_EQ(Value("now"), 12.5f);
  EXPECT_EQ(Value("today_min"), 0.0f);
  EXPECT_EQ(Value("today_max"), 0.0f);
  EXPECT_EQ(Value("today_avg"), 0.0f);
  EXPECT_EQ(Value("forward_min"), 7.0f);
  EXPECT_EQ(Value("month_max"), 0.0f);
  EXPECT_EQ(Value("month_min"), -9000000.0f);
  EXPECT_EQ(Value("area"), 3.0f);
  // Every 30 s.
  store->now = 13.0f;
  SpotpriceService_Work(g_SpotpriceService, 30999);
  EXPECT_EQ(Value("now"), 12.5f);
  SpotpriceService_Work(g_SpotpriceService, 31000);
  EXPECT_EQ(Value("now"), 13.0f);

  // A second start takes the model and the device over.
  VirtualModel* model = g_SpotpriceService->model;
  VirtualPoint* now = g_SpotpriceService->points[0];
  ASSERT_EQ(SpotpriceService_Stop(g_SpotpriceService), 0);
  EXPECT_EQ(g_Spotprice, nullptr);
  EXPECT_EQ(g_SpotpriceService->device, nullptr);
  ASSERT_EQ(VirtualManager_GetDeviceByID(id.text, &device), 0);  // stays on the bus
  ASSERT_EQ(SpotpriceService_Start(g_SpotpriceService), 0);
  EXPECT_EQ(g_SpotpriceService->model, model);
  EXPECT_EQ(VirtualManager_GetModel("spotprice"), model);
  EXPECT_EQ(g_SpotpriceService->device, device);
  EXPECT_EQ(g_SpotpriceService->points[0], now);
}

}  // namespace

namespace {

// The store's session handler: "Discover" for an admitted sender, every other method refused.
TEST(SpotpriceSession, DiscoverIsAnsweredAndEveryOtherMethodRefused)
{
  vorn_test::TempRoot root;
  struct Row {
    const char* method;
    bool encrypted, gate;
    int code;
    const char* reply;
  };
  const Row rows[] = {
      {"Discover", true, true, 0, R"({"version":1})"}, {"discover", true, true, -1, R"("Unknown method")"},
      {"list", true, true, -1, R"("Unknown method")"}, {"Discover", false, true, -1, "none"},
      {"Discover", true, false, -403, "none"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.method) + (row.encrypted ? "" : " plain") + (row.gate ? "" : " no gate"));
    if (row.gate) OwnerTrust_InstallGate();  // an unowned device admits ordinary requests
    ComMessage message;
    ComMessage_Clear(&message);
    ComValue_SetString(&message.method, row.method, 1);
    message.type = ComMessage_Type_Request;
    message.cryptography.AES_Decrypted = row.encrypted ? 1 : 0;
    json_t* reply = nullptr;
    EXPECT_EQ(Spotprice_JSONMessageReceived(nullptr, &message, nullptr, &reply, 0), row.code);
    EXPECT_EQ(reply ? points_test::Compact(reply) : std::string("none"), row.reply);
    json_decref(reply);
    ComMessage_Dispose(&message);
    OwnerTrust_Dispose();
    Gate_Install(nullptr);
  }
}

}  // namespace
