// The clock helpers' UTC breakdown and cached zone, and the sunrise and sunset functions on
// known places and dates, polar day and night, and inputs far out of range.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <string>

#include "LocalZone.h"
#include "Libs/CivilTime.h"
#include "Libs/Clock.h"
#include "Libs/SunTime.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The zone is cached at its first use in the process: every test runs in the default zone.
class SunClock : public ::testing::Test {
protected:
  vorn_test::LocalZone zone_;
};

struct Date {
  int64_t year;
  int month, day, hour, minute, second;
  bool operator==(const Date&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Date& d)
{
  return out << d.year << "-" << d.month << "-" << d.day << " " << d.hour << ":" << d.minute << ":" << d.second;
}

Date Broken(double time)
{
  Date d{};
  Clock_PrintDate(time, &d.year, &d.month, &d.day, &d.hour, &d.minute, &d.second);
  return d;
}

TEST_F(SunClock, PrintDateBreaksTimesDownAsUTC)
{
  const struct {
    double time;
    Date date;
  } cases[] = {
      {0, {1970, 1, 1, 0, 0, 0}},
      {951782400, {2000, 2, 29, 0, 0, 0}},
      {1735689599, {2024, 12, 31, 23, 59, 59}},
      {4107542400, {2100, 3, 1, 0, 0, 0}},
      {4107542400 - 86400, {2100, 2, 28, 0, 0, 0}},
      {-1, {1969, 12, 31, 23, 59, 59}},
      {-62135596800, {1, 1, 1, 0, 0, 0}},
      {253402300799.5, {9999, 12, 31, 23, 59, 59}},
      {kNaN, {1970, 1, 1, 0, 0, 0}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Broken(c.time), c.date) << c.time;
}

TEST_F(SunClock, PrintDateAgreesWithTheSystemOverSixteenCenturies)
{
  for (int64_t time = -62135596800; time < 253402300800; time += 86400 * 7 + 3601) {
    const time_t at = time;
    std::tm utc{};
    ASSERT_TRUE(gmtime_r(&at, &utc));
    const Date expected{utc.tm_year + 1900LL, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec};
    ASSERT_EQ(Broken(static_cast<double>(time)), expected) << time;
  }
}

// The year day by stepping: whole 400-year cycles, then year by year from 1970.
void SteppedYearDay(int64_t dayNumber, int* dayOfYear, int64_t* year)
{
  constexpr int64_t kCycle = 146097;
  int64_t days = dayNumber % kCycle;
  const int64_t cycles = dayNumber / kCycle - (days < 0 ? 1 : 0);
  if (days < 0) days += kCycle;
  int64_t y = 1970 + 400 * cycles;
  for (int64_t length; days >= (length = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0 ? 366 : 365); ++y)
    days -= length;
  *dayOfYear = static_cast<int>(days);
  *year = y;
}

TEST_F(SunClock, YearDayAgreesWithSteppingOverTheRangeAndAtTheEnds)
{
  auto check = [](int64_t dayNumber) {
    int want = -1, got = -1;
    int64_t wantYear = 0, gotYear = 0;
    SteppedYearDay(dayNumber, &want, &wantYear);
    Clock_Epoch2YearDay(dayNumber, &got, &gotYear);
    ASSERT_EQ(gotYear, wantYear) << dayNumber;
    ASSERT_EQ(got, want) << dayNumber;
  };
  // 0001-01-01 to past 9999 every day near the leap rules' turns, and every 13th day elsewhere.
  for (int64_t day = -719162; day < 2932897 + 800; day += 13)
    check(day);
  for (const int64_t year : {1600, 1700, 1900, 2000, 2100, 2400})
    for (int64_t day = CivilTime_DaysFromCivil(year, 1, 1) - 400; day < CivilTime_DaysFromCivil(year, 1, 1) + 400;
         ++day)
      check(day);
  for (const int64_t day : {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min() + 146097,
                            std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max() - 146097,
                            int64_t{-146097}, int64_t{-146098}, int64_t{146096}, int64_t{146097}, int64_t{-1}})
    check(day);
}

TEST_F(SunClock, TheZoneIsCachedAtItsFirstUse)
{
  EXPECT_EQ(Clock_GetTimeZone(), -1);
  EXPECT_EQ(AbsTime(2024, 6, 21, 12, 0), 1718971200);
  {
    vorn_test::LocalZone west("EST5EDT,M3.2.0,M11.1.0");
    EXPECT_EQ(Clock_GetTimeZone(), -1);
  }
}

struct Event {
  int result;
  int hour, minute, second;
};
Event Sun(int64_t year, int month, int day, double latitude, double longitude, int rise)
{
  Event e{};
  e.result = sunTime(year, month, day, latitude, longitude, rise, &e.hour, &e.minute, &e.second);
  return e;
}

TEST_F(SunClock, SunriseAndSunsetOfKnownPlaces)
{
  const struct {
    const char* place;
    int64_t year;
    int month, day;
    double latitude, longitude;
    Event rise, set;
    int checkSeconds;
  } cases[] = {
      {"Stockholm midsummer", 2024, 6, 21, 59.3293, 18.0686, {0, 1, 31, 3}, {0, 20, 8, 10}, 1},
      {"Stockholm midwinter", 2024, 12, 21, 59.3293, 18.0686, {0, 7, 43, 0}, {0, 13, 48, 0}, 0},
      {"Equinox at 0, 0", 2024, 3, 20, 0, 0, {0, 6, 4, 0}, {0, 18, 10, 0}, 0},
      {"Sydney: sunrise later than sunset in the UT day", 2024, 1, 15, -33.87, 151.21, {0, 18, 59, 0}, {0, 9, 9, 0}, 0},
      {"Tromso polar day", 2024, 6, 21, 69.6492, 18.9553, {2, 0, 0, 0}, {2, 0, 0, 0}, 1},
      {"Tromso polar night", 2024, 12, 21, 69.6492, 18.9553, {1, 0, 0, 0}, {1, 0, 0, 0}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.place);
    for (const int rise : {1, 0}) {
      const Event want = rise ? c.rise : c.set;
      const Event got = Sun(c.year, c.month, c.day, c.latitude, c.longitude, rise);
      EXPECT_EQ(got.result, want.result) << rise;
      EXPECT_EQ(got.hour, want.hour) << rise;
      EXPECT_EQ(got.minute, want.minute) << rise;
      if (c.checkSeconds) {
        EXPECT_EQ(got.second, want.second) << rise;
      }
    }
  }
}

TEST_F(SunClock, NightPeriod)
{
  const struct {
    double time;
    double latitude, longitude;
    int night;
  } cases[] = {
      {1718928000 + 1800, 59.3293, 18.0686, 1},   // 2024-06-21 00:30 UTC
      {1718928000 + 43200, 59.3293, 18.0686, 0},  // 12:00
      {1718928000 + 75600, 59.3293, 18.0686, 1},  // 21:00
      {1718928000 + 60, 69.6492, 18.9553, 0},     // polar day
      {1718928000 + 43200, 69.6492, 18.9553, 0},
      {1734739200 + 43200, 69.6492, 18.9553, 1},  // 2024-12-21, polar night
      {1705276800 + 43200, -33.87, 151.21, 1},    // 2024-01-15 12:00 UTC in Sydney
      {1705276800 + 79200, -33.87, 151.21, 0},    // 22:00
      {1705276800 + 10800, -33.87, 151.21, 0},    // 03:00
      // A UT day that the event skips (it moved across midnight) is no polar day or night.
      // Chicago, 2026-03-18: sunset 23:59 the day before, none this day, 00:00 the day after.
      {1773792000 + 64800, 41.8781, -87.6298, 0},  // 13:00 local
      {1773792000 + 21600, 41.8781, -87.6298, 1},  // 01:00 local
      // 0, 88 on 2026-12-16: no sunrise in the UT day.
      {1797379200 + 64800, 0, 88, 1},  // about midnight local
      {1797379200 + 21600, 0, 88, 0},  // about noon local
  };
  for (const auto& c : cases)
    EXPECT_EQ(isNightPeriod(c.time, c.latitude, c.longitude), c.night) << c.time << " " << c.latitude;
}

// Angles and hours far out of range are brought into range in one step, and nothing that is
// not a number reaches an integer conversion: every call returns at once.
TEST_F(SunClock, FarOutInputsReturnAtOnce)
{
  const double cases[][3] = {{1e15, 59.3, 18.0},    {1718971200, 59.3, 1e300}, {1718971200, 59.3, -1e300},
                             {1e300, 1e300, 1e300}, {kNaN, kNaN, kNaN},        {1718971200, kNaN, 18.0}};
  for (const auto& c : cases) {
    const int night = isNightPeriod(c[0], c[1], c[2]);
    EXPECT_TRUE(night == 0 || night == 1);
    double hours = -1;
    const int result = RiseSet(2024, 6, 21, c[1], c[2], &hours, 1, 0);
    EXPECT_TRUE(result == 0 || result == 1 || result == 2);
    int hour = -1, minute = -1, second = -1;
    sunTime(2024, 6, 21, c[1], c[2], 0, &hour, &minute, &second);
    EXPECT_TRUE(hour >= 0 && hour < 24 && minute >= 0 && minute < 60 && second >= 0 && second < 60)
        << hour << ":" << minute << ":" << second;
    EXPECT_TRUE(std::isfinite(CalcTime(1e15, 59.3, 18.0, 1, 12.0)));
  }
}

std::string Print(double time, const char* format, int zoneMode = 0)
{
  char text[256];
  Clock_Print(text, sizeof text, time, format, zoneMode);
  return text;
}

TEST_F(SunClock, FormattingConversions)
{
  const struct {
    double time;
    const char* format;
    const char* text;
  } cases[] = {
      {1718971200, "%D", "06/21/2024"},
      {1718971200, "%T", "12:00:00"},
      {1718971200, "%e|%E|%G|%f", "21| 6|12|00.00"},
      {1718971200.25, "%f %%", "00.25 %"},
      {1718956800, "%r %I", "08:00:00 AM 08"},
      {1718928000, "%I%p%n%t", "12AM\n\t"},
      {1720051200, "%v", "Independence Day"},
      {1720569600, "%v", "Wednesday"},
      {1704067200, "%v", "New Years Day"},
      {1705276800, "%v", "Martin Luther King Jr Day"},
      {1708300800, "%v", "Presidents Day"},
      {1716768000, "%v", "Memorial Day"},
      {1725235200, "%v", "Labor Day"},
      {1728864000, "%v", "Columbus Day"},
      {1731283200, "%v", "Veterans Day"},
      {1732752000, "%v", "Thanksgiving Day"},
      {1735084800, "%v", "Christmas Day"},
      {1716163200, "%v", "Monday"},  // a third Monday of May is no holiday
      {0, "%q", "unknown q"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Print(c.time, c.format), c.text) << c.format << " " << c.time;
  char small[6];
  EXPECT_EQ(Clock_Print(small, sizeof small, 1718971200, "%D", 0), 5);
  EXPECT_STREQ(small, "06/21");
}

// The conversions the system's strftime shares, over years of days and hours.
TEST_F(SunClock, FormattingAgreesWithTheSystem)
{
  const char* format = "%A %a %B %b %h %d %H %I %M %S %j %m %p %R %T %r %U %W %w %Y %y";
  for (int64_t time = -2208988800; time < 4102444800; time += 86400 * 5 + 3600 * 7 + 61) {
    const time_t at = time;
    std::tm utc{};
    ASSERT_TRUE(gmtime_r(&at, &utc));
    char expected[256];
    std::strftime(expected, sizeof expected, format, &utc);
    ASSERT_EQ(Print(static_cast<double>(time), format), expected) << time;
  }
}

TEST_F(SunClock, ZonesAndDaylightSaving)
{
  // The United States rule: 2005-04-03 02:00 to 2005-10-30 01:00 standard time.
  const struct {
    double time;
    int zone;
    int dst;
  } cases[] = {
      {1112511600 - 1, 5, 0}, {1112511600, 5, 1}, {1130652000 - 1, 5, 1},
      {1130652000, 5, 0},     {1120219200, 0, 1}, {1104537600, 0, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Clock_IsDaylightSaving2(c.time, c.zone), c.dst) << c.time;
  char text[64];
  Clock_Print2(text, sizeof text, 1120219200, "%H:%M", 5, 1);  // 2005-07-01 12:00Z
  EXPECT_STREQ(text, "08:00");
  Clock_Print2(text, sizeof text, 1120219200, "%H:%M", 5, 0);
  EXPECT_STREQ(text, "07:00");
  EXPECT_EQ(Print(1718971200, "%H", 2), "13");  // local standard time of the cached zone
}

TEST_F(SunClock, NamesAndScans)
{
  const struct {
    int zone, dst;
    const char* name;
  } zones[] = {{0, 0, "UTC"}, {5, 0, "EST"}, {5, 1, "EDT"}, {6, 1, "CDT"}, {7, 0, "MST"}, {8, 1, "PDT"}, {9, 0, "YST"}};
  for (const auto& z : zones) {
    char name[8];
    ASSERT_EQ(Clock_PrintZone2(name, z.zone, z.dst), 0);
    EXPECT_STREQ(name, z.name);
    int zone = -1, dst = -1;
    ASSERT_EQ(Clock_ScanZone2(z.name, &zone, &dst), 0) << z.name;
    EXPECT_EQ(zone, z.zone);
    EXPECT_EQ(dst, z.dst);
  }
  char name[8] = "x";
  EXPECT_EQ(Clock_PrintZone2(name, 3, 0), -1);
  EXPECT_STREQ(name, "");
  int zone = -1, dst = -1;
  EXPECT_EQ(Clock_ScanZone2("Z", &zone, &dst), 0);
  EXPECT_EQ(zone, 0);
  EXPECT_EQ(Clock_ScanZone2("GMT", &zone, &dst), 0);
  EXPECT_EQ(Clock_ScanZone2("est", &zone, &dst), -1);

  EXPECT_EQ(Clock_ScanMonth("JAN"), 1);
  EXPECT_EQ(Clock_ScanMonth("SEPTEMBER"), 9);
  EXPECT_EQ(Clock_ScanMonth("Sep"), -1);
  EXPECT_EQ(Clock_ScanMonth("SEPT"), -1);
  char month[16];
  Clock_PrintMonth(12, month);
  EXPECT_STREQ(month, "December");
  Clock_PrintMonth3(2, month);
  EXPECT_STREQ(month, "FEB");

  const struct {
    const char* text;
    int result;
    double time;
  } numbers[] = {{"2024", 0, 1704067200},
                 {"202402", 0, 1706745600},
                 {"20240229", 0, 1709164800},
                 {"2024022913", 0, 1709211600},
                 {"202402291304", 0, 1709211840},
                 {"20240229130405", 0, 1709211845},
                 {"20230229", 1, 0},
                 {"202", 1, 0},
                 {"20240", 1, 0},
                 {"2024a2", 1, 0},
                 {"202402291304051", 1, 0}};
  for (const auto& n : numbers) {
    double time = -1;
    EXPECT_EQ(Clock_ScanDateNumber(&time, n.text), n.result) << n.text;
    EXPECT_EQ(time, n.time) << n.text;
  }
  double time = -1;
  EXPECT_EQ(Clock_ScanDate(&time, 2100, 2, 29), -1);
  EXPECT_EQ(time, 0);
  EXPECT_EQ(Clock_ScanDate(&time, 2000, 2, 29), 0);
  EXPECT_EQ(time, 951782400);

  const char* const table[] = {"a", "b", nullptr};
  int index = 9;
  EXPECT_EQ(GetIndexFromStr("b", table, &index), 1);
  EXPECT_EQ(index, 1);
  EXPECT_EQ(GetIndexFromStr("c", table, &index), -1);

  const double fixed = 1234.5;
  Clock_SetSeconds(&fixed, 1);
  EXPECT_EQ(Clock_Seconds(), 1234.5);
  Clock_SetSeconds(&fixed, 0);
  EXPECT_NE(Clock_Seconds(), 1234.5);
}

}  // namespace
