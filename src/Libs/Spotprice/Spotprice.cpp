#include "Libs/Spotprice/Spotprice.h"

#include <jansson.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <new>
#include <string>

#include "Libs/CivilTime.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/Communication/ComValue.h"
#include "Libs/DateTimeMS.h"
#include "Libs/Gate.h"
#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/Settings.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemClock.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/TimeSeries/TimeSeriesMeta.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "Libs/VLog/VLog.h"
#include "core/VornCore.h"

Spotprice* g_Spotprice = nullptr;

namespace {

constexpr const char* kTag = "Spotprice";
constexpr uint64_t kDayMS = 86400000;
constexpr uint64_t kMinuteMS = 60000;
constexpr uint64_t kStartDelayMS = 10000;
constexpr uint64_t kBackfillStartMS = 30000;
constexpr uint64_t kClockRetryMS = 10000;
// A wall-clock wake-up further ahead than this was set before the clock went back: the
// sleeping task is woken at once.
constexpr uint64_t kLongestWallSleepMS = 25 * 3600 * 1000ull;

bool ClockValid(uint64_t ms) { return ms >= Spotprice_CLOCK_MIN_MS && ms <= Spotprice_CLOCK_MAX_MS; }

uint64_t Now() { return SystemTimeMS(nullptr); }

struct tm LocalTm(uint64_t ms)
{
  struct tm local {};
  CivilTime_Local(static_cast<int64_t>(ms / 1000), &local);
  return local;
}

uint64_t FromLocal(struct tm local)
{
  local.tm_isdst = -1;
  const int64_t seconds = CivilTime_FromLocal(&local);
  return seconds < 0 ? 0 : static_cast<uint64_t>(seconds) * 1000;
}

int ConfiguredArea()
{
  json_t* config = nullptr;
  VornCore_ReadConfig(&config);
  const json_t* area = json_object_get(config, "area");
  const int value = json_is_integer(area) ? static_cast<int>(std::clamp<json_int_t>(json_integer_value(area), -1, 1000))
                                          : Spotprice_DEFAULT_AREA;
  json_decref(config);
  return value;
}

// Sleeps until a wall-clock time; the update task wakes it early when the clock went back.
void SleepUntilWall(StateMachineTask* task, uint64_t* wake, uint64_t target)
{
  *wake = target;
  StateMachineWorker_SuspendTaskUntil(task, target);
}

void WakeIfClockWentBack(StateMachineTask* task, uint64_t* wake, uint64_t now)
{
  if (*wake != 0 && *wake > now && *wake - now > kLongestWallSleepMS) {
    *wake = 0;
    StateMachineWorker_ResumeTask(task);
  }
}

void ResetStats(SpotpriceStats* stats)
{
  stats->min = Spotprice_NO_MIN;
  stats->max = Spotprice_NO_MAX;
  stats->mid = 0.0f;
  stats->avg = std::numeric_limits<float>::quiet_NaN();
}

// The part of [from, to) that the ring holds.
bool ClipToRing(const TimeSeries* series, uint64_t* from, uint64_t* to)
{
  const uint64_t first = series->start;
  const uint64_t last = series->start + series->ringCapacity * series->interval;
  *from = std::max(*from, first);
  *to = std::min(*to, last);
  if (*from >= *to) return false;
  // Slot starts on the interval grid.
  *from -= (*from - first) % series->interval;
  return true;
}

bool SlotPrice(TimeSeries* series, uint64_t t, float* value)
{
  uint64_t time = t;
  ComValue read{};
  if (TimeSeries_GetValue(series, &time, &read, TimeSeries_MODE_EXACT) != TimeSeries_GET_FOUND) return false;
  *value = ComValue_ToFloat(&read);
  return true;
}

// Walks [from, to) in quarter hours: the number of prices; stats filled as the window's
// figures (markers when there is none, the times of min and max then kept).
int Walk(TimeSeries* series, uint64_t from, uint64_t to, SpotpriceStats* stats)
{
  float minimum = Spotprice_NO_MIN, maximum = Spotprice_NO_MAX;
  uint64_t minTime = stats->minTime, maxTime = stats->maxTime;
  double sum = 0.0;
  int count = 0;
  if (series && series->interval != 0 && ClipToRing(series, &from, &to)) {
    for (uint64_t t = from; t < to; t += Spotprice_INTERVAL_MS) {
      float value = 0.0f;
      if (!SlotPrice(series, t, &value)) continue;
      sum += value;
      ++count;
      if (value < minimum) {
        minimum = value;
        minTime = t;
      }
      if (value > maximum) {
        maximum = value;
        maxTime = t;
      }
    }
  }
  if (count == 0) {
    ResetStats(stats);
    return 0;
  }
  stats->min = minimum;
  stats->minTime = minTime;
  stats->max = maximum;
  stats->maxTime = maxTime;
  stats->mid = (maximum - minimum) * 0.5f + minimum;
  stats->avg = static_cast<float>(sum / count);
  return count;
}

int CountDay(TimeSeries* series, uint64_t midnight, uint64_t next)
{
  int count = 0;
  float value = 0.0f;
  for (uint64_t t = midnight; t < next; t += Spotprice_INTERVAL_MS)
    count += SlotPrice(series, t, &value) ? 1 : 0;
  return count;
}

// "YYYY-MM-DDTHH:MM:SS" with an optional "Z" or "+HH:MM" / "-HH:MM": the instant, ms.
// Without an offset the text is local time.
bool ParseTime(const char* text, uint64_t* out)
{
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, used = 0;
  if (std::sscanf(text, "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second, &used) != 6 ||
      used != 19)
    return false;
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return false;
  struct tm fields {};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  const char* rest = text + used;
  // Fractions of a second are no part of the form; anything after an offset neither.
  if (*rest == '\0') {
    *out = FromLocal(fields);
    return *out != 0;
  }
  int64_t offset = 0;
  if (std::strcmp(rest, "Z") != 0) {
    int oh = 0, om = 0, tail = 0;
    if ((rest[0] != '+' && rest[0] != '-') || std::sscanf(rest + 1, "%2d:%2d%n", &oh, &om, &tail) != 2 || tail != 5 ||
        rest[6] != '\0' || oh > 14 || om > 59)
      return false;
    offset = (oh * 3600 + om * 60) * (rest[0] == '-' ? -1 : 1);
  }
  const int64_t seconds = CivilTime_FromUtc(&fields) - offset;
  if (seconds <= 0) return false;
  *out = static_cast<uint64_t>(seconds) * 1000;
  return true;
}

void ForgetPoll(Spotprice* store, SimpleHTTPClient* client)
{
  for (SimpleHTTPClient*& slot : store->polls)
    if (slot == client) slot = nullptr;
}

// A request's user: the store and the day it asked for.
struct Request {
  Spotprice* store;
  uint64_t day;
  bool backfill;
};

void Completed(void* user, int status, SimpleHTTPClient* client)
{
  if (status == SIMPLEHTTP_STATUS_PROGRESS) return;
  auto* request = static_cast<Request*>(user);
  Spotprice* store = request->store;
  const uint64_t day = request->day;
  if (request->backfill)
    store->backfillRequest = nullptr;
  else
    ForgetPoll(store, client);
  delete request;
  if (status != SIMPLEHTTP_STATUS_SUCCESS) {
    VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "Spotprice_Callback: Error fetching spotprice! Errorcode: %i",
                 SimpleHTTPClient_GetCode(client));
    return;
  }
  const char* body = reinterpret_cast<const char*>(client->response.readCursor);
  Spotprice_TakeReply(store, day, body, strnlen(body, client->response.unread));
}

// Requests one local day: 0; -1 invalid area (logged); -2 not started.
int RequestDay(Spotprice* store, uint64_t day, bool backfill, SimpleHTTPClient** out)
{
  const int area = store->area >= 1 && store->area <= 4 ? store->area : ConfiguredArea();
  if (area < 1 || area > 4) {
    VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "Spotprice: Invalid area (%i)", area);
    return -1;
  }
  const uint64_t midnight = Spotprice_LocalDayAt(day, 0, 0, 0);
  const struct tm local = LocalTm(midnight);
  char path[128];
  std::snprintf(path, sizeof path, Spotprice_PATH, local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, area);
  SimpleHTTPClient_Config config{};
  if (std::snprintf(config.url, sizeof config.url, "%s%s", g_Settings.spotpriceServer, path) >=
      static_cast<int>(sizeof config.url))
    return -2;
  auto* request = new (std::nothrow) Request{store, midnight, backfill};
  if (!request) return -2;
  config.user = request;
  config.callback = Completed;
  config.timeout = Spotprice_TIMEOUT_MS;
  config.quiet = 1;
  if (SimpleHTTPClient_GETEx(&config, out) != 0) {
    delete request;
    return -2;
  }
  return 0;
}

