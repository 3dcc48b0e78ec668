// Dimmer (307): a light level driven by one push-button and command inputs. A short press
// switches on (to the last level) or off half a "Delay" after its release; a press held
// "Delay" dims at (max - min) / "Speed" per second, waits "Delay" at an end stop and dims
// back; a second short press inside the release window turns the next dim's direction. The
// toggle input keeps its spelling "Toogle".
#pragma once

#include <cstdint>

#include "Libs/Logics/LogicBlock.h"

struct Logics_Dimmer {
  LogicBlock* block;
  void* push;
  void* toggle;
  void* up;
  void* down;
  void* setMax;
  void* setMin;
  void* setLast;
  void* setOff;
  void* setInput;
  void* holdInput;
  void* tempInput;
  void* input;
  void* maxInput;
  void* minInput;
  void* speedInput;
  double output;
  uint8_t active;
  uint8_t atMax;
  uint8_t atMin;
  double delayLeft;  // the "Delay" output
  // This call's working values and the constants behind them.
  double max, min, off, speed, delay;
  double maxValue, minValue, offValue, speedValue, delayValue;
  int direction;         // 1: the next long press dims down
  double pressDeadline;  // 0: no press
  double releaseWindow;  // 0: none
  double endWait;        // 0: none
  double fadeTime;       // 0: the next fade step starts the clock
  double last;           // the level to switch on to
  uint8_t toggleLatch, upLatch, downLatch, setInputLatch, tempActive;
};

int Logics_Dimmer_Initialize(LogicBlock* block, void** instance);
