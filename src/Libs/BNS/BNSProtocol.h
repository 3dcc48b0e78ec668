// Exchange with a booking server: the signed request envelope, the response envelope, the
// booking list a server returns, epoch-second values and the start of the fetch window.
// Stateless; everything returned is newly allocated and owned by the caller.
#pragma once

#include <jansson.h>

#include <cstddef>
#include <cstdint>

constexpr const char* BNSProtocol_API = "1.1.13";
constexpr size_t BNSProtocol_MAX_RESPONSE_BYTES = 4194304;
constexpr uint32_t BNSProtocol_MAX_BOOKINGS = 512;
constexpr size_t BNSProtocol_TITLE_LIMIT = 256;
constexpr size_t BNSProtocol_SIGNATURE_LIMIT = 128;
constexpr size_t BNSProtocol_MSG_LIMIT = 256;
constexpr uint64_t BNSProtocol_MAX_EPOCH_S = 32503680000ULL;  // 3000-01-01T00:00:00Z
constexpr size_t BNSProtocol_TOKEN_SIZE = 41;                 // 40 hex digits and NUL
constexpr size_t BNSProtocol_UUID_SIZE = 37;

struct BNSBooking {
  char id[BNSProtocol_UUID_SIZE];
  char resource[BNSProtocol_UUID_SIZE];  // the caller's resource entry it matched
  uint64_t start;                        // ms since 1970 UTC
  uint64_t end;                          // ms, always after start
  uint64_t created;                      // ms, 0 when absent
  int32_t heat;                          // -1000..1000
  char* title;                           // at most 256 bytes
  char* signature;                       // at most 128 bytes
};

struct BNSBookingList {
  BNSBooking* items;  // sorted by start, arrival order among equal starts
  uint32_t count;
};

// Anchor kinds of BNSProtocol_LocalAnchor.
enum BNSProtocol_Anchor {
  BNSProtocol_ANCHOR_DAY = 1,
  BNSProtocol_ANCHOR_WEEK = 2,
  BNSProtocol_ANCHOR_MONTH = 3,
};

// The 40-digit token of the request into out (41 bytes): 0, -1 argument missing, -2 key empty
// or longer than 256 bytes, -3 the signed text does not fit.
int BNSProtocol_Token(const char* clientKey, const char* clientID, const char* method, uint64_t timeS, char* out);
// The request envelope, or nullptr. The payload is referenced (none: an empty object).
json_t* BNSProtocol_BuildRequest(const char* method, const char* clientID, const char* clientKey, uint64_t timeS,
                                 json_t* payload);
// 1 for the success codes 200, 201, 202, 204 and 299.
int BNSProtocol_IsSuccess(int code);
// Reads a response envelope: 0, -1 no text or code output (or msg copy failed), -2 too long /
// not JSON / not an object, -3 no "status" object, -4 no valid "code". msg and payload are
// optional and owned by the caller.
int BNSProtocol_ParseResponse(const char* text, int* code, char** msg, json_t** payload);
// The bookings of a "GetResourceData" payload for the given resources: 0, -1 no output or
// missing resources, -2 payload or "list" of a wrong kind, -3 out of memory (list empty).
int BNSProtocol_ParseBookings(const json_t* payload, const char* const* resources, size_t resourceCount,
                              BNSBookingList* list);
// Reads a stored time in milliseconds: 0 or negative.
using BNSProtocol_MsReader = int (*)(const json_t* json, uint64_t* ms);
// The bookings of a JSON array into list, the steps shared by fetched and stored lists. A
// fetched list (storedMs none) holds epoch seconds; a stored one is read by storedMs and takes
// its heats silently. skipped counts invalid elements and duplicates, capped those beyond the
// cap. 0, or -3 out of memory (list empty).
int BNSProtocol_FillList(const json_t* array, const char* const* resources, size_t resourceCount,
                         BNSProtocol_MsReader storedMs, BNSBookingList* list, uint32_t* skipped, uint32_t* capped);
void BNSProtocol_Booking_Dispose(BNSBooking* booking);
void BNSProtocol_BookingList_Dispose(BNSBookingList* list);
// Start of the fetch window for a fetchFrom text: 0, -1 invalid text (treated as "day"),
// -2 no output, -3 local time unavailable (the start is now).
int BNSProtocol_ParseFetchFrom(const char* text, uint64_t nowMS, uint64_t* startMS);
// Local midnight of today / this week's Monday / the first of the month, moved by dayOffset
// days: 0, -1 local time unavailable, -2 the date did not convert back.
int BNSProtocol_LocalAnchor(int kind, uint64_t nowMS, int64_t dayOffset, uint64_t* outMS);
// Epoch seconds from an integer or a digit string: 0, -1 absent, -2 negative, -3 string length
// not 1..11, -4 non-digit, -5 other kind, -6 beyond the limit. *seconds is 0 on failure.
int BNSProtocol_ReadEpochS(const json_t* json, uint64_t* seconds);
int BNSProtocol_IsUUID(const char* text);
// A JSON string that is a UUID once blanks and tabs are trimmed into out (37 bytes): 0, -1 not
// a string, -2 not 36 characters, -3 not a UUID (out empty).
int BNSProtocol_CopyUUID(const json_t* json, char* out);
// A copy of at most limit bytes cut on a character boundary; nullptr when out of memory.
char* BNSProtocol_StrdupBounded(const char* text, size_t limit);
int BNSProtocol_EqualsNoCase(const char* a, const char* b);
// The heat that controls: codes below -3 control as 0.
int32_t BNSProtocol_ControlHeat(int32_t heat);