void Poll(Spotprice* store)
{
  const uint64_t now = Now();
  const uint64_t today = Spotprice_LocalDayAt(now, 0, 0, 0);
  SpotpriceServer_Poll(store, today);
  uint64_t next = Spotprice_LocalDayAt(now, 0, 16, 15);
  if (now >= next) {
    SpotpriceServer_Poll(store, Spotprice_LocalDayAt(now, 1, 0, 0));
    next = Spotprice_LocalDayAt(now, 1, 16, 15);
  }
  SleepUntilWall(store->pollingTask, &store->pollingWakeMS, next);
}

void FollowArea(Spotprice* store)
{
  const int area = ConfiguredArea();
  if (area == store->area) return;
  const int old = store->area;
  store->area = area;
  VLOG(VLOG_LEVEL_WRN, kTag, "Spotprice: Change in area-code detected! Forcing a poll...");
  if (old != 0) Spotprice_BackfillRestart(store, 1);
  if (ClockValid(Now())) Poll(store);
}

void ReleaseSeries(Spotprice* store)
{
  TimeSeriesRegistry_Release(Spotprice_SERIES_UUID, TimeSeriesRegistry_WRITER);
  store->series = nullptr;
}

uint64_t RingStart(uint64_t now) { return (now / kDayMS - Spotprice_RING_BACK_DAYS) * kDayMS; }

