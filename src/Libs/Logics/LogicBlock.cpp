#include "Libs/Logics/LogicBlock.h"

#include <cmath>
#include <new>

#include "Libs/JSON/JSON.h"

namespace {

// An unsigned integer member, or false.
bool ReadUInt(const json_t* object, const char* key, uint32_t* out)
{
  const json_t* value = json_object_get(object, key);
  if (!json_is_integer(value)) return false;
  const json_int_t number = json_integer_value(value);
  if (number < 0 || number > json_int_t(UINT32_MAX)) return false;
  *out = uint32_t(number);
  return true;
}

json_t* ObjectMember(json_t* object, const char* key)
{
  json_t* value = json_object_get(object, key);
  return json_is_object(value) ? value : nullptr;
}

// Loads the store when it is not loaded yet; whether there is one.
bool LoadStore(LogicBlock* block)
{
  if (!block->storage) block->storage = LogicBlock_ENGINE.loadStore(block->logic, block->id.text);
  return block->storage != nullptr;
}

}  // namespace

int LogicBlock_Initialize(Logic* logic, json_t* object, LogicBlock** out)
{
  auto* block = new (std::nothrow) LogicBlock{};
  if (!block) return LogicBlock_NO_MEMORY;
  block->logic = logic;
  block->object = object;
  block->inputs = json_object_get(object, "input");
  block->constants = ObjectMember(object, "constant");
  block->persistent = ObjectMember(object, "persistent");

  const char* uuidText = json_string_value(json_object_get(object, "uuid"));
  const LogicBlockType* kind = nullptr;
  if (!ReadUInt(object, "id", &block->blockId) || !ReadUInt(object, "type", &block->type) || !uuidText ||
      !(kind = LogicBlock_ENGINE.findKind(block->type)) || !kind->initialize) {
    delete block;
    return LogicBlock_REJECTED;
  }
  uuid_Parse(&block->id, uuidText);
  block->tickDivisor = kind->tickDivisor;
  block->betweenTicks = kind->betweenTicks;
  if (kind->initialize(block, &block->instance) != 0) {
    delete block;
    return LogicBlock_REJECTED;
  }
  *out = block;
  return LogicBlock_OK;
}

void LogicBlock_Work(LogicBlock* block, double now, int32_t cycle)
{
  if (block->storage && (block->urgent || (block->dirty && block->nextSave <= now))) {
    block->nextSave = now + LogicBlock_ENGINE.saveInterval(block->logic);
    if (LogicBlock_ENGINE.saveStore(block->logic, block->id.text, block->storage) == 0) {
      block->dirty = 0;
      block->urgent = 0;
    }
  }
  if (block->tickDivisor > 0 && (cycle < 0 || cycle % block->tickDivisor != 0)) return;
  if (block->work && block->instance) block->work(block->instance, now, cycle);
}

int LogicBlock_GetOutput(LogicBlock* block, const char* type, const char* name, void** address)
{
  if (!block || !block->instance || !block->getOutputPtr) return LogicBlock_NO_PORT;
  return block->getOutputPtr(block->instance, type, name, address);
}

int LogicBlock_GetInput(LogicBlock* block, const char* type, const char* name, void*** slot)
{
  if (!block || !block->instance || !block->getInputPtr) return LogicBlock_NO_PORT;
  return block->getInputPtr(block->instance, type, name, slot);
}

void LogicBlock_Dispose(LogicBlock* block)
{
  if (!block) return;
  if (block->dispose && block->instance) block->dispose(block->instance);
  // Changes still waiting for the save interval are written once, or they are lost at every
  // update, unregistration and stop.
  if (block->storage && (block->dirty || block->urgent))
    LogicBlock_ENGINE.saveStore(block->logic, block->id.text, block->storage);
  json_decref(block->storage);
  delete block;
}

int LogicBlock_GetConstant(LogicBlock* block, const char* key, json_t** value)
{
  if (json_t* found = json_object_get(block->persistent, key)) {
    *value = found;
    return LogicBlock_SETTING_PERSISTENT;
  }
  if (json_t* found = json_object_get(block->constants, key)) {
    *value = found;
    return LogicBlock_SETTING_CONSTANT;
  }
  return LogicBlock_SETTING_MISSING;
}

