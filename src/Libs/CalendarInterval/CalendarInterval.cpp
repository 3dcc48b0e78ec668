#include "Libs/CalendarInterval/CalendarInterval.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <string_view>

#include "Libs/CivilTime.h"
#include "Libs/DateTimeMS.h"
#include "Libs/VLog/VLog.h"

namespace {

constexpr const char* kTag = "CalendarInterval";

struct Name {
  std::string_view text;
  uint32_t kind;
};
constexpr std::array<Name, 4> kNames{{
    {"daily", CalendarInterval_DAILY},
    {"weekly", CalendarInterval_WEEKLY},
    {"monthly", CalendarInterval_MONTHLY},
    {"yearly", CalendarInterval_YEARLY},
}};

bool IsCalendar(uint32_t kind) { return kind >= CalendarInterval_DAILY && kind <= CalendarInterval_YEARLY; }

struct tm LocalTm(uint64_t t)
{
  struct tm tm {};
  CivilTime_Local(static_cast<int64_t>(t / 1000), &tm);
  return tm;
}

// The local midnight of the (possibly denormalised) date, in ms.
uint64_t Midnight(struct tm tm)
{
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  const int64_t seconds = CivilTime_FromLocal(&tm);
  return seconds < 0 ? 0 : static_cast<uint64_t>(seconds) * 1000;
}

}  // namespace

int CalendarInterval_Parse(const json_t* value, uint32_t* kind, uint64_t* interval)
{
  if (!kind || !interval) return CalendarInterval_NO_OUT;
  *kind = CalendarInterval_FIXED;
  *interval = 0;
  if (!value) return CalendarInterval_PARSED;
  if (json_is_integer(value)) {
    *interval = static_cast<uint64_t>(json_integer_value(value));
    return CalendarInterval_PARSED;
  }
  if (!json_is_string(value)) return CalendarInterval_BAD_TYPE;
  const char* text = json_string_value(value);
  if (!text) return CalendarInterval_UNREADABLE;
  for (const Name& name : kNames)
    if (name.text == text) {
      *kind = name.kind;
      return CalendarInterval_PARSED;
    }
  VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "CalendarInterval_Parse: Unknown interval string '%s'", text);
  return CalendarInterval_UNKNOWN_NAME;
}

const char* CalendarInterval_TypeName(uint32_t kind)
{
  if (kind == CalendarInterval_FIXED) return "fixed";
  for (const Name& name : kNames)
    if (name.kind == kind) return name.text.data();
  return "unknown";
}

uint64_t CalendarInterval_NextBoundary(CalendarInterval interval, uint64_t t)
{
  if (!IsCalendar(interval.kind)) return t + interval.interval;
  struct tm tm = LocalTm(t);
  switch (interval.kind) {
    case CalendarInterval_DAILY: tm.tm_mday += 1; break;
    // Seven days after t's date; callers pass a week's start.
    case CalendarInterval_WEEKLY: tm.tm_mday += 7; break;
    case CalendarInterval_MONTHLY:
      tm.tm_mon += 1;
      tm.tm_mday = 1;
      break;
    default:
      tm.tm_mon = 0;
      tm.tm_year += 1;
      tm.tm_mday = 1;
      break;
  }
  return Midnight(tm);
}

uint64_t CalendarInterval_AlignStart(CalendarInterval interval, uint64_t t)
{
  if (!IsCalendar(interval.kind))
    return interval.kind == CalendarInterval_FIXED && interval.interval > 0 ? t / interval.interval * interval.interval
                                                                            : t;
  struct tm tm = LocalTm(t);
  switch (interval.kind) {
    case CalendarInterval_DAILY: break;
    case CalendarInterval_WEEKLY: tm.tm_mday -= (tm.tm_wday + 6) % 7; break;
    case CalendarInterval_MONTHLY: tm.tm_mday = 1; break;
    default:
      tm.tm_mon = 0;
      tm.tm_mday = 1;
      break;
  }
  return Midnight(tm);
}

bool CalendarInterval_SetBack(CalendarInterval interval, uint64_t t, uint64_t now)
{
  const uint64_t runningEnd = CalendarInterval_NextBoundary(interval, CalendarInterval_AlignStart(interval, now));
  return t > CalendarInterval_NextBoundary(interval, runningEnd);
}

void CalendarInterval_Label(CalendarInterval interval, uint64_t t, char* buffer, int size)
{
  if (!buffer || size <= 0) return;
  buffer[0] = '\0';
  const char* format = "%Y-%m-%d %H:%M";
  switch (interval.kind) {
    case CalendarInterval_DAILY: format = "%e %B %Y"; break;
    case CalendarInterval_WEEKLY: format = "Week %V %G"; break;
    case CalendarInterval_MONTHLY: format = "%B %Y"; break;
    case CalendarInterval_YEARLY: format = "%Y"; break;
    default: break;
  }
  // Formatted in full, then cut: the label never depends on how a short buffer is handled.
  std::array<char, CalendarInterval_LABEL_ROOM> text{};
  const struct tm tm = LocalTm(t);
  my_strftime(text.data(), text.size(), format, &tm);
  const size_t length = std::min(std::strlen(text.data()), static_cast<size_t>(size - 1));
  std::memcpy(buffer, text.data(), length);
  buffer[length] = '\0';
  // The padding of "%e" for days 1 to 9.
  if (buffer[0] == ' ') std::memmove(buffer, buffer + 1, length);
}
