#include "Libs/Weather/Weather.h"

#include <jansson.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "Libs/DateTimeMS.h"
#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/Random.h"
#include "Libs/RealConvert.h"
#include "Libs/Settings.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "core/VornCore.h"

Weather* g_Weather = nullptr;

const char* const Weather_NAMES[Weather_SERIES] = {
    "temperature_2m", "apparent_temperature",     "relative_humidity_2m", "pressure_msl", "rain",
    "snowfall",       "wind_speed_10m",           "wind_direction_10m",   "visibility",   "cloud_cover",
    "uv_index",       "precipitation_probability"};

namespace {

constexpr const char* kTag = "Weather";
constexpr size_t kTimezoneMax = 64;

bool ClockValid(uint64_t ms) { return ms >= Weather_CLOCK_MIN_MS && ms <= Weather_CLOCK_MAX_MS; }

uint64_t WallSeconds() { return SystemTimeMS(nullptr) / 1000; }

// A region made only of letters, digits, "_", "+", "/" and "-", shorter than 64 characters.
bool UsableRegion(const char* region)
{
  const size_t length = std::strlen(region);
  if (length == 0 || length >= kTimezoneMax) return false;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(region[i]);
    if (!std::isalnum(c) && c != '_' && c != '+' && c != '/' && c != '-') return false;
  }
  return true;
}

// A number member as a double: integers, reals and numeric texts.
bool NumberOf(const json_t* value, double* out)
{
  if (json_is_number(value)) {
    *out = json_number_value(value);
    return true;
  }
  if (json_is_string(value)) {
    const char* text = json_string_value(value);
    char* end = nullptr;
    const double parsed = std::strtod(text, &end);
    if (end == text || *end != '\0') return false;
    *out = parsed;
    return true;
  }
  return false;
}

void Retry(Weather* cache)
{
  cache->error = 1;
  StateMachineWorker_SuspendTask(cache->task, Weather_RETRY_MS);
}

void Callback(void* user, int status, SimpleHTTPClient* client)
{
  if (status == SIMPLEHTTP_STATUS_PROGRESS) return;
  auto* cache = static_cast<Weather*>(user);
  // An aborted request never calls back; a cache replaced meanwhile is not this one.
  if (!cache || cache != g_Weather) return;
  cache->inFlight = 0;
  cache->request = nullptr;
  if (status != SIMPLEHTTP_STATUS_SUCCESS) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Weather_Callback: Fetch failed: %s", SimpleHTTPClient_GetErrorString(client));
    Retry(cache);
    return;
  }
  // The collected body ends with a terminator of its own.
  const char* body = reinterpret_cast<const char*>(client->response.readCursor);
  Weather_TakeReply(cache, body, strnlen(body, client->response.unread));
}

// The hour of a time: its index, or -1.
int HourOf(const Weather* cache, uint64_t t)
{
  for (int i = 0; i < cache->hourCount; ++i) {
    const uint64_t start = cache->hourTimes[i];
    if (start == 0) continue;
    uint64_t end = start + 3600;
    if (i + 1 < cache->hourCount && cache->hourTimes[i + 1] > start) end = cache->hourTimes[i + 1];
    if (start <= t && t < end) return i;
  }
  return -1;
}

int Freshness() { return Weather_IsFresh() ? Weather_FRESH : Weather_STALE; }

int HourValue(const Weather* cache, int series, uint64_t t, float* out)
{
  const uint64_t now = WallSeconds();
  const int hour = t == 0 ? -1 : HourOf(cache, t);
  if (t == 0 || hour == HourOf(cache, now)) {
    if (!cache->currentValid[series]) return Weather_NO_VALUE;
    if (out) *out = cache->current[series];
    return Freshness();
  }
  if (hour < 0) return Weather_NO_HOUR;
  if (!cache->hourlyValid[series][hour]) return Weather_NO_VALUE;
  if (out) *out = cache->hourly[series][hour];
  return Freshness();
}

int64_t DayOf(int64_t t, int64_t offset)
{
  const int64_t local = t + offset;
  return local / 86400;
}