void WriteMeta()
{
  const std::string description = std::string(Spotprice_DESCRIPTION) + g_Settings.spotpriceSource;
  TimeSeriesMeta_Set(Spotprice_SERIES_UUID, Spotprice_SERIES_NAME, description.c_str());
}

// Sets the ring and writes the header: 0, or -4 (logged, released).
int FormatRing(Spotprice* store, TimeSeries* series)
{
  const int ring = TimeSeries_SetCircular(series, Spotprice_RING_SLOTS, RingStart(Now()));
  if (ring != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "TimeSeries_SetCircular: %i", ring);
    ReleaseSeries(store);
    return -4;
  }
  return 0;
}

// A ring ending more than two days ahead of a set wall clock was moved on by a clock that ran
// ahead: what lies after now is dropped and the history up to now kept. A ring lying wholly
// ahead holds no history and would leave every price of today before its start: it is set
// aside as a damaged file is and made anew from now, and the backfill starts over. Nothing is
// judged before the clock is set (a board without a battery clock starts days behind). On
// failure the series is released. One line when anything was done.
void JudgeRing(Spotprice* store)
{
  TimeSeries* series = store->series;
  const uint64_t now = Now();
  if (!series || !g_SystemTimeMS_IsSet || !ClockValid(now) || series->end <= now ||
      series->end - now <= Spotprice_RING_AHEAD_MS)
    return;
  const unsigned long long ahead = series->end - now;
  if (series->start <= now) {
    if (const int cut = TimeSeries_CutRing(series, now); cut < 0) {
      VLOG(VLOG_LEVEL_ERR, kTag, "CDB ring ends %llu ms ahead of the wall clock; dropping what lies ahead failed: %i",
           ahead, cut);
      ReleaseSeries(store);
      return;
    }
    VLOG(VLOG_LEVEL_WRN, kTag, "CDB ring ends %llu ms ahead of the wall clock! The prices after now were dropped.",
         ahead);
    return;
  }
  if (const int restarted = TimeSeries_Restart(series, RingStart(now)); restarted != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "CDB ring ends %llu ms ahead of the wall clock; setting it aside failed: %i", ahead,
         restarted);
    ReleaseSeries(store);
    return;
  }
  VLOG(VLOG_LEVEL_WRN, kTag,
       "CDB ring ends %llu ms ahead of the wall clock! Set aside and reformatted as a %i-day ring from now.", ahead,
       Spotprice_RING_DAYS);
  Spotprice_BackfillRestart(store, 0);
}

}  // namespace

