// Text and conversion blocks: SecondsToString (501, a duration as "1d 1h 1m 1s"), Converter
// (503, the first wired of BOOL, DEC and STRING to all three), TimeToString (504, a time
// formatted in local time or UTC), Memory (505, a sample-and-hold of a DEC kept in the block
// store under "value") and StringConcat (506, two texts joined). 501, 504 and 506 work once
// a second, 503 and 505 on every turn.
#pragma once

#include <cstdint>

#include "Libs/Logics/LogicBlock.h"
#include "Libs/wString.h"

struct Logics_SecondsToString {
  LogicBlock* block;
  void* input;
  wString output;
};

struct Logics_Converter {
  LogicBlock* block;
  void* booleanInput;
  void* decimalInput;
  void* stringInput;
  uint8_t boolean;
  double decimal;
  wString string;
  uint8_t converted;  // set after the first conversion
};

struct Logics_TimeToString {
  LogicBlock* block;
  void* timeInput;
  void* formatInput;
  void* utcInput;
  wString string;
  wString format;
  uint8_t utc;
};

struct Logics_Memory {
  LogicBlock* block;
  void* valueInput;
  void* store;
  double value;
};

struct Logics_StringConcat {
  LogicBlock* block;
  void* input1;
  void* input2;
  wString output;
  wString text1;  // the constants
  wString text2;
};

int Logics_SecondsToString_Initialize(LogicBlock* block, void** instance);
int Logics_Converter_Initialize(LogicBlock* block, void** instance);
int Logics_TimeToString_Initialize(LogicBlock* block, void** instance);
int Logics_Memory_Initialize(LogicBlock* block, void** instance);
int Logics_StringConcat_Initialize(LogicBlock* block, void** instance);
