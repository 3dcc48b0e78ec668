// AdvancedSchedule (801): binds a logic to one weekly schedule and publishes its state once
// a tick: whether the current item runs, its value, the seconds to its start and end, its
// times and title, the output it drives and the schedule's eight outputs. The block creates
// the schedule collection when there is none (and waits a tick for it), then opens or
// creates its schedule "<logic full name>/<Name>" under the "UUID" constant. "Disabled"
// switches the schedule off while it is wired. A schedule deleted from under the block is
// let go and opened again from its file on the next tick.
#pragma once

#include <cstdint>
#include <string>

#include "Libs/Logics/LogicBlock.h"
#include "Libs/wScheduleV2/wScheduleV2.h"
#include "Libs/wString.h"

inline constexpr const char* Logics_AdvancedSchedule_DEFAULT_NAME = "NoName";

struct Logics_AdvancedSchedule {
  LogicBlock* block;
  void* disabledInput;
  uint8_t active;
  double value;
  double timeToNext, timeToEnd;
  double nextStart, nextEnd;
  wString nextTitle;
  double nextOutput;
  uint8_t outputs[wScheduleV2_OUTPUTS];
  std::string scheduleUuid;  // the constant, then the opened schedule's text
  wScheduleV2_OutputNames outputNames;
  wScheduleV2* schedule;
  uint8_t failed;  // opening failed: silent until the logic is reloaded
  uint8_t lost;    // the schedule was deleted from under the block
};

int Logics_AdvancedSchedule_Initialize(LogicBlock* block, void** instance);