int DayValue(const Weather* cache, int series, uint32_t mode, uint64_t t, float* out)
{
  if (cache->hourCount == 0) return Weather_NO_VALUE;
  if (t != 0 && HourOf(cache, t) < 0) return Weather_NO_HOUR;
  if (t == 0) t = WallSeconds();
  const int64_t day = DayOf(static_cast<int64_t>(t), cache->utcOffset);
  float maximum = 0.0f, minimum = 0.0f, sum = 0.0f;
  int count = 0;
  for (int i = 0; i < cache->hourCount; ++i) {
    if (cache->hourTimes[i] == 0 || !cache->hourlyValid[series][i]) continue;
    if (DayOf(static_cast<int64_t>(cache->hourTimes[i]), cache->utcOffset) != day) continue;
    const float value = cache->hourly[series][i];
    if (count == 0 || value > maximum) maximum = value;
    if (count == 0 || value < minimum) minimum = value;
    sum += value;
    ++count;
  }
  if (count == 0) return Weather_NO_VALUE;
  float value = sum;
  switch (mode) {
    case Weather_DAY_MAX: value = maximum; break;
    case Weather_DAY_AVERAGE: value = sum / static_cast<float>(count); break;
    case Weather_DAY_MIN: value = minimum; break;
    default: break;
  }
  if (out) *out = value;
  return Freshness();
}

int Query(int series, uint32_t mode, uint64_t time, float* out)
{
  const Weather* cache = g_Weather;
  if (!cache) return Weather_NO_CACHE;
  if (mode > Weather_DAY_SUM) return Weather_BAD_ARGUMENT;
  if (mode == Weather_HOUR) return HourValue(cache, series, time, out);
  return DayValue(cache, series, mode, time, out);
}

}  // namespace

int Weather_BuildURL(char* url, size_t size, double latitude, double longitude, const char* timezone)
{
  char names[512];
  size_t used = 0;
  for (int i = 0; i < Weather_SERIES; ++i)
    used +=
        static_cast<size_t>(std::snprintf(names + used, sizeof names - used, "%s%s", i ? "," : "", Weather_NAMES[i]));
  const int length = std::snprintf(url, size,
                                   "%s%s?latitude=%.4f&longitude=%.4f&current=%s&hourly=%s&forecast_days=3&timezone=%s"
                                   "&timeformat=unixtime&wind_speed_unit=ms",
                                   g_Settings.weatherServer, Weather_PATH, latitude, longitude, names, names, timezone);
  if (length < 0 || static_cast<size_t>(length) >= size) return -1;
  return length;
}

