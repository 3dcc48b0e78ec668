#include "Libs/Clock.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <ctime>

#include "Libs/CivilTime.h"
#include "Libs/DateTimeMS.h"
#include "Libs/RealConvert.h"

namespace {

constexpr int64_t kDaySeconds = 86400;
constexpr int kZoneUnknown = 9999;
int g_zone = kZoneUnknown;

}  // namespace

void Clock_Epoch2YearDay(int64_t dayNumber, int* dayOfYear, int64_t* year)
{
  // Whole 400-year cycles of 146097 days first, so that no day number overflows; then the
  // date within the cycle in closed form.
  constexpr int64_t kCycleDays = 146097;
  const int64_t rest = dayNumber % kCycleDays;
  const int64_t cycles = dayNumber / kCycleDays - (rest < 0 ? 1 : 0);
  const int64_t days = rest < 0 ? rest + kCycleDays : rest;
  const CivilTime_Date date = CivilTime_FromDays(days);
  *dayOfYear = static_cast<int>(days - CivilTime_DaysFromCivil(date.year, 1, 1));
  *year = date.year + 400 * cycles;
}

int Clock_MonthNum(int dayOfYear, int64_t year)
{
  if (dayOfYear < 31) return 1;
  if (CivilTime_IsLeap(year)) --dayOfYear;
  if (dayOfYear < 59) return 2;
  if (dayOfYear < 90) return 3;
  if (dayOfYear == 242) return 8;
  return (5 * dayOfYear + 320) / 153 - 1;
}

int Clock_NumDay(int month, int day, int64_t year, int mode)
{
  if (mode == 1) {
    if (month <= 2) return 31 * month + day - 32;
    return (month + 1) * 153 / 5 + (CivilTime_IsLeap(year) ? -63 : -64) + day;
  }
  if (month == 2) return CivilTime_IsLeap(year) ? 29 : 28;
  return month == 4 || month == 6 || month == 9 || month == 11 ? 30 : 31;
}

int64_t Clock_DayNumber(double time)
{
  // Saturated so that no real reaches an undefined conversion; far times keep a valid date.
  return RealConvert_ToInt64(std::floor(time / kDaySeconds));
}

void Clock_DayDate(int64_t dayNumber, int64_t* year, int* month, int* day)
{
  int dayOfYear = 0;
  Clock_Epoch2YearDay(dayNumber, &dayOfYear, year);
  *month = Clock_MonthNum(dayOfYear, *year);
  *day = dayOfYear + 1 - Clock_NumDay(*month, 1, *year, 1);
}

void Clock_PrintDate(double time, int64_t* year, int* month, int* day, int* hour, int* minute, int* second)
{
  const int64_t dayNumber = Clock_DayNumber(time);
  Clock_DayDate(dayNumber, year, month, day);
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

namespace {

constexpr const char* kWeekdays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"January", "February",  "March",   "April",    "May",      "June", "July",
                                   "August",  "September", "October", "November", "December", nullptr};
constexpr const char* kMonths3[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",  "JUL",
                                    "AUG", "SEP", "OCT", "NOV", "DEC", nullptr};
constexpr const char* kMonthsUpper[] = {"JANUARY", "FEBRUARY",  "MARCH",   "APRIL",    "MAY",      "JUNE", "JULY",
                                        "AUGUST",  "SEPTEMBER", "OCTOBER", "NOVEMBER", "DECEMBER", nullptr};

struct Zone {
  int hours;
  const char* standard;
  const char* daylight;
};
constexpr Zone kZones[] = {{0, "UTC", "UTC"}, {5, "EST", "EDT"}, {6, "CST", "CDT"},
                           {7, "MST", "MDT"}, {8, "PST", "PDT"}, {9, "YST", "YDT"}};

bool g_overridden = false;
double g_override = 0.0;

struct Broken {
  int64_t year;
  int month, day, hour, minute, second;
  int weekday;    // 0 Sunday
  int dayOfYear;  // from 0
  double fraction;
};

Broken Break(double time)
{
  Broken b{};
  Clock_PrintDate(time, &b.year, &b.month, &b.day, &b.hour, &b.minute, &b.second);
  const int64_t dayNumber = CivilTime_DaysFromCivil(b.year, b.month, b.day);
  b.weekday = static_cast<int>(((dayNumber + 4) % 7 + 7) % 7);
  b.dayOfYear = Clock_NumDay(b.month, b.day, b.year, 1);
  b.fraction = std::isfinite(time) ? time - std::floor(time) : 0.0;
  return b;
}

// The United States holiday of a date, or none.
const char* Holiday(const Broken& b)
{
  const int nth = (b.day - 1) / 7 + 1;  // the how-manyth such weekday of the month
  const bool lastOfMonth = b.day + 7 > Clock_NumDay(b.month, 1, b.year, 0);
  const struct {
    int month, day, weekday, nth;  // a fixed day, or the nth (5 last) weekday
    const char* name;
  } kHolidays[] = {
      {1, 1, -1, 0, "New Years Day"},   {1, 0, 1, 3, "Martin Luther King Jr Day"}, {2, 0, 1, 3, "Presidents Day"},
      {5, 0, 1, 5, "Memorial Day"},     {7, 4, -1, 0, "Independence Day"},         {9, 0, 1, 1, "Labor Day"},
      {10, 0, 1, 2, "Columbus Day"},    {11, 11, -1, 0, "Veterans Day"},           {11, 0, 4, 4, "Thanksgiving Day"},
      {12, 25, -1, 0, "Christmas Day"},
  };
  for (const auto& h : kHolidays) {
    if (h.month != b.month) continue;
    if (h.day > 0 && h.day == b.day) return h.name;
    if (h.day == 0 && h.weekday == b.weekday && (h.nth == 5 ? lastOfMonth : h.nth == nth)) return h.name;
  }
  return nullptr;
}

void Append(std::string& out, const char* format, long long value)
{
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  out += text;
}

int Format(char* buffer, size_t size, double time, const char* format)
{
  std::string out;
  for (const char* p = format ? format : ""; *p; ++p) {
    if (*p != '%' || !p[1]) {
      out += *p;
      continue;
    }
    Clock_FormatParse(out, *++p, time);
  }
  if (size == 0) return 0;
  const size_t length = std::min(out.size(), size - 1);
  std::memcpy(buffer, out.data(), length);
  buffer[length] = '\0';
  return static_cast<int>(length);
}

}  // namespace

