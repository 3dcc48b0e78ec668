// Operator blocks: switches and selectors that turn push-buttons, commands and overrides into
// states. ToggleSwitch (301) toggles on a press held "MinTime"; DecimalSelector (302) and
// StringSelector (303) pick one of two values; Inverter (304); OnOff (308) sets, resets and
// toggles; 16Bitstate (309) shows sixteen bits as one text; Hand0Auto (311) is a plant's
// hand / off / auto selector with overrides. ToggleSwitch and OnOff keep their state in the
// block store under "output".
#pragma once

#include <array>
#include <cstdint>

#include "Libs/Logics/LogicBlock.h"
#include "Libs/wString.h"

struct Logics_ToggleSwitch {
  LogicBlock* block;
  void* input;
  uint8_t output;
  double minTime;
  uint8_t invertInput;
  uint8_t invertOutput;
  uint8_t state;
  uint8_t latched;
  double deadline;  // 0: no press running
};

struct Logics_DecimalSelector {
  LogicBlock* block;
  void* select;
  void* input1;
  void* input2;
  double output;
  double value1;
  double value2;
};

struct Logics_StringSelector {
  LogicBlock* block;
  void* select;
  void* input1;
  void* input2;
  wString output;
  wString value1;
  wString value2;
};

struct Logics_Inverter {
  LogicBlock* block;
  void* input;
  uint8_t output;
};

struct Logics_OnOff {
  LogicBlock* block;
  void* on;
  void* off;
  void* trigger;
  uint8_t output;
  uint8_t latch;
};

inline constexpr int Logics_16Bitstate_BITS = 16;

struct Logics_16Bitstate {
  LogicBlock* block;
  std::array<void*, Logics_16Bitstate_BITS> bits;
  wString output;
  uint16_t last;
};

struct Logics_Hand0Auto {
  LogicBlock* block;
  void* handInput;
  void* offInput;
  void* autoInput;
  void* handOverride;
  void* offOverride;
  void* autoOverride;
  void* overrideValue;
  uint8_t hand;
  uint8_t off;
  uint8_t autoMode;
  uint8_t overriden;
  double value;
};

int Logics_ToggleSwitch_Initialize(LogicBlock* block, void** instance);
int Logics_DecimalSelector_Initialize(LogicBlock* block, void** instance);
int Logics_StringSelector_Initialize(LogicBlock* block, void** instance);
int Logics_Inverter_Initialize(LogicBlock* block, void** instance);
int Logics_OnOff_Initialize(LogicBlock* block, void** instance);
int Logics_16Bitstate_Initialize(LogicBlock* block, void** instance);
int Logics_Hand0Auto_Initialize(LogicBlock* block, void** instance);
