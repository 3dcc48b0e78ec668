// The process time zone of the analytics tests: central European time with both
// daylight-saving changes, applied as the core applies it and undone afterwards.
#pragma once

#include "Libs/DateTimeMS.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace vorn_test {

inline constexpr const char* kCentralEuropeZone = "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00";

class LocalZone {
public:
  LocalZone()
  {
    setenv("TZ", kCentralEuropeZone, 1);
    tzset();
    g_DateTimeMS_TimeZoneApplied = 1;
  }
  ~LocalZone()
  {
    g_DateTimeMS_TimeZoneApplied = 0;
    unsetenv("TZ");
    tzset();
  }
  LocalZone(const LocalZone&) = delete;
  LocalZone& operator=(const LocalZone&) = delete;
};

}  // namespace vorn_test
