#include "Libs/Logics/Blocks/Global/OperatorBlocks.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "Libs/Logics/Blocks/BlockSupport.h"

namespace {

constexpr const char* kOutput = "output";
constexpr uint32_t kTextCapacity = 32;

// The stored Boolean state, 0 when missing or of another kind.
uint8_t StoredState(LogicBlock* block)
{
  json_t* held = nullptr;
  return LogicBlock_GetStorageValue(block, kOutput, &held) == LogicBlock_STORED && json_is_true(held) ? 1 : 0;
}
void StoreState(LogicBlock* block, uint8_t state)
{
  LogicBlock_SetStorageValue(block, kOutput, json_boolean(state), 0);
}

// ---- ToggleSwitch

constexpr std::array kToggleOutputs{Logics_Port{LogicBlock_BOOL, "Output", offsetof(Logics_ToggleSwitch, output)}};
constexpr std::array kToggleInputs{Logics_Port{LogicBlock_BOOL, "Input", offsetof(Logics_ToggleSwitch, input)}};

void ToggleSwitchWork(void* instance, double now, int32_t)
{
  auto* self = static_cast<Logics_ToggleSwitch*>(instance);
  if (self->input) {
    uint8_t pressed = Logics_Byte(self->input);
    if (self->invertInput) pressed = pressed != 1 ? 1 : 0;
    if (!self->latched && pressed == 1) {
      if (self->deadline == 0.0) {
        self->deadline = now + self->minTime;
      } else if (self->deadline <= now) {
        self->latched = 1;
        self->state = !self->state;
        self->deadline = 0.0;
        StoreState(self->block, self->state);
      }
    } else if (!self->latched) {
      self->deadline = 0.0;
    } else if (pressed == 0) {
      self->latched = 0;
    }
  }
  self->output = self->state != self->invertOutput ? 1 : 0;
}

// ---- DecimalSelector

constexpr std::array kDecimalOutputs{Logics_Port{LogicBlock_DEC, "Output", offsetof(Logics_DecimalSelector, output)}};
constexpr std::array kDecimalInputs{Logics_Port{LogicBlock_BOOL, "Select", offsetof(Logics_DecimalSelector, select)},
                                    Logics_Port{LogicBlock_DEC, "Input1", offsetof(Logics_DecimalSelector, input1)},
                                    Logics_Port{LogicBlock_DEC, "Input2", offsetof(Logics_DecimalSelector, input2)}};

void DecimalSelectorWork(void* instance, double, int32_t)
{
  auto* self = static_cast<Logics_DecimalSelector*>(instance);
  if (!self->select) return;
  self->value1 = Logics_Dec(self->input1, self->value1);
  self->value2 = Logics_Dec(self->input2, self->value2);
  self->output = Logics_Byte(self->select) != 0 ? self->value2 : self->value1;
}

// ---- StringSelector

constexpr std::array kStringOutputs{Logics_Port{LogicBlock_STRING, "Output", offsetof(Logics_StringSelector, output)}};
constexpr std::array kStringInputs{Logics_Port{LogicBlock_BOOL, "Select", offsetof(Logics_StringSelector, select)},
                                   Logics_Port{LogicBlock_STRING, "Input1", offsetof(Logics_StringSelector, input1)},
                                   Logics_Port{LogicBlock_STRING, "Input2", offsetof(Logics_StringSelector, input2)}};

void StringSelectorWork(void* instance, double, int32_t)
{
  auto* self = static_cast<Logics_StringSelector*>(instance);
  if (!self->select) return;
  const bool second = Logics_Bool(self->select);
  const void* wired = second ? self->input2 : self->input1;
  const wString& held = second ? self->value2 : self->value1;
  Logics_ReplaceText(&self->output, wired ? Logics_WiredText(wired) : Logics_TextOf(held));
}

void StringSelectorDispose(void* instance)
{
  auto* self = static_cast<Logics_StringSelector*>(instance);
  wString_Dispose(&self->output);
  wString_Dispose(&self->value1);
  wString_Dispose(&self->value2);
  delete self;
}

// ---- Inverter

constexpr std::array kInverterOutputs{Logics_Port{LogicBlock_BOOL, "Output", offsetof(Logics_Inverter, output)}};
constexpr std::array kInverterInputs{Logics_Port{LogicBlock_BOOL, "Input", offsetof(Logics_Inverter, input)}};

void InverterWork(void* instance, double, int32_t)
{
  auto* self = static_cast<Logics_Inverter*>(instance);
  if (self->input) self->output = Logics_Bool(self->input) ? 0 : 1;
}

// ---- OnOff

constexpr std::array kOnOffOutputs{Logics_Port{LogicBlock_BOOL, "Output", offsetof(Logics_OnOff, output)}};
constexpr std::array kOnOffInputs{Logics_Port{LogicBlock_BOOL, "On", offsetof(Logics_OnOff, on)},
                                  Logics_Port{LogicBlock_BOOL, "Off", offsetof(Logics_OnOff, off)},
                                  Logics_Port{LogicBlock_BOOL, "Trigger", offsetof(Logics_OnOff, trigger)}};

void OnOffWork(void* instance, double, int32_t)
{
  auto* self = static_cast<Logics_OnOff*>(instance);
  if (Logics_Bool(self->on) || Logics_Bool(self->off)) {
    self->output = Logics_Bool(self->on) ? 1 : 0;
    StoreState(self->block, self->output);
    return;
  }
  if (!self->trigger) return;
  // A toggle is not stored: a restart comes back to the state On or Off set last.
  if (!Logics_Bool(self->trigger)) {
    self->latch = 0;
  } else if (!self->latch) {
    self->latch = 1;
    self->output = !self->output;
  }
}

// ---- 16Bitstate

constexpr std::array k16BitOutputs{Logics_Port{LogicBlock_STRING, "Output", offsetof(Logics_16Bitstate, output)}};
constexpr const char* kNoBits = "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0";

// "Bit1" to "Bit16" as a "Bit%u" scan reads them.
int BitsGetInputPtr(void* instance, const char* type, const char* name, void*** slot)
{
  unsigned bit = 0;
  if (!type || !name || std::strcmp(type, LogicBlock_BOOL) != 0 || std::strncmp(name, "Bit", 3) != 0 ||
      std::sscanf(name, "Bit%u", &bit) != 1 || bit < 1 || bit > Logics_16Bitstate_BITS)
    return LogicBlock_NO_PORT;
  *slot = &static_cast<Logics_16Bitstate*>(instance)->bits[bit - 1];
  return LogicBlock_PORT;
}

void BitsWork(void* instance, double, int32_t)
{
  auto* self = static_cast<Logics_16Bitstate*>(instance);
  uint16_t value = 0;
  for (int i = 0; i < Logics_16Bitstate_BITS; ++i)
    if (Logics_Bool(self->bits[i])) value |= uint16_t(1u << i);
  if (value == self->last) return;
  self->last = value;
  char text[2 * Logics_16Bitstate_BITS];
  for (int i = 0; i < Logics_16Bitstate_BITS; ++i) {
    text[2 * i] = (value >> i) & 1 ? '1' : '0';
    text[2 * i + 1] = ',';
  }
  text[2 * Logics_16Bitstate_BITS - 1] = '\0';
  wString_Set(&self->output, text);
}

void BitsDispose(void* instance)
{
  auto* self = static_cast<Logics_16Bitstate*>(instance);
  wString_Dispose(&self->output);
  delete self;
}

// ---- Hand0Auto

constexpr std::array kHandOutputs{Logics_Port{LogicBlock_BOOL, "Hand", offsetof(Logics_Hand0Auto, hand)},
                                  Logics_Port{LogicBlock_BOOL, "Off", offsetof(Logics_Hand0Auto, off)},
                                  Logics_Port{LogicBlock_BOOL, "Auto", offsetof(Logics_Hand0Auto, autoMode)},
                                  Logics_Port{LogicBlock_BOOL, "Overriden", offsetof(Logics_Hand0Auto, overriden)},
                                  Logics_Port{LogicBlock_DEC, "Value", offsetof(Logics_Hand0Auto, value)}};
constexpr std::array kHandInputs{
    Logics_Port{LogicBlock_BOOL, "HandInput", offsetof(Logics_Hand0Auto, handInput)},
    Logics_Port{LogicBlock_BOOL, "OffInput", offsetof(Logics_Hand0Auto, offInput)},
    Logics_Port{LogicBlock_BOOL, "AutoInput", offsetof(Logics_Hand0Auto, autoInput)},
    Logics_Port{LogicBlock_BOOL, "HandOverride", offsetof(Logics_Hand0Auto, handOverride)},
    Logics_Port{LogicBlock_BOOL, "OffOverride", offsetof(Logics_Hand0Auto, offOverride)},
    Logics_Port{LogicBlock_BOOL, "AutoOverride", offsetof(Logics_Hand0Auto, autoOverride)},
    Logics_Port{LogicBlock_DEC, "OverrideValue", offsetof(Logics_Hand0Auto, overrideValue)}};

enum Position : int { kHand = 0, kOff = 1, kAuto = 2 };

void Select(Logics_Hand0Auto* self, int position)
{
  (position == kHand ? self->hand : position == kOff ? self->off : self->autoMode) = 1;
  self->value = position;
}

// An override in force, first match wins; false when none is.
bool Override(Logics_Hand0Auto* self)
{
  if (Logics_Bool(self->handOverride))
    Select(self, kHand);
  else if (Logics_Bool(self->offOverride))
    Select(self, kOff);
  else if (Logics_Bool(self->autoOverride))
    Select(self, kAuto);
  else if (const int64_t n = self->overrideValue ? Logics_ToInteger<int32_t>(Logics_Dec(self->overrideValue, 0.0)) : -1;
           n >= 0) {
    (n == 0 ? self->hand : n == 1 ? self->off : self->autoMode) = 1;
    self->value = static_cast<double>(n);
  } else {
    return false;
  }
  self->overriden = 1;
  return true;
}

void Hand0AutoWork(void* instance, double, int32_t)
{
  auto* self = static_cast<Logics_Hand0Auto*>(instance);
  self->hand = self->off = self->autoMode = self->overriden = 0;
  self->value = 0.0;
  if (Override(self)) return;
  if (Logics_Bool(self->handInput)) return Select(self, kHand);
  if (Logics_Bool(self->offInput)) return Select(self, kOff);
  if (Logics_Bool(self->autoInput)) return Select(self, kAuto);
  // Nothing selected: every unwired position shows, and auto when all three are wired.
  if (!self->handInput) Select(self, kHand);
  if (!self->offInput) Select(self, kOff);
  if (!self->autoInput || !(self->hand || self->off)) Select(self, kAuto);
}

}  // namespace