uint64_t Spotprice_LocalDayAt(uint64_t ms, int days, int hour, int minute)
{
  struct tm local = LocalTm(ms);
  local.tm_mday += days;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = 0;
  return FromLocal(local);
}

uint64_t Spotprice_LocalHourStart(uint64_t ms)
{
  const struct tm local = LocalTm(ms);
  return ms - ms % 1000 - static_cast<uint64_t>(local.tm_min * 60 + local.tm_sec) * 1000;
}

int Spotprice_CreateDatabase(Spotprice* store)
{
  TimeSeries* series = nullptr;
  int acquired = TimeSeriesRegistry_Acquire(Spotprice_SERIES_UUID, TimeSeriesRegistry_WRITER, &series);
  if (acquired == TimeSeriesRegistry_ACQUIRED && series->interval != Spotprice_INTERVAL_MS) {
    VLOG(VLOG_LEVEL_WRN, kTag, "CDB interval mismatch. Expected %llu, got %llu! Resetting database!",
         static_cast<unsigned long long>(Spotprice_INTERVAL_MS), static_cast<unsigned long long>(series->interval));
    TimeSeries_Delete(series);
    store->series = series;
    ReleaseSeries(store);
    acquired = TimeSeriesRegistry_Acquire(Spotprice_SERIES_UUID, TimeSeriesRegistry_WRITER, &series);
    if (acquired != TimeSeriesRegistry_NEW) {
      VLOG(VLOG_LEVEL_ERR, kTag, "Failed to re-initiate empty CDB. Errorcode: %i", acquired);
      if (acquired == TimeSeriesRegistry_ACQUIRED) ReleaseSeries(store);
      return -3;
    }
  }
  if (acquired == TimeSeriesRegistry_ACQUIRED) {
    store->series = series;
    if (series->ringCapacity != Spotprice_RING_SLOTS) {
      if (!ClockValid(Now())) {
        ReleaseSeries(store);
        return -5;
      }
      VLOG(VLOG_LEVEL_WRN, kTag,
           "CDB ring mismatch. Expected %llu intervals, got %llu! Reformatting as a %i-day ring (stored prices are "
           "cleared).",
           static_cast<unsigned long long>(Spotprice_RING_SLOTS), static_cast<unsigned long long>(series->ringCapacity),
           Spotprice_RING_DAYS);
      if (FormatRing(store, series) != 0) return -4;
      WriteMeta();
      return 1;
    }
    const uint64_t end = series->end;
    JudgeRing(store);
    if (!store->series) return -4;
    return series->end == end ? 0 : 1;
  }
  if (acquired == TimeSeriesRegistry_NEW) {
    store->series = series;
    if (!ClockValid(Now())) {
      ReleaseSeries(store);
      return -5;
    }
    const int created =
        TimeSeries_Create(series, Spotprice_CREATE_START_MS, Spotprice_INTERVAL_MS, ComValue_Type_FLOAT);
    if (created != 0) {
      VLOG(VLOG_LEVEL_ERR, kTag, "Failed to create CDB on disk. Errorcode: %i", created);
      ReleaseSeries(store);
      return -2;
    }
    if (FormatRing(store, series) != 0) return -4;
    TimeSeries_SetUnit(series, Spotprice_UNIT);
    TimeSeries_WriteHeader(series);
    WriteMeta();
    return 0;
  }
  VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "Failed to initiate CDB. Errorcode: %i", acquired);
  return -1;
}

