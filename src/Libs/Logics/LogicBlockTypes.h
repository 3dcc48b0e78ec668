// LogicBlockTypes: the one table of block kinds. Every type code a logic document may name
// has a row: its block name, its tick divisor and its initialisation. A kind not built yet
// has no initialisation and is refused like an unknown code. Adding a kind is filling its
// row (and its row in the generic block suite).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "Libs/Logics/LogicBlock.h"

struct LogicBlockType {
  uint32_t code;
  const char* name;  // the block name; its operations are Logics_<name>_...
  int32_t tickDivisor;
  LogicBlock_InitializeFn initialize;  // none: not built yet
};

inline constexpr size_t LogicBlockTypes_COUNT = 77;

// Every row, in code order.
std::span<const LogicBlockType> LogicBlockTypes_All();
// The row of that code, or none for an unknown code.
const LogicBlockType* LogicBlockTypes_Find(uint32_t code);
