// CalendarInterval: a period length, either a fixed number of milliseconds or a calendar
// period of the local time (day, ISO week from Monday, month, year).
//
// All times are u64 milliseconds of the wall clock. Calendar kinds work in the process time
// zone (localtime and mktime); their results are whole seconds times 1000, so milliseconds
// are dropped. Fixed intervals align on a grid counted from the epoch (UTC). The module
// keeps no state; errors are logged under "CalendarInterval".
#pragma once

#include <jansson.h>

#include <cstddef>
#include <cstdint>

enum CalendarInterval_Kind : uint32_t {
  CalendarInterval_FIXED = 0,
  CalendarInterval_DAILY = 1,
  CalendarInterval_WEEKLY = 2,
  CalendarInterval_MONTHLY = 3,
  CalendarInterval_YEARLY = 4,
};

// CalendarInterval_Parse.
enum CalendarInterval_ParseResult : int {
  CalendarInterval_PARSED = 0,
  CalendarInterval_NO_OUT = -1,        // an out pointer is missing
  CalendarInterval_UNREADABLE = -2,    // the string's text cannot be read
  CalendarInterval_UNKNOWN_NAME = -3,  // a text other than the four names (logged)
  CalendarInterval_BAD_TYPE = -4,      // not an integer or a string (a real is refused)
};

// Labels are formatted into this much room before they are cut to the caller's buffer.
inline constexpr size_t CalendarInterval_LABEL_ROOM = 128;

struct CalendarInterval {
  uint32_t kind;      // CalendarInterval_Kind; any other value behaves as fixed
  uint64_t interval;  // ms, kind fixed only
};

// Both outs become fixed 0 first. No value gives fixed 0; an integer is a fixed interval of
// that many ms; "daily", "weekly", "monthly" and "yearly" (exact case) the calendar kinds.
int CalendarInterval_Parse(const json_t* value, uint32_t* kind, uint64_t* interval);
// "fixed", "daily", "weekly", "monthly", "yearly", or "unknown" for any other kind.
const char* CalendarInterval_TypeName(uint32_t kind);
// Fixed (and unknown kinds): t + interval. Calendar kinds: the next local midnight one day,
// seven days, the first of the next month or the next 1 January after t's local date.
uint64_t CalendarInterval_NextBoundary(CalendarInterval interval, uint64_t t);
// The start of the period that holds t: floor(t / interval) * interval for a fixed interval
// above 0 (t itself for 0 and unknown kinds); local midnight of t's day, of the Monday of
// its week, of the first of its month or of 1 January of its year.
uint64_t CalendarInterval_AlignStart(CalendarInterval interval, uint64_t t);
// Whether a schedule's next time t lies beyond the end of the period after the one that
// holds now: further ahead than a schedule kept on this clock can be, so the wall clock was
// set back by more than a period since it was reckoned.
bool CalendarInterval_SetBack(CalendarInterval interval, uint64_t t, uint64_t now);
// A short English label of the period that starts at t ("5 March 2025", "Week 01 2025",
// "March 2025", "2025", fixed "2025-03-05 10:15"), cut to size - 1 characters. Nothing for
// no buffer or a size of 0.
void CalendarInterval_Label(CalendarInterval interval, uint64_t t, char* buffer, int size);
