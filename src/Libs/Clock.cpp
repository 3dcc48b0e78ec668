#include "Libs/Clock.h"

#include <cmath>
#include <ctime>

#include "Libs/RealConvert.h"

namespace {

constexpr int64_t kDaySeconds = 86400;
constexpr int kZoneUnknown = 9999;
int g_zone = kZoneUnknown;

bool IsLeap(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Floor division for day counts of either sign.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

}  // namespace

void Clock_Epoch2YearDay(int64_t dayNumber, int* dayOfYear, int64_t* year)
{
  // Whole 400-year cycles of 146097 days first, then years within the cycle.
  constexpr int64_t kCycleDays = 146097;
  const int64_t cycles = FloorDiv(dayNumber, kCycleDays);
  int64_t days = dayNumber - cycles * kCycleDays;
  int64_t y = 1970 + 400 * cycles;
  while (true) {
    const int64_t length = IsLeap(y) ? 366 : 365;
    if (days < length) break;
    days -= length;
    ++y;
  }
  *dayOfYear = static_cast<int>(days);
  *year = y;
}

int Clock_MonthNum(int dayOfYear, int64_t year)
{
  if (dayOfYear < 31) return 1;
  if (IsLeap(year)) --dayOfYear;
  if (dayOfYear < 59) return 2;
  if (dayOfYear < 90) return 3;
  if (dayOfYear == 242) return 8;
  return (5 * dayOfYear + 320) / 153 - 1;
}

int Clock_NumDay(int month, int day, int64_t year, int mode)
{
  if (mode == 1) {
    if (month <= 2) return 31 * month + day - 32;
    return (month + 1) * 153 / 5 + (IsLeap(year) ? -63 : -64) + day;
  }
  if (month == 2) return IsLeap(year) ? 29 : 28;
  return month == 4 || month == 6 || month == 9 || month == 11 ? 30 : 31;
}

void Clock_PrintDate(double time, int64_t* year, int* month, int* day, int* hour, int* minute, int* second)
{
  // Saturated so that no real reaches an undefined conversion; far times keep a valid date.
  const int64_t dayNumber = RealConvert_ToInt64(std::floor(time / kDaySeconds));
  int dayOfYear = 0;
  Clock_Epoch2YearDay(dayNumber, &dayOfYear, year);
  *month = Clock_MonthNum(dayOfYear, *year);
  *day = dayOfYear + 1 - Clock_NumDay(*month, 1, *year, 1);
  const int64_t seconds = RealConvert_ToInt64(time - static_cast<double>(dayNumber) * kDaySeconds);
  const int64_t inDay = seconds < 0 ? 0 : (seconds >= kDaySeconds ? kDaySeconds - 1 : seconds);
  *hour = static_cast<int>(inDay / 3600);
  *minute = static_cast<int>(inDay % 3600 / 60);
  *second = static_cast<int>(inDay % 60);
}

int8_t Clock_GetTimeZone()
{
  if (g_zone == kZoneUnknown) {
    std::tm local{};
    local.tm_year = 70;
    local.tm_mday = 2;
    const time_t at = mktime(&local);
    std::tm utc{};
    gmtime_r(&at, &utc);
    g_zone = utc.tm_mday != 2 ? utc.tm_hour - 24 : utc.tm_hour;
  }
  return static_cast<int8_t>(g_zone);
}