int Weather_TakeReply(Weather* cache, const char* body, size_t length)
{
  json_t* root = body && length ? json_loadb(body, length, 0, nullptr) : nullptr;
  if (!root) {
    Retry(cache);
    return -1;
  }
  json_t* current = json_object_get(root, "current");
  json_t* hourly = json_object_get(root, "hourly");
  json_t* currentTime = json_object_get(current, "time");
  json_t* hourTimes = json_object_get(hourly, "time");
  const char* missing = nullptr;
  if (!json_is_object(current) || !json_is_object(hourly))
    missing = "Weather_Parse: Response is missing 'current'/'hourly'";
  else if (!json_is_integer(currentTime) || json_integer_value(currentTime) == 0)
    missing = "Weather_Parse: Response is missing 'current/time'";
  else if (!json_is_array(hourTimes) || json_array_size(hourTimes) == 0)
    missing = "Weather_Parse: Response is missing 'hourly/time'";
  if (missing) {
    VLOG(VLOG_LEVEL_ERR, kTag, "%s", missing);
    json_decref(root);
    Retry(cache);
    return -2;
  }

  json_t* interval = json_object_get(current, "interval");
  json_int_t seconds = json_is_integer(interval) ? json_integer_value(interval) : Weather_DEFAULT_INTERVAL;
  if (seconds < static_cast<json_int_t>(Weather_MIN_INTERVAL)) seconds = Weather_MIN_INTERVAL;
  if (seconds > static_cast<json_int_t>(Weather_MAX_INTERVAL)) seconds = Weather_MAX_INTERVAL;

  size_t hours = json_array_size(hourTimes);
  if (hours > static_cast<size_t>(Weather_HOURS)) hours = Weather_HOURS;
  cache->hourCount = static_cast<int>(hours);
  for (size_t i = 0; i < static_cast<size_t>(Weather_HOURS); ++i) {
    json_t* time = i < hours ? json_array_get(hourTimes, i) : nullptr;
    const double value = json_is_number(time) ? json_number_value(time) : 0.0;
    // Negative, NaN or times whose day would overflow are no hour.
    cache->hourTimes[i] =
        value >= 1.0 && value <= static_cast<double>(Weather_LAST_HOUR_TIME) ? static_cast<uint64_t>(value) : 0;
  }
  json_t* offset = json_object_get(root, "utc_offset_seconds");
  cache->utcOffset = json_is_integer(offset) ? json_integer_value(offset) : 0;
  // Offsets beyond a day are no local time.
  if (cache->utcOffset > 86400 || cache->utcOffset < -86400) cache->utcOffset = 0;

  for (int series = 0; series < Weather_SERIES; ++series) {
    double value = NAN;
    NumberOf(json_object_get(current, Weather_NAMES[series]), &value);
    const float single = RealConvert_ToFloat(value);
    const bool valid = std::isfinite(single);
    cache->current[series] = valid ? single : 0.0f;
    cache->currentValid[series] = valid ? 1 : 0;
    json_t* values = json_object_get(hourly, Weather_NAMES[series]);
    for (int i = 0; i < Weather_HOURS; ++i) {
      json_t* element = i < cache->hourCount ? json_array_get(values, static_cast<size_t>(i)) : nullptr;
      const float hour = json_is_number(element) ? RealConvert_ToFloat(json_number_value(element)) : NAN;
      const bool number = std::isfinite(hour);
      cache->hourly[series][i] = number ? hour : 0.0f;
      cache->hourlyValid[series][i] = number ? 1 : 0;
    }
  }
  cache->currentTime = static_cast<uint64_t>(json_integer_value(currentTime));
  cache->interval = static_cast<uint64_t>(seconds);
  json_decref(root);
  cache->error = 0;

  const uint64_t now = WallSeconds();
  uint64_t next = cache->currentTime + cache->interval + 15;
  if (now + 2 * cache->interval < next) next = now + 2 * cache->interval;
  const uint64_t delay = now + 60 < next ? next - now : 60;
  StateMachineWorker_SuspendTask(cache->task, delay * 1000);
  return 0;
}

void Weather_Work(StateMachineTask* task, uint64_t)
{
  auto* cache = static_cast<Weather*>(task->owner);
  if (cache->inFlight) {
    StateMachineWorker_SuspendTask(task, Weather_IN_FLIGHT_MS);
    return;
  }
  if (!ClockValid(SystemTimeMS(nullptr))) {
    if (++cache->clockRetries >= Weather_CLOCK_RETRIES) cache->error = 1;
    StateMachineWorker_SuspendTask(task, Weather_RETRY_MS);
    return;
  }
  cache->clockRetries = 0;
  json_t* config = nullptr;
  VornCore_ReadConfig(&config);
  if (!config) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Weather_Work: Failed to read config");
    StateMachineWorker_SuspendTask(task, Weather_RETRY_MS);
    return;
  }
  json_t* location = json_object_get(config, "location");
  const json_t* lat = json_object_get(location, "lat");
  const json_t* lon = json_object_get(location, "lon");
  const double latitude = json_is_number(lat) ? json_number_value(lat) : 0.0;
  const double longitude = json_is_number(lon) ? json_number_value(lon) : 0.0;
  char timezone[kTimezoneMax] = "auto";
  const json_t* region = json_object_get(json_object_get(config, "timezone"), "region");
  if (json_is_string(region) && UsableRegion(json_string_value(region)))
    std::snprintf(timezone, sizeof timezone, "%s", json_string_value(region));
  json_decref(config);

  if (latitude == 0.0 || longitude == 0.0 || !std::isfinite(latitude) || !std::isfinite(longitude)) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Weather_Work: No valid location (lat/lon) in config");
    Retry(cache);
    return;
  }
  SimpleHTTPClient_Config request{};
  if (Weather_BuildURL(request.url, sizeof request.url, latitude, longitude, timezone) < 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Weather_Work: SimpleHTTPClient_GET failed");
    Retry(cache);
    return;
  }
  request.user = cache;
  request.callback = Callback;
  request.timeout = Weather_TIMEOUT_MS;
  request.quiet = 1;
  SimpleHTTPClient* client = nullptr;
  if (SimpleHTTPClient_GETEx(&request, &client) != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Weather_Work: SimpleHTTPClient_GET failed");
    Retry(cache);
    return;
  }
  cache->request = client;
  cache->inFlight = 1;
  StateMachineWorker_SuspendTask(task, cache->interval * 1000 + Weather_RETRY_MS);
}