int Logics_ToggleSwitch_Initialize(LogicBlock* block, void** instance)
{
  auto* self = Logics_NewInstance<Logics_ToggleSwitch>(block, Logics_GetOutputPtr<kToggleOutputs>,
                                                       Logics_GetInputPtr<kToggleInputs>, ToggleSwitchWork);
  if (!self) return -1;
  self->minTime = Logics_DecSetting(block, "MinTime", 0.1);
  self->invertInput = Logics_BoolSetting(block, "InvertInput", 0) ? 1 : 0;
  self->invertOutput = Logics_BoolSetting(block, "InvertOutput", 0) ? 1 : 0;
  self->state = StoredState(block);
  self->output = self->state != self->invertOutput ? 1 : 0;
  *instance = self;
  return 0;
}

int Logics_DecimalSelector_Initialize(LogicBlock* block, void** instance)
{
  auto* self = Logics_NewInstance<Logics_DecimalSelector>(block, Logics_GetOutputPtr<kDecimalOutputs>,
                                                          Logics_GetInputPtr<kDecimalInputs>, DecimalSelectorWork);
  if (!self) return -1;
  self->value1 = Logics_DecSetting(block, "Input1", 0.0);
  self->value2 = Logics_DecSetting(block, "Input2", 0.0);
  *instance = self;
  return 0;
}

