// Gate blocks: AND (201), OR (202), XOR (203) combine "Input1" and "Input2" into "Output",
// each input and the output invertible by the constants "InvertInput1", "InvertInput2" and
// "InvertOutput"; NOT (204) gives true when its wired "Input" is not true. An unwired input
// reads false (an unwired NOT gives false). All ports are BOOL.
#pragma once

#include <cstdint>

#include "Libs/Logics/LogicBlock.h"

struct Logics_Gate {
  LogicBlock* block;
  void* input1;
  void* input2;
  uint8_t output;
  uint8_t invertInput1;
  uint8_t invertInput2;
  uint8_t invertOutput;
};

struct Logics_NOT {
  LogicBlock* block;
  void* input;
  uint8_t output;
};

int Logics_AND_Initialize(LogicBlock* block, void** instance);
int Logics_OR_Initialize(LogicBlock* block, void** instance);
int Logics_XOR_Initialize(LogicBlock* block, void** instance);
int Logics_NOT_Initialize(LogicBlock* block, void** instance);