int Spotprice_TakeReply(Spotprice* store, uint64_t dayMidnight, const char* body, size_t length)
{
  json_t* root = body && length ? json_loadb(body, length, 0, nullptr) : nullptr;
  if (!json_is_array(root)) {
    VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "Spotprice_Callback: Failed to parse JSON response.");
    json_decref(root);
    return -1;
  }
  JudgeRing(store);
  TimeSeries* series = store->series;
  const uint64_t nextMidnight = Spotprice_LocalDayAt(dayMidnight, 1, 0, 0);
  int stored = 0;
  size_t index = 0;
  json_t* element = nullptr;
  json_array_foreach(root, index, element)
  {
    const json_t* price = json_object_get(element, "SEK_per_kWh");
    if (!json_is_number(price)) continue;
    const json_t* start = json_object_get(element, "time_start");
    const char* text = json_is_string(start) ? json_string_value(start) : "";
    uint64_t time = 0;
    if (!ParseTime(text, &time)) {
      VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "Failed to parse time \"%s\"", text);
      continue;
    }
    // A price outside the day asked for would move the ring past it.
    if (time < dayMidnight || time >= nextMidnight) {
      VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "Spotprice_Callback: Price at \"%s\" lies outside the day requested", text);
      continue;
    }
    if (!series) continue;
    const double ore = json_number_value(price) * 100.0;
    if (!std::isfinite(ore) || std::fabs(ore) > std::numeric_limits<float>::max()) continue;
    ComValue value{};
    ComValue_SetFloat(&value, static_cast<float>(ore), 1);
    const int result = TimeSeries_SetValue(series, &time, &value, 1);
    if (result == TimeSeries_SET_OUTSIDE && time < series->start) continue;  // before the ring
    if (result < 0) {
      VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "Spotprice_Callback: Failed to insert value into TimeSeries. Errorcode: %i",
                   result);
      continue;
    }
    ++stored;
  }
  json_decref(root);
  TimeSeries_Sync(series);
  return stored;
}

int SpotpriceServer_GetValue(Spotprice* store, uint64_t time, float* value)
{
  if (!store || !store->series) return -2;
  return SlotPrice(store->series, time, value) ? 0 : -1;
}

int SpotpriceServer_Getvalues(Spotprice* store, uint64_t start, SpotpriceSlot* slots, size_t count)
{
  if (!store || !store->series) return -1;
  uint64_t t = Spotprice_LocalHourStart(start);
  for (size_t i = 0; i < count; ++i, t += Spotprice_INTERVAL_MS) {
    slots[i].time = t;
    slots[i].flags = 0;
    slots[i].value = 0.0f;
    if (SlotPrice(store->series, t, &slots[i].value)) slots[i].flags = Spotprice_HAS_PRICE;
  }
  return 0;
}

void SpotpriceServer_Sortvalues(SpotpriceSlot* slots, size_t count, int byTime, int descending)
{
  if (byTime) {
    std::sort(slots, slots + count, [descending](const SpotpriceSlot& a, const SpotpriceSlot& b) {
      return descending ? a.time > b.time : a.time < b.time;
    });
    return;
  }
  std::sort(slots, slots + count, [descending](const SpotpriceSlot& a, const SpotpriceSlot& b) {
    const bool aHas = a.flags & Spotprice_HAS_PRICE, bHas = b.flags & Spotprice_HAS_PRICE;
    if (aHas != bHas) return aHas;  // without a price last
    if (!aHas) return false;
    return descending ? a.value > b.value : a.value < b.value;
  });
}

