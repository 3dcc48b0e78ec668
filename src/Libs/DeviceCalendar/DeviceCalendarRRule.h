// Recurrence rules and civil time of the device calendars.
//
// A rule is a subset of the iCalendar RRULE, parsed all or nothing into a fixed record.
// Expansion walks a recurring event period by period and hands each occurrence inside a
// window to a consumer, never holding the whole series. The civil-time operations convert
// proleptic Gregorian dates and device-local wall times to instants and back; the device
// zone is the process "TZ" rule, reached only through CivilTime_Local, so a zone change
// takes effect on the next call.
//
// Instants are signed 64-bit milliseconds since 1970-01-01T00:00:00Z; months count from 0;
// weekdays are 0 Sunday to 6 Saturday. Nothing here logs or keeps state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Libs/DeviceCalendar/DeviceCalendarIcs_Record.h"

// Limits of a rule and of one expansion.
constexpr uint64_t DeviceCalendarRRule_MAX_INTERVAL = 1000000000;
constexpr uint64_t DeviceCalendarRRule_MAX_COUNT = 1000000000000000;
constexpr uint16_t DeviceCalendarRRule_MAX_WEIGHT = 400;         // per weekday or month
constexpr int DeviceCalendarRRule_MAX_SETPOS = 366;              // BYSETPOS magnitude
constexpr int DeviceCalendarRRule_MAX_PERIODS = 20000;           // per walk
constexpr int DeviceCalendarRRule_MAX_CANDIDATES = 372;          // per period: 12 months x 31 days
constexpr int DeviceCalendarRRule_MAX_SLOTS = 5000;              // inside the window, per expansion
constexpr int64_t DeviceCalendarRRule_LAST_YEAR = 9999;          // no occurrence after it
constexpr int64_t DeviceCalendarRRule_END_MS = 253402300800000;  // 10000-01-01T00:00:00Z
constexpr uint64_t DeviceCalendarRRule_MAX_COUNT_STEPS = 4000;   // counting a COUNT rule, refused at commit beyond

// Result codes.
enum {
  DeviceCalendarRRule_OK = 0,
  DeviceCalendarRRule_REJECTED = -1,  // Parse: rule outside the subset; Expand: the event is an override
  DeviceCalendarRRule_BAD_ARGUMENT = -2,
  DeviceCalendarRRule_NO_MEMORY = -3,
  DeviceCalendarRRule_OVER_BUDGET = -4,  // ExpandCounted: the budget was spent, the walk stopped there
};

// Work of expansions counted against a limit. A step is a wall-time conversion or a period
// walked without one; steps accumulate over the expansions that share the record.
struct DeviceCalendarRRule_Budget {
  uint64_t steps;
  uint64_t limit;
};

// Frequencies.
enum {
  DeviceCalendarRRule_DAILY = 1,
  DeviceCalendarRRule_WEEKLY = 2,
  DeviceCalendarRRule_MONTHLY = 3,
  DeviceCalendarRRule_YEARLY = 4
};

// Device-local breakdown of an instant.
struct DeviceCalendarCivilTime {
  int64_t year;
  int32_t month;  // 0 January .. 11 December
  int32_t day;    // 1..31
  int32_t hour;
  int32_t minute;
  int32_t second;
  int32_t weekday;  // 0 Sunday
};

// One delivered occurrence, valid only during the consumer's call.
struct DeviceCalendarOccurrence {
  int64_t start;
  int64_t end;
  uint8_t hasRecurrenceId;
  int64_t recurrenceId;  // 0 without
  uint8_t isOverride;    // 1 when it comes from an override event
  uint8_t allDay;
  const DeviceCalendarEvent* event;  // the recurring event, the override, or the single event
};

// The consumer: 0 goes on, anything else stops the whole expansion.
using DeviceCalendarRRule_Callback = int (*)(void* user, const DeviceCalendarOccurrence* occurrence);

// Parses an RRULE value of length bytes: 0 accepted; -1 rejected (record zeroed); -2 rule or
// text null.
int DeviceCalendarRRule_Parse(DeviceCalendarRule* rule, const char* text, size_t length);

// Delivers the occurrences of event in [from, to): slots of a recurring event by their start
// (at most 5000 counted in the window, EXDATEs and overridden slots left out, then its
// overrides from the array), a single event or an override when it overlaps the window.
// 0 done (also when the consumer stopped); -1 event is an override; -2 event or callback
// null, or overrides null with a count; -3 out of memory.
int DeviceCalendarRRule_Expand(const DeviceCalendarEvent* event, const DeviceCalendarEvent* const* overrides,
                               size_t overrideCount, int64_t from, int64_t to, DeviceCalendarRRule_Callback callback,
                               void* user);

// Expand, counting its work in budget (none: unbounded). Walks start at the period that
// reaches the window; a COUNT rule counts the slots before it at day level. -4 as soon as
// the steps pass the limit; what was delivered until then stands.
int DeviceCalendarRRule_ExpandCounted(const DeviceCalendarEvent* event, const DeviceCalendarEvent* const* overrides,
                                      size_t overrideCount, int64_t from, int64_t to,
                                      DeviceCalendarRRule_Callback callback, void* user,
                                      DeviceCalendarRRule_Budget* budget);
// Steps that counting a COUNT rule's slots takes, from DTSTART until COUNT or the walk runs
// out: the most an expansion of this event spends before its window at any time. Stops
// counting once past limit; 0 for an event without a COUNT rule.
uint64_t DeviceCalendarRRule_CountSteps(const DeviceCalendarEvent* event, uint64_t limit);

// The instant of a civil date and time; fields outside their ranges carry over. UtcInstant
// reads them as UTC, LocalInstant as device-local wall time (a repeated time gives its first
// occurrence, a skipped one moves forward by the gap), ZonedInstant as wall time of the device
// zone named by a TZID (a repeated time gives the occurrence whose offset holds at the wall
// time read as UTC).
int64_t DeviceCalendarRRule_UtcInstant(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                                       int64_t second);
int64_t DeviceCalendarRRule_LocalInstant(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                                         int64_t second);
int64_t DeviceCalendarRRule_ZonedInstant(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                                         int64_t second);
// Device-local breakdown, seconds floored (-1 ms is 23:59:59 of 1969-12-31 in UTC).
void DeviceCalendarRRule_LocalParts(int64_t ms, DeviceCalendarCivilTime* parts);
// The device zone's offset from UTC at an instant, in ms; 0 only where the system library
// cannot convert the instant.
int64_t DeviceCalendarRRule_LocalOffset(int64_t ms);

// How a date or date-time value was resolved.
enum DeviceCalendarRRule_Zone {
  DeviceCalendarRRule_LOCAL = 0,    // floating wall time, or a date at local midnight
  DeviceCalendarRRule_UTC = 1,      // ends in "Z"
  DeviceCalendarRRule_REGION = 2,   // TZID equal to the device's region
  DeviceCalendarRRule_FOREIGN = 3,  // another TZID, read as device-local wall time
};

// Reads a date or date-time value, YYYYMMDD, YYYYMMDDTHHMMSS or YYYYMMDDTHHMMSSZ (trimmed),
// as the event reader and the rule parser (UNTIL) take it. A date, or any value when
// valueDate is set, is device-local midnight; "Z" is UTC; a wall time with a TZID equal to
// region (ASCII, any case; region not empty) is a zoned wall time, any other wall time device
// local. False when the value does not read.
bool DeviceCalendarRRule_ReadDate(std::string_view value, bool valueDate, std::string_view tzid,
                                  std::string_view region, int64_t* ms, DeviceCalendarRRule_Zone* zone);