namespace {

// The lookup result when convert accepts the value (it writes *out), else 0.
template <typename T, typename Convert>
int TypedConstant(LogicBlock* block, const char* key, T* out, Convert convert)
{
  json_t* value = nullptr;
  const int found = LogicBlock_GetConstant(block, key, &value);
  if (found == LogicBlock_SETTING_MISSING) return found;
  T converted{};
  if (!convert(value, &converted)) return LogicBlock_SETTING_MISSING;
  *out = converted;
  return found;
}

bool ToText(json_t* value, const char** out)
{
  return jansson_extend_getStringValueByName(value, nullptr, out) == JANSSON_EXTEND_OK;
}
bool ToDecimal(json_t* value, double* out)
{
  return jansson_extend_getDblValueByName(value, nullptr, out) == JANSSON_EXTEND_OK && std::isfinite(*out);
}
bool ToBool(json_t* value, uint8_t* out)
{
  return jansson_extend_getBoolValueByName(value, nullptr, out) == JANSSON_EXTEND_OK;
}
bool ToEnum(json_t* value, uint32_t* out)
{
  return jansson_extend_getUIntValueByName(value, nullptr, out) == JANSSON_EXTEND_OK;
}

template <typename T, typename Convert>
int TypedStorage(LogicBlock* block, const char* key, T* out, Convert convert)
{
  json_t* value = nullptr;
  if (LogicBlock_GetStorageValue(block, key, &value) != LogicBlock_STORED) return LogicBlock_NO_STORE;
  T converted{};
  if (!convert(value, &converted)) return LogicBlock_STORE_NOT_VALUE;
  *out = converted;
  return LogicBlock_STORED;
}

}  // namespace

int LogicBlock_GetConstant_STRING(LogicBlock* block, const char* key, const char** out)
{
  return TypedConstant(block, key, out, ToText);
}

int LogicBlock_GetConstant_WLDEC(LogicBlock* block, const char* key, double* out)
{
  return TypedConstant(block, key, out, ToDecimal);
}

int LogicBlock_GetConstant_BOOL(LogicBlock* block, const char* key, uint8_t* out)
{
  return TypedConstant(block, key, out, ToBool);
}

int LogicBlock_GetConstant_ENUM(LogicBlock* block, const char* key, uint32_t* out)
{
  return TypedConstant(block, key, out, ToEnum);
}

int LogicBlock_GetStorageValue(LogicBlock* block, const char* key, json_t** value)
{
  if (!LoadStore(block)) return LogicBlock_NO_STORE;
  json_t* found = json_object_get(block->storage, key);
  if (!found) return LogicBlock_STORE_NO_KEY;
  *value = found;
  return LogicBlock_STORED;
}

int LogicBlock_SetStorageValue(LogicBlock* block, const char* key, json_t* value, uint8_t urgent)
{
  // JSON has no NaN or infinity: such a number would make the file unreadable.
  if (!value || (json_is_real(value) && !std::isfinite(json_real_value(value)))) {
    json_decref(value);
    return LogicBlock_NO_STORE;
  }
  if (!LoadStore(block)) block->storage = json_object();
  if (!block->storage || !key) {
    json_decref(value);
    return LogicBlock_NO_STORE;
  }
  if (json_object_set_new(block->storage, key, value) != 0) return LogicBlock_NO_STORE;
  block->urgent = urgent;
  block->dirty = 1;
  return LogicBlock_STORED;
}

int LogicBlock_GetStorage_WLDEC(LogicBlock* block, const char* key, double* out)
{
  return TypedStorage(block, key, out, ToDecimal);
}

int LogicBlock_GetStorage_Bool(LogicBlock* block, const char* key, uint8_t* out)
{
  return TypedStorage(block, key, out, ToBool);
}

int LogicBlock_SetStorage_WLDEC(LogicBlock* block, const char* key, double value, uint8_t urgent)
{
  if (!std::isfinite(value)) return LogicBlock_NO_STORE;
  json_t* stored = nullptr;
  if (LogicBlock_GetStorageValue(block, key, &stored) == LogicBlock_STORED && json_is_number(stored) &&
      json_number_value(stored) == value)
    return LogicBlock_STORE_UNCHANGED;
  return LogicBlock_SetStorageValue(block, key, json_real(value), urgent);
}