int SpotpriceServer_GetSpanStats(Spotprice* store, uint64_t from, uint64_t to, SpotpriceStats* stats)
{
  if (!store || !store->series || !stats) return -1;
  if (from == 0) from = Spotprice_LocalHourStart(Now());
  if (to == 0) to = Spotprice_LocalHourStart(from);
  return Walk(store->series, from, to, stats) > 0 ? 0 : -1;
}

int SpotpriceServer_Poll(Spotprice* store, uint64_t day)
{
  if (!store) return -2;
  size_t free = 0;
  while (free < std::size(store->polls) && store->polls[free])
    ++free;
  if (free == std::size(store->polls)) return -2;
  return RequestDay(store, day, false, &store->polls[free]);
}

void Spotprice_Update(Spotprice* store)
{
  if (!store->series) {
    Spotprice_CreateDatabase(store);
    return;
  }
  const uint64_t now = Now();
  if (!ClockValid(now)) {
    VLOG_PACED(3600000, VLOG_LEVEL_WRN, kTag,
               "Spotprice_Update: wall-clock not yet valid (epoch %llu ms); deferring update until time sync",
               static_cast<unsigned long long>(now));
    return;
  }
  SlotPrice(store->series, now, &store->now);
  const uint64_t today = Spotprice_LocalDayAt(now, 0, 0, 0);
  Walk(store->series, today, Spotprice_LocalDayAt(now, 1, 0, 0), &store->today);
  Walk(store->series, Spotprice_LocalHourStart(now), Spotprice_LocalDayAt(now, 2, 0, 0), &store->forward);
  struct tm first = LocalTm(now);
  first.tm_mday = 1;
  first.tm_hour = first.tm_min = first.tm_sec = 0;
  Walk(store->series, FromLocal(first), now, &store->month);
}

void Spotprice_BackfillRestart(Spotprice* store, int force)
{
  store->backfillCursor = 0;
  if (force) store->force = 1;
  store->backfillWakeMS = 0;
  StateMachineWorker_ResumeTask(store->backfillTask);
}

void Spotprice_Work(StateMachineTask* task, uint64_t)
{
  auto* store = static_cast<Spotprice*>(task->owner);
  const uint64_t now = Now();
  if (task == store->updateTask) {
    Spotprice_Update(store);
    WakeIfClockWentBack(store->pollingTask, &store->pollingWakeMS, now);
    WakeIfClockWentBack(store->backfillTask, &store->backfillWakeMS, now);
    StateMachineWorker_SuspendTask(task, kMinuteMS - now % kMinuteMS);
    FollowArea(store);
    return;
  }
  store->pollingWakeMS = 0;
  if (!ClockValid(now)) {
    StateMachineWorker_SuspendTask(task, kClockRetryMS);
    return;
  }
  Poll(store);
}

void Spotprice_BackfillTask(StateMachineTask* task, uint64_t)
{
  auto* store = static_cast<Spotprice*>(task->owner);
  store->backfillWakeMS = 0;
  if (store->backfillRequest) {
    StateMachineWorker_SuspendTask(task, 1000);
    return;
  }
  const uint64_t now = Now();
  TimeSeries* series = store->series;
  if (!series || !ClockValid(now) || !g_DateTimeMS_TimeZoneApplied) {
    StateMachineWorker_SuspendTask(task, kClockRetryMS);
    return;
  }
  const uint64_t today = Spotprice_LocalDayAt(now, 0, 0, 0);
  uint64_t day = Spotprice_LocalDayAt(series->start, 0, 0, 0);
  if (day < series->start) day = Spotprice_LocalDayAt(series->start, 1, 0, 0);
  day = std::max(day, store->backfillCursor);
  for (int examined = 0; examined < Spotprice_BACKFILL_DAYS_PER_CALL; ++examined) {
    if (day >= today) {
      store->backfillCursor = 0;
      store->force = 0;
      SleepUntilWall(task, &store->backfillWakeMS, Spotprice_LocalDayAt(now, 1, 0, 30));
      return;
    }
    const uint64_t next = Spotprice_LocalDayAt(day, 1, 0, 0);
    if (store->force || CountDay(series, day, next) < Spotprice_COMPLETE_DAY) {
      RequestDay(store, day, true, &store->backfillRequest);
      store->backfillCursor = next;
      StateMachineWorker_SuspendTask(task, Spotprice_BACKFILL_PACE_MS);
      return;
    }
    day = next;
  }
  store->backfillCursor = day;
  StateMachineWorker_SuspendTask(task, 100);
}

