// The device zone of the calendar harnesses: the core's default rule, applied once.
#pragma once

#include "core/VornCore.h"

#include <cstdlib>
#include <ctime>

inline void CalendarZone_Apply()
{
  static const bool applied = [] {
    setenv("TZ", VornCore_DEFAULT_TZ, 1);
    tzset();
    return true;
  }();
  (void)applied;
}
