// Weather: the one shared cache of the weather forecast for the controller's location.
//
// The cache lives while it has users (the weather service, weather blocks, optimum-start
// blocks): the first user creates it, the last one frees it. Its task "Weather"/"Polling"
// fetches the current conditions and three days of hourly values over HTTPS from the
// forecast API (g_Settings.weatherServer), paced by the forecast's own update interval.
// Queries read the cache as it is and never block; their result says whether the data is
// still fresh. Nothing is written to disk.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Libs/LinkedList.h"

struct StateMachineTask;
struct SimpleHTTPClient;

inline constexpr int Weather_TYPES = 11;        // weather variables 0 .. 10
inline constexpr int Weather_PROBABILITY = 11;  // the precipitation probability, beside them
inline constexpr int Weather_SERIES = 12;
inline constexpr int Weather_HOURS = 75;
inline constexpr uint64_t Weather_DEFAULT_INTERVAL = 900;  // s, until the first reply
inline constexpr uint64_t Weather_MIN_INTERVAL = 60;
inline constexpr uint64_t Weather_MAX_INTERVAL = 3600;
inline constexpr uint64_t Weather_RETRY_MS = 60000;
inline constexpr uint64_t Weather_IN_FLIGHT_MS = 5000;
inline constexpr uint64_t Weather_TIMEOUT_MS = 15000;
inline constexpr int Weather_CLOCK_RETRIES = 10;  // refusals in a row before the error byte is set
inline constexpr uint64_t Weather_CLOCK_MIN_MS = 1600000000000;
inline constexpr uint64_t Weather_CLOCK_MAX_MS = 4102444800000;
// s: the latest hour start kept; a later one is no hour, so that an hour's end and its local
// day (time + an offset of at most a day) stay within signed 64-bit.
inline constexpr uint64_t Weather_LAST_HOUR_TIME = INT64_MAX - 86400 - 3600;
inline constexpr const char* Weather_PATH = "/v1/forecast";

// Variable names by type, as the request and the reply name them; index 11 is the
// precipitation probability.
extern const char* const Weather_NAMES[Weather_SERIES];

// Query modes.
enum {
  Weather_HOUR = 0,
  Weather_DAY_MAX = 1,
  Weather_DAY_AVERAGE = 2,
  Weather_DAY_MIN = 3,
  Weather_DAY_SUM = 4,
};

// Query results.
enum {
  Weather_FRESH = 0,
  Weather_STALE = 1,
  Weather_NO_CACHE = -1,
  Weather_BAD_ARGUMENT = -2,
  Weather_NO_VALUE = -3,
  Weather_NO_HOUR = -4,
};

struct Weather {
  LinkedList users;  // opaque pointers, never owned
  StateMachineTask* task;
  SimpleHTTPClient* request;  // in flight, aborted when the cache goes
  float current[Weather_SERIES];
  uint8_t currentValid[Weather_SERIES];
  uint64_t hourTimes[Weather_HOURS];  // Unix seconds; 0 = no hour
  float hourly[Weather_SERIES][Weather_HOURS];
  uint8_t hourlyValid[Weather_SERIES][Weather_HOURS];
  int hourCount;
  int64_t utcOffset;     // s
  uint64_t currentTime;  // Unix seconds; 0 = no data yet
  uint64_t interval;     // s
  uint8_t error;
  uint8_t inFlight;
  int clockRetries;
};

// The cache, or none while nobody uses it.
extern Weather* g_Weather;

// Joins user to the cache, creating it (and its first poll 30 to 90 s later) when there is
// none: 0; -1 no user; -2 out of memory or no task.
int Weather_InitializeGlobal(void* user);
// Removes user; the last one frees the cache (its task deleted, a request in flight aborted).
void Weather_DisposeGlobal(void* user);

// The value of type (0 .. 10) in mode at time (Unix seconds, 0 now): a query result; *out
// written (when given) on 0 and 1 only.
int Weather_GetValueAt(uint32_t type, uint32_t mode, uint64_t time, float* out);
int Weather_GetValue(uint32_t type, uint32_t mode, float* out);
// The same for the precipitation probability; mode 4 is answered as the maximum.
int Weather_GetProbabilityAt(uint32_t mode, uint32_t unused, uint64_t time, float* out);
int Weather_GetProbability(uint32_t mode, float* out);
// The forecast's current time (Unix seconds), 0 without a cache or data.
uint64_t Weather_GetTime();
// The update interval in seconds; 900 without a cache.
uint64_t Weather_GetInterval();
// 1 while the data is at most two intervals and a minute old; else 0.
int Weather_IsFresh();
// 1 after a failed poll; 0 after a good one or without a cache.
int Weather_HasError();

// Builds the forecast URL for a place and time-zone text into url (size bytes): the
// length, or -1 when it does not fit.
int Weather_BuildURL(char* url, size_t size, double latitude, double longitude, const char* timezone);
// Takes a reply body into the cache and schedules the next poll: 0 taken; -1 not JSON;
// -2 a required member missing (logged). On failure the cache keeps its data, its error
// byte is set and the next poll comes in 60 s.
int Weather_TakeReply(Weather* cache, const char* body, size_t length);
// One turn of the poll task.
void Weather_Work(StateMachineTask* task, uint64_t now);
