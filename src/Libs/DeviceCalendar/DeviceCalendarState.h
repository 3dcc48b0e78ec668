// Control state of a device calendar: what runs now or comes next, where the chain of
// back-to-back bookings ends, which bookings take part, and whether the booking link is
// online, as one fixed-size record for the calendar booking block.
//
// Computing the state reads every event file and expands recurrences over the next 400
// days, so it is cached per calendar under a key of the calendar's revision, index count and
// generation and the zone checksum, and recomputed only when the key changes, the validity
// time is reached (the next change, at most one hour) or the clock went back. Each file is
// read and expanded once a computation; a series stops expanding once its later slots
// cannot change the state, and the whole computation is bounded by a budget of steps.
// A failed computation keeps the last state until the next change that state names, never
// past it; a computation over the budget is tried again when the calendar changes and at a
// slowing pace, any other failure every 10 s.
// Single-threaded; the titles of a returned record point into the calendar's cache and stay
// valid until its next computation or the calendar's disposal.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Libs/DeviceCalendar/DeviceCalendar.h"

// Limits.
constexpr int DeviceCalendarState_MAX_BOOKINGS = 16;
constexpr size_t DeviceCalendarState_MAX_TITLE = 128;  // bytes of a title
constexpr int DeviceCalendarState_MAX_CHAIN = 4096;    // intervals the chain walk follows
// Work of one computation: wall-time conversions and periods walked (DeviceCalendarRRule).
// Past it the computation fails (-6, answered as -4). Commits keep the counting of the COUNT
// rules to half of it.
constexpr uint64_t DeviceCalendarState_MAX_STEPS = 100000;
static_assert(DeviceCalendar_MAX_COUNT_WORK == DeviceCalendarState_MAX_STEPS / 2);
constexpr size_t DeviceCalendarState_MAX_OVERRIDE_KEYS = 512;    // per master
constexpr uint64_t DeviceCalendarState_WINDOW_MS = 34560000000;  // 400 days
constexpr uint64_t DeviceCalendarState_MAX_VALID_MS = 3600000;   // recomputed at least hourly
constexpr uint64_t DeviceCalendarState_RETRY_MS = 10000;         // after a failed computation
// Retries after computations over the budget wait twice as long each time, up to this: the
// same work would fail again, so it is spent no more often than a good state is recomputed.
constexpr uint64_t DeviceCalendarState_MAX_RETRY_MS = DeviceCalendarState_MAX_VALID_MS;

// Kinds.
enum {
  DeviceCalendarState_KIND_NONE = 0,
  DeviceCalendarState_KIND_ACTIVE = 1,  // a booking runs now
  DeviceCalendarState_KIND_NEXT = 2,    // the next booking lies in the future
};

// Heat codes with a meaning here; codes below -3 control like 0.
enum {
  DeviceCalendarState_HEAT_UNBOOKED = -1,  // active: clears the protection flag
  DeviceCalendarState_HEAT_IGNORED = -2,   // the occurrence is left out entirely
  DeviceCalendarState_HEAT_CLEANING = -3,
};

struct DeviceCalendarStateBooking {
  int heat;     // as controlled (DeviceCalendarState_ControlHeat)
  int rawHeat;  // the event's code
  uint64_t start;
  uint64_t end;
  const char* title;  // SUMMARY cut to 128 bytes, "" without; in the cache's buffer
};

struct DeviceCalendarState {
  int kind;  // DeviceCalendarState_KIND_*
  uint8_t active;
  uint64_t start;     // of the first entry
  uint64_t chainEnd;  // end of the chain that begins with the reported bookings
  uint64_t msToStart;
  uint64_t msToEnd;
  uint8_t protection;  // 0 only when an active booking has heat -1
  uint8_t online;
  int count;
  uint8_t more;  // more bookings qualified than the entries hold
  DeviceCalendarStateBooking bookings[DeviceCalendarState_MAX_BOOKINGS];
};

struct DeviceCalendarStateKey {
  uint64_t revision;
  uint32_t indexCount;
  uint32_t indexGeneration;
  uint32_t zoneChecksum;
  uint64_t computedAt;  // wall ms
  uint64_t validUntil;  // wall ms
  uint8_t valid;
};

// One per calendar, created by the first request and freed with the calendar.
struct DeviceCalendarStateCache {
  uint8_t hasState;
  DeviceCalendarStateKey key;
  DeviceCalendarState state;  // ms-to fields are filled per request
  char* titles;               // owned
  uint32_t computations;
  uint8_t warned;
  uint64_t warnedRevision;  // per-file warnings were logged for this revision
  uint8_t failing;          // the last computation failed (logged once)
  uint64_t steps;           // work of the last computation
  uint64_t changesAt;       // the next change the state names: it is not served from then on
  int failure;              // cause of the last failed computation
  uint64_t retryMs;         // wait before the next retry while failing
};

// The state at wall time now (ms, UTC). 0 current; -1 no record (nothing filled) or no
// calendar ("no booking"); -4 not computable now: the record holds the last good state until
// the next change it names, else "no booking". Clock not set: 0, "no booking", online 0.
// region is the device's zone region, none or empty without.
int DeviceCalendar_GetState(DeviceCalendar* calendar, uint64_t now, bool clockSet, const char* region,
                            DeviceCalendarState* out);
// "No booking": all zero but protection 1.
void DeviceCalendarState_None(DeviceCalendarState* out);
// The code as controlled: codes below -3 become 0, all others stay.
int DeviceCalendarState_ControlHeat(int code);
void DeviceCalendarState_FreeCache(DeviceCalendar* calendar);
// The next request recomputes.
void DeviceCalendarState_Invalidate(DeviceCalendar* calendar);
// How often the state was computed, 0 without a cache.
uint32_t DeviceCalendarState_Computations(const DeviceCalendar* calendar);
// CRC-32 over "TZ", "\n" and the region: a change of either calls for a recomputation.
uint32_t DeviceCalendarState_ZoneChecksum(const char* region);

// Asks the booking-system service for an early sync: -1 no calendar; -2 no booking
// connection; -3 no booking-system service; else the hook's result (1 in flight and a fresh
// one follows, 0 queued, negative not linked).
int DeviceCalendar_RequestSync(DeviceCalendar* calendar, uint64_t timeMs);
// Hands the booking block's old constants over once: -1 no calendar; 0 nothing done (already
// connected or migrated, customer or resources missing or empty); -3 no booking-system
// service; else the hook's result.
int DeviceCalendar_MigrateBlockConstants(DeviceCalendar* calendar, const char* customer, const char* resources,
                                         int daysAhead);