void Clock_FormatParse(std::string& out, char conversion, double time)
{
  const Broken b = Break(time);
  const int hour12 = b.hour % 12 == 0 ? 12 : b.hour % 12;
  switch (conversion) {
    case '%': out += '%'; break;
    case 'A': out += kWeekdays[b.weekday]; break;
    case 'a': out.append(kWeekdays[b.weekday], 3); break;
    case 'B': out += kMonths[b.month - 1]; break;
    case 'b':
    case 'h': out.append(kMonths[b.month - 1], 3); break;
    case 'D':
      Append(out, "%02lld/", b.month);
      Append(out, "%02lld/", b.day);
      Append(out, "%04lld", b.year);
      break;
    case 'd': Append(out, "%02lld", b.day); break;
    case 'e': Append(out, "%lld", b.day); break;
    case 'E': Append(out, "%2lld", b.month); break;
    case 'G': Append(out, "%2lld", b.hour); break;
    case 'H': Append(out, "%02lld", b.hour); break;
    case 'I': Append(out, "%02lld", hour12); break;
    case 'M': Append(out, "%02lld", b.minute); break;
    case 'S': Append(out, "%02lld", b.second); break;
    case 'f': {
      char text[32];
      std::snprintf(text, sizeof text, "%05.2f", b.second + b.fraction);
      out += text;
      break;
    }
    case 'j': Append(out, "%03lld", b.dayOfYear + 1); break;
    case 'm': Append(out, "%02lld", b.month); break;
    case 'n': out += '\n'; break;
    case 't': out += '\t'; break;
    case 'p': out += b.hour < 12 ? "AM" : "PM"; break;
    case 'R':
      Clock_FormatParse(out, 'H', time);
      out += ':';
      Clock_FormatParse(out, 'M', time);
      break;
    case 'T':
      Clock_FormatParse(out, 'R', time);
      out += ':';
      Clock_FormatParse(out, 'S', time);
      break;
    case 'r':
      Clock_FormatParse(out, 'I', time);
      out += ':';
      Clock_FormatParse(out, 'M', time);
      out += ':';
      Clock_FormatParse(out, 'S', time);
      out += ' ';
      Clock_FormatParse(out, 'p', time);
      break;
    case 'U': Append(out, "%02lld", (b.dayOfYear + 7 - b.weekday) / 7); break;
    case 'W': Append(out, "%02lld", (b.dayOfYear + 7 - (b.weekday + 6) % 7) / 7); break;
    case 'w': Append(out, "%lld", b.weekday); break;
    case 'Y': Append(out, "%04lld", b.year); break;
    case 'y': Append(out, "%02lld", ((b.year % 100) + 100) % 100); break;
    case 'v': {
      const char* holiday = Holiday(b);
      out += holiday ? holiday : kWeekdays[b.weekday];
      break;
    }
    default:
      out += "unknown ";
      out += conversion;
      break;
  }
}

