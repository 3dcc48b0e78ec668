// Spotprice: the shared store of day-ahead electricity prices for one Swedish bidding area.
//
// Each day's 96 quarter-hour prices are fetched over HTTPS from the price API
// (g_Settings.spotpriceServer) and kept in öre/kWh in the price series, a ring of 184 days
// of quarter hours. The store lives while it has users (the spot-price service and the
// spot-price blocks): the first creates it, the last disposes it. Its tasks "Spotprice":
// "Polling" fetches today and, from 16:15 local, tomorrow; "Update" refreshes the
// statistics every minute and follows the configured area; "Backfill" requests the days of
// the past half year that lack prices, one every 5 s.
//
// Times are wall-clock ms; local days follow the process time zone.
#pragma once

#include <cstddef>
#include <cstdint>

#include <jansson.h>

#include "Libs/LinkedList.h"

struct ComMessage;
struct StateMachineTask;
struct SimpleHTTPClient;
struct TimeSeries;

inline constexpr const char* Spotprice_SERIES_UUID = "7fbc3e1b-9d57-4d80-913b-83b6bc444069";
inline constexpr uint64_t Spotprice_INTERVAL_MS = 900000;
inline constexpr uint64_t Spotprice_RING_SLOTS = 17664;  // 184 days
inline constexpr int Spotprice_RING_DAYS = 184;
inline constexpr int Spotprice_RING_BACK_DAYS = 182;
inline constexpr uint64_t Spotprice_CREATE_START_MS = 1761955200000;  // 2025-11-01T00:00:00Z
inline constexpr const char* Spotprice_UNIT = "öre/kWh";
inline constexpr const char* Spotprice_SERIES_NAME = "Spotpris";
inline constexpr const char* Spotprice_DESCRIPTION = "Day-ahead spotpriser från ";
inline constexpr const char* Spotprice_PATH = "/api/v1/prices/%i/%02d-%02d_SE%i.json";
inline constexpr uint64_t Spotprice_TIMEOUT_MS = 15000;
inline constexpr uint64_t Spotprice_CLOCK_MIN_MS = 1600000000000;
inline constexpr uint64_t Spotprice_CLOCK_MAX_MS = 4102444800000;
inline constexpr int Spotprice_DEFAULT_AREA = 4;
inline constexpr int Spotprice_COMPLETE_DAY = 92;  // prices of a day's quarters that make it complete
inline constexpr int Spotprice_BACKFILL_DAYS_PER_CALL = 8;
inline constexpr uint64_t Spotprice_BACKFILL_PACE_MS = 5000;
inline constexpr int Spotprice_POLLS_IN_FLIGHT = 8;
// A ring ending further ahead of a set wall clock than this was moved there by a clock that
// ran ahead (tomorrow's prices end within it): what lies after now is dropped.
inline constexpr uint64_t Spotprice_RING_AHEAD_MS = 2 * 86400000ull;
inline constexpr float Spotprice_NO_MIN = 9999999.0f;
inline constexpr float Spotprice_NO_MAX = -9999999.0f;

struct SpotpriceStats {
  float min;
  uint64_t minTime;  // ms
  float max;
  uint64_t maxTime;  // ms
  float mid;         // (max - min) * 0.5 + min
  float avg;         // sum / count
};

// One quarter hour of a block's day table.
struct SpotpriceSlot {
  float value;
  uint64_t time;  // the slot's start, ms
  uint8_t flags;  // Spotprice_HAS_PRICE, Spotprice_SELECTED
};
inline constexpr uint8_t Spotprice_HAS_PRICE = 0x80;
inline constexpr uint8_t Spotprice_SELECTED = 0x40;

struct Spotprice {
  LinkedList users;  // never owned
  StateMachineTask* pollingTask;
  StateMachineTask* updateTask;
  StateMachineTask* backfillTask;
  SimpleHTTPClient* backfillRequest;
  SimpleHTTPClient* polls[Spotprice_POLLS_IN_FLIGHT];  // poll requests in flight
  uint64_t backfillCursor;                             // local midnight where the gap search resumes; 0 from the start
  uint8_t force;                                       // the next backfill pass requests every day
  TimeSeries* series;                                  // held as its writer
  float now;
  SpotpriceStats today, forward, month;
  int area;                 // 0 before the first update
  uint64_t pollingWakeMS;   // wall-clock times the polling and backfill tasks sleep until;
  uint64_t backfillWakeMS;  // 0 when they sleep by the monotonic clock
};

extern Spotprice* g_Spotprice;

// Adds a user, creating the store first: 0; -1 no user; -2 the store could not be created.
int Spotprice_InitializeGlobal(void* user);
// Removes a user; the last one disposes the store (tasks deleted, requests aborted, the
// series released).
void Spotprice_DisposeGlobal(void* user);

// The price of the slot holding time: 0 found, -1 no price there, -2 no series.
int SpotpriceServer_GetValue(Spotprice* store, uint64_t time, float* value);
// count slots from the start of start's local hour in 15-minute steps: 0, -1 no series.
int SpotpriceServer_Getvalues(Spotprice* store, uint64_t start, SpotpriceSlot* slots, size_t count);
// Sorts by time, or by price with slots without a price last; not stable.
void SpotpriceServer_Sortvalues(SpotpriceSlot* slots, size_t count, int byTime, int descending);
// Statistics of the slots from from up to to (exclusive): 0 when a price was found, else
// -1 (also without a series). from 0: the start of the current local hour; to 0: the start
// of from's local hour. Only the part of the span that the ring holds is walked.
int SpotpriceServer_GetSpanStats(Spotprice* store, uint64_t from, uint64_t to, SpotpriceStats* stats);
// Requests the prices of the local day that holds day: 0 started; -1 invalid area (logged);
// -2 the request could not be started.
int SpotpriceServer_Poll(Spotprice* store, uint64_t day);

// Stores a reply body for the local day starting at dayMidnight: the prices stored, or -1
// when the body is not a JSON array (logged). Once the wall clock is set, a ring lying ahead
// of it is dealt with first (as at the start); a price before the ring is skipped.
int Spotprice_TakeReply(Spotprice* store, uint64_t dayMidnight, const char* body, size_t length);
// Opens the price series (created, reset or reformatted as needed). Once the wall clock is
// set, a ring ending more than Spotprice_RING_AHEAD_MS ahead of it is cut back to now, its
// history kept, or set aside and made anew from now when it lies wholly ahead. 0 opened,
// 1 reformatted or cut back, negative on failure.
int Spotprice_CreateDatabase(Spotprice* store);
// Refreshes now and the statistics (opens the series when there is none).
void Spotprice_Update(Spotprice* store);
// Restarts the gap search from the start of the series, with force when asked.
void Spotprice_BackfillRestart(Spotprice* store, int force);

// Local-time helpers: the local midnight of the day holding ms, days later (0 the same
// day), at hour:minute; the start of ms's local hour.
uint64_t Spotprice_LocalDayAt(uint64_t ms, int days, int hour, int minute);
uint64_t Spotprice_LocalHourStart(uint64_t ms);

// A session handler for the store, installed on no session: an encrypted request whose
// sender the gate admits gets {"version":1} for "Discover" and -1 "Unknown method" for any
// other method; -1 without a reply for an unencrypted one, -403 for a refused sender.
int Spotprice_JSONMessageReceived(void* user, ComMessage* message, json_t* body, json_t** reply, uint64_t now);

// The task functions.
void Spotprice_Work(StateMachineTask* task, uint64_t now);
void Spotprice_BackfillTask(StateMachineTask* task, uint64_t now);
