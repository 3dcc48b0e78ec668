// Timer blocks: Timer (601, seven timer functions chosen by "Type"), Pulser (602, a
// free-running on/off oscillator without drift), PWM (606, a duty cycle in percent over an
// interval) and MinOnMinOff (614, a follower that holds each change for a minimum time on the
// wall clock, kept in the block store across restarts). All work on every turn; times are
// seconds.
#pragma once

#include <cstdint>

#include "Libs/Logics/LogicBlock.h"

struct Logics_Timer {
  LogicBlock* block;
  void* enabled;
  void* reset;
  void* toggle;
  void* timeInput;
  uint8_t active;
  double time;  // seconds left
  uint32_t type;
  double duration;
  double start;
  uint8_t running;
  uint8_t resetLock;
  uint8_t retrigger;
  uint8_t toggleLatch;
};

struct Logics_Pulser {
  LogicBlock* block;
  void* enabled;
  void* reset;
  void* onInput;
  void* offInput;
  uint8_t state;
  double timeToOn;
  double timeToOff;
  double onPeriod;
  double offPeriod;
  double next;
  uint8_t started;
  uint8_t resetLatch;
};

struct Logics_PWM {
  LogicBlock* block;
  void* duty;
  void* intervalInput;
  uint8_t output;
  double timeToNext;
  double interval;
  double minWidth;
  uint8_t startMode;
  double phaseStart;  // -1 not running
};

struct Logics_MinOnMinOff {
  LogicBlock* block;
  void* input;
  void* minOnInput;
  void* minOffInput;
  uint8_t output;
  uint8_t blocked;
  double time;
  double minOn;
  double minOff;
  double holdEnd;  // wall-clock seconds, 0 none
  uint8_t started;
};

int Logics_Timer_Initialize(LogicBlock* block, void** instance);
int Logics_Pulser_Initialize(LogicBlock* block, void** instance);
int Logics_PWM_Initialize(LogicBlock* block, void** instance);
int Logics_MinOnMinOff_Initialize(LogicBlock* block, void** instance);
