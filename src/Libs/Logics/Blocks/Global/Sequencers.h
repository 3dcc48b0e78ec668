// Sequencer blocks. Sequencer (310) switches up to six stages by thresholds of one input,
// each stage held at least "MinOn" on and "MinOff" off, stages switching "StageDelayOn" and
// "StageDelayOff" apart. BinarySequencer (306) turns a 0 .. 100 % demand into up to four
// binary-weighted (Type 1) or equal stages.
#pragma once

#include <array>
#include <cstdint>

#include "Libs/Logics/LogicBlock.h"

inline constexpr int Logics_Sequencer_STAGES = 6;

struct Logics_Sequencer {
  LogicBlock* block;
  void* enable;
  void* input;
  uint8_t enabled;
  std::array<uint8_t, Logics_Sequencer_STAGES> stages;
  double stageCount;
  double minOn;
  double minOff;
  double delayOn;
  double delayOff;
  std::array<double, Logics_Sequencer_STAGES> onThresholds;
  std::array<double, Logics_Sequencer_STAGES> offThresholds;
  std::array<uint8_t, Logics_Sequencer_STAGES> modes;  // 0 never switched, 1 rising on, 2 falling on
  std::array<double, Logics_Sequencer_STAGES> holds;   // 0: none
  double nextOn;
  double nextOff;
};

inline constexpr int Logics_BinarySequencer_STAGES = 4;

struct Logics_BinarySequencer {
  LogicBlock* block;
  void* input;
  void* disable;
  void* stageNumberInput;
  std::array<uint8_t, Logics_BinarySequencer_STAGES> stages;
  double effective;
  double remaining;
  double stageNumber;
  uint32_t type;  // 1 binary, others equal bands
};

// A stage's mode from its thresholds: 1 when on is above off, 2 when below, 0 when equal.
uint8_t Logics_Sequencer_GetMode(double on, double off);

int Logics_Sequencer_Initialize(LogicBlock* block, void** instance);
int Logics_BinarySequencer_Initialize(LogicBlock* block, void** instance);
