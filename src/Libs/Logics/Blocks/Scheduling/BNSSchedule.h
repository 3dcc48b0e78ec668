// BNSSchedule (802): turns the device calendar named by the block's own uuid into setpoints.
// The block opens the calendar through the calendar service (again every 60 s while that
// fails), hands its old Customer/Resources/DaysAhead constants over once per opening, asks
// for a booking sync on a rising Sync, and once a tick publishes the calendar's control state:
// whether a booking runs, the seconds to the next start and to the chain's end, the setpoint
// the bookings ask for, the protection flag, the title and whether the booking link is online.
#pragma once

#include <cstdint>

#include "Libs/Logics/LogicBlock.h"
#include "Libs/wString.h"

struct DeviceCalendar;

constexpr double Logics_BNSSchedule_OPEN_RETRY_S = 60.0;
constexpr double Logics_BNSSchedule_DEFAULT_DAYS = 7.0;

struct Logics_BNSSchedule {
  LogicBlock* block;
  void* disabledInput;
  void* setpUnbookedInput;
  void* setpBookedInput;
  void* setpCleanInput;
  void* setpMaxInput;
  void* syncInput;
  uint8_t active;
  double ttnb;
  double ttend;
  double value;
  uint8_t protection;
  wString title;
  uint8_t online;
  DeviceCalendar* calendar;
  char calendarId[37];
  uint8_t handedOver;  // the constants were offered since the calendar was opened
  uint8_t lastSync;
  uint8_t retrySet;
  double retryAt;  // monotonic seconds
};

int Logics_BNSSchedule_Initialize(LogicBlock* block, void** instance);
int Logics_BNSSchedule_GetOutputPtr(void* instance, const char* type, const char* name, void** address);
int Logics_BNSSchedule_GetInputPtr(void* instance, const char* type, const char* name, void*** slot);
void Logics_BNSSchedule_Work(void* instance, double now, int32_t cycle);
void Logics_BNSSchedule_Dispose(void* instance);
// The longest prefix of text of at most limit bytes that ends on a UTF-8 character boundary.
size_t Logics_BNSSchedule_CutLength(const char* text, size_t limit);
