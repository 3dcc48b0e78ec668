// Alarm blocks. Alarm (502) drives a dynamic definition of the alarm manager named by the
// block's uuid text: "State", "Delay", and "Sign"/"Block" on change, and shows its status.
// The other three compute alarm signals in the logic: BinaryAlarm (305) latches after
// "LatchCount" rising edges within a "LatchTime" window; AnalogAlarm (1303) compares an input
// against a shifted reference with an on-delay and a hysteresis; MoldRisk (1304) accumulates
// a risk value and triggers above a threshold.
#pragma once

#include <cstdint>

#include "Libs/Logics/LogicBlock.h"
#include "Libs/uuid.h"

struct Logics_Alarm {
  LogicBlock* block;
  void* state;
  void* sign;
  void* blockInput;
  void* delayInput;
  uint8_t active;
  uint8_t isSigned;
  uint8_t blocked;
  double counter;
  double delay;
  uint8_t lastSign;
  uint8_t lastBlock;
  char id[UUID_TEXT_LENGTH + 1];
};

struct Logics_BinaryAlarm {
  LogicBlock* block;
  void* input;
  void* reset;
  void* latchTimeInput;
  void* latchCountInput;
  uint8_t status;
  uint8_t latch;
  double latchCounter;
  double latchTimer;
  double latchTime;
  double latchCount;
  uint8_t lastInput;
  double windowStart;  // 0: none
};

struct Logics_AnalogAlarm {
  LogicBlock* block;
  void* input;
  void* referenceInput;
  void* shiftInput;
  void* differentialInput;
  void* delayInput;
  void* disable;
  uint8_t status;
  double timeToAlarm;
  uint32_t type;  // 0 high, 1 low, others never
  double reference;
  double shift;
  double differential;
  double delayTime;
  double conditionStart;  // 0: none
};

struct Logics_MoldRisk {
  LogicBlock* block;
  void* temperature;
  void* humidity;
  void* speedInput;
  void* thresholdInput;
  void* hysteresisInput;
  void* tempThresholdInput;
  void* humidThresholdInput;
  void* reset;
  uint8_t trigger;
  double risk;
  double cumulative;
  double speed;
  double threshold;
  double hysteresis;
  double tempThreshold;
  double humidThreshold;
  double accumulated;
  double previous;  // 0: none
};

int Logics_Alarm_Initialize(LogicBlock* block, void** instance);
int Logics_BinaryAlarm_Initialize(LogicBlock* block, void** instance);
int Logics_AnalogAlarm_Initialize(LogicBlock* block, void** instance);
int Logics_MoldRisk_Initialize(LogicBlock* block, void** instance);
