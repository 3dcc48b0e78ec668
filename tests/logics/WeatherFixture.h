// A forecast reply for the weather cache's tests, and the clock it is made for.
#pragma once

#include <jansson.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "Libs/Weather/Weather.h"

namespace weather_test {

inline constexpr int64_t kWallMS = 1767225600000;  // 2026-01-01T00:00:00Z
inline constexpr uint64_t kNow = kWallMS / 1000;

// A forecast of `hours` hours from the hour before now: type y at hour i is y * 100 + i,
// rain is 1 in every hour, the probability 10 * (i % 5).
inline std::string Forecast(int hours, uint64_t currentTime, int interval = 900, int64_t offset = 3600,
                            const std::string& extra = "")
{
  json_t* current = json_pack("{s:I, s:i}", "time", static_cast<json_int_t>(currentTime), "interval", interval);
  json_t* hourly = json_object();
  json_t* times = json_array();
  for (int i = 0; i < hours; ++i)
    json_array_append_new(times, json_integer(static_cast<json_int_t>(kNow - 3600 + 3600 * i)));
  json_object_set_new(hourly, "time", times);
  for (int series = 0; series < Weather_SERIES; ++series) {
    json_object_set_new(current, Weather_NAMES[series], json_real(series * 100 + 0.5));
    json_t* values = json_array();
    for (int i = 0; i < hours; ++i) {
      const double value = series == 4 ? 1.0 : series == Weather_PROBABILITY ? 10.0 * (i % 5) : series * 100 + i;
      json_array_append_new(values, json_real(value));
    }
    json_object_set_new(hourly, Weather_NAMES[series], values);
  }
  json_t* root = json_pack("{s:I, s:o, s:o}", "utc_offset_seconds", static_cast<json_int_t>(offset), "current", current,
                           "hourly", hourly);
  char* text = json_dumps(root, JSON_COMPACT);
  std::string body(text);
  free(text);
  json_decref(root);
  if (!extra.empty()) body = body.substr(0, body.size() - 1) + "," + extra + "}";
  return body;
}

}  // namespace weather_test
