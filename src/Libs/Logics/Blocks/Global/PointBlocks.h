// Point blocks: BooleanInput (2), BooleanOutput (3), DecimalInput (4), DecimalOutput (5),
// StringInput (6), StringOutput (7). An input block carries a value into the diagram on its
// output "Output", an output block carries its input "Input" out. With a "Scope" of 3 to 5
// the block publishes its value as a point of the logic's device, named by its "Name"
// setting; with scope 1 an input block follows the output block whose uuid its "link"
// names (the output block offers the value it last passed on as its output "Value").
// Inside a page the blocks are the page's ports: the page block fills an input block's
// slot and reads an output block's value directly.
#pragma once

#include <cstdint>

#include "Libs/Logics/LogicBlock.h"
#include "Libs/uuid.h"
#include "Libs/wString.h"

struct VirtualPoint;

inline constexpr uint32_t Logics_BooleanInput_TYPE = 2;
inline constexpr uint32_t Logics_BooleanOutput_TYPE = 3;
inline constexpr uint32_t Logics_DecimalInput_TYPE = 4;
inline constexpr uint32_t Logics_DecimalOutput_TYPE = 5;
inline constexpr uint32_t Logics_StringInput_TYPE = 6;
inline constexpr uint32_t Logics_StringOutput_TYPE = 7;

// Scopes: a value of Logics_PointBlock_SCOPES or more counts as 0.
enum {
  Logics_PointBlock_SCOPE_NONE = 0,
  Logics_PointBlock_SCOPE_LINK = 1,
  Logics_PointBlock_SCOPE_POINT = 3,  // 3, 4 and 5 alike
  Logics_PointBlock_SCOPES = 6,
};
inline constexpr const char* Logics_PointBlock_DEFAULT_NAME = "NoName";
inline constexpr const char* Logics_PointBlock_INPUT_PORT = "Input";
inline constexpr const char* Logics_PointBlock_OUTPUT_PORT = "Output";
inline constexpr const char* Logics_PointBlock_LINK_PORT = "Value";

struct Logics_PointKind;

// The instance of every point block; the value kept is the one of the kind's type.
struct Logics_PointBlock {
  const Logics_PointKind* kind;
  LogicBlock* block;
  void* input;        // output blocks: "Input"; input blocks: the page input or the link
  uint8_t boolValue;  // BOOL
  double decValue;    // DEC
  wString textValue;  // STRING
  uint8_t broken;     // input blocks: a scope-1 link failed for good
  uint32_t scope;
  LogicBlock* linked;   // input blocks: found on first request
  uuid link;            // input blocks: "link" of the block object
  VirtualPoint* point;  // or none
};

int Logics_BooleanInput_Initialize(LogicBlock* block, void** instance);
int Logics_BooleanOutput_Initialize(LogicBlock* block, void** instance);
int Logics_DecimalInput_Initialize(LogicBlock* block, void** instance);
int Logics_DecimalOutput_Initialize(LogicBlock* block, void** instance);
int Logics_StringInput_Initialize(LogicBlock* block, void** instance);
int Logics_StringOutput_Initialize(LogicBlock* block, void** instance);

// For the page block. The input slot of an input block's instance, and the address of the
// value an output block's instance last passed on.
void** Logics_PointBlock_InputSlot(void* instance);
void* Logics_PointBlock_Value(void* instance);
