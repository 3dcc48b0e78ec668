// Price days for the price store's tests: reply bodies as the price API writes them and days
// stored straight into the store's series, in central European time.
#pragma once

#include <jansson.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>

#include "Libs/Communication/ComValue.h"
#include "Libs/Spotprice/Spotprice.h"
#include "Libs/TimeSeries/TimeSeries.h"

namespace spotprice_test {

inline constexpr int64_t kWallMS = 1767225600000;  // 2026-01-01T00:00:00Z, 01:00 local
inline constexpr uint64_t kQuarterMS = Spotprice_INTERVAL_MS;

// A local text with its offset, "YYYY-MM-DDTHH:MM:SS+01:00", of an instant.
inline std::string LocalText(uint64_t ms, bool offset = true)
{
  const time_t seconds = static_cast<time_t>(ms / 1000);
  struct tm local {};
  localtime_r(&seconds, &local);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = text;
  if (offset) {
    char zone[40];
    const long minutes = local.tm_gmtoff / 60;
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", minutes < 0 ? '-' : '+', labs(minutes) / 60, labs(minutes) % 60);
    out += zone;
  }
  return out;
}

// A reply of count quarters from the instant start, each price(i) SEK/kWh.
inline std::string Reply(uint64_t start, int count, const std::function<double(int)>& price, bool offsets = true)
{
  json_t* array = json_array();
  for (int i = 0; i < count; ++i) {
    const uint64_t t = start + i * kQuarterMS;
    json_array_append_new(
        array, json_pack("{s:f, s:s, s:s}", "SEK_per_kWh", price(i), "time_start", LocalText(t, offsets).c_str(),
                         "time_end", LocalText(t + kQuarterMS, offsets).c_str()));
  }
  char* text = json_dumps(array, JSON_COMPACT);
  std::string body = text;
  free(text);
  json_decref(array);
  return body;
}

// Stores count quarter prices (öre/kWh) from the instant start straight into the series.
inline void Store(TimeSeries* series, uint64_t start, int count, const std::function<double(int)>& ore)
{
  for (int i = 0; i < count; ++i) {
    uint64_t t = start + i * kQuarterMS;
    ComValue value{};
    ComValue_SetFloat(&value, static_cast<float>(ore(i)), 1);
    TimeSeries_SetValue(series, &t, &value, 1);
  }
}

}  // namespace spotprice_test
