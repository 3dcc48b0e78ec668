// Clock and elapsed-time blocks: SystemTime (603, the wall clock), SystemMonotonic (604) and
// TimeSinceBoot (612, the monotonic clock), TimeSinceStart (613, seconds since the block was
// built) and TimeCounter (611, seconds accumulated while "Active", kept in the block store
// under "time" while "Persistent"). All outputs are DEC seconds; all work on every turn.
#pragma once

#include <cstdint>

#include "Libs/Logics/LogicBlock.h"

struct Logics_Clock {
  LogicBlock* block;
  double time;
  double start;  // TimeSinceStart: monotonic seconds at building
};

struct Logics_TimeCounter {
  LogicBlock* block;
  void* active;
  void* reset;
  double time;
  double previous;  // the last active turn's time, 0 none
  uint8_t persistent;
};

int Logics_SystemTime_Initialize(LogicBlock* block, void** instance);
int Logics_SystemMonotonic_Initialize(LogicBlock* block, void** instance);
int Logics_TimeSinceBoot_Initialize(LogicBlock* block, void** instance);
int Logics_TimeSinceStart_Initialize(LogicBlock* block, void** instance);
int Logics_TimeCounter_Initialize(LogicBlock* block, void** instance);
