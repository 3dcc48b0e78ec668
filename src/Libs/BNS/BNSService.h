// BNSService: the service "BNS". It keeps connected open device calendars filled with the
// bookings of the configured booking servers: one link per connected open calendar, one HTTP
// request at a time, the customer's names fetched at most once a day, every outcome written
// into the calendar's status. It fills the calendar side's hook slots while it exists and
// answers "status", "list" and "sync". Single-threaded, on the main loop.
#pragma once

#include <jansson.h>

#include <cstddef>
#include <cstdint>

#include "Libs/DeviceCalendar/DeviceCalendarBas.h"

struct Service;
struct ComMessage;
struct SimpleHTTPClient;

inline constexpr const char* BNSService_UUID = "5aee4368-c611-410b-abf4-4422939b5c0c";
inline constexpr const char* BNSService_NAME = "BNS";

constexpr int BNSService_MAX_PROVIDERS = 8;
constexpr int BNSService_MAX_LINKS = 16;
constexpr size_t BNSService_NAME_LIMIT = 128;
constexpr uint64_t BNSService_NAMES_MAX_AGE_MS = 86400000;
constexpr uint64_t BNSService_FIRST_RETRY_MS = 60000;
constexpr uint32_t BNSService_IO_CHUNK = 2048;

enum BNSService_Kind {
  BNSService_CUSTOMER = 1,  // "GetCustomerData"
  BNSService_RESOURCE = 2,  // "GetResourceData"
};

struct BNSProvider {
  char id[65];
  char name[BNSService_NAME_LIMIT + 1];
  char url[513];
  char clientID[37];
  char clientKey[37];
};

struct BNSLink {
  char id[37];
  DeviceCalendar* calendar;
  uint32_t generation;
  bool valid;
  DeviceCalendarBasConnection connection;
  char* customerName;
  char* resourceNames[DeviceCalendar_MAX_RESOURCES];
  uint64_t namesTime;
  uint64_t lastAttempt;
  uint32_t failures;
  uint64_t nextDue;
};

struct BNSRequest {
  bool active;
  SimpleHTTPClient* client;
  int kind;
  BNSLink* link;  // none once the link went or changed: the result is dropped
  uint32_t generation;
  uint64_t startMonotonic;
  uint64_t startWall;
  uint64_t windowStart;
  uint64_t windowEnd;
  char* body;
  size_t bodyLength;
  size_t sent;
  char* response;
  size_t length;
  size_t capacity;
  bool overflow;
};

struct BNSService {
  Service* service;  // first field, as for every service module
  BNSProvider providers[BNSService_MAX_PROVIDERS];
  int providerCount;
  char fetchFrom[33];
  uint64_t pollInterval;
  uint64_t onlineTimeout;
  uint64_t requestTimeout;
  bool configured;
  BNSLink* links[BNSService_MAX_LINKS];
  int linkCount;
  int cursor;
  BNSRequest request;
  BNSLink* continuation;  // its "GetResourceData" follows on the next tick
  uint64_t continuationWall;
  bool resync;
};

extern BNSService* g_BNSService;

// 1 already initialised; -1 out of memory; -2 the registration failed (logged); 0.
int BNSService_Initialize();
// Drops the request, removes the links, clears its hooks, unregisters and frees the service.
void BNSService_Dispose();

// Service callbacks.
json_t* BNSService_Configure(void* context, json_t* app);
int BNSService_WorkCallback(void* context, uint64_t now);
int BNSService_StopCallback(void* context);
int BNSService_Received(void* context, ComMessage* message, json_t* body, json_t** reply, uint64_t now);
// The configuration as apps may read it: every provider without its "clientKey".
json_t* BNSService_PublicConfig(const json_t* app);
// The service's check of a configuration written from outside: "providers", when given, must
// be an array, and every provider (and the old single-provider keys) must pass the start-up
// check of its id, url, clientID and clientKey (a missing clientKey passes: the stored one of
// that id and url stays). 0, or -1 with "provider #<index>: <reason>" (or the bare reason for
// "providers" or the old keys) in why.
int BNSService_CheckConfig(const json_t* app, char* why, size_t size);

// One scheduling pass at these times.
void BNSService_Tick(uint64_t wallMS, uint64_t monotonicMS);
// A time of the configuration: the default when not a non-negative integer, clamped to
// minimum and (when not 0) maximum, written back when it differs.
uint64_t BNSService_ConfigMs(json_t* object, const char* key, uint64_t fallback, uint64_t minimum, uint64_t maximum);

// Hooks of the calendar side.
int BNSService_RequestSync(DeviceCalendar* calendar, uint64_t nowMS, int unused);
json_t* BNSService_ProvidersJSON();
uint64_t BNSService_OnlineTimeout();

// The "busy" value of "status": a request in flight or a continuation waiting.
bool BNSService_IsBusy();
bool BNSService_IsConfigured();
// The name made of the customer and resource names, stored unless the user named it.
void BNSService_AutoName(DeviceCalendar* calendar, const char* customerName, char* const* resourceNames,
                         uint32_t count);
// "customer – resource, resource" as the automatic name; at most 128 bytes.
void BNSService_MakeName(const char* customerName, char* const* resourceNames, uint32_t count,
                         char out[BNSService_NAME_LIMIT + 1]);
// Lends booking position of a BNSBookingList (user) to the calendar's booking files: 0 or -1.
int BNSService_GetBooking(void* user, uint32_t position, DeviceCalendarBasBooking* booking);

// Legacy schedules in "bns": each folder becomes the connection of the calendar with its id,
// once. The number migrated; -1 without the service; 0 without a "bns" folder.
int BNSService_MigrateLegacy();
// 1 when the folder was migrated (or a cut migration of it finished), else 0.
int BNSService_MigrateOne(const char* uuid);
// The calendar hook for a calendar block's old booking constants: -1 absent arguments or no
// valid connection in them, 0 already connected or migrated, else DeviceCalendar_SetBas's.
int BNSService_MigrateBlock(DeviceCalendar* calendar, const char* customer, const char* resources, int daysAhead);
