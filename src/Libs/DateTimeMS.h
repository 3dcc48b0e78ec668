// The date-time record and locale-independent time texts, over the clocks of SystemClock.h.
//
// Seconds are 64-bit throughout, so instants after 2038-01-19T03:14:07Z neither wrap nor
// clamp.
//
// A DateTimeMS holds one instant in UTC and local forms with ready texts. It can only be
// set once the process time zone has been applied (TZ and tzset, then
// g_DateTimeMS_TimeZoneApplied = 1): until then DateTimeMS_SetEpoch and everything built
// on it fail with -1 and leave the record untouched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "Libs/SystemClock.h"

struct wString;

// The core raises this once it has applied the configured time zone.
extern uint8_t g_DateTimeMS_TimeZoneApplied;

constexpr size_t kDateTimeTextSize = 128;  // "YYYY-MM-DD HH:MM:SS.mmm" and longer years
constexpr size_t kDateTimeDateSize = 11;   // "YYYY-MM-DD"
constexpr size_t kDateTimeTimeSize = 9;    // "HH:MM:SS"
// Smallest buffer the local formatters accept.
constexpr size_t kDateTimeFormatMinSize = 20;

struct DateTimeMS {
  char utcText[kDateTimeTextSize];
  char utcDate[kDateTimeDateSize];
  char utcTime[kDateTimeTimeSize];
  struct tm utcTm;
  char localText[kDateTimeTextSize];
  char localDate[kDateTimeDateSize];
  char localTime[kDateTimeTimeSize];
  struct tm localTm;
  uint64_t epoch;  // ms since 1970-01-01 00:00:00 UTC
};

// Fills every field from the instant: 0, or -1 before the time zone is applied.
int DateTimeMS_SetEpoch(DateTimeMS* dt, uint64_t epochMS);
// The current wall-clock time; on failure the record is left as it was.
int DateTimeMS_Now(DateTimeMS* dt);
int DateTimeMS_AddMinutes(DateTimeMS* dt, int64_t minutes);
// Local calendar arithmetic: the local time of day stays across daylight-saving changes.
int DateTimeMS_AddDays(DateTimeMS* dt, int days);
// Replaces the fields whose argument is not negative in the record's UTC (utc 1) or local
// (utc 0) broken-down time and sets the record from them: 0 or -1.
int DateTimeMS_Set(DateTimeMS* dt, int year, int month, int day, int hour, int minute, int second, int utc);
// Parses text with my_strptime and format: 0, -1 no match, -2 setting failed (logged).
int DateTimeMS_ParseCustom(DateTimeMS* dt, const char* text, int utc, const char* format);
// Fixed forms by length: 19 "Y-m-d H:M:S", 16 "Y-m-d H:M", 10 "Y-m-d", 8 "H:M:S".
// 0, -1 other length, -2 .. -4 the form does not scan, -5 / -6 the other form's text.
int DateTimeMS_Parse(DateTimeMS* dt, const char* text, int utc);
// DateTimeMS_Parse of a local text into *epochMS: 0, -1 missing argument, or the parse code.
int DateTimeMS_ParseLocalToEpoch(const char* text, uint64_t* epochMS);
// "YYYY-MM-DD HH:MM:SS" local: -1 without a buffer or below kDateTimeFormatMinSize, else
// the DateTimeMS_SetEpoch result (the empty text on failure).
int DateTimeMS_FormatLocalDateTime(uint64_t epochMS, char* buffer, size_t size);
// As above, the date alone at local midnight.
int DateTimeMS_FormatLocalDateOrDateTime(uint64_t epochMS, char* buffer, size_t size);

// Locale-independent strftime: characters written, 0 and the empty text when the size is 0
// or the result does not fit.
size_t my_strftime(char* buffer, size_t size, const char* format, const struct tm* tm);
// Parses text by format into the fields given (any may be none): the position after the
// parsed part, or none when the text does not match.
const char* my_strptime(const char* text, const char* format, int* second, int* minute, int* hour, int* day, int* month,
                        int* year, int* weekday);
// Seconds since 1970 of the fields read as UTC; out-of-range fields carry over.
int64_t my_timegm(const struct tm* tm);
// Appends "%id %ih %im %is", leaving out leading zero units.
int time_PrintFromSeconds(wString* s, uint32_t seconds);
// System strftime of the instant (default "%Y-%m-%d %H:%M:%S"), UTC when utc is 1 else
// local, into buffer/size or g_TimeBuffer; returns the text.
char* ms_time_to_string(const char* format, uint64_t epochMS, int utc, char* buffer, size_t size);
