// The day-ahead price blocks over the shared price store, each a user of the store while it
// exists: Spotprice (1401) one price figure with its time, live or over a span;
// SpotpriceDisplacement (1402) the current price as a position between the cheapest and the
// dearest price ahead; SpotpriceSelector (1403) on during the cheapest quarter hours of each
// day, with day maps of the chosen quarters.
#pragma once

#include <cstdint>

#include "Libs/Logics/LogicBlock.h"
#include "Libs/Spotprice/Spotprice.h"
#include "Libs/wString.h"

struct Logics_Spotprice {
  LogicBlock* block;
  void* typeInput;
  void* startInput;
  void* endInput;
  double price;
  double time;
  double timeToPrice;
  uint8_t error;
  uint32_t code;
  uint64_t spanStart, spanEnd;  // ms
  uint8_t spanMode;             // the selection below is a span's
  SpotpriceStats span;
  float spanPrice;               // code 0 of a span
  const float* selectedPrice;    // none: nothing selected
  const uint64_t* selectedTime;  // none: the figure has no time
  const SpotpriceStats* window;  // the live window the figure belongs to, or none
};

struct Logics_SpotpriceDisplacement {
  LogicBlock* block;
  double lower;
  double higher;
  double value;
  uint8_t error;
};

inline constexpr int Logics_SpotpriceSelector_SLOTS = 96;

struct Logics_SpotpriceSelector {
  LogicBlock* block;
  void* quartersInput;
  void* timeInput;
  uint8_t output;
  double nextOn, nextOff, timeToNextOn, timeToNextOff;
  wString mapToday;
  wString mapTomorrow;
  uint8_t error;
  double quarters;
  uint8_t defaultState;
  SpotpriceSlot today[Logics_SpotpriceSelector_SLOTS];
  SpotpriceSlot tomorrow[Logics_SpotpriceSelector_SLOTS];
};

int Logics_Spotprice_Initialize(LogicBlock* block, void** instance);
int Logics_SpotpriceDisplacement_Initialize(LogicBlock* block, void** instance);
int Logics_SpotpriceSelector_Initialize(LogicBlock* block, void** instance);
