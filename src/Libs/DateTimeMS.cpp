#include "Libs/DateTimeMS.h"

#include "Libs/CivilTime.h"
#include "Libs/Platform.h"
#include "Libs/VLog/VLog.h"
#include "Libs/wString.h"

#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

uint8_t g_DateTimeMS_TimeZoneApplied = 0;

namespace {

constexpr const char* kTag = "DateTimeMS";
constexpr const char* kDateTimeFormat = "%Y-%m-%d %H:%M:%S";
constexpr size_t kDateTimeLength = 19;

// Replaces a broken-down field by value - offset unless value is negative ("keep").
void Replace(int& field, int value, int offset = 0)
{
  if (value >= 0) field = value - offset;
}

// A form's date and time fields from its "YYYY-MM-DD HH:MM:SS" text.
void SplitDateAndTime(const char* whole, char* date, char* time)
{
  std::snprintf(date, kDateTimeDateSize, "%.10s", whole);
  if (std::strlen(whole) > 11) std::snprintf(time, kDateTimeTimeSize, "%.8s", whole + 11);
}

void FillForm(const struct tm& tm, unsigned milliseconds, char* text, char* date, char* time)
{
  char whole[kDateTimeTextSize];
  if (my_strftime(whole, sizeof(whole), kDateTimeFormat, &tm) == 0) return;
  char fraction[8];
  std::snprintf(fraction, sizeof(fraction), ".%03u", milliseconds % 1000);
  std::snprintf(text, kDateTimeTextSize, "%s", (std::string(whole) + fraction).c_str());
  SplitDateAndTime(whole, date, time);
}

// Sets the record from broken-down fields of its UTC (utc 1) or local form.
int SetFromTm(DateTimeMS* dt, struct tm tm, int utc)
{
  int64_t seconds;
  if (utc == 1) {
    seconds = my_timegm(&tm);
  } else {
    tm.tm_isdst = -1;
    seconds = CivilTime_FromLocal(&tm);
  }
  if (seconds <= 0) {
    VLOG(VLOG_LEVEL_WRN, kTag, "SetTM: Non-positive epoch (%llu), clamping to 0",
         static_cast<unsigned long long>(seconds));
    seconds = 0;
  }
  const int result = DateTimeMS_SetEpoch(dt, static_cast<uint64_t>(seconds) * 1000);
  if (result != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "DateTimeMS_SetTM: DateTimeMS_SetEpoch failed: %d", result);
    return -1;
  }
  return 0;
}

int FormatLocal(uint64_t epochMS, char* buffer, size_t size, bool dateAtMidnight)
{
  if (!buffer) return -1;
  if (size > 0) buffer[0] = '\0';
  if (size < kDateTimeFormatMinSize) return -1;
  DateTimeMS dt{};
  const int result = DateTimeMS_SetEpoch(&dt, epochMS);
  if (result != 0) return result;
  if (dateAtMidnight && std::strcmp(dt.localTime, "00:00:00") == 0)
    std::snprintf(buffer, size, "%s", dt.localDate);
  else
    std::snprintf(buffer, size, "%s %s", dt.localDate, dt.localTime);
  return 0;
}

}  // namespace

int DateTimeMS_SetEpoch(DateTimeMS* dt, uint64_t epochMS)
{
  if (!dt || !g_DateTimeMS_TimeZoneApplied) return -1;
  *dt = DateTimeMS{};
  dt->epoch = epochMS;
  const auto seconds = static_cast<int64_t>(epochMS / 1000);
  const auto milliseconds = static_cast<unsigned>(epochMS % 1000);
  CivilTime_Local(seconds, &dt->localTm);
  CivilTime_Utc(seconds, &dt->utcTm);
  FillForm(dt->utcTm, milliseconds, dt->utcText, dt->utcDate, dt->utcTime);
  FillForm(dt->localTm, milliseconds, dt->localText, dt->localDate, dt->localTime);
  return 0;
}

int DateTimeMS_Now(DateTimeMS* dt)
{
  if (!dt) return -1;
  DateTimeMS now{};
  const int result = DateTimeMS_SetEpoch(&now, SystemTimeMS(nullptr));
  if (result == 0) *dt = now;
  return result;
}

