// Counting, filtering and signal blocks, each carrying state from turn to turn. PulseCounter
// (706) adds "Factor" per rising edge; InstantaneousCounter (712) integrates a rate over
// "Timeframe"; Damper (709) lets its output follow its input at "Span" per "Time" seconds;
// SineWave (713) generates a sine of "Frequency" cycles per second; AnalogFilter (714) smooths
// a measurement, small deviations harder than large steps. The two counters and the filter
// keep their output in the block store under "output".
#pragma once

#include <cstdint>

#include "Libs/Logics/LogicBlock.h"

struct Logics_PulseCounter {
  LogicBlock* block;
  void* input;
  void* reset;
  double output;
  double factor;
  double autoResetAt;
  uint8_t lastInput;
};

struct Logics_InstantaneousCounter {
  LogicBlock* block;
  void* enable;
  void* value;
  void* factorInput;
  void* reset;
  double output;
  double timeframe;
  double factor;
  double previous;  // 0: no turn yet
};

struct Logics_Damper {
  LogicBlock* block;
  void* input;
  void* set;
  void* pause;
  void* spanInput;
  void* timeInput;
  double output;
  double span;
  double time;
  double rate;
  double previous;  // 0: no turn yet
};

struct Logics_SineWave {
  LogicBlock* block;
  void* enable;
  void* sync;
  void* pause;
  void* frequencyInput;
  void* amplitudeInput;
  void* offsetInput;
  double output;
  double phase;  // degrees
  double frequency;
  double amplitude;
  double offset;
  double previous;  // 0: no turn yet
  uint8_t synced;   // Sync seen true since its last false
};

struct Logics_AnalogFilter {
  LogicBlock* block;
  void* input;
  void* bypass;
  void* levelInput;
  void* thresholdInput;
  void* aggressionInput;
  double output;
  double strength;
  double startupTime;
  double level;
  double threshold;
  double aggression;
  double start;     // 0: not started
  double previous;  // 0: no turn yet
};

int Logics_PulseCounter_Initialize(LogicBlock* block, void** instance);
int Logics_InstantaneousCounter_Initialize(LogicBlock* block, void** instance);
int Logics_Damper_Initialize(LogicBlock* block, void** instance);
int Logics_SineWave_Initialize(LogicBlock* block, void** instance);
int Logics_AnalogFilter_Initialize(LogicBlock* block, void** instance);
