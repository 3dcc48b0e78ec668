// What block kinds share: the one rule by which their reals become integers, port tables
// answered by one lookup, reading wired inputs, and the instance's life.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <span>

#include <jansson.h>

#include "Libs/Logics/LogicBlock.h"
#include "Libs/RealConvert.h"
#include "Libs/wString.h"

// A real as an integer of type T: truncated toward zero, saturated to T's range, NaN 0.
// Every block conversion of an input or constant to an integer goes through here, so no
// value can reach an undefined conversion or wrap to its low bits.
template <typename T>
T Logics_ToInteger(double value)
{
  static_assert(std::numeric_limits<T>::is_integer && sizeof(T) < sizeof(int64_t));
  return static_cast<T>(
      std::clamp<int64_t>(RealConvert_ToInt64(value), std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
}

// One port of a kind: its type name, its name, and where its value (output) or its slot
// (input) sits in the instance.
struct Logics_Port {
  const char* type;
  const char* name;
  size_t offset;
};

// 1 and *address = instance + the offset of the port of that exact type and name; else 0.
inline int Logics_Port_Find(std::span<const Logics_Port> ports, void* instance, const char* type, const char* name,
                            void** address)
{
  if (!type || !name) return LogicBlock_NO_PORT;
  for (const Logics_Port& port : ports)
    if (std::strcmp(port.type, type) == 0 && std::strcmp(port.name, name) == 0) {
      *address = static_cast<char*>(instance) + port.offset;
      return LogicBlock_PORT;
    }
  return LogicBlock_NO_PORT;
}

// Port operations over a kind's constant tables.
template <const auto& Outputs>
int Logics_GetOutputPtr(void* instance, const char* type, const char* name, void** address)
{
  return Logics_Port_Find(Outputs, instance, type, name, address);
}
template <const auto& Inputs>
int Logics_GetInputPtr(void* instance, const char* type, const char* name, void*** slot)
{
  void* address = nullptr;
  if (!Logics_Port_Find(Inputs, instance, type, name, &address)) return LogicBlock_NO_PORT;
  *slot = static_cast<void**>(address);
  return LogicBlock_PORT;
}
inline int Logics_NoPort(void*, const char*, const char*, void***) { return LogicBlock_NO_PORT; }

// Wired inputs: a DEC slot's double or the fallback; a BOOL slot's byte is true when 1.
inline double Logics_Dec(const void* slot, double fallback)
{
  return slot ? *static_cast<const double*>(slot) : fallback;
}
inline bool Logics_Bool(const void* slot) { return slot && *static_cast<const uint8_t*>(slot) == 1; }
// A wired BOOL slot's byte as it is.
inline uint8_t Logics_Byte(const void* slot) { return *static_cast<const uint8_t*>(slot); }

template <typename Self>
void Logics_Delete(void* instance)
{
  delete static_cast<Self*>(instance);
}

// A zeroed instance that keeps its block, with the block's four slots filled; none when
// memory runs out.
template <typename Self>
Self* Logics_NewInstance(LogicBlock* block, LogicBlock_GetOutputPtrFn outputs, LogicBlock_GetInputPtrFn inputs,
                         LogicBlock_WorkFn work, LogicBlock_DisposeFn dispose = Logics_Delete<Self>)
{
  auto* self = new (std::nothrow) Self{};
  if (!self) return nullptr;
  self->block = block;
  block->getOutputPtr = outputs;
  block->getInputPtr = inputs;
  block->work = work;
  block->dispose = dispose;
  return self;
}

// A DEC constant, or the fallback when it is missing or does not convert.
inline double Logics_DecSetting(LogicBlock* block, const char* key, double fallback)
{
  LogicBlock_GetConstant_WLDEC(block, key, &fallback);
  return fallback;
}
inline uint8_t Logics_BoolSetting(LogicBlock* block, const char* key, uint8_t fallback)
{
  LogicBlock_GetConstant_BOOL(block, key, &fallback);
  return fallback;
}

// An unsigned integer constant (a JSON integer or real) saturated to 0 .. UINT32_MAX, or the
// fallback when it is missing or of another kind: a negative or huge setting never wraps.
inline uint32_t Logics_UIntSetting(LogicBlock* block, const char* key, uint32_t fallback)
{
  json_t* value = nullptr;
  if (LogicBlock_GetConstant(block, key, &value) == LogicBlock_SETTING_MISSING) return fallback;
  if (json_is_integer(value))
    return static_cast<uint32_t>(std::clamp<json_int_t>(json_integer_value(value), 0, UINT32_MAX));
  if (json_is_real(value)) return Logics_ToInteger<uint32_t>(json_real_value(value));
  return fallback;
}

// The number stored under key, or the fallback when the store, the key or a number is missing.
inline double Logics_StoredNumber(LogicBlock* block, const char* key, double fallback)
{
  json_t* held = nullptr;
  if (LogicBlock_GetStorageValue(block, key, &held) == LogicBlock_STORED && json_is_number(held))
    return json_number_value(held);
  return fallback;
}

// Texts: a wString's text ("" when none), a wired STRING slot's text, a text set only when it
// differs (a reader's view changes only on a change), and a STRING constant when present.
inline const char* Logics_TextOf(const wString& text) { return text.text ? text.text : ""; }
inline const char* Logics_WiredText(const void* slot) { return Logics_TextOf(*static_cast<const wString*>(slot)); }
inline void Logics_ReplaceText(wString* text, const char* value)
{
  if (std::strcmp(Logics_TextOf(*text), value) != 0) wString_Set(text, value);
}
inline void Logics_TextSetting(LogicBlock* block, const char* key, wString* text)
{
  const char* value = nullptr;
  if (LogicBlock_GetConstant_STRING(block, key, &value)) wString_Set(text, value);
}
