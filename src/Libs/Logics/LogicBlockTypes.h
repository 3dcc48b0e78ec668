// LogicBlockTypes: the one table of block kinds. Every type code a logic document may name
// has a row: its block name, its tick divisor and its initialisation. A kind not built yet
// has no initialisation and is refused like an unknown code. Adding a kind is filling its
// row (and its row in the generic block suite).
//
// A logic of kinds that only change what they put out on ticks, on a new point value or by
// the passing of whole seconds waits between its ticks (Logic_NextDue); a kind whose work
// needs the turns between ticks (a pulse or ramp finer than the tick, a button, a link, a
// page of further blocks) is marked, and a logic holding one is worked on every turn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "Libs/Logics/LogicBlock.h"

inline constexpr size_t LogicBlockTypes_COUNT = 77;

// Every row, in code order.
std::span<const LogicBlockType> LogicBlockTypes_All();
// The row of that code, or none for an unknown code.
const LogicBlockType* LogicBlockTypes_Find(uint32_t code);
