// The process time zone of a test: a POSIX "TZ" rule (by default the core's default rule,
// central European time with both daylight-saving changes), applied as the core applies it
// and undone afterwards.
#pragma once

#include "Libs/CivilTime.h"
#include "Libs/DateTimeMS.h"
#include "core/VornCore.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace vorn_test {

inline constexpr const char* kCentralEuropeZone = VornCore_DEFAULT_TZ;

class LocalZone {
public:
  explicit LocalZone(const char* rule = kCentralEuropeZone)
  {
    setenv("TZ", rule, 1);
    tzset();
    CivilTime_ZoneApplied();
    g_DateTimeMS_TimeZoneApplied = 1;
  }
  ~LocalZone()
  {
    g_DateTimeMS_TimeZoneApplied = 0;
    unsetenv("TZ");
    tzset();
    CivilTime_ZoneApplied();
  }
  LocalZone(const LocalZone&) = delete;
  LocalZone& operator=(const LocalZone&) = delete;
};

}  // namespace vorn_test
