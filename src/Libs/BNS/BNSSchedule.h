// BNSSchedule: reader of the booking schedules kept before device calendars existed, one
// folder "bns/<uuid>" each with "schedule.json", "customer.json" (names) and "bookings.json"
// (the bookings of the last sync). The files are only read, never changed.
#pragma once

#include <jansson.h>

#include <cstddef>
#include <cstdint>

#include "Libs/BNS/BNSProtocol.h"

constexpr const char* BNSSchedule_FOLDER = "bns";
constexpr uint32_t BNSSchedule_MAX_RESOURCES = 16;
constexpr int BNSSchedule_MAX_DAYS_AHEAD = 365;
constexpr size_t BNSSchedule_NAME_LIMIT = 128;

struct BNSLegacySchedule {
  char uuid[BNSProtocol_UUID_SIZE];  // the folder name
  char customer[BNSProtocol_UUID_SIZE];
  char resourceIds[BNSSchedule_MAX_RESOURCES][BNSProtocol_UUID_SIZE];
  const char* resources[BNSSchedule_MAX_RESOURCES];  // points into resourceIds
  uint32_t count;
  int daysAhead;
  bool hasList;          // "bookings.json" was read and valid
  bool bookingsDamaged;  // "bookings.json" is there but could not be read or parsed
  BNSBookingList bookings;
  uint64_t synced, from, to;
  char* customerName;                              // none: unknown
  char* resourceNames[BNSSchedule_MAX_RESOURCES];  // by index; none: unknown
  uint64_t fetched;
};

// Reads the folder bns/<uuid>: 0 and *out, -1 no output or not a UUID, -2 out of memory,
// -3 "schedule.json" missing or invalid. A bad "bookings.json" or "customer.json" leaves the
// list absent or the names empty.
int BNSSchedule_Read(const char* uuid, BNSLegacySchedule** out);
// 1 when the schedule names a customer and at least one resource.
int BNSSchedule_IsSyncable(const BNSLegacySchedule* schedule);
void BNSSchedule_Dispose(BNSLegacySchedule* schedule);
// Splits a resource text at commas, semicolons, blanks, tabs and line ends into up to 16
// unique UUID texts; their number (0 for absent arguments). Skipped tokens are logged.
uint32_t BNSSchedule_ParseResources(const char* text, char out[][BNSProtocol_UUID_SIZE]);
// The stored name of a resource (case ignored); the empty text when unknown.
const char* BNSSchedule_ResourceName(const BNSLegacySchedule* schedule, const char* resource);
// A stored time: an integer of ms from 0 to the year 3000. 0, -1 not an integer, -2 negative
// or beyond.
int BNSSchedule_ReadMs(const json_t* json, uint64_t* ms);
