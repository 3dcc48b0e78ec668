// Clocks, the date-time record, its parse and format operations, the own
// strftime/strptime/timegm and the 64-bit calendar conversions, in the configured zone
// "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00".
#include "Libs/DateTimeMS.h"

#include "Libs/CivilTime.h"

#include "Libs/Platform.h"
#include "Libs/wString.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* kZone = "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00";

// The process zone as the core applies it; the zone flag is lowered again afterwards.
class ZoneApplied : public ::testing::Test {
protected:
  void SetUp() override
  {
    setenv("TZ", kZone, 1);
    tzset();
    g_DateTimeMS_TimeZoneApplied = 1;
  }
  void TearDown() override
  {
    g_DateTimeMS_TimeZoneApplied = 0;
    unsetenv("TZ");
    tzset();
  }
};

struct tm UtcTm(int64_t seconds)
{
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  return tm;
}

TEST(Clocks, ReadersFollowTheInjectedClock)
{
  vorn_test::ManualClock clock(1767225600123, 5000999);
  uint64_t out = 0;
  EXPECT_EQ(SystemTimeMS(&out), 1767225600123u);
  EXPECT_EQ(out, 1767225600123u);
  EXPECT_EQ(SystemTime(), 1767225600u);
  EXPECT_EQ(SystemMonotonicMS(&out), 5000999u);
  EXPECT_EQ(out, 5000999u);
  EXPECT_EQ(SystemMonotonic(), 5000u);
  EXPECT_EQ(SystemTimeMS(nullptr), 1767225600123u);

  // Past 2038-01-19T03:14:07Z the seconds keep counting.
  vorn_test::ManualClock later(4102444800000, 0);
  EXPECT_EQ(SystemTime(), 4102444800u);
}

