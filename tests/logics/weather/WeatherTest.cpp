// The weather forecast cache: membership and its poll task, the reply and the next-poll
// rules on a driven clock, the queries over a fixture forecast, and real requests to the
// loopback forecast stand-in (sim/weather/weather-server.py).
#include <gtest/gtest.h>
#include <jansson.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>

#include "../WeatherFixture.h"
#include "LogCapture.h"
#include "NetPeers.h"
#include "TestSupport.h"
#include "Libs/Platform.h"
#include "Libs/Services/Services.h"
#include "Libs/Settings.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/TCP/TLSClient.h"
#include "Libs/Weather/Weather.h"
#include "Libs/Weather/WeatherService.h"
#include "core/VornCore.h"

namespace {

using weather_test::Forecast;
using weather_test::kNow;
using weather_test::kWallMS;
constexpr int64_t kMonotonicMS = 1000000;

class WeatherTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    StateMachineWorker_Initialize();
    Config(R"({"location":{"lat":59.3293,"lon":18.0686},"timezone":{"region":"Europe/Stockholm"}})");
  }
  void TearDown() override
  {
    Weather_DisposeGlobal(&user_);
    Weather_DisposeGlobal(&other_);
    EXPECT_EQ(g_Weather, nullptr);
    for (int turn = 0; turn < 3; ++turn)
      StateMachineWorker_Work(nullptr);
    StateMachineWorker_Dispose();
    json_decref(g_VornCore.config);
    g_VornCore.config = nullptr;
  }

  static void Config(const char* text)
  {
    json_decref(g_VornCore.config);
    g_VornCore.config = json_loads(text, 0, nullptr);
  }

  Weather* Join()
  {
    EXPECT_EQ(Weather_InitializeGlobal(&user_), 0);
    return g_Weather;
  }
  // Milliseconds until the poll task runs again.
  static int64_t Delay() { return static_cast<int64_t>(g_Weather->task->resume_ms) - Platform_MonotonicMS(); }

  vorn_test::TempRoot root_;
  vorn_test::ManualClock clock_{kWallMS, kMonotonicMS};
  vorn_test::LogCapture log_;
  int user_ = 0, other_ = 0;
};

TEST_F(WeatherTest, UsersShareOneCacheThatTheLastFreesAndTheFirstPollComesInThirtyToNinetySeconds)
{
  EXPECT_EQ(Weather_InitializeGlobal(nullptr), -1);
  EXPECT_EQ(Weather_GetValue(0, 0, nullptr), Weather_NO_CACHE);
  EXPECT_EQ(Weather_GetInterval(), 900u);
  Weather* cache = Join();
  ASSERT_NE(cache, nullptr);
  EXPECT_STREQ(cache->task->name.text, "Weather/Polling");
  EXPECT_GE(Delay(), 30000);
  EXPECT_LE(Delay(), 90000);
  EXPECT_EQ(Weather_InitializeGlobal(&other_), 0);
  EXPECT_EQ(g_Weather, cache);
  Weather_DisposeGlobal(&user_);
  EXPECT_EQ(g_Weather, cache);
  Weather_DisposeGlobal(&other_);
  EXPECT_EQ(g_Weather, nullptr);
  EXPECT_EQ(Weather_HasError(), 0);
}

TEST_F(WeatherTest, AReplySchedulesTheNextPollAfterTheForecastsUpdate)
{
  struct Row {
    uint64_t currentTime;
    int interval;
    uint64_t storedInterval;
    int64_t delayS;
  } rows[] = {
      {kNow - 100, 900, 900, 815},     // 15 s after the next update
      {kNow, 30, 60, 75},              // the interval is at least 60
      {kNow, 7200, 3600, 3615},        // and at most 3600
      {kNow - 3600, 900, 900, 60},     // an update overdue: a minute
      {kNow + 86400, 900, 900, 1800},  // a forecast from the future: two intervals at most
  };
  Weather* cache = Join();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.interval);
    const std::string body = Forecast(72, row.currentTime, row.interval);
    ASSERT_EQ(Weather_TakeReply(cache, body.c_str(), body.size()), 0);
    EXPECT_EQ(Weather_GetInterval(), row.storedInterval);
    EXPECT_EQ(Delay(), row.delayS * 1000);
    EXPECT_EQ(Weather_GetTime(), row.currentTime);
  }
}

