#include "Libs/CivilTime.h"

#include <climits>

namespace {

constexpr int64_t kDaySeconds = 86400;
// Years whose local times every time_t holds (32 bits: 1901-12-13 to 2038-01-19), and the
// window the equivalent years are taken from: 28 years without a skipped leap day hold every
// pairing of leap status and weekday of 1 January.
constexpr int64_t kFirstSafeYear = 1902;
constexpr int64_t kLastSafeYear = 2037;
constexpr int64_t kEquivalentYears = 28;
constexpr bool kWideTime = sizeof(time_t) >= sizeof(int64_t);
uint32_t g_zoneGeneration = 0;

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }
int64_t FloorMod(int64_t a, int64_t b) { return a - b * FloorDiv(a, b); }

bool Fits(int64_t seconds) { return static_cast<int64_t>(static_cast<time_t>(seconds)) == seconds; }

// Seconds (whole weeks) from the start of year to that of the latest year inside time_t's
// range with the same calendar.
int64_t EquivalentShift(int64_t year)
{
  const int64_t start = CivilTime_DaysFromCivil(year, 1, 1);
  for (int64_t other = kLastSafeYear; other > kLastSafeYear - kEquivalentYears; --other) {
    const int64_t otherStart = CivilTime_DaysFromCivil(other, 1, 1);
    if (CivilTime_IsLeap(other) == CivilTime_IsLeap(year) && FloorMod(otherStart - start, 7) == 0)
      return (otherStart - start) * kDaySeconds;
  }
  return 0;  // not reached: the window holds every calendar
}

}  // namespace

bool CivilTime_IsLeap(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int64_t CivilTime_DaysFromCivil(int64_t year, int64_t month, int64_t day)
{
  // Months out of range carry into the year; years count from March, by eras of 400 years.
  year += FloorDiv(month - 1, 12);
  month = FloorMod(month - 1, 12) + 1;
  year -= month <= 2 ? 1 : 0;
  const int64_t era = FloorDiv(year, 400);
  const int64_t yearOfEra = year - 400 * era;
  const int64_t dayOfYear = (153 * ((month + 9) % 12) + 2) / 5 + day - 1;
  return 146097 * era + 365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100 + dayOfYear - 719468;
}

CivilTime_Date CivilTime_FromDays(int64_t days)
{
  days += 719468;
  const int64_t era = FloorDiv(days, 146097);
  const int64_t dayOfEra = days - 146097 * era;
  const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t marchMonth = (5 * dayOfYear + 2) / 153;
  const int day = static_cast<int>(dayOfYear - (153 * marchMonth + 2) / 5 + 1);
  const int month = static_cast<int>(marchMonth < 10 ? marchMonth + 3 : marchMonth - 9);
  return {yearOfEra + 400 * era + (month <= 2 ? 1 : 0), month, day};
}

int64_t CivilTime_FromUtc(const struct tm* tm)
{
  const int64_t days = CivilTime_DaysFromCivil(static_cast<int64_t>(tm->tm_year) + 1900,
                                               static_cast<int64_t>(tm->tm_mon) + 1, tm->tm_mday);
  return days * kDaySeconds + static_cast<int64_t>(tm->tm_hour) * 3600 + static_cast<int64_t>(tm->tm_min) * 60 +
         tm->tm_sec;
}

bool CivilTime_Utc(int64_t seconds, struct tm* tm)
{
  int64_t days = seconds / kDaySeconds;
  int64_t inDay = seconds % kDaySeconds;
  if (inDay < 0) {
    inDay += kDaySeconds;
    --days;
  }
  const CivilTime_Date date = CivilTime_FromDays(days);
  if (date.year - 1900 < INT_MIN || date.year - 1900 > INT_MAX) return false;
  *tm = {};
  tm->tm_year = static_cast<int>(date.year - 1900);
  tm->tm_mon = date.month - 1;
  tm->tm_mday = date.day;
  tm->tm_hour = static_cast<int>(inDay / 3600);
  tm->tm_min = static_cast<int>(inDay % 3600 / 60);
  tm->tm_sec = static_cast<int>(inDay % 60);
  tm->tm_wday = static_cast<int>(FloorMod(days + 4, 7));
  tm->tm_yday = static_cast<int>(days - CivilTime_DaysFromCivil(date.year, 1, 1));
  tm->tm_isdst = 0;
  tm->tm_gmtoff = 0;
  tm->tm_zone = "GMT";
  return true;
}

bool CivilTime_Local(int64_t seconds, struct tm* tm)
{
  if (Fits(seconds)) {
    const auto t = static_cast<time_t>(seconds);
    return localtime_r(&t, tm) != nullptr;
  }
  struct tm utc {};
  if (!CivilTime_Utc(seconds, &utc)) return false;
  const int64_t shift = EquivalentShift(static_cast<int64_t>(utc.tm_year) + 1900);
  const auto there = static_cast<time_t>(seconds + shift);
  struct tm local {};
  if (!localtime_r(&there, &local)) return false;
  const int64_t offset = CivilTime_FromUtc(&local) - (seconds + shift);
  if (!CivilTime_Utc(seconds + offset, tm)) return false;
  tm->tm_isdst = local.tm_isdst;
  tm->tm_gmtoff = local.tm_gmtoff;
  tm->tm_zone = local.tm_zone;
  return true;
}

int64_t CivilTime_FromLocal(struct tm* tm)
{
  if (kWideTime) return static_cast<int64_t>(mktime(tm));
  const int64_t wall = CivilTime_FromUtc(tm);
  struct tm fields {};
  if (!CivilTime_Utc(wall, &fields)) return -1;
  const int64_t year = static_cast<int64_t>(fields.tm_year) + 1900;
  if (year >= kFirstSafeYear && year <= kLastSafeYear) return static_cast<int64_t>(mktime(tm));
  const int64_t shift = EquivalentShift(year);
  if (!CivilTime_Utc(wall + shift, &fields)) return -1;
  fields.tm_isdst = tm->tm_isdst;
  const time_t there = mktime(&fields);
  if (there == static_cast<time_t>(-1)) return -1;
  const int64_t seconds = static_cast<int64_t>(there) - shift;
  if (!CivilTime_Local(seconds, tm)) return -1;
  return seconds;
}

void CivilTime_ZoneApplied() { ++g_zoneGeneration; }

uint32_t CivilTime_ZoneGeneration() { return g_zoneGeneration; }