TEST(Clocks, SetSystemTimeLeavesANearClockAlone)
{
  struct Case {
    int64_t offset;  // from the current clock
    int result;
    bool moved;
  };
  const Case cases[] = {{999, 1, false}, {-999, 1, false}, {1000, 0, true}, {-1000, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    vorn_test::ManualClock clock(1767225600000, 0);
    g_SystemTimeMS_IsSet = 0;
    const uint64_t value = static_cast<uint64_t>(1767225600000 + c.offset);
    EXPECT_EQ(SetSystemTimeMS(&value), c.result);
    EXPECT_EQ(SystemTimeMS(nullptr), c.moved ? value : 1767225600000u);
    EXPECT_EQ(g_SystemTimeMS_IsSet, 1);
  }
}

TEST(Clocks, SetSystemTimeGoesThroughTheClockSetter)
{
  vorn_test::ManualClock clock(1767225600000, 0);
  g_SystemTimeMS_IsSet = 0;
  Platform_SetClockSetter([](int64_t) { return -1; });
  const uint64_t value = 1767225700000;
  EXPECT_EQ(SetSystemTimeMS(&value), -1);
  EXPECT_EQ(g_SystemTimeMS_IsSet, 0);
  vorn_test::InstallTestClockSetter();
  EXPECT_EQ(SetSystemTimeMS(&value), 0);
  EXPECT_EQ(vorn_test::LastSetClockMS(), 1767225700000);
  EXPECT_EQ(g_SystemTimeMS_IsSet, 1);

  // None means 0: the clock is set, but a zero time does not count as a valid clock.
  g_SystemTimeMS_IsSet = 0;
  EXPECT_EQ(SetSystemTimeMS(nullptr), 0);
  EXPECT_EQ(vorn_test::LastSetClockMS(), 0);
  EXPECT_EQ(g_SystemTimeMS_IsSet, 0);
}

TEST(DateTime, NothingIsSetBeforeTheZoneIsApplied)
{
  g_DateTimeMS_TimeZoneApplied = 0;
  DateTimeMS dt{};
  std::strcpy(dt.utcText, "untouched");
  dt.epoch = 7;
  EXPECT_EQ(DateTimeMS_SetEpoch(&dt, 1700000000123), -1);
  EXPECT_STREQ(dt.utcText, "untouched");
  EXPECT_EQ(dt.epoch, 7u);
  EXPECT_EQ(DateTimeMS_Now(&dt), -1);
  EXPECT_EQ(dt.epoch, 7u);
  char buffer[32] = "junk";
  EXPECT_EQ(DateTimeMS_FormatLocalDateTime(1700000000123, buffer, sizeof(buffer)), -1);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(DateTimeMS_ParseCustom(&dt, "2026-07-01T12:30:00", 0, "%Y-%m-%dT%H:%M:%S"), -2);
}

TEST_F(ZoneApplied, SetEpochFillsBothForms)
{
  struct Case {
    uint64_t epoch;
    const char* utcText;
    const char* localText;
  };
  const Case cases[] = {
      {1700000000123, "2023-11-14 22:13:20.123", "2023-11-14 23:13:20.123"},
      {1782856800000, "2026-06-30 22:00:00.000", "2026-07-01 00:00:00.000"},  // summer time
      {2147483647000, "2038-01-19 03:14:07.000", "2038-01-19 04:14:07.000"},
      {2147483648000, "2038-01-19 03:14:08.000", "2038-01-19 04:14:08.000"},  // past 32 bits
      {4102444800999, "2100-01-01 00:00:00.999", "2100-01-01 01:00:00.999"},
      {0, "1970-01-01 00:00:00.000", "1970-01-01 01:00:00.000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utcText);
    DateTimeMS dt;
    std::memset(&dt, 0x5A, sizeof(dt));
    ASSERT_EQ(DateTimeMS_SetEpoch(&dt, c.epoch), 0);
    EXPECT_EQ(dt.epoch, c.epoch);
    EXPECT_STREQ(dt.utcText, c.utcText);
    EXPECT_EQ(std::string(dt.utcDate), std::string(c.utcText, 10));
    EXPECT_EQ(std::string(dt.utcTime), std::string(c.utcText + 11, 8));
    EXPECT_STREQ(dt.localText, c.localText);
    EXPECT_EQ(std::string(dt.localDate), std::string(c.localText, 10));
    EXPECT_EQ(std::string(dt.localTime), std::string(c.localText + 11, 8));
    EXPECT_EQ(dt.utcTm.tm_year + 1900, std::stoi(std::string(c.utcText, 4)));
  }
}

TEST_F(ZoneApplied, NowReadsTheInjectedClock)
{
  vorn_test::ManualClock clock(1767225600000, 0);
  DateTimeMS dt{};
  ASSERT_EQ(DateTimeMS_Now(&dt), 0);
  EXPECT_STREQ(dt.localText, "2026-01-01 01:00:00.000");
}

TEST_F(ZoneApplied, AddDaysKeepsTheLocalTimeAcrossSummerTime)
{
  DateTimeMS dt{};
  ASSERT_EQ(DateTimeMS_SetEpoch(&dt, 1774695600000), 0);  // 2026-03-28 12:00 CET
  ASSERT_EQ(DateTimeMS_AddDays(&dt, 1), 0);
  EXPECT_STREQ(dt.localText, "2026-03-29 12:00:00.000");  // CEST
  EXPECT_EQ(dt.epoch, 1774778400000u);                    // 23 hours later
  ASSERT_EQ(DateTimeMS_AddDays(&dt, -40), 0);             // back past the month's start
  EXPECT_STREQ(dt.localText, "2026-02-17 12:00:00.000");
  ASSERT_EQ(DateTimeMS_AddMinutes(&dt, -90), 0);
  EXPECT_STREQ(dt.localText, "2026-02-17 10:30:00.000");
  ASSERT_EQ(DateTimeMS_AddDays(&dt, 365 * 20), 0);  // into 2046
  EXPECT_STREQ(dt.localText, "2046-02-12 10:30:00.000");
}

TEST_F(ZoneApplied, SetReplacesTheGivenFields)
{
  DateTimeMS dt{};
  ASSERT_EQ(DateTimeMS_SetEpoch(&dt, 1700000000123), 0);
  ASSERT_EQ(DateTimeMS_Set(&dt, -1, -1, -1, 0, 0, 0, 0), 0);  // local midnight of that day
  EXPECT_STREQ(dt.localText, "2023-11-14 00:00:00.000");
  ASSERT_EQ(DateTimeMS_Set(&dt, 2040, 6, 1, 12, -1, -1, 1), 0);  // UTC fields
  EXPECT_STREQ(dt.utcText, "2040-06-01 12:00:00.000");
  EXPECT_EQ(dt.epoch, 2222164800000u);
  ASSERT_EQ(DateTimeMS_Set(&dt, 1960, -1, -1, -1, -1, -1, 1), 0);  // before 1970: clamped
  EXPECT_EQ(dt.epoch, 0u);
}

TEST_F(ZoneApplied, ParseCustom)
{
  DateTimeMS dt{};
  EXPECT_EQ(DateTimeMS_ParseCustom(&dt, "2026-07-01T12:30:00", 0, "%Y-%m-%dT%H:%M:%S"), 0);
  EXPECT_EQ(dt.epoch, 1782901800000u);
  EXPECT_STREQ(dt.localText, "2026-07-01 12:30:00.000");
  EXPECT_EQ(DateTimeMS_ParseCustom(&dt, "2040-06-01T12:00:00", 1, "%Y-%m-%dT%H:%M:%S"), 0);
  EXPECT_EQ(dt.epoch, 2222164800000u);
  EXPECT_EQ(DateTimeMS_ParseCustom(&dt, "2026-07-01 12:30:00", 0, "%Y-%m-%dT%H:%M:%S"), -1);
}

TEST_F(ZoneApplied, ParseLocalToEpochForms)
{
  struct Case {
    const char* text;
    int result;
    uint64_t epoch;
  };
  const Case cases[] = {
      {"2026-07-01 12:30:00", 0, 1782901800000},
      {"2026-07-01 12:30", 0, 1782901800000},
      {"2026-07-01", 0, 1782856800000},           // local midnight
      {"2040-06-01 14:00:00", 0, 2222164800000},  // past 2038, CEST
      {"12:00:00", 0, 39600000},                  // on 1970-01-01, CET
      {"00:30:00", 0, 0},                         // before the epoch in UTC: 0, never wrapped
      {"2026-07-01 12:30:0", -1, 0},
      {"", -1, 0},
      {"2026-07-01 xx:30:00", -2, 0},
      {"2026-07-01 12:xx", -2, 0},
      {"2026-xx-01", -3, 0},
      {"12:xx:00", -4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint64_t epoch = 0;
    EXPECT_EQ(DateTimeMS_ParseLocalToEpoch(c.text, &epoch), c.result);
    if (c.result == 0) {
      EXPECT_EQ(epoch, c.epoch);
    }
  }
  uint64_t epoch;
  EXPECT_EQ(DateTimeMS_ParseLocalToEpoch(nullptr, &epoch), -1);
  EXPECT_EQ(DateTimeMS_ParseLocalToEpoch("2026-07-01", nullptr), -1);
}

TEST_F(ZoneApplied, ParseFillsBothFormsWithoutTheZoneFlag)
{
  g_DateTimeMS_TimeZoneApplied = 0;
  DateTimeMS dt{};
  ASSERT_EQ(DateTimeMS_Parse(&dt, "2040-06-01 12:00:00", 1), 0);
  EXPECT_EQ(dt.epoch, 2222164800000u);
  EXPECT_STREQ(dt.utcText, "2040-06-01 12:00:00");
  EXPECT_STREQ(dt.localText, "2040-06-01 14:00:00");
  EXPECT_STREQ(dt.localTime, "14:00:00");
  ASSERT_EQ(DateTimeMS_Parse(&dt, "2026-07-01 12:30", 0), 0);
  EXPECT_STREQ(dt.localText, "2026-07-01 12:30");
  EXPECT_STREQ(dt.localTime, "12:30");
  EXPECT_STREQ(dt.utcText, "2026-07-01 10:30:00");
  ASSERT_EQ(DateTimeMS_Parse(&dt, "2026-07-01", 0), 0);
  EXPECT_STREQ(dt.localText, "2026-07-01 00:00:00");
  ASSERT_EQ(DateTimeMS_Parse(&dt, "12:00:00", 1), 0);
  EXPECT_STREQ(dt.utcText, "1970-01-01 12:00:00");
  EXPECT_EQ(DateTimeMS_Parse(&dt, "10000-01-01", 1), -1);  // 11 characters
}

TEST_F(ZoneApplied, FormatLocal)
{
  struct Case {
    uint64_t epoch;
    size_t size;
    int result;
    const char* dateTime;
    const char* dateOrDateTime;
  };
  const Case cases[] = {
      {1782856800000, 32, 0, "2026-07-01 00:00:00", "2026-07-01"},  // local midnight
      {1782901800000, 32, 0, "2026-07-01 12:30:00", "2026-07-01 12:30:00"},
      {1782856800000, 19, -1, "", ""},
      {1782901800000, 20, 0, "2026-07-01 12:30:00", "2026-07-01 12:30:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.epoch);
    char buffer[32] = "junk";
    EXPECT_EQ(DateTimeMS_FormatLocalDateTime(c.epoch, buffer, c.size), c.result);
    EXPECT_STREQ(buffer, c.dateTime);
    std::strcpy(buffer, "junk");
    EXPECT_EQ(DateTimeMS_FormatLocalDateOrDateTime(c.epoch, buffer, c.size), c.result);
    EXPECT_STREQ(buffer, c.dateOrDateTime);
  }
  EXPECT_EQ(DateTimeMS_FormatLocalDateTime(0, nullptr, 32), -1);
}

TEST(OwnFormatter, FitsOrGivesNothing)
{
  const struct tm tm = UtcTm(1700000000);
  char buffer[32] = "junk";
  EXPECT_EQ(my_strftime(buffer, 19, "%Y-%m-%d %H:%M:%S", &tm), 0u);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(my_strftime(buffer, 20, "%Y-%m-%d %H:%M:%S", &tm), 19u);
  EXPECT_STREQ(buffer, "2023-11-14 22:13:20");
  EXPECT_EQ(my_strftime(buffer, 0, "%Y", &tm), 0u);
}

TEST(OwnFormatter, IsoWeeks)
{
  struct Case {
    int64_t seconds;
    const char* text;  // "%G-W%V-%u %g"
  };
  const Case cases[] = {
      {1609459200, "2020-W53-5 20"},  // 2021-01-01, a Friday
      {1735516800, "2025-W01-1 25"},  // 2024-12-30, a Monday
      {1704067200, "2024-W01-1 24"},  // 2024-01-01, a Monday
      {1672531200, "2022-W52-7 22"},  // 2023-01-01, a Sunday
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const struct tm tm = UtcTm(c.seconds);
    char buffer[32];
    my_strftime(buffer, sizeof(buffer), "%G-W%V-%u %g", &tm);
    EXPECT_STREQ(buffer, c.text);
  }
}

TEST(OwnFormatter, OwnConversions)
{
  const struct tm tm = UtcTm(1700000000);  // Tuesday 2023-11-14 22:13:20
  struct Case {
    const char* format;
    const char* text;
  };
  const Case cases[] = {
      {"%z%Z", ""},
      {"%%", "%"},
      {"%q", "%q"},
      {"%Ey %OH", "23 22"},
      {"%n%t", "\n\t"},
      {"%e", "14"},
      {"%c", "Tue Nov 14 22:13:20 2023"},
      {"100%", "100%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    char buffer[64];
    my_strftime(buffer, sizeof(buffer), c.format, &tm);
    EXPECT_STREQ(buffer, c.text);
  }
  const struct tm early = UtcTm(1698800000);  // 2023-11-01 00:53:20
  char buffer[16];
  my_strftime(buffer, sizeof(buffer), "[%e] %I %p", &early);
  EXPECT_STREQ(buffer, "[ 1] 12 AM");
}

// The standard conversions agree with the C library in the "C" locale, on dates around the
// turns of years (where the week numbers change) and past 2038.
TEST(OwnFormatter, AgreesWithTheCLibrary)
{
  const char* format =
      "%a %A %b %B %h %C %d %D %e %F %G %g %H %I %j %m %M %p %r %R %S %T "
      "%u %U %V %w %W %x %X %y %Y";
  for (int year = 1999; year <= 2045; ++year) {
    for (int day = -10; day <= 10; ++day) {
      struct tm fields {};
      fields.tm_year = year - 1900;
      fields.tm_mday = 1 + day;
      fields.tm_hour = (year * 7 + day) % 24;
      fields.tm_min = 59;
      fields.tm_sec = 1;
      const struct tm tm = UtcTm(my_timegm(&fields));
      char own[512];
      char system[512];
      ASSERT_GT(my_strftime(own, sizeof(own), format, &tm), 0u);
      ASSERT_GT(strftime(system, sizeof(system), format, &tm), 0u);
      ASSERT_STREQ(own, system) << year << " day " << day;
    }
  }
}

TEST(OwnParser, Conversions)
{
  struct Case {
    const char* text;
    const char* format;
    bool matches;
    int consumed;
    int year, month, day, hour, minute, second, weekday;  // -1: not set
  };
  const Case cases[] = {
      {"2026-07-01T12:30:05", "%Y-%m-%dT%H:%M:%S", true, 19, 126, 6, 1, 12, 30, 5, -1},
      {"68", "%y", true, 2, 168, -1, -1, -1, -1, -1, -1},
      {"69", "%y", true, 2, 69, -1, -1, -1, -1, -1, -1},
      {"Sep", "%b", true, 3, -1, 8, -1, -1, -1, -1, -1},
      {"SEPTEMBER", "%b", true, 3, -1, 8, -1, -1, -1, -1, -1},
      {"wed 5", "%a %e", true, 5, -1, -1, 5, -1, -1, -1, 3},
      {"xyz", "%b", true, 0, -1, -1, -1, -1, -1, -1, -1},  // no name: nothing consumed
      {"100%", "%H%%", true, 4, -1, -1, -1, 100, -1, -1, -1},
      {"12:3x", "%H:%M:%S", false, 0, -1, -1, -1, 12, 3, -1, -1},
      {"a12", "%H", false, 0, -1, -1, -1, -1, -1, -1, -1},
      {"12", "%j", false, 0, -1, -1, -1, -1, -1, -1, -1},  // unknown conversion
      {"2026-07-01 trailing", "%Y-%m-%d", true, 10, 126, 6, 1, -1, -1, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.format);
    int second = -1, minute = -1, hour = -1, day = -1, month = -1, year = -1, weekday = -1;
    const char* end = my_strptime(c.text, c.format, &second, &minute, &hour, &day, &month, &year, &weekday);
    ASSERT_EQ(end != nullptr, c.matches);
    if (end) {
      EXPECT_EQ(end - c.text, c.consumed);
    }
    EXPECT_EQ(year, c.year);
    EXPECT_EQ(month, c.month);
    EXPECT_EQ(day, c.day);
    EXPECT_EQ(hour, c.hour);
    EXPECT_EQ(minute, c.minute);
    EXPECT_EQ(second, c.second);
    EXPECT_EQ(weekday, c.weekday);
  }
}

TEST(OwnTimegm, CarriesOverAndKeeps64Bits)
{
  auto seconds = [](int year, int month, int day, int hour, int minute, int second) {
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_wday = 99;  // ignored
    tm.tm_yday = -5;
    return my_timegm(&tm);
  };
  EXPECT_EQ(seconds(2024, 1, 32, 0, 0, 0), seconds(2024, 2, 1, 0, 0, 0));
  EXPECT_EQ(seconds(2024, 3, 1, 24, 0, 0), seconds(2024, 3, 2, 0, 0, 0));
  EXPECT_EQ(seconds(2024, 13, 1, 0, 0, 0), seconds(2025, 1, 1, 0, 0, 0));
  EXPECT_EQ(seconds(2024, 2, 29, 0, 0, -1), seconds(2024, 2, 28, 23, 59, 59));
  EXPECT_EQ(seconds(1970, 1, 1, 0, 0, 0), 0);
  EXPECT_EQ(seconds(2038, 1, 19, 3, 14, 8), 2147483648LL);
  EXPECT_EQ(seconds(2106, 2, 7, 6, 28, 16), 4294967296LL);
  EXPECT_EQ(seconds(1969, 12, 31, 23, 59, 59), -1);
  // Every day across four centuries agrees with the C library.
  for (int64_t day = -25000; day < 125000; day += 13) {
    const struct tm tm = UtcTm(day * 86400 + 3723);
    struct tm copy = tm;
    ASSERT_EQ(my_timegm(&tm), static_cast<int64_t>(timegm(&copy))) << day;
  }
}

TEST(TimeTexts, DurationTexts)
{
  struct Case {
    uint32_t seconds;
    const char* text;
  };
  const Case cases[] = {
      {0, "0s"},
      {59, "59s"},
      {60, "1m 0s"},
      {3600, "1h 0m 0s"},
      {90061, "1d 1h 1m 1s"},
      {4294967295u, "49710d 6h 28m 15s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    wString s{};
    ASSERT_EQ(wString_Initialize(&s, 8), 0);
    ASSERT_EQ(wString_Put(&s, ">"), 0);
    EXPECT_EQ(time_PrintFromSeconds(&s, c.seconds), 0);
    EXPECT_EQ(std::string(s.text), std::string(">") + c.text);
    wString_Dispose(&s);
  }
}

TEST_F(ZoneApplied, InstantTexts)
{
  EXPECT_EQ(ms_time_to_string(nullptr, 2147483648000, 1, nullptr, 0), g_TimeBuffer);
  EXPECT_STREQ(g_TimeBuffer, "2038-01-19 03:14:08");
  char buffer[32];
  EXPECT_EQ(ms_time_to_string("%H:%M", 1782901800000, 0, buffer, sizeof(buffer)), buffer);
  EXPECT_STREQ(buffer, "12:30");
  EXPECT_STREQ(ms_time_to_string("%Y-%m-%d %H:%M:%S", 1782901800000, 1, buffer, 8), "");
}

// Instants after 2038-01-19T03:14:07Z, where a 32-bit time_t wraps, both ways: in UTC and in
// the zone, across its summer-time changes, a leap day, a year's end and the year 2100.
TEST_F(ZoneApplied, DatesPast2038BothWays)
{
  struct Case {
    int64_t seconds;
    const char* utc;    // "%Y-%m-%d %H:%M:%S %a %j"
    const char* local;  // the same in the zone
    int isdst;
    bool repeated;  // a local time the autumn change shows twice
  };
  const Case cases[] = {
      {2147483647, "2038-01-19 03:14:07 Tue 019", "2038-01-19 04:14:07 Tue 019", 0, false},
      {2147483648, "2038-01-19 03:14:08 Tue 019", "2038-01-19 04:14:08 Tue 019", 0, false},
      {2153350799, "2038-03-28 00:59:59 Sun 087", "2038-03-28 01:59:59 Sun 087", 0, false},
      {2153350800, "2038-03-28 01:00:00 Sun 087", "2038-03-28 03:00:00 Sun 087", 1, false},
      {2193134400, "2039-07-01 12:00:00 Fri 182", "2039-07-01 14:00:00 Fri 182", 1, false},
      {2203549199, "2039-10-30 00:59:59 Sun 303", "2039-10-30 02:59:59 Sun 303", 1, true},
      {2203549200, "2039-10-30 01:00:00 Sun 303", "2039-10-30 02:00:00 Sun 303", 0, true},
      {2214129600, "2040-02-29 12:00:00 Wed 060", "2040-02-29 13:00:00 Wed 060", 0, false},
      {2240609400, "2040-12-31 23:30:00 Mon 366", "2041-01-01 00:30:00 Tue 001", 0, false},
      {4102444800, "2100-01-01 00:00:00 Fri 001", "2100-01-01 01:00:00 Fri 001", 0, false},
      {4107538800, "2100-02-28 23:00:00 Sun 059", "2100-03-01 00:00:00 Mon 060", 0, false},
      {4109878800, "2100-03-28 01:00:00 Sun 087", "2100-03-28 03:00:00 Sun 087", 1, false},
      {4116744000, "2100-06-15 12:00:00 Tue 166", "2100-06-15 14:00:00 Tue 166", 1, false},
  };
  constexpr const char* kFields = "%Y-%m-%d %H:%M:%S %a %j";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utc);
    char text[64];
    struct tm utc {};
    ASSERT_TRUE(CivilTime_Utc(c.seconds, &utc));
    my_strftime(text, sizeof(text), kFields, &utc);
    EXPECT_STREQ(text, c.utc);
    EXPECT_EQ(CivilTime_FromUtc(&utc), c.seconds);

    struct tm local {};
    ASSERT_TRUE(CivilTime_Local(c.seconds, &local));
    my_strftime(text, sizeof(text), kFields, &local);
    EXPECT_STREQ(text, c.local);
    EXPECT_EQ(local.tm_isdst, c.isdst);
    EXPECT_EQ(local.tm_gmtoff, 3600 * (1 + c.isdst));
    EXPECT_STREQ(local.tm_zone, c.isdst ? "CEST" : "CET");

    struct tm fields = local;
    fields.tm_wday = fields.tm_yday = -1;
    fields.tm_mday += 1;  // carried back by the hour below
    fields.tm_hour -= 24;
    EXPECT_EQ(CivilTime_FromLocal(&fields), c.seconds);
    my_strftime(text, sizeof(text), kFields, &fields);
    EXPECT_STREQ(text, c.local);

    // The date-time record: instant to texts, and its texts back to the instant.
    const std::string utcText(c.utc, 19), localText(c.local, 19);
    DateTimeMS dt{};
    ASSERT_EQ(DateTimeMS_SetEpoch(&dt, static_cast<uint64_t>(c.seconds) * 1000 + 5), 0);
    EXPECT_EQ(std::string(dt.utcText), utcText + ".005");
    EXPECT_EQ(std::string(dt.localText), localText + ".005");
    ASSERT_EQ(DateTimeMS_Parse(&dt, utcText.c_str(), 1), 0);
    EXPECT_EQ(dt.epoch, static_cast<uint64_t>(c.seconds) * 1000);
    EXPECT_EQ(std::string(dt.localText), localText);
    if (!c.repeated) {
      uint64_t epoch = 0;
      ASSERT_EQ(DateTimeMS_ParseLocalToEpoch(localText.c_str(), &epoch), 0);
      EXPECT_EQ(epoch, static_cast<uint64_t>(c.seconds) * 1000);
    }
  }
}

// The UTC arithmetic gives the C library's fields wherever its time_t reaches, and refuses a
// year beyond the record's int.
TEST(CivilTime, UtcAgreesWithTheCLibrary)
{
  for (int64_t seconds = INT32_MIN; seconds <= INT32_MAX; seconds += 600011) {
    const auto t = static_cast<time_t>(seconds);
    struct tm expected {};
    ASSERT_NE(gmtime_r(&t, &expected), nullptr);
    struct tm own {};
    ASSERT_TRUE(CivilTime_Utc(seconds, &own));
    auto fields = [](const struct tm& tm) {
      return std::array{tm.tm_year, tm.tm_mon,  tm.tm_mday, tm.tm_hour, tm.tm_min,
                        tm.tm_sec,  tm.tm_wday, tm.tm_yday, tm.tm_isdst};
    };
    ASSERT_EQ(fields(own), fields(expected)) << seconds;
    EXPECT_EQ(own.tm_gmtoff, 0);
    ASSERT_STREQ(own.tm_zone, expected.tm_zone);
  }
  struct tm kept {};
  kept.tm_mday = 7;
  EXPECT_FALSE(CivilTime_Utc(INT64_MAX, &kept));
  EXPECT_FALSE(CivilTime_Utc(INT64_MIN, &kept));
  EXPECT_EQ(kept.tm_mday, 7);
  EXPECT_TRUE(CivilTime_Utc(-62135596800, &kept));  // 0001-01-01
  EXPECT_EQ(kept.tm_year, 1 - 1900);
  EXPECT_EQ(kept.tm_wday, 1);
}

}  // namespace