int Clock_IsDaylightSaving2(double time, int zoneHours)
{
  const Broken b = Break(time - zoneHours * 3600.0);
  // First Sunday of April and last Sunday of October, as days of the year.
  const int april1 = Clock_NumDay(4, 1, b.year, 1);
  const int april1Weekday = static_cast<int>(((CivilTime_DaysFromCivil(b.year, 4, 1) + 4) % 7 + 7) % 7);
  const int start = april1 + (7 - april1Weekday) % 7;
  const int october31 = Clock_NumDay(10, 31, b.year, 1);
  const int october31Weekday = static_cast<int>(((CivilTime_DaysFromCivil(b.year, 10, 31) + 4) % 7 + 7) % 7);
  const int end = october31 - october31Weekday;
  if (b.dayOfYear > start && b.dayOfYear < end) return 1;
  if (b.dayOfYear == start) return b.hour >= 2 ? 1 : 0;
  if (b.dayOfYear == end) return b.hour < 1 ? 1 : 0;
  return 0;
}

int Clock_Print(char* buffer, size_t size, double time, const char* format, int zoneMode)
{
  if (zoneMode == 0) return Format(buffer, size, time, format);
  const int zone = Clock_GetTimeZone();
  double local = time - zone * 3600.0;
  if (zoneMode == 1 && Clock_IsDaylightSaving2(time, zone)) local += 3600.0;
  return Format(buffer, size, local, format);
}

int Clock_Print2(char* buffer, size_t size, double time, const char* format, int zoneHours, int dst)
{
  double local = time - zoneHours * 3600.0;
  if (dst && Clock_IsDaylightSaving2(time, zoneHours)) local += 3600.0;
  return Format(buffer, size, local, format);
}

double Clock_Clicks() { return static_cast<double>(std::clock()); }

void Clock_SetSeconds(const double* time, int set)
{
  g_overridden = set != 0 && time;
  g_override = g_overridden ? *time : 0.0;
}

double Clock_Seconds() { return g_overridden ? g_override : static_cast<double>(SystemTimeMS(nullptr)) / 1000.0; }

int Clock_PrintZone2(char* buffer, int zone, int dst)
{
  buffer[0] = '\0';
  for (const Zone& z : kZones)
    if (z.hours == zone) {
      std::strcpy(buffer, dst ? z.daylight : z.standard);
      return 0;
    }
  return -1;
}

int Clock_ScanZone2(const char* text, int* zone, int* dst)
{
  if (!text) return -1;
  if (std::strcmp(text, "GMT") == 0 || std::strcmp(text, "Z") == 0) {
    *zone = 0;
    *dst = 0;
    return 0;
  }
  for (const Zone& z : kZones)
    for (const int daylight : {0, 1})
      if (std::strcmp(text, daylight ? z.daylight : z.standard) == 0) {
        *zone = z.hours;
        *dst = z.hours == 0 ? 0 : daylight;
        return 0;
      }
  return -1;
}

int GetIndexFromStr(const char* text, const char* const* table, int* index)
{
  int found = -1;
  for (int i = 0; text && table[i]; ++i)
    if (std::strcmp(text, table[i]) == 0) {
      found = i;
      break;
    }
  if (index) *index = found;
  return found;
}

int Clock_ScanMonth(const char* text)
{
  int index = -1;
  if (GetIndexFromStr(text, kMonths3, &index) >= 0 || GetIndexFromStr(text, kMonthsUpper, &index) >= 0)
    return index + 1;
  return -1;
}

void Clock_PrintMonth(int month, char* buffer)
{
  std::strcpy(buffer, month >= 1 && month <= 12 ? kMonths[month - 1] : "");
}

void Clock_PrintMonth3(int month, char* buffer)
{
  std::strcpy(buffer, month >= 1 && month <= 12 ? kMonths3[month - 1] : "");
}

int Clock_ScanDate(double* time, int64_t year, int month, int day)
{
  if (month < 1 || month > 12 || day < 1 || day > Clock_NumDay(month, 1, year, 0)) {
    *time = 0.0;
    return -1;
  }
  *time = static_cast<double>(CivilTime_DaysFromCivil(year, month, day)) * kDaySeconds;
  return 0;
}

int Clock_ScanDateNumber(double* time, const char* text)
{
  *time = 0.0;
  const size_t length = text ? std::strlen(text) : 0;
  if (length < 4 || length > 14 || length % 2 != 0) return 1;
  for (size_t i = 0; i < length; ++i)
    if (text[i] < '0' || text[i] > '9') return 1;
  const auto field = [&](size_t at, size_t count, int fallback) {
    if (at + count > length) return fallback;
    int value = 0;
    for (size_t i = at; i < at + count; ++i)
      value = value * 10 + (text[i] - '0');
    return value;
  };
  double day = 0.0;
  if (Clock_ScanDate(&day, field(0, 4, 0), field(4, 2, 1), field(6, 2, 1)) != 0) return 1;
  *time = day + field(8, 2, 0) * 3600.0 + field(10, 2, 0) * 60.0 + field(12, 2, 0);
  return 0;
}
