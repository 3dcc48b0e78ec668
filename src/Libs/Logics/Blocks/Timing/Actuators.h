// Actuator and stage blocks. IncreaseDecrease (607) drives a floating actuator's "Increase"
// and "Decrease" contacts toward a requested position, estimating the position from the
// running time after a start-up run to the closed end. MultiStage (610) steps through up to
// eight stages of their own durations with a pause between them; it can be paused,
// inhibited, advanced or forced to a stage.
#pragma once

#include <array>
#include <cstdint>

#include "Libs/Logics/LogicBlock.h"

struct Logics_IncreaseDecrease {
  LogicBlock* block;
  void* input;
  void* disable;
  double position;
  uint8_t increase;
  uint8_t decrease;
  double startup;
  double time;
  double max;
  double min;
  double edges;
  double deadZone;
  double previous;    // 0: none
  double startupEnd;  // 0 not begun, above 0 running until then, -1 done
  uint8_t moving;
};

inline constexpr int Logics_MultiStage_STAGES = 8;

struct Logics_MultiStage {
  LogicBlock* block;
  void* enabled;
  void* pause;
  void* nextStage;
  void* inhibit;
  void* forceStage;
  std::array<void*, Logics_MultiStage_STAGES> stageTimeInputs;
  uint8_t active;
  double currentStage;
  double timeToNext;
  std::array<uint8_t, Logics_MultiStage_STAGES> stages;
  double delay;
  std::array<double, Logics_MultiStage_STAGES> stageTimes;
  int index;        // 0 .. 7, -1 none
  double stageEnd;  // 0: not started
  double delayEnd;  // 0: no pause running
  double previous;
  uint8_t nextLatch;
};

int Logics_IncreaseDecrease_Initialize(LogicBlock* block, void** instance);
int Logics_MultiStage_Initialize(LogicBlock* block, void** instance);