int Spotprice_InitializeGlobal(void* user)
{
  if (!user) return -1;
  if (!g_Spotprice) {
    auto* store = new (std::nothrow) Spotprice{};
    if (!store) return -2;
    LinkedList_Initialize(&store->users);
    ResetStats(&store->today);
    ResetStats(&store->forward);
    ResetStats(&store->month);
    Spotprice_CreateDatabase(store);
    Spotprice_Update(store);
    store->pollingTask = StateMachineWorker_CreateTask(store, Spotprice_Work, kTag, "Polling");
    store->updateTask = StateMachineWorker_CreateTask(store, Spotprice_Work, kTag, "Update");
    store->backfillTask = StateMachineWorker_CreateTask(store, Spotprice_BackfillTask, kTag, "Backfill");
    g_Spotprice = store;
    if (!store->pollingTask || !store->updateTask || !store->backfillTask) {
      Spotprice_DisposeGlobal(nullptr);
      return -2;
    }
    StateMachineWorker_SuspendTask(store->pollingTask, kStartDelayMS);
    StateMachineWorker_SuspendTask(store->updateTask, kStartDelayMS);
    StateMachineWorker_SuspendTask(store->backfillTask, kBackfillStartMS);
  }
  if (LinkedList_IndexOf(&g_Spotprice->users, user) < 0 && LinkedList_AddLast(&g_Spotprice->users, user) != 0) {
    if (g_Spotprice->users.count == 0) Spotprice_DisposeGlobal(nullptr);
    return -2;
  }
  return 0;
}

void Spotprice_DisposeGlobal(void* user)
{
  Spotprice* store = g_Spotprice;
  if (!store) return;
  if (user) LinkedList_Remove(&store->users, user);
  if (store->users.count > 0) return;
  for (StateMachineTask* task : {store->pollingTask, store->updateTask, store->backfillTask})
    if (task) StateMachineWorker_DeleteTask(task);
  // Aborted requests never call back, so their request records go here.
  const auto abort = [](SimpleHTTPClient* client) {
    if (!client) return;
    delete static_cast<Request*>(client->user);
    SimpleHTTPClient_Abort(client);
  };
  abort(store->backfillRequest);
  for (SimpleHTTPClient* client : store->polls)
    abort(client);
  if (store->series) ReleaseSeries(store);
  LinkedList_Dispose(&store->users);
  g_Spotprice = nullptr;
  delete store;
}

int Spotprice_JSONMessageReceived(void*, ComMessage* message, json_t*, json_t** reply, uint64_t)
{
  if (!message || !reply || !(message->cryptography.RSA_Decrypted || message->cryptography.AES_Decrypted)) return -1;
  if (Gate_AuthorizeMessage(message, Gate_Scope_USER) != 1) return -403;
  if (message->method.type == ComValue_Type_STRING &&
      std::strcmp(reinterpret_cast<const char*>(message->method.data), "Discover") == 0) {
    *reply = json_pack("{s:i}", "version", 1);
    return 0;
  }
  *reply = json_string("Unknown method");
  return -1;
}
