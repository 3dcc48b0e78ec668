// DateTime: one instant in whole seconds since 1970 with its UTC and local breakdowns and
// texts ("%Y-%m-%d %H:%M:%S", its first 10 and last 8 characters). Local time is the
// process zone, converted by the system library (daylight saving by the zone's rules).
#pragma once

#include <cstdint>
#include <ctime>

inline constexpr int DateTime_TEXT_LENGTH = 19;
inline constexpr int DateTime_DATE_LENGTH = 10;
inline constexpr int DateTime_TIME_LENGTH = 8;

struct DateTime {
  char utc[DateTime_TEXT_LENGTH + 1];
  char utcDate[DateTime_DATE_LENGTH + 1];
  char utcTime[DateTime_TIME_LENGTH + 1];
  struct tm utcTm;
  char local[DateTime_TEXT_LENGTH + 1];
  char localDate[DateTime_DATE_LENGTH + 1];
  char localTime[DateTime_TIME_LENGTH + 1];
  struct tm localTm;
  int64_t epoch;
};

// Results.
enum {
  DateTime_OK = 0,
  DateTime_BAD_LENGTH = -1,   // Parse: a text of another length than 19, 16, 10 or 8
  DateTime_BAD_NUMBERS = -2,  // Parse: a 19- or 16-character text without all its numbers
  DateTime_BAD_TEXT = -3,     // SetEpoch: a text does not come out 19 long; Parse: a bad date,
                              // or a month or day outside the calendar (2026-02-29, 2026-13-01)
  DateTime_BAD_TIME = -4,     // Parse: a bad 8-character time of day
  DateTime_NO_TEXT = -5,      // Parse: the UTC text could not be formed
};

// Clears the record and fills both breakdowns and all texts from the epoch.
int DateTime_SetEpoch(DateTime* t, int64_t seconds);
// Changes the given local fields (a negative argument keeps the field; month 1-12), has the
// zone normalise them (day 32 rolls into the next month) and sets the epoch of the result.
int DateTime_Set(DateTime* t, int year, int month, int day, int hour, int minute, int second);
// Clears the record, then Set.
int DateTime_New(DateTime* t, int year, int month, int day, int hour, int minute, int second);
// n local calendar days later (earlier when negative), keeping the local time of day.
int DateTime_AddDays(DateTime* t, int n);
// Local time from "Y-M-D h:m:s", "Y-M-D h:m", "Y-M-D" (midnight) or "h:m:s" (on 1970-01-01).
// A date must name a day of the calendar; a time of day is normalised as Set does.
int DateTime_Parse(DateTime* t, const char* text);

// The instant of a local date and time (normalised by the zone as Set does).
int64_t DateTime_LocalEpoch(int year, int month, int day, int hour, int minute, int second);
// Seconds of the local time of day.
inline int DateTime_LocalSecondOfDay(const DateTime* t)
{
  return t->localTm.tm_hour * 3600 + t->localTm.tm_min * 60 + t->localTm.tm_sec;
}
