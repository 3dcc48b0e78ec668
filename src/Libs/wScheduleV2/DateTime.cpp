#include "Libs/wScheduleV2/DateTime.h"

#include "Libs/CivilTime.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kFormat = "%Y-%m-%d %H:%M:%S";

bool Texts(const struct tm& tm, char* full, char* date, char* time)
{
  if (std::strftime(full, DateTime_TEXT_LENGTH + 1, kFormat, &tm) != DateTime_TEXT_LENGTH) {
    full[0] = date[0] = time[0] = '\0';
    return false;
  }
  std::memcpy(date, full, DateTime_DATE_LENGTH);
  date[DateTime_DATE_LENGTH] = '\0';
  std::memcpy(time, full + DateTime_DATE_LENGTH + 1, DateTime_TIME_LENGTH);
  time[DateTime_TIME_LENGTH] = '\0';
  return true;
}

// A month of 1 to 12 and a day that month has (the Gregorian leap years).
bool InCalendar(unsigned year, unsigned month, unsigned day)
{
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDays[month - 1] + (month == 2 && leap ? 1u : 0u);
}

}  // namespace

int DateTime_SetEpoch(DateTime* t, int64_t seconds)
{
  std::memset(t, 0, sizeof *t);
  t->epoch = seconds;
  bool ok = CivilTime_Utc(seconds, &t->utcTm) && Texts(t->utcTm, t->utc, t->utcDate, t->utcTime);
  ok = CivilTime_Local(seconds, &t->localTm) && Texts(t->localTm, t->local, t->localDate, t->localTime) && ok;
  return ok ? DateTime_OK : DateTime_BAD_TEXT;
}

int DateTime_Set(DateTime* t, int year, int month, int day, int hour, int minute, int second)
{
  struct tm tm = t->localTm;
  if (year >= 0) tm.tm_year = year - 1900;
  if (month >= 0) tm.tm_mon = month - 1;
  if (day >= 0) tm.tm_mday = day;
  if (hour >= 0) tm.tm_hour = hour;
  if (minute >= 0) tm.tm_min = minute;
  if (second >= 0) tm.tm_sec = second;
  tm.tm_isdst = -1;
  return DateTime_SetEpoch(t, CivilTime_FromLocal(&tm));
}

int DateTime_New(DateTime* t, int year, int month, int day, int hour, int minute, int second)
{
  std::memset(t, 0, sizeof *t);
  return DateTime_Set(t, year, month, day, hour, minute, second);
}

int DateTime_AddDays(DateTime* t, int n)
{
  // A day beyond int's range would wrap: the cursor saturates instead.
  const int64_t day = static_cast<int64_t>(t->localTm.tm_mday) + n;
  return DateTime_Set(t, -1, -1, day > 0x7fffffff ? 0x7fffffff : static_cast<int>(day < 0 ? 0 : day), -1, -1, -1);
}

int DateTime_Parse(DateTime* t, const char* text)
{
  unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  int rc = DateTime_OK;
  switch (text ? std::strlen(text) : 0) {
    case 19:
      if (std::sscanf(text, "%u-%u-%u %u:%u:%u", &y, &mo, &d, &h, &mi, &s) != 6) return DateTime_BAD_NUMBERS;
      if (!InCalendar(y, mo, d)) return DateTime_BAD_TEXT;
      rc = DateTime_New(t, static_cast<int>(y), static_cast<int>(mo), static_cast<int>(d), static_cast<int>(h),
                        static_cast<int>(mi), static_cast<int>(s));
      break;
    case 16:
      if (std::sscanf(text, "%u-%u-%u %u:%u", &y, &mo, &d, &h, &mi) != 5) return DateTime_BAD_NUMBERS;
      if (!InCalendar(y, mo, d)) return DateTime_BAD_TEXT;
      rc = DateTime_New(t, static_cast<int>(y), static_cast<int>(mo), static_cast<int>(d), static_cast<int>(h),
                        static_cast<int>(mi), 0);
      break;
    case 10:
      if (std::sscanf(text, "%u-%u-%u", &y, &mo, &d) != 3 || !InCalendar(y, mo, d)) return DateTime_BAD_TEXT;
      rc = DateTime_New(t, static_cast<int>(y), static_cast<int>(mo), static_cast<int>(d), 0, 0, 0);
      break;
    case 8:
      if (std::sscanf(text, "%u:%u:%u", &h, &mi, &s) != 3) return DateTime_BAD_TIME;
      rc = DateTime_New(t, 1970, 1, 1, static_cast<int>(h), static_cast<int>(mi), static_cast<int>(s));
      break;
    default: return DateTime_BAD_LENGTH;
  }
  return rc == DateTime_OK ? DateTime_OK : DateTime_NO_TEXT;
}

int64_t DateTime_LocalEpoch(int year, int month, int day, int hour, int minute, int second)
{
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return CivilTime_FromLocal(&tm);
}
