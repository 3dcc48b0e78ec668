// Booking files of a calendar: the connection to a booking system stored in "bas" of
// "calendar.json", the "bas-" files that mirror a fetched booking list (replaced through the
// journaled commit machinery), the online flag, the booking generation and the hook slots
// through which the calendar side reaches the booking-system service.
#pragma once

#include <cstddef>
#include <cstdint>

#include <jansson.h>

#include "Libs/DeviceCalendar/DeviceCalendar.h"

constexpr int DeviceCalendar_DEFAULT_DAYS_AHEAD = 7;
constexpr int DeviceCalendar_MAX_DAYS_AHEAD = 365;

struct DeviceCalendarBasConnection {
  char provider[65];
  char customer[37];
  char resources[DeviceCalendar_MAX_RESOURCES][37];
  uint32_t count;
  int daysAhead;
  uint64_t synced;
};

// One booking as the list lends it.
struct DeviceCalendarBasBooking {
  const char* id;
  const char* resource;
  uint64_t start;
  uint64_t end;
  uint64_t created;  // 0: none given
  int heat;
  const char* title;
  const char* signature;
};

struct DeviceCalendarBasList {
  uint32_t count;
  int (*get)(void* user, uint32_t position, DeviceCalendarBasBooking* booking);  // 0 filled
  void* user;
};

struct DeviceCalendarBasStats {
  uint32_t written;
  uint32_t unchanged;
  uint32_t removed;
  uint32_t kept;
  uint32_t dropped;
  uint32_t invalid;
  uint8_t changed;
};

// Hook slots, filled by the booking-system service while it runs; empty otherwise.
extern int (*g_DeviceCalendar_SyncHook)(DeviceCalendar* calendar, uint64_t nowMs, int unused);
extern int (*g_DeviceCalendar_MigrateHook)(DeviceCalendar* calendar, const char* customer, const char* resources,
                                           int daysAhead);
extern json_t* (*g_DeviceCalendarService_ProvidersHook)();
extern uint64_t (*g_DeviceCalendarService_OnlineTimeoutHook)();

// -2 no calendar or no connection; -1 the stored connection is invalid; 0 and a copy.
int DeviceCalendar_GetBas(const DeviceCalendar* calendar, DeviceCalendarBasConnection* connection);
// 0 or -1 (invalid).
int DeviceCalendar_BasFromJSON(const json_t* json, DeviceCalendarBasConnection* connection);
// The JSON form (new reference), or none for a lack of memory.
json_t* DeviceCalendar_BasToJSON(const DeviceCalendarBasConnection* connection);
int DeviceCalendar_BasSameSource(const DeviceCalendarBasConnection* a, const DeviceCalendarBasConnection* b);
// Connects, reconnects or (none) disconnects: 0; -1; -4; -7; a settle error.
int DeviceCalendar_SetBas(DeviceCalendar* calendar, const DeviceCalendarBasConnection* connection);
void DeviceCalendar_SetBasStatus(DeviceCalendar* calendar, int code, const char* text);
// Makes the booking files match the list for the window from..to: 0; -1 bad arguments or an
// unsorted list; -4; -7; a settle error.
int DeviceCalendar_ReplaceBasEvents(DeviceCalendar* calendar, const DeviceCalendarBasList* list, uint64_t from,
                                    uint64_t to, uint64_t syncedAt, DeviceCalendarBasStats* stats);
int DeviceCalendar_IsOnline(const DeviceCalendar* calendar, uint64_t nowMs, int clockSet);
// Never 0; wraps from the largest value to 1.
uint32_t DeviceCalendar_NextBasGeneration();
