// DeviceCalendarService: the service "Calendar". It owns the open device calendars (at most
// 16, in the order of opening) and answers the apps' requests on them: list the calendars,
// list and read their event files page by page, commit changes under the app's txid, ask what
// became of a txid, rename, connect to or disconnect from a booking system and ask for an
// early sync. Requests reach it only through the service framework, encrypted and admitted by
// the ownership gate. A closed calendar's declared-unknown txids are parked here until it is
// opened again, so a late commit of such a txid stays refused while the service runs.
//
// At start every calendar folder left with a ".journal" has its interrupted commit finished.
// Single-threaded: the booking block and the booking-system service use the open records
// from the same thread.
#pragma once

#include <jansson.h>

#include <cstdint>

#include "Libs/DeviceCalendar/DeviceCalendar.h"
#include "Libs/Services/Service.h"

struct ComMessage;

inline constexpr const char* DeviceCalendarService_UUID = "4d6c7a93-155a-44b1-8d63-6881381473a6";
inline constexpr const char* DeviceCalendarService_NAME = "Calendar";
inline constexpr const char* DeviceCalendarService_ICON = "0000000";

// Limits.
constexpr int DeviceCalendarService_MAX_OPEN = 16;
constexpr int DeviceCalendarService_MAX_PARKED = 16;
constexpr size_t DeviceCalendarService_PAGE_BYTES = 16384;  // of "read": file sizes on one page
constexpr size_t DeviceCalendarService_MAX_NAME = 141;      // bytes of an event file name
constexpr size_t DeviceCalendarService_MAX_ETAG = 19;
constexpr size_t DeviceCalendarService_MAX_REGION = 64;
constexpr uint32_t DeviceCalendarService_MAX_RESOURCES = DeviceCalendar_MAX_RESOURCES;
constexpr size_t DeviceCalendarColor_SIZE = 8;  // "#rrggbb" and NUL

// The declared-unknown set of a closed calendar.
struct DeviceCalendarParked {
  char id[37];
  uint64_t unknown[DeviceCalendar_UNKNOWN_SET];
  uint32_t count;
};

struct DeviceCalendarService {
  Service* service;  // first field, as for every service module
  DeviceCalendar* open[DeviceCalendarService_MAX_OPEN];
  int count;
  uint8_t warned;                // "more than 16 calendars" was logged since the last close
  DeviceCalendarParked* parked;  // oldest first; created on first use, freed when empty
  int parkedCount;
};

extern DeviceCalendarService* g_DeviceCalendar;

// 0 started; 1 already running; -1 out of memory; -2 the registration failed (logged).
int DeviceCalendarService_Initialize();
// Disposes every open calendar, forgets the parked sets, unregisters and frees the service.
void DeviceCalendarService_Dispose();

// DeviceCalendarService_Open results.
enum {
  DeviceCalendarService_OPENED = 0,
  DeviceCalendarService_BAD_ARGUMENT = -1,  // not running, no out slot or not a UUID
  DeviceCalendarService_NOT_OPENED = -2,    // logged
  DeviceCalendarService_TOO_MANY = -3,      // 16 open; logged once until a calendar closes
};
// The open calendar with this id (without regard to case), opened when needed with the name
// (none: "Calendar"). The record stays the service's until DeviceCalendarService_Close.
int DeviceCalendarService_Open(const char* id, const char* name, DeviceCalendar** out);
// Disposes an open calendar, parking its declared-unknown txids: 0; -1 not open here.
int DeviceCalendarService_Close(DeviceCalendar* calendar);
// The open calendar with this id without regard to case; none also when not running.
DeviceCalendar* DeviceCalendarService_Find(const char* id);
// Finishes the interrupted commit of every calendar folder that holds a ".journal".
void DeviceCalendarService_RecoverAll();

// The device's zone region ("timezone/region" of the core configuration) when it is a safe
// name, else none. The text lives until the next call.
const char* DeviceCalendarService_Region();
// {"id", "name", "color", "tz", "revision", "count", "bas"[, "created"]}: new reference, or
// none for a lack of memory.
json_t* DeviceCalendarService_CalendarJSON(DeviceCalendar* calendar, bool withCreated);
// The booking connection as apps see it; JSON null when the calendar is not connected; none
// for a lack of memory.
json_t* DeviceCalendarService_BasJSON(DeviceCalendar* calendar);
// "#rrggbb" from the id's first four hexadecimal digits; "" when the id is not a UUID.
void DeviceCalendarColor_FromUUID(const char* id, char out[DeviceCalendarColor_SIZE]);

// The service's received callback: one request of an app, answered with a code and a reply.
int DeviceCalendarService_Received(void* context, ComMessage* message, json_t* body, json_t** reply, uint64_t now);
