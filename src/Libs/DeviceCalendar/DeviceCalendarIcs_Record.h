// The records an event file is read into: the event (filled by DeviceCalendarIcs_Parse) with
// its recurrence rule (DeviceCalendarRRule_Parse). They sit apart so that the event reader and
// the rule expansion, which reads events, each include the records and not the other.
#pragma once

#include <cstdint>

// A parsed rule; all zero when absent or rejected.
struct DeviceCalendarRule {
  int32_t freq;       // 1 DAILY .. 4 YEARLY
  uint64_t interval;  // 1 .. 1000000000
  uint64_t count;     // 0 without COUNT
  uint8_t hasUntil;
  int64_t until;
  uint8_t weekStart;  // WKST weekday, 1 (Monday) by default
  int32_t byDayCount;
  uint16_t byDayWeight[7];    // members per weekday, Sunday first, at most 400
  uint16_t byDayOrdinals[7];  // bit 6 + n for ordinal n (-6..6), bit 6 without ordinal
  uint8_t hasByMonthDay;
  uint32_t byMonthDayPositive;  // bit d for member d
  uint32_t byMonthDayNegative;  // bit d for member -d
  uint8_t hasByMonth;
  uint16_t byMonthWeight[12];  // members per month, January first, at most 400
  uint8_t hasBySetPos;
  uint8_t bySetPosPositive[46];  // bit p for member p (1..366)
  uint8_t bySetPosNegative[46];  // bit p for member -p
};

// The record the reader fills; it points nowhere outside itself.
struct DeviceCalendarEvent {
  char uid[256];
  int64_t start;  // ms
  int64_t end;    // ms, from DTEND, DURATION or the default
  uint8_t allDay;
  int32_t startZone;  // DeviceCalendarIcs_ZONE_*
  char tzid[64];      // DTSTART's TZID, cut at a character boundary; empty without
  uint8_t hasRule;    // not an override and a non-empty RRULE was present
  uint8_t ruleValid;
  DeviceCalendarRule rule;
  char ruleText[256];
  int32_t exdateCount;
  int64_t exdates[64];  // ascending
  uint8_t isOverride;   // a valid RECURRENCE-ID was present
  int64_t recurrenceId;
  int32_t heat;       // X-VORN-HEAT, -1000..1000, 0 when absent or invalid
  int32_t sourceBas;  // X-VORN-SOURCE is "BAS"
  char summary[129];
  uint32_t flags;  // DeviceCalendarIcs_FLAG_*
};