int Logics_StringSelector_Initialize(LogicBlock* block, void** instance)
{
  auto* self = Logics_NewInstance<Logics_StringSelector>(block, Logics_GetOutputPtr<kStringOutputs>,
                                                         Logics_GetInputPtr<kStringInputs>, StringSelectorWork,
                                                         StringSelectorDispose);
  if (!self) return -1;
  if (wString_Initialize(&self->output, kTextCapacity) != 0 || wString_Initialize(&self->value1, kTextCapacity) != 0 ||
      wString_Initialize(&self->value2, kTextCapacity) != 0) {
    StringSelectorDispose(self);
    return -1;
  }
  Logics_TextSetting(block, "Input1", &self->value1);
  Logics_TextSetting(block, "Input2", &self->value2);
  *instance = self;
  return 0;
}

int Logics_Inverter_Initialize(LogicBlock* block, void** instance)
{
  auto* self = Logics_NewInstance<Logics_Inverter>(block, Logics_GetOutputPtr<kInverterOutputs>,
                                                   Logics_GetInputPtr<kInverterInputs>, InverterWork);
  if (!self) return -1;
  *instance = self;
  return 0;
}

int Logics_OnOff_Initialize(LogicBlock* block, void** instance)
{
  auto* self = Logics_NewInstance<Logics_OnOff>(block, Logics_GetOutputPtr<kOnOffOutputs>,
                                                Logics_GetInputPtr<kOnOffInputs>, OnOffWork);
  if (!self) return -1;
  self->output = StoredState(block);
  *instance = self;
  return 0;
}

int Logics_16Bitstate_Initialize(LogicBlock* block, void** instance)
{
  auto* self = Logics_NewInstance<Logics_16Bitstate>(block, Logics_GetOutputPtr<k16BitOutputs>, BitsGetInputPtr,
                                                     BitsWork, BitsDispose);
  if (!self) return -1;
  if (wString_Initialize(&self->output, kTextCapacity) != 0 || wString_Set(&self->output, kNoBits) != 0) {
    BitsDispose(self);
    return -1;
  }
  *instance = self;
  return 0;
}

int Logics_Hand0Auto_Initialize(LogicBlock* block, void** instance)
{
  auto* self = Logics_NewInstance<Logics_Hand0Auto>(block, Logics_GetOutputPtr<kHandOutputs>,
                                                    Logics_GetInputPtr<kHandInputs>, Hand0AutoWork);
  if (!self) return -1;
  *instance = self;
  return 0;
}