TEST_F(WeatherTest, QueriesAnswerFromTheCurrentValuesTheHoursAndTheLocalDay)
{
  Weather* cache = Join();
  float value = -1;
  EXPECT_EQ(Weather_GetValue(0, Weather_HOUR, &value), Weather_NO_VALUE);  // no reply yet
  EXPECT_EQ(Weather_GetValue(0, Weather_DAY_MAX, &value), Weather_NO_VALUE);
  EXPECT_EQ(Weather_IsFresh(), 0);
  const std::string body = Forecast(80, kNow);
  ASSERT_EQ(Weather_TakeReply(cache, body.c_str(), body.size()), 0);
  EXPECT_EQ(cache->hourCount, 75);
  EXPECT_EQ(Weather_IsFresh(), 1);

  // Hours start at kNow - 3600: hour i + 1 holds kNow + 3600 * i.
  struct Row {
    uint32_t type, mode;
    uint64_t time;
    int result;
    float value;
  } rows[] = {
      {0, Weather_HOUR, 0, Weather_FRESH, 0.5f},                    // the current value
      {1, Weather_HOUR, kNow + 10, Weather_FRESH, 100.5f},          // the hour of now: current
      {0, Weather_HOUR, kNow + 3 * 3600 + 5, Weather_FRESH, 4.0f},  // three hours ahead
      {0, Weather_HOUR, kNow + 80 * 3600, Weather_NO_HOUR, -1},     // beyond the 75 hours kept
      {0, Weather_HOUR, kNow - 7200, Weather_NO_HOUR, -1},          // before the first
      {11, Weather_HOUR, 0, Weather_BAD_ARGUMENT, -1},
      {0, 5, 0, Weather_BAD_ARGUMENT, -1},
      // The local day (UTC+1) of kNow runs from kNow - 3600 to kNow + 23 * 3600: hours 0 .. 23.
      {4, Weather_DAY_SUM, 0, Weather_FRESH, 24.0f},
      {0, Weather_DAY_MAX, 0, Weather_FRESH, 23.0f},
      {0, Weather_DAY_MIN, 0, Weather_FRESH, 0.0f},
      {0, Weather_DAY_AVERAGE, 0, Weather_FRESH, 11.5f},
      {0, Weather_DAY_MIN, kNow + 86400, Weather_FRESH, 24.0f},  // tomorrow
      {0, Weather_DAY_MAX, kNow + 90 * 3600, Weather_NO_HOUR, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.type) + " " + std::to_string(row.mode) + " " + std::to_string(row.time));
    float out = -1;
    EXPECT_EQ(Weather_GetValueAt(row.type, row.mode, row.time, &out), row.result);
    EXPECT_EQ(out, row.value);
  }
  // The probability's day "sum" is its maximum; mode 5 is refused.
  float probability = -1;
  EXPECT_EQ(Weather_GetProbabilityAt(Weather_DAY_SUM, 0, 0, &probability), Weather_FRESH);
  EXPECT_EQ(probability, 40.0f);
  EXPECT_EQ(Weather_GetProbabilityAt(5, 0, 0, &probability), Weather_BAD_ARGUMENT);

  // Old data still answers, as stale.
  clock_.advance((2 * 900 + 61) * 1000);
  EXPECT_EQ(Weather_IsFresh(), 0);
  EXPECT_EQ(Weather_GetValue(0, Weather_HOUR, &value), Weather_STALE);
  EXPECT_EQ(value, 0.5f);
}