int Weather_InitializeGlobal(void* user)
{
  if (!user) return -1;
  if (!g_Weather) {
    auto* cache = new (std::nothrow) Weather{};
    if (!cache) return -2;
    LinkedList_Initialize(&cache->users);
    cache->interval = Weather_DEFAULT_INTERVAL;
    cache->task = StateMachineWorker_CreateTask(cache, Weather_Work, "Weather", "Polling");
    if (!cache->task) {
      LinkedList_Dispose(&cache->users);
      delete cache;
      return -2;
    }
    const auto delay = static_cast<uint64_t>(getRandomFloat(30.0f, 90.0f));
    StateMachineWorker_SuspendTask(cache->task, delay * 1000);
    g_Weather = cache;
  }
  if (LinkedList_IndexOf(&g_Weather->users, user) < 0 && LinkedList_AddLast(&g_Weather->users, user) != 0) {
    if (g_Weather->users.count == 0) Weather_DisposeGlobal(nullptr);
    return -2;
  }
  return 0;
}

void Weather_DisposeGlobal(void* user)
{
  Weather* cache = g_Weather;
  if (!cache) return;
  if (user) LinkedList_Remove(&cache->users, user);
  if (cache->users.count > 0) return;
  StateMachineWorker_DeleteTask(cache->task);
  if (cache->request) SimpleHTTPClient_Abort(cache->request);
  LinkedList_Dispose(&cache->users);
  g_Weather = nullptr;
  delete cache;
}

int Weather_GetValueAt(uint32_t type, uint32_t mode, uint64_t time, float* out)
{
  if (!g_Weather) return Weather_NO_CACHE;
  if (type >= static_cast<uint32_t>(Weather_TYPES)) return Weather_BAD_ARGUMENT;
  return Query(static_cast<int>(type), mode, time, out);
}

int Weather_GetValue(uint32_t type, uint32_t mode, float* out) { return Weather_GetValueAt(type, mode, 0, out); }

int Weather_GetProbabilityAt(uint32_t mode, uint32_t, uint64_t time, float* out)
{
  return Query(Weather_PROBABILITY, mode == Weather_DAY_SUM ? uint32_t{Weather_DAY_MAX} : mode, time, out);
}

int Weather_GetProbability(uint32_t mode, float* out) { return Weather_GetProbabilityAt(mode, 0, 0, out); }

uint64_t Weather_GetTime() { return g_Weather ? g_Weather->currentTime : 0; }

uint64_t Weather_GetInterval() { return g_Weather ? g_Weather->interval : Weather_DEFAULT_INTERVAL; }

int Weather_IsFresh()
{
  const Weather* cache = g_Weather;
  if (!cache || cache->currentTime == 0) return 0;
  return WallSeconds() <= cache->currentTime + 2 * cache->interval + 60 ? 1 : 0;
}

int Weather_HasError() { return g_Weather ? g_Weather->error : 0; }