int DateTimeMS_AddMinutes(DateTimeMS* dt, int64_t minutes)
{
  if (!dt) return -1;
  return DateTimeMS_SetEpoch(dt, dt->epoch + static_cast<uint64_t>(minutes * 60000));
}

int DateTimeMS_AddDays(DateTimeMS* dt, int days)
{
  if (!dt) return -1;
  // Straight onto the day of month (not through DateTimeMS_Set, where a negative day would
  // mean "keep"): the local conversion carries the day over into months and years.
  struct tm tm = dt->localTm;
  tm.tm_mday += days;
  return SetFromTm(dt, tm, 0);
}

int DateTimeMS_Set(DateTimeMS* dt, int year, int month, int day, int hour, int minute, int second, int utc)
{
  if (!dt) return -1;
  struct tm tm = utc == 1 ? dt->utcTm : dt->localTm;
  Replace(tm.tm_year, year, 1900);
  Replace(tm.tm_mon, month, 1);
  Replace(tm.tm_mday, day);
  Replace(tm.tm_hour, hour);
  Replace(tm.tm_min, minute);
  Replace(tm.tm_sec, second);
  return SetFromTm(dt, tm, utc);
}

int DateTimeMS_ParseCustom(DateTimeMS* dt, const char* text, int utc, const char* format)
{
  if (!dt || !text || !format) return -1;
  int second = -1, minute = -1, hour = -1, day = -1, month = -1, year = -1, weekday = -1;
  if (!my_strptime(text, format, &second, &minute, &hour, &day, &month, &year, &weekday)) return -1;
  *dt = DateTimeMS{};
  DateTimeMS_SetEpoch(dt, 0);
  struct tm tm = utc == 1 ? dt->utcTm : dt->localTm;
  Replace(tm.tm_year, year);
  Replace(tm.tm_mon, month);
  Replace(tm.tm_mday, day);
  Replace(tm.tm_hour, hour);
  Replace(tm.tm_min, minute);
  Replace(tm.tm_sec, second);
  const int result = SetFromTm(dt, tm, utc);
  if (result != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "DateTimeMS_ParseCustom: DateTimeMS_SetTM failed: %d", result);
    return -2;
  }
  return 0;
}

int DateTimeMS_Parse(DateTimeMS* dt, const char* text, int utc)
{
  if (!dt || !text) return -1;
  *dt = DateTimeMS{};
  unsigned year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  const std::string_view in = text;
  std::string date = "1970-01-01";
  std::string time = "00:00:00";
  switch (in.size()) {
    case 19:
      if (std::sscanf(text, "%u-%u-%u %u:%u:%u", &year, &month, &day, &hour, &minute, &second) != 6) return -2;
      date = in.substr(0, 10);
      time = in.substr(11);
      break;
    case 16:
      if (std::sscanf(text, "%u-%u-%u %u:%u", &year, &month, &day, &hour, &minute) != 5) return -2;
      date = in.substr(0, 10);
      time = in.substr(11, 5);
      break;
    case 10:
      if (std::sscanf(text, "%u-%u-%u", &year, &month, &day) != 3) return -3;
      date = in;
      break;
    case 8:
      if (std::sscanf(text, "%u:%u:%u", &hour, &minute, &second) != 3) return -4;
      time = in;
      break;
    default: return -1;
  }

  struct tm parsed {};
  parsed.tm_year = static_cast<int>(year) - 1900;
  parsed.tm_mon = static_cast<int>(month) - 1;
  parsed.tm_mday = static_cast<int>(day);
  parsed.tm_hour = static_cast<int>(hour);
  parsed.tm_min = static_cast<int>(minute);
  parsed.tm_sec = static_cast<int>(second);
  parsed.tm_isdst = -1;
  const std::string whole = date + " " + time;

  char* parsedText = utc ? dt->utcText : dt->localText;
  char* parsedDate = utc ? dt->utcDate : dt->localDate;
  char* parsedTime = utc ? dt->utcTime : dt->localTime;
  std::snprintf(parsedText, kDateTimeTextSize, "%s", whole.c_str());
  std::snprintf(parsedDate, kDateTimeDateSize, "%s", date.c_str());
  std::snprintf(parsedTime, kDateTimeTimeSize, "%s", time.c_str());

  const int64_t seconds = utc ? CivilTime_FromUtc(&parsed) : CivilTime_FromLocal(&parsed);
  if (utc) CivilTime_Utc(seconds, &parsed);
  (utc ? dt->utcTm : dt->localTm) = parsed;
  // An unsigned epoch cannot hold an instant before 1970 (a local time of day early on
  // 1970-01-01 east of UTC): it becomes 0, as in the setters, instead of wrapping.
  dt->epoch = seconds > 0 ? static_cast<uint64_t>(seconds) * 1000 : 0;

  struct tm& other = utc ? dt->localTm : dt->utcTm;
  if (utc)
    CivilTime_Local(seconds, &other);
  else
    CivilTime_Utc(seconds, &other);
  char otherText[kDateTimeTextSize];
  if (my_strftime(otherText, sizeof(otherText), kDateTimeFormat, &other) != kDateTimeLength) return utc ? -6 : -5;
  std::snprintf(utc ? dt->localText : dt->utcText, kDateTimeTextSize, "%s", otherText);
  SplitDateAndTime(otherText, utc ? dt->localDate : dt->utcDate, utc ? dt->localTime : dt->utcTime);
  return 0;
}