TEST_F(WeatherTest, InvalidValuesAreNoValueAndBadRepliesKeepTheOldData)
{
  Weather* cache = Join();
  // Texts count as numbers in "current" only; nulls and junk are no value.
  std::string body = Forecast(72, kNow);
  json_t* root = json_loads(body.c_str(), 0, nullptr);
  json_object_set_new(json_object_get(root, "current"), "temperature_2m", json_string("7.25"));
  json_object_set_new(json_object_get(root, "current"), "rain", json_null());
  json_array_set_new(json_object_get(json_object_get(root, "hourly"), "temperature_2m"), 4, json_string("3"));
  json_object_del(json_object_get(root, "hourly"), "snowfall");
  char* text = json_dumps(root, 0);
  body = text;
  free(text);
  json_decref(root);
  ASSERT_EQ(Weather_TakeReply(cache, body.c_str(), body.size()), 0);
  float value = 0;
  EXPECT_EQ(Weather_GetValue(0, Weather_HOUR, &value), Weather_FRESH);
  EXPECT_EQ(value, 7.25f);
  EXPECT_EQ(Weather_GetValue(4, Weather_HOUR, &value), Weather_NO_VALUE);
  EXPECT_EQ(Weather_GetValueAt(0, Weather_HOUR, kNow + 3 * 3600, &value), Weather_NO_VALUE);
  EXPECT_EQ(Weather_GetValue(5, Weather_DAY_MAX, &value), Weather_NO_VALUE);

  struct Row {
    std::string body;
    int result;
    const char* line;
  } rows[] = {
      {"", -1, nullptr},
      {"<html>", -1, nullptr},
      {R"({"hourly":{"time":[1]}})", -2, "Weather_Parse: Response is missing 'current'/'hourly'"},
      {R"({"current":{"time":0},"hourly":{"time":[1]}})", -2, "Weather_Parse: Response is missing 'current/time'"},
      {R"({"current":{"time":"1767225600"},"hourly":{"time":[1]}})", -2, "Response is missing 'current/time'"},
      {R"({"current":{"time":1767225600},"hourly":{"time":[]}})", -2,
       "Weather_Parse: Response is missing 'hourly/time'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    log_.clear();
    cache->error = 0;
    EXPECT_EQ(Weather_TakeReply(cache, row.body.data(), row.body.size()), row.result);
    EXPECT_EQ(Weather_HasError(), 1);
    EXPECT_EQ(Delay(), 60000);
    if (row.line) {
      EXPECT_TRUE(log_.has(row.line));
    }
    EXPECT_EQ(Weather_GetTime(), kNow);  // the old data stays
    EXPECT_EQ(cache->hourCount, 72);
  }
}

TEST_F(WeatherTest, ValuesBeyondTheSingleRangeAndHoursWhoseDayWouldOverflowAreRefused)
{
  Weather* cache = Join();
  // Hour i starts at kNow - 3600 + 3600 * i and holds temperature i; local time is UTC + 1 day.
  std::string body = Forecast(72, kNow, 900, 86400);
  json_t* root = json_loads(body.c_str(), 0, nullptr);
  json_t* hourly = json_object_get(root, "hourly");
  json_t* times = json_object_get(hourly, "time");
  json_t* temperatures = json_object_get(hourly, "temperature_2m");
  json_object_set_new(json_object_get(root, "current"), "pressure_msl", json_real(1e300));
  json_array_set_new(temperatures, 4, json_real(-1e39));
  json_array_set_new(temperatures, 5, json_real(3.4e38));
  // The last hour kept (its day and end still fit in signed 64-bit), then two beyond it.
  constexpr uint64_t kLastKept = 9223372036854685696u;  // 2^63 - 90112
  constexpr uint64_t kNear = 9223372036854771712u;      // 2^63 - 4096
  json_array_set_new(times, 69, json_integer(static_cast<json_int_t>(kLastKept)));
  json_array_set_new(times, 70, json_integer(static_cast<json_int_t>(kNear)));
  json_array_set_new(times, 71, json_integer(INT64_MAX));
  char* text = json_dumps(root, 0);
  body = text;
  free(text);
  json_decref(root);
  ASSERT_EQ(Weather_TakeReply(cache, body.c_str(), body.size()), 0);
  EXPECT_EQ(cache->hourTimes[69], kLastKept);
  EXPECT_EQ(cache->hourTimes[70], 0u);
  EXPECT_EQ(cache->hourTimes[71], 0u);

  struct Row {
    const char* what;
    uint32_t type, mode;
    uint64_t time;
    int result;
    float value;
  } rows[] = {
      {"current beyond the single range", 3, Weather_HOUR, 0, Weather_NO_VALUE, -1},
      {"hour below the single range", 0, Weather_HOUR, kNow + 3 * 3600 + 5, Weather_NO_VALUE, -1},
      {"hour within the single range", 0, Weather_HOUR, kNow + 4 * 3600 + 5, Weather_FRESH, 3.4e38f},
      {"day of the last hour kept", 0, Weather_DAY_MAX, kLastKept + 3599, Weather_FRESH, 69.0f},
      {"day near 2^63", 0, Weather_DAY_MAX, kNear + 10, Weather_NO_HOUR, -1},
      {"hour near 2^63", 0, Weather_HOUR, kNear + 10, Weather_NO_HOUR, -1},
      {"day at 2^63", 0, Weather_DAY_MIN, uint64_t{1} << 63, Weather_NO_HOUR, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    float out = -1;
    EXPECT_EQ(Weather_GetValueAt(row.type, row.mode, row.time, &out), row.result);
    EXPECT_EQ(out, row.value);
  }
}

TEST_F(WeatherTest, ThePollTaskRefusesABadClockAndAMissingPlace)
{
  Weather* cache = Join();
  // The clock's window: both ends valid, a millisecond outside not.
  for (int64_t wall :
       {static_cast<int64_t>(Weather_CLOCK_MIN_MS) - 1, static_cast<int64_t>(Weather_CLOCK_MAX_MS) + 1}) {
    Platform_UseManualClock(wall, kMonotonicMS);
    cache->clockRetries = 0;
    for (int refusal = 1; refusal <= Weather_CLOCK_RETRIES; ++refusal) {
      Weather_Work(cache->task, 0);
      EXPECT_EQ(cache->error, refusal == Weather_CLOCK_RETRIES ? 1 : 0) << refusal;
      EXPECT_EQ(Delay(), 60000);
    }
    cache->error = 0;
  }
  Platform_UseManualClock(kWallMS, kMonotonicMS);
  for (const char* config :
       {R"({"location":{"lat":0.0,"lon":18.0}})", R"({"location":{"lat":59.3,"lon":0}})", R"({"location":null})"}) {
    SCOPED_TRACE(config);
    Config(config);
    log_.clear();
    cache->error = 0;
    Weather_Work(cache->task, 0);
    EXPECT_TRUE(log_.has("Weather_Work: No valid location (lat/lon) in config"));
    EXPECT_EQ(cache->error, 1);
    EXPECT_EQ(cache->inFlight, 0);
    EXPECT_EQ(Delay(), 60000);
  }
  // In flight: the task waits 5 s.
  cache->inFlight = 1;
  Weather_Work(cache->task, 0);
  EXPECT_EQ(Delay(), 5000);
  cache->inFlight = 0;
}

TEST(WeatherURL, TheQueryCarriesThePlaceTheNamesAndTheZone)
{
  char url[1024];
  ASSERT_GT(Weather_BuildURL(url, sizeof url, 59.32934, -18.0686, "Europe/Stockholm"), 0);
  const std::string names =
      "temperature_2m,apparent_temperature,relative_humidity_2m,pressure_msl,rain,snowfall,wind_speed_10m,"
      "wind_direction_10m,visibility,cloud_cover,uv_index,precipitation_probability";
  EXPECT_EQ(std::string(url), std::string(g_Settings.weatherServer) +
                                  "/v1/forecast?latitude=59.3293&longitude=-18.0686&current=" + names +
                                  "&hourly=" + names +
                                  "&forecast_days=3&timezone=Europe/Stockholm&timeformat=unixtime&wind_speed_unit=ms");
  char small[64];
  EXPECT_EQ(Weather_BuildURL(small, sizeof small, 1, 1, "auto"), -1);
}

// Real requests to the stand-in: the zone sent or replaced by "auto", the reply taken, and
// failures answered as failures.
class WeatherServerTest : public WeatherTest {
protected:
  void SetUp() override
  {
    WeatherTest::SetUp();
    const auto& certs = net_test::Certs();
    std::filesystem::create_directories(root_.device("/etc/ssl/certs"));
    vorn_test::WriteFile(root_.device(TLSCLIENT_DEFAULT_CA_BUNDLE), vorn_test::ReadFile(certs.caCert));
    served_ = root_.base() + "/weather";
    std::filesystem::create_directories(served_);
    port_ = net_test::FreePort(SOCK_STREAM);
    ASSERT_TRUE(server_.Start({"/usr/bin/python3", VORN_SOURCE_DIR "/sim/weather/weather-server.py",
                               std::to_string(port_), served_, certs.goodCert, certs.goodKey}));
    ASSERT_TRUE(net_test::WaitForTcp(port_));
    address_ = "https://localhost:" + std::to_string(port_);
    g_Settings.weatherServer = address_.c_str();
  }
  void TearDown() override
  {
    if (HasFailure())
      for (const auto& line : log_.all())
        std::printf("log: %s: %s\n", line.tag.c_str(), line.text.c_str());
    g_Settings.weatherServer = Settings_DEFAULTS.weatherServer;
    WeatherTest::TearDown();
    server_.Stop();
  }
  // Polls now and waits for the reply.
  bool Poll(Weather* cache)
  {
    StateMachineWorker_ResumeTask(cache->task);
    StateMachineWorker_Work(nullptr);
    if (!cache->inFlight) return false;
    return net_test::Pump([&] { return !cache->inFlight; }, 30000);
  }
  std::string Requests() const { return vorn_test::ReadFile(served_ + "/requests.log"); }

  net_test::Peer server_;
  uint16_t port_ = 0;
  std::string served_, address_;
};

TEST_F(WeatherServerTest, AGoodReplyFillsTheCacheAndFailuresRetryInAMinute)
{
  vorn_test::WriteFile(served_ + "/forecast.json", Forecast(72, kNow - 100));
  Weather* cache = Join();
  ASSERT_TRUE(Poll(cache));
  EXPECT_EQ(cache->error, 0);
  EXPECT_EQ(Weather_GetTime(), kNow - 100);
  EXPECT_EQ(Delay(), 815000);
  EXPECT_NE(Requests().find("&timezone=Europe/Stockholm&"), std::string::npos);

  // A region the API would not take is sent as "auto".
  for (const char* region :
       {"Europe/Stock holm", "Europe/AVeryLongRegionNameThatGoesOnAndOnPastSixtyThreeCharacters_"}) {
    Config(
        (std::string(R"({"location":{"lat":59.3293,"lon":18.0686},"timezone":{"region":")") + region + "\"}}").c_str());
    ASSERT_TRUE(Poll(cache));
    EXPECT_EQ(cache->error, 0) << region;
  }
  EXPECT_EQ(vorn_test::ReadFile(served_ + "/requests.log").find("Stock holm"), std::string::npos);
  size_t autos = 0;
  for (size_t at = Requests().find("timezone=auto&"); at != std::string::npos;
       at = Requests().find("timezone=auto&", at + 1))
    ++autos;
  EXPECT_EQ(autos, 2u);

  // An answer of 500: logged as a failed fetch, the data kept, the next try in a minute.
  vorn_test::WriteFile(served_ + "/status", "500");
  log_.clear();
  ASSERT_TRUE(Poll(cache));
  EXPECT_EQ(cache->error, 1);
  EXPECT_TRUE(log_.has("Weather_Callback: Fetch failed: "));
  EXPECT_EQ(Delay(), 60000);
  EXPECT_EQ(Weather_GetTime(), kNow - 100);

  // No server: the same.
  std::filesystem::remove(served_ + "/status");
  server_.Stop();
  log_.clear();
  ASSERT_TRUE(Poll(cache));
  EXPECT_EQ(cache->error, 1);
  EXPECT_TRUE(log_.has("Weather_Callback: Fetch failed: "));
}

TEST_F(WeatherServerTest, TheLastUserLeavingAbortsARequestInFlight)
{
  Weather* cache = Join();
  StateMachineWorker_ResumeTask(cache->task);
  StateMachineWorker_Work(nullptr);
  ASSERT_EQ(cache->inFlight, 1);
  Weather_DisposeGlobal(&user_);
  EXPECT_EQ(g_Weather, nullptr);
  // The aborted request never calls back into the freed cache (ASan would see it).
  for (int turn = 0; turn < 20; ++turn)
    StateMachineWorker_Work(nullptr);
}

TEST_F(WeatherTest, TheServiceJoinsOnStartAndLeavesOnStop)
{
  ASSERT_EQ(Services_InitializeGlobal(), 0);
  ASSERT_EQ(WeatherService_Initialize(), 0);
  ASSERT_NE(g_WeatherService, nullptr);
  EXPECT_EQ(g_WeatherService->service->enabled, 0);
  EXPECT_EQ(WeatherService_Start(nullptr), -1);
  EXPECT_EQ(WeatherService_Start(g_WeatherService), 0);
  ASSERT_NE(g_Weather, nullptr);
  EXPECT_EQ(Weather_InitializeGlobal(&user_), 0);
  EXPECT_EQ(WeatherService_Work(g_WeatherService, 0), 1);
  EXPECT_EQ(WeatherService_Stop(g_WeatherService), 0);
  EXPECT_NE(g_Weather, nullptr);  // the other user keeps it
  Weather_DisposeGlobal(&user_);
  EXPECT_EQ(g_Weather, nullptr);
  WeatherService_Dispose();
  EXPECT_EQ(g_WeatherService, nullptr);
  Services_DisposeGlobal();
}

}  // namespace
