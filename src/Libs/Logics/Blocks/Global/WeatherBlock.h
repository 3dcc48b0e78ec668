// Weather (1601): one forecast value of the shared weather cache (a variable at now, at a
// given or displaced time, for one hour or as a day's maximum, average, minimum or sum), the
// precipitation probability, the forecast's time and interval, and whether the value is
// fresh. The block is a user of the cache while it exists; its last outputs are kept in the
// block store, so a restarted block shows them until the cache answers.
#pragma once

#include <cstdint>

#include "Libs/Logics/LogicBlock.h"

struct Logics_Weather {
  LogicBlock* block;
  void* timeInput;
  void* displacementInput;
  double output;
  double time;
  double interval;
  double probability;
  uint8_t valid;
  uint8_t error;
  uint32_t type;
  uint32_t mode;
  double displacement;
};

int Logics_Weather_Initialize(LogicBlock* block, void** instance);
