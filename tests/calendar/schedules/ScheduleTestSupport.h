// What the weekly schedule suites share: items read from JSON texts (through json-parser, as
// the schedule files are read, in a source of its own) and instants of the default zone
// worked out without the system's zone conversion.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "Libs/wScheduleV2/wScheduleV2.h"

namespace schedule_test {

// The item read from the text: the Initialize result, *out set on success.
int ItemFrom(const char* text, wScheduleV2Item** out);
// The text's Read result on a fresh item (disposed afterwards); -100 when it is no JSON.
int ReadResult(const char* text);

// wScheduleV2_SetData of the text; -100 when it is no JSON.
int SetDataFrom(wScheduleV2* schedule, const char* text);

// Seconds of a central European civil time: the UTC offset given in hours (1 winter, 2 summer).
inline int64_t Cet(int year, int month, int day, int hour, int minute, int offsetHours)
{
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  return static_cast<int64_t>(timegm(&tm)) - offsetHours * 3600;
}

}  // namespace schedule_test
