#include "Libs/Logics/Blocks/Global/PointBlocks.h"

#include <cstring>
#include <new>

#include "Libs/Communication/ComValue.h"
#include "Libs/RealConvert.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualPoint.h"

enum class Logics_PointValue : uint8_t { Bool, Decimal, Text };

// What sets the six blocks apart.
struct Logics_PointKind {
  const char* blockName;  // the log tag and the prefix of the log texts
  Logics_PointValue value;
  const char* portType;  // LogicBlock_BOOL, _DEC or _STRING
  uint8_t pointType;     // ComValue type of the point
  bool input;
  uint32_t linkType;  // input blocks: the output block a scope-1 link names
};

namespace {

constexpr Logics_PointKind kBooleanInput{
    "Logics_BooleanInput",    Logics_PointValue::Bool, LogicBlock_BOOL, ComValue_Type_BOOL, true,
    Logics_BooleanOutput_TYPE};
constexpr Logics_PointKind kBooleanOutput{
    "Logics_BooleanOutput", Logics_PointValue::Bool, LogicBlock_BOOL, ComValue_Type_BOOL, false, 0};
constexpr Logics_PointKind kDecimalInput{
    "Logics_DecimalInput",    Logics_PointValue::Decimal, LogicBlock_DEC, ComValue_Type_DOUBLE, true,
    Logics_DecimalOutput_TYPE};
constexpr Logics_PointKind kDecimalOutput{
    "Logics_DecimalOutput", Logics_PointValue::Decimal, LogicBlock_DEC, ComValue_Type_DOUBLE, false, 0};
constexpr Logics_PointKind kStringInput{
    "Logics_StringInput",    Logics_PointValue::Text, LogicBlock_STRING, ComValue_Type_STRING, true,
    Logics_StringOutput_TYPE};
constexpr Logics_PointKind kStringOutput{
    "Logics_StringOutput", Logics_PointValue::Text, LogicBlock_STRING, ComValue_Type_STRING, false, 0};

constexpr uint32_t kTextCapacity = 16;

void* ValueAddress(Logics_PointBlock* self)
{
  switch (self->kind->value) {
    case Logics_PointValue::Bool: return &self->boolValue;
    case Logics_PointValue::Decimal: return &self->decValue;
    case Logics_PointValue::Text: return &self->textValue;
  }
  return nullptr;
}

// Takes the value at a port address of the block's type.
void CopyFrom(Logics_PointBlock* self, const void* source)
{
  switch (self->kind->value) {
    case Logics_PointValue::Bool: self->boolValue = *static_cast<const uint8_t*>(source) ? 1 : 0; break;
    case Logics_PointValue::Decimal: self->decValue = *static_cast<const double*>(source); break;
    case Logics_PointValue::Text: {
      const auto* text = static_cast<const wString*>(source);
      if (text->text != self->textValue.text) wString_Set(&self->textValue, text->text ? text->text : "");
      break;
    }
  }
}

ComValue AsComValue(Logics_PointValue kind, uint8_t boolValue, double decValue, const char* text)
{
  ComValue value;
  ComValue_Clear(&value);
  switch (kind) {
    case Logics_PointValue::Bool:
      ComValue_SetUInt8(&value, boolValue ? 1 : 0);
      value.type = ComValue_Type_BOOL;
      break;
    case Logics_PointValue::Decimal: ComValue_SetDouble(&value, decValue, 1); break;
    case Logics_PointValue::Text: ComValue_SetString(&value, text ? text : "", 1); break;
  }
  return value;
}

ComValue CurrentValue(const Logics_PointBlock* self)
{
  return AsComValue(self->kind->value, self->boolValue, self->decValue, self->textValue.text);
}

// Takes the point's value into the block's value.
void TakePointValue(Logics_PointBlock* self, const ComValue* value)
{
  switch (self->kind->value) {
    case Logics_PointValue::Bool: self->boolValue = ComValue_ToBool(value); break;
    case Logics_PointValue::Decimal: self->decValue = ComValue_ToDouble(value); break;
    case Logics_PointValue::Text: wString_Set(&self->textValue, ComValue_ToString_ex(value)); break;
  }
}

const char* TextSetting(LogicBlock* block, const char* key, const char* fallback)
{
  const char* text = fallback;
  LogicBlock_GetConstant_STRING(block, key, &text);
  return text;
}

// The point description, members in the order the point bus is given them.
json_t* PointDescription(Logics_PointBlock* self)
{
  LogicBlock* block = self->block;
  const Logics_PointKind& kind = *self->kind;
  uint8_t mcp = 0;
  LogicBlock_GetConstant_BOOL(block, "ExposeToMCP", &mcp);
  double logInterval = 0.0;
  LogicBlock_GetConstant_WLDEC(block, "LogInterval", &logInterval);

  json_t* point = json_object();
  json_object_set_new(point, "name", json_string(TextSetting(block, "Name", Logics_PointBlock_DEFAULT_NAME)));
  json_object_set_new(point, "direction", json_integer(kind.input ? VirtualPoint_INPUT : VirtualPoint_OUTPUT));
  json_object_set_new(point, "type", json_integer(kind.pointType));
  if (kind.input && kind.value == Logics_PointValue::Bool) {
    uint8_t pulse = 0;
    LogicBlock_GetConstant_BOOL(block, "Pulse", &pulse);
    json_object_set_new(point, "pulse", json_string(pulse ? "BOOL(True)" : "NONE()"));
    json_object_set_new(point, "default", json_string(pulse ? "BOOL(False)" : "NONE()"));
  }
  if (kind.input) {
    uint8_t boolValue = 0;
    double decValue = 0.0;
    const char* text = "";
    LogicBlock_GetConstant_BOOL(block, "Value", &boolValue);
    LogicBlock_GetConstant_WLDEC(block, "Value", &decValue);
    LogicBlock_GetConstant_STRING(block, "Value", &text);
    const ComValue value = AsComValue(kind.value, boolValue, decValue, text);
    json_object_set_new(point, "value", json_string(ComValue_ToString(&value)));
  }
  if (kind.value == Logics_PointValue::Decimal)
    json_object_set_new(point, "unit", json_string(TextSetting(block, "Unit", "")));
  json_object_set_new(point, "description", json_string(TextSetting(block, "Description", "")));
  json_object_set_new(point, "mcp", json_boolean(mcp));
  // Unsigned 64-bit milliseconds, saturated: a huge interval never reaches an undefined conversion.
  const uint64_t intervalMs = logInterval > 0.0 ? RealConvert_ToUInt64(logInterval * 1000.0) : 0;
  json_object_set_new(point, "logInterval", json_integer(json_int_t(intervalMs)));
  return point;
}

int GetOutputPtr(void* instance, const char* type, const char* name, void** address)
{
  auto* self = static_cast<Logics_PointBlock*>(instance);
  const Logics_PointKind& kind = *self->kind;
  if (!type || !name || std::strcmp(type, kind.portType) != 0) return LogicBlock_NO_PORT;
  if (!kind.input) {
    if (std::strcmp(name, Logics_PointBlock_LINK_PORT) != 0) return LogicBlock_NO_PORT;
    *address = ValueAddress(self);
    return LogicBlock_PORT;
  }
  if (std::strcmp(name, Logics_PointBlock_OUTPUT_PORT) != 0) return LogicBlock_NO_PORT;
  if (self->scope == Logics_PointBlock_SCOPE_LINK && !self->broken) {
    if (!self->linked) self->linked = LogicBlock_ENGINE.blockByUUID(self->block->logic, self->link.text);
    void* linkedValue = nullptr;
    if (!self->linked) {
      VLOG(VLOG_LEVEL_ERR, kind.blockName, "%s: Failed to find linked block!", kind.blockName);
    } else if (self->linked->type == kind.linkType) {
      if (LogicBlock_GetOutput(self->linked, kind.portType, Logics_PointBlock_LINK_PORT, &linkedValue) ==
          LogicBlock_PORT) {
        self->input = linkedValue;
        *address = linkedValue;
        return LogicBlock_PORT;
      }
      VLOG(VLOG_LEVEL_ERR, kind.blockName, "%s: Failed to get output from linked block!", kind.blockName);
    }
    self->broken = 1;
  }
  *address = ValueAddress(self);
  return LogicBlock_PORT;
}

int GetInputPtr(void* instance, const char* type, const char* name, void*** slot)
{
  auto* self = static_cast<Logics_PointBlock*>(instance);
  if (self->kind->input || !type || !name || std::strcmp(type, self->kind->portType) != 0 ||
      std::strcmp(name, Logics_PointBlock_INPUT_PORT) != 0)
    return LogicBlock_NO_PORT;
  *slot = &self->input;
  return LogicBlock_PORT;
}

void WorkInput(Logics_PointBlock* self)
{
  if (self->broken) return;
  if (self->input) CopyFrom(self, self->input);
  if (!self->point) return;
  ComValue value;
  ComValue_Clear(&value);
  const bool fresh = VirtualPoint_GetValue(self->point, &value) == 0;
  const ComValue current = CurrentValue(self);
  const bool differs =
      self->point->connected && value.type == self->kind->pointType && ComValue_Compare(&value, &current) != 0;
  if (!fresh && !differs) return;
  TakePointValue(self, &value);
  if (self->kind->value == Logics_PointValue::Bool) {
    const ComValue taken = CurrentValue(self);
    VirtualPoint_SetValue(self->point, &taken);
  }
}

void WorkOutput(Logics_PointBlock* self)
{
  if (!self->input) return;
  CopyFrom(self, self->input);
  if (!self->point) return;
  const ComValue value = CurrentValue(self);
  VirtualPoint_SetValue(self->point, &value);
}

void Work(void* instance, double, int32_t)
{
  auto* self = static_cast<Logics_PointBlock*>(instance);
  if (self->kind->input)
    WorkInput(self);
  else
    WorkOutput(self);
}

void Dispose(void* instance)
{
  auto* self = static_cast<Logics_PointBlock*>(instance);
  VirtualDevice* device = LogicBlock_ENGINE.device(self->block->logic);
  if (self->point && device) VirtualDevice_DestroyPoint(device, &self->point);
  wString_Dispose(&self->textValue);
  delete self;
}

int Initialize(const Logics_PointKind& kind, LogicBlock* block, void** instance)
{
  auto* self = new (std::nothrow) Logics_PointBlock{};
  if (!self) return -1;
  self->kind = &kind;
  self->block = block;
  if (kind.value == Logics_PointValue::Text && wString_Initialize(&self->textValue, kTextCapacity) != 0) {
    delete self;
    return -1;
  }
  block->getOutputPtr = GetOutputPtr;
  block->getInputPtr = GetInputPtr;
  block->work = Work;
  block->dispose = Dispose;
  uint32_t scope = Logics_PointBlock_SCOPE_NONE;
  LogicBlock_GetConstant_ENUM(block, "Scope", &scope);
  self->scope = scope < Logics_PointBlock_SCOPES ? scope : uint32_t{Logics_PointBlock_SCOPE_NONE};
  if (kind.input)
    if (const char* link = json_string_value(json_object_get(block->object, "link"))) uuid_Parse(&self->link, link);
  VirtualDevice* device = LogicBlock_ENGINE.device(block->logic);
  if (self->scope >= Logics_PointBlock_SCOPE_POINT && device) {
    // A point the bus refuses leaves the block working without one.
    if (VirtualDevice_CreatePoint(device, PointDescription(self), &self->point) != 0) self->point = nullptr;
  }
  *instance = self;
  return 0;
}

}  // namespace

int Logics_BooleanInput_Initialize(LogicBlock* block, void** instance)
{
  return Initialize(kBooleanInput, block, instance);
}

int Logics_BooleanOutput_Initialize(LogicBlock* block, void** instance)
{
  return Initialize(kBooleanOutput, block, instance);
}

int Logics_DecimalInput_Initialize(LogicBlock* block, void** instance)
{
  return Initialize(kDecimalInput, block, instance);
}

int Logics_DecimalOutput_Initialize(LogicBlock* block, void** instance)
{
  return Initialize(kDecimalOutput, block, instance);
}

int Logics_StringInput_Initialize(LogicBlock* block, void** instance)
{
  return Initialize(kStringInput, block, instance);
}

int Logics_StringOutput_Initialize(LogicBlock* block, void** instance)
{
  return Initialize(kStringOutput, block, instance);
}

void** Logics_PointBlock_InputSlot(void* instance) { return &static_cast<Logics_PointBlock*>(instance)->input; }

void* Logics_PointBlock_Value(void* instance) { return ValueAddress(static_cast<Logics_PointBlock*>(instance)); }
