// iCalendar event files of the device calendars: one VEVENT per file.
//
// The reader turns the text of one file into a fixed-size record, accepting a small subset
// of iCalendar, reading everything else past and reporting what it simplified as flag bits.
// The writer produces the text of a booking event into the caller's buffer. Both run on the
// caller's thread and keep no state; wall times go through the civil-time operations of
// DeviceCalendarRRule in the device zone.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Libs/DeviceCalendar/DeviceCalendarIcs_Record.h"
#include "Libs/DeviceCalendar/DeviceCalendarRRule.h"

// Limits.
constexpr size_t DeviceCalendarIcs_MAX_TEXT = 8192;      // bytes of one file
constexpr size_t DeviceCalendarIcs_MAX_UID = 255;        // bytes
constexpr size_t DeviceCalendarIcs_MAX_TZID = 63;        // bytes kept
constexpr size_t DeviceCalendarIcs_MAX_RULE_TEXT = 255;  // bytes kept
constexpr int DeviceCalendarIcs_MAX_EXDATES = 64;
constexpr size_t DeviceCalendarIcs_MAX_SUMMARY = 128;  // bytes
constexpr int32_t DeviceCalendarIcs_MAX_HEAT = 1000;   // heat lies in -1000..1000
constexpr size_t DeviceCalendarIcs_MAX_LINE = 75;      // octets of a written line
constexpr size_t DeviceCalendarIcs_MAX_PROPERTY_NAME = 64;
constexpr int64_t DeviceCalendarIcs_MAX_END = 8640000000000000;   // end from a DURATION
constexpr int64_t DeviceCalendarIcs_MAX_DURATION_DAYS = 4000000;  // all-day DURATION
constexpr const char* DeviceCalendarIcs_PRODID = "-//Pask//VornCore DeviceCalendar//EN";

// Result codes of the reader and the writer.
enum {
  DeviceCalendarIcs_OK = 0,
  DeviceCalendarIcs_BAD_ARGUMENT = -1,  // Parse: event or text null; Write: null, capacity 0 or invalid record
  DeviceCalendarIcs_TOO_LONG = -2,      // Parse: length above 8192; Write: the text did not fit
  DeviceCalendarIcs_NO_MEMORY = -3,
  DeviceCalendarIcs_NO_EVENT = -4,   // no BEGIN:VEVENT, or the text ends before END:VEVENT
  DeviceCalendarIcs_BAD_START = -5,  // DTSTART missing or unreadable
  DeviceCalendarIcs_BAD_UID = -6,    // UID (or fallback) over 255 bytes or with a NUL byte
};

// How DTSTART was written.
enum {
  DeviceCalendarIcs_ZONE_FLOATING = 0,
  DeviceCalendarIcs_ZONE_UTC = 1,
  DeviceCalendarIcs_ZONE_DATE = 2,
  DeviceCalendarIcs_ZONE_REGION = 3,  // TZID equal to the device's region
  DeviceCalendarIcs_ZONE_OTHER = 4,   // any other TZID
};

// Soft findings in DeviceCalendarEvent::flags; a set bit never fails the read.
enum : uint32_t {
  DeviceCalendarIcs_FLAG_FOREIGN_ZONE = 0x01,   // a TZID other than the region read as device-local
  DeviceCalendarIcs_FLAG_RULE_REJECTED = 0x02,  // only DTSTART controls
  DeviceCalendarIcs_FLAG_EXDATES_CUT = 0x04,    // more than 64 EXDATEs, the 64 latest kept
  DeviceCalendarIcs_FLAG_SUMMARY_CUT = 0x08,
  DeviceCalendarIcs_FLAG_RULE_TEXT_CUT = 0x10,  // ruleText cut; the rule was parsed whole
  DeviceCalendarIcs_FLAG_HEAT_INVALID = 0x20,
  DeviceCalendarIcs_FLAG_HEAT_CLAMPED = 0x40,
  DeviceCalendarIcs_FLAG_NO_UID = 0x80,  // the fallback UID was used
};

struct DeviceCalendarIcsProperty {
  const char* name;   // 1..64 of A-Z, 0-9 and "-"
  const char* value;  // escaped when written
};

// The record the writer reads; the caller owns every text.
struct DeviceCalendarIcsEvent {
  const char* uid;
  int64_t stamp;  // DTSTAMP
  int64_t start;
  int64_t end;
  const char* summary;  // null: no SUMMARY
  int32_t heat;
  uint8_t sourceBas;  // 1 writes X-VORN-SOURCE:BAS
  const DeviceCalendarIcsProperty* properties;
  uint32_t propertyCount;
};

// Reads one file's bytes (any bytes, not NUL-terminated). fallbackUid (null counts as empty)
// stands in for a missing UID; region is the device's zone region, null or empty without.
// 0 read; -1 event or text null; -2 length above 8192; -3 out of memory; -4 no complete
// VEVENT; -5 bad DTSTART; -6 bad UID. The record is zeroed at entry and on every failure.
int DeviceCalendarIcs_Parse(DeviceCalendarEvent* event, const char* text, size_t length, const char* fallbackUid,
                            const char* region);

// Writes a booking event as NUL-terminated text: 0 and *length its bytes; -1 a null
// argument, capacity 0 or an invalid record; -2 it did not fit. *length is 0 at entry; on
// failure a non-empty buffer holds the empty string.
int DeviceCalendarIcs_Write(const DeviceCalendarIcsEvent* event, char* buffer, size_t capacity, size_t* length);

// The UTC stamp "YYYYMMDDTHHMMSSZ" of an instant in 0..253402300799999 (milliseconds
// dropped) into at least 17 bytes.
void DeviceCalendarIcs_FormatUtc(int64_t ms, char* buffer);