int DateTimeMS_ParseLocalToEpoch(const char* text, uint64_t* epochMS)
{
  if (!text || !epochMS) return -1;
  DateTimeMS dt{};
  const int result = DateTimeMS_Parse(&dt, text, 0);
  if (result != 0) return result;
  *epochMS = dt.epoch;
  return 0;
}

int DateTimeMS_FormatLocalDateTime(uint64_t epochMS, char* buffer, size_t size)
{
  return FormatLocal(epochMS, buffer, size, false);
}

int DateTimeMS_FormatLocalDateOrDateTime(uint64_t epochMS, char* buffer, size_t size)
{
  return FormatLocal(epochMS, buffer, size, true);
}

namespace {

constexpr const char* kWeekdayShort[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kWeekdayLong[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char* kMonthShort[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kMonthLong[] = {"January", "February", "March",     "April",   "May",      "June",
                                      "July",    "August",   "September", "October", "November", "December"};

const char* Name(const char* const* names, int count, int index)
{
  return index >= 0 && index < count ? names[index] : "?";
}

// Weekday of 1 January (0 = Sunday).
int FirstWeekday(int64_t year)
{
  const int64_t y = year - 1;
  const int64_t w = (year + y / 4 - y / 100 + y / 400) % 7;
  return static_cast<int>(w < 0 ? w + 7 : w);
}

int IsoWeeksInYear(int64_t year)
{
  const int first = FirstWeekday(year);
  return first == 4 || (CivilTime_IsLeap(year) && first == 3) ? 53 : 52;
}

// ISO 8601 week number and week-based year.
void IsoWeek(const struct tm& tm, int& week, int64_t& year)
{
  year = static_cast<int64_t>(tm.tm_year) + 1900;
  const int weekday = tm.tm_wday == 0 ? 7 : tm.tm_wday;
  week = (tm.tm_yday - weekday + 11) / 7;
  if (week == 0) {
    --year;
    week = IsoWeeksInYear(year);
  } else if (week > IsoWeeksInYear(year)) {
    ++year;
    week = 1;
  }
}

// Appends pieces to a bounded buffer; any piece that does not fit fails the whole format.
class Writer {
public:
  Writer(char* buffer, size_t size) : buffer_(buffer), size_(size) {}

  bool Text(std::string_view piece)
  {
    if (failed_ || length_ + piece.size() + 1 > size_) {
      failed_ = true;
      return false;
    }
    std::memcpy(buffer_ + length_, piece.data(), piece.size());
    length_ += piece.size();
    return true;
  }

  bool Number(uint64_t value, int width, char pad = '0')
  {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value > 0);
    std::string piece;
    for (int i = n; i < width; ++i)
      piece += pad;
    while (n > 0)
      piece += digits[--n];
    return Text(piece);
  }

  size_t Finish()
  {
    if (failed_) {
      buffer_[0] = '\0';
      return 0;
    }
    buffer_[length_] = '\0';
    return length_;
  }

private:
  char* buffer_;
  size_t size_;
  size_t length_ = 0;
  bool failed_ = false;
};

uint64_t Unsigned(int64_t value) { return static_cast<uint64_t>(value); }

void Format(Writer& out, const char* format, const struct tm& tm)
{
  const int64_t year = static_cast<int64_t>(tm.tm_year) + 1900;
  for (const char* p = format; *p; ++p) {
    if (*p != '%') {
      out.Text(std::string_view(p, 1));
      continue;
    }
    ++p;
    if (*p == 'E' || *p == 'O') ++p;
    if (*p == '\0') {
      out.Text("%");
      return;
    }
    int isoWeek = 0;
    int64_t isoYear = 0;
    switch (*p) {
      case 'a': out.Text(Name(kWeekdayShort, 7, tm.tm_wday)); break;
      case 'A': out.Text(Name(kWeekdayLong, 7, tm.tm_wday)); break;
      case 'b':
      case 'h': out.Text(Name(kMonthShort, 12, tm.tm_mon)); break;
      case 'B': out.Text(Name(kMonthLong, 12, tm.tm_mon)); break;
      case 'c': Format(out, "%a %b %e %H:%M:%S %Y", tm); break;
      case 'C': out.Number(Unsigned(year / 100), 2); break;
      case 'd': out.Number(Unsigned(tm.tm_mday), 2); break;
      case 'D':
      case 'x': Format(out, "%m/%d/%y", tm); break;
      case 'e': out.Number(Unsigned(tm.tm_mday), 2, ' '); break;
      case 'F': Format(out, "%Y-%m-%d", tm); break;
      case 'G':
        IsoWeek(tm, isoWeek, isoYear);
        out.Number(Unsigned(isoYear), 4);
        break;
      case 'g':
        IsoWeek(tm, isoWeek, isoYear);
        out.Number(Unsigned(isoYear % 100), 2);
        break;
      case 'H': out.Number(Unsigned(tm.tm_hour), 2); break;
      case 'I': out.Number(Unsigned(tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12), 2); break;
      case 'j': out.Number(Unsigned(tm.tm_yday + 1), 3); break;
      case 'm': out.Number(Unsigned(tm.tm_mon + 1), 2); break;
      case 'M': out.Number(Unsigned(tm.tm_min), 2); break;
      case 'n': out.Text("\n"); break;
      case 't': out.Text("\t"); break;
      case 'p': out.Text(tm.tm_hour < 12 ? "AM" : "PM"); break;
      case 'r': Format(out, "%I:%M:%S %p", tm); break;
      case 'R': Format(out, "%H:%M", tm); break;
      case 'S': out.Number(Unsigned(tm.tm_sec), 2); break;
      case 'T':
      case 'X': Format(out, "%H:%M:%S", tm); break;
      case 'u': out.Number(Unsigned(tm.tm_wday == 0 ? 7 : tm.tm_wday), 1); break;
      case 'U': out.Number(Unsigned((tm.tm_yday - tm.tm_wday + 7) / 7), 2); break;
      case 'V':
        IsoWeek(tm, isoWeek, isoYear);
        out.Number(Unsigned(isoWeek), 2);
        break;
      case 'w': out.Number(Unsigned(tm.tm_wday), 1); break;
      case 'W': out.Number(Unsigned((tm.tm_yday - (tm.tm_wday + 6) % 7 + 7) / 7), 2); break;
      case 'y': out.Number(Unsigned(year % 100), 2); break;
      case 'Y': out.Number(Unsigned(year), 4); break;
      case 'z':
      case 'Z': break;
      case '%': out.Text("%"); break;
      default:
        out.Text("%");
        out.Text(std::string_view(p, 1));
        break;
    }
  }
}

// Reads the whole decimal number at *text; false when no digit is there.
bool ReadNumber(const char*& text, int& value)
{
  if (*text < '0' || *text > '9') return false;
  int64_t number = 0;
  for (; *text >= '0' && *text <= '9'; ++text)
    number = number < INT_MAX ? number * 10 + (*text - '0') : INT_MAX;
  value = static_cast<int>(number > INT_MAX ? INT_MAX : number);
  return true;
}

// The index of the name whose first three letters match text ignoring case, or -1.
int MatchName(const char* text, const char* const* names, int count)
{
  for (int i = 0; i < count; ++i) {
    if (strncasecmp(text, names[i], 3) == 0) return i;
  }
  return -1;
}

void Store(int* field, int value)
{
  if (field) *field = value;
}

}  // namespace

size_t my_strftime(char* buffer, size_t size, const char* format, const struct tm* tm)
{
  if (!buffer || size == 0) return 0;
  if (!format || !tm) {
    buffer[0] = '\0';
    return 0;
  }
  Writer out(buffer, size);
  Format(out, format, *tm);
  return out.Finish();
}

const char* my_strptime(const char* text, const char* format, int* second, int* minute, int* hour, int* day, int* month,
                        int* year, int* weekday)
{
  if (!text || !format) return nullptr;
  for (const char* f = format; *f; ++f) {
    if (*f != '%') {
      if (*text != *f) return nullptr;
      ++text;
      continue;
    }
    ++f;
    int value = 0;
    int index = -1;
    switch (*f) {
      case 'Y':
        if (!ReadNumber(text, value)) return nullptr;
        Store(year, value - 1900);
        break;
      case 'y':
        if (!ReadNumber(text, value)) return nullptr;
        Store(year, value < 69 ? value + 100 : value);
        break;
      case 'm':
        if (!ReadNumber(text, value)) return nullptr;
        Store(month, value - 1);
        break;
      case 'd':
      case 'e':
        if (!ReadNumber(text, value)) return nullptr;
        Store(day, value);
        break;
      case 'H':
        if (!ReadNumber(text, value)) return nullptr;
        Store(hour, value);
        break;
      case 'M':
        if (!ReadNumber(text, value)) return nullptr;
        Store(minute, value);
        break;
      case 'S':
        if (!ReadNumber(text, value)) return nullptr;
        Store(second, value);
        break;
      case 'b':
      case 'B':
      case 'h':
        index = MatchName(text, kMonthShort, 12);
        if (index >= 0) {
          Store(month, index);
          text += 3;
        }
        break;
      case 'a':
      case 'A':
        index = MatchName(text, kWeekdayShort, 7);
        if (index >= 0) {
          Store(weekday, index);
          text += 3;
        }
        break;
      case '%':
        if (*text != '%') return nullptr;
        ++text;
        break;
      default: return nullptr;
    }
  }
  return text;
}

int64_t my_timegm(const struct tm* tm) { return tm ? CivilTime_FromUtc(tm) : 0; }

int time_PrintFromSeconds(wString* s, uint32_t seconds)
{
  const unsigned days = seconds / 86400;
  const unsigned hours = seconds / 3600 % 24;
  const unsigned minutes = seconds / 60 % 60;
  const unsigned rest = seconds % 60;
  if (days > 0) return wString_sprintf(s, "%ud %uh %um %us", days, hours, minutes, rest);
  if (hours > 0) return wString_sprintf(s, "%uh %um %us", hours, minutes, rest);
  if (minutes > 0) return wString_sprintf(s, "%um %us", minutes, rest);
  return wString_sprintf(s, "%us", rest);
}

char* ms_time_to_string(const char* format, uint64_t epochMS, int utc, char* buffer, size_t size)
{
  if (!buffer) {
    buffer = g_TimeBuffer;
    size = sizeof(g_TimeBuffer);
  }
  if (size == 0) return buffer;
  const auto seconds = static_cast<int64_t>(epochMS / 1000);
  struct tm tm {};
  if (utc == 1)
    CivilTime_Utc(seconds, &tm);
  else
    CivilTime_Local(seconds, &tm);
  if (strftime(buffer, size, format ? format : kDateTimeFormat, &tm) == 0) buffer[0] = '\0';
  return buffer;
}
