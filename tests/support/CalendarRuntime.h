// What the calendar-side tests run on: the main-loop worker, a set wall clock, the service
// registry and the "Calendar" service. Stop takes down the booking service when one was
// started on top, lets the worker finish its tasks (HTTP requests free themselves there) and
// goes in reverse order.
#pragma once

#include <gtest/gtest.h>

#include "Libs/BNS/BNSService.h"
#include "Libs/DeviceCalendar/DeviceCalendarService.h"
#include "Libs/Services/Services.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemClock.h"
#include "NetPeers.h"

namespace vorn_test {

inline void StartCalendarRuntime()
{
  StateMachineWorker_Initialize();
  g_SystemTimeMS_IsSet = 1;
  ASSERT_EQ(Services_InitializeGlobal(), 0);
  ASSERT_EQ(DeviceCalendarService_Initialize(), 0);
}

inline void StopCalendarRuntime()
{
  BNSService_Dispose();
  DeviceCalendarService_Dispose();
  Services_DisposeGlobal();
  net_test::Pump([] { return g_StateMachineWorker.tasks.count == 0; }, 20000);
  StateMachineWorker_Dispose();
  g_SystemTimeMS_IsSet = 0;
}

}  // namespace vorn_test
