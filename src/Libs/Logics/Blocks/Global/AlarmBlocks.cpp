#include "Libs/Logics/Blocks/Global/AlarmBlocks.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "Libs/Alarms/Alarms.h"
#include "Libs/Logics/Blocks/BlockSupport.h"

namespace {

// ---- Alarm

constexpr std::array kAlarmOutputs{Logics_Port{LogicBlock_BOOL, "Active", offsetof(Logics_Alarm, active)},
                                   Logics_Port{LogicBlock_BOOL, "Signed", offsetof(Logics_Alarm, isSigned)},
                                   Logics_Port{LogicBlock_BOOL, "Blocked", offsetof(Logics_Alarm, blocked)},
                                   Logics_Port{LogicBlock_DEC, "Counter", offsetof(Logics_Alarm, counter)},
                                   Logics_Port{LogicBlock_DEC, "Delay", offsetof(Logics_Alarm, delay)}};
constexpr std::array kAlarmInputs{Logics_Port{LogicBlock_BOOL, "State", offsetof(Logics_Alarm, state)},
                                  Logics_Port{LogicBlock_BOOL, "Sign", offsetof(Logics_Alarm, sign)},
                                  Logics_Port{LogicBlock_BOOL, "Block", offsetof(Logics_Alarm, blockInput)},
                                  Logics_Port{LogicBlock_DEC, "Delay", offsetof(Logics_Alarm, delayInput)}};

void AlarmWork(void* instance, double now, int32_t)
{
  auto* self = static_cast<Logics_Alarm*>(instance);
  if (self->delayInput) Alarms_SetDelay(self->id, Logics_ToInteger<uint32_t>(Logics_Dec(self->delayInput, 0.0)));
  if (self->state) Alarms_SetState(self->id, Logics_Byte(self->state));
  if (self->sign && Logics_Byte(self->sign) != self->lastSign) {
    self->lastSign = Logics_Byte(self->sign);
    self->lastSign ? Alarms_Sign(self->id) : Alarms_Unsign(self->id);
  }
  if (self->blockInput && Logics_Byte(self->blockInput) != self->lastBlock) {
    self->lastBlock = Logics_Byte(self->blockInput);
    self->lastBlock ? Alarms_Block(self->id) : Alarms_Unblock(self->id);
  }
  uint8_t alarming = 0, isSigned = 0, blocked = 0;
  uint32_t counter = 0;
  Alarms_GetStatus(self->id, &alarming, &isSigned, &blocked, &counter);
  self->active = alarming ? 1 : 0;
  self->isSigned = isSigned ? 1 : 0;
  self->blocked = blocked ? 1 : 0;
  self->counter = counter;
  uint64_t remaining = 0;
  const double nowMS = now * 1000.0;
  Alarms_GetRemainingDelay(self->id, nowMS > 0.0 ? static_cast<uint64_t>(nowMS) : 0, &remaining);
  self->delay = static_cast<double>(remaining);
}

void AlarmDispose(void* instance)
{
  auto* self = static_cast<Logics_Alarm*>(instance);
  Alarms_RemoveDefinition(self->id);
  delete self;
}

// ---- BinaryAlarm

constexpr std::array kBinaryOutputs{
    Logics_Port{LogicBlock_BOOL, "Status", offsetof(Logics_BinaryAlarm, status)},
    Logics_Port{LogicBlock_BOOL, "Latch", offsetof(Logics_BinaryAlarm, latch)},
    Logics_Port{LogicBlock_DEC, "LatchCounter", offsetof(Logics_BinaryAlarm, latchCounter)},
    Logics_Port{LogicBlock_DEC, "LatchTimer", offsetof(Logics_BinaryAlarm, latchTimer)}};
constexpr std::array kBinaryInputs{
    Logics_Port{LogicBlock_BOOL, "Input", offsetof(Logics_BinaryAlarm, input)},
    Logics_Port{LogicBlock_BOOL, "Reset", offsetof(Logics_BinaryAlarm, reset)},
    Logics_Port{LogicBlock_DEC, "LatchTime", offsetof(Logics_BinaryAlarm, latchTimeInput)},
    Logics_Port{LogicBlock_DEC, "LatchCount", offsetof(Logics_BinaryAlarm, latchCountInput)}};

void BinaryAlarmWork(void* instance, double now, int32_t)
{
  auto* self = static_cast<Logics_BinaryAlarm*>(instance);
  if (Logics_Bool(self->reset)) {
    self->status = self->latch = 0;
    self->latchTimer = self->latchCounter = 0.0;
    self->windowStart = 0.0;
    return;
  }
  if (!self->input) return;
  const double window = Logics_Dec(self->latchTimeInput, self->latchTime);
  const double count = Logics_Dec(self->latchCountInput, self->latchCount);
  if (self->latch) {
    self->status = 1;
    self->latchTimer = window;
    self->latchCounter = count + 1.0;
    return;
  }
  const bool open = window <= 0.0 || (self->windowStart != 0.0 && self->windowStart + window > now);
  if (open) {
    const uint8_t input = Logics_Bool(self->input) ? 1 : 0;
    if (input != self->lastInput) {
      self->lastInput = input;
      if (input) {
        self->latchCounter += 1.0;
        if (self->latchCounter >= count) self->latch = 1;
      }
    }
    self->status = self->latch ? 1 : input;
    if (window <= 0.0) {
      self->latchTimer = 0.0;
      return;
    }
  } else {
    // Windows follow back to back; the input is looked at from the next turn.
    self->windowStart = now;
    self->latchCounter = 0.0;
  }
  self->latchTimer = std::floor(self->windowStart + window - now);
}

// ---- AnalogAlarm

constexpr std::array kAnalogOutputs{
    Logics_Port{LogicBlock_BOOL, "Status", offsetof(Logics_AnalogAlarm, status)},
    Logics_Port{LogicBlock_DEC, "TimeToAlarm", offsetof(Logics_AnalogAlarm, timeToAlarm)}};
constexpr std::array kAnalogInputs{
    Logics_Port{LogicBlock_DEC, "Input", offsetof(Logics_AnalogAlarm, input)},
    Logics_Port{LogicBlock_DEC, "Reference", offsetof(Logics_AnalogAlarm, referenceInput)},
    Logics_Port{LogicBlock_DEC, "ReferenceShift", offsetof(Logics_AnalogAlarm, shiftInput)},
    Logics_Port{LogicBlock_DEC, "Differential", offsetof(Logics_AnalogAlarm, differentialInput)},
    Logics_Port{LogicBlock_DEC, "DelayTime", offsetof(Logics_AnalogAlarm, delayInput)},
    Logics_Port{LogicBlock_BOOL, "Disable", offsetof(Logics_AnalogAlarm, disable)}};

void AnalogAlarmClear(Logics_AnalogAlarm* self)
{
  self->status = 0;
  self->timeToAlarm = 0.0;
  self->conditionStart = 0.0;
}

void AnalogAlarmWork(void* instance, double now, int32_t)
{
  auto* self = static_cast<Logics_AnalogAlarm*>(instance);
  if (!self->input) return;
  if (Logics_Bool(self->disable)) return AnalogAlarmClear(self);
  self->reference = Logics_Dec(self->referenceInput, self->reference);
  self->shift = Logics_Dec(self->shiftInput, self->shift);
  self->differential = Logics_Dec(self->differentialInput, self->differential);
  self->delayTime = Logics_Dec(self->delayInput, self->delayTime);
  const double limit = self->reference + self->shift;
  const double value = Logics_Dec(self->input, 0.0);
  if (self->status) {
    const bool clear = (self->type == 0 && value <= limit - self->differential) ||
                       (self->type == 1 && value >= limit + self->differential);
    if (clear) AnalogAlarmClear(self);
    return;
  }
  const bool raise = (self->type == 0 && value >= limit) || (self->type == 1 && value <= limit);
  if (!raise) return AnalogAlarmClear(self);
  if (self->conditionStart == 0.0) {
    self->conditionStart = now;
    self->timeToAlarm = self->delayTime;
  } else if (self->conditionStart + self->delayTime <= now) {
    self->status = 1;
    self->timeToAlarm = 0.0;
  } else {
    self->timeToAlarm = self->conditionStart + self->delayTime - now;
  }
}

// ---- MoldRisk

constexpr std::array kMoldOutputs{Logics_Port{LogicBlock_DEC, "Risk", offsetof(Logics_MoldRisk, risk)},
                                  Logics_Port{LogicBlock_DEC, "Cumulative", offsetof(Logics_MoldRisk, cumulative)}};
constexpr std::array kMoldInputs{
    Logics_Port{LogicBlock_DEC, "Temperature", offsetof(Logics_MoldRisk, temperature)},
    Logics_Port{LogicBlock_DEC, "Humidity", offsetof(Logics_MoldRisk, humidity)},
    Logics_Port{LogicBlock_DEC, "Speed", offsetof(Logics_MoldRisk, speedInput)},
    Logics_Port{LogicBlock_DEC, "TrigThreshold", offsetof(Logics_MoldRisk, thresholdInput)},
    Logics_Port{LogicBlock_DEC, "TrigHysteresis", offsetof(Logics_MoldRisk, hysteresisInput)},
    Logics_Port{LogicBlock_DEC, "TempThreshold", offsetof(Logics_MoldRisk, tempThresholdInput)},
    Logics_Port{LogicBlock_DEC, "HumidThreshold", offsetof(Logics_MoldRisk, humidThresholdInput)},
    Logics_Port{LogicBlock_BOOL, "Reset", offsetof(Logics_MoldRisk, reset)}};

// Every BOOL output request, whatever its name, is the trigger.
int MoldRiskGetOutputPtr(void* instance, const char* type, const char* name, void** address)
{
  if (type && name && std::strcmp(type, LogicBlock_BOOL) == 0) {
    *address = &static_cast<Logics_MoldRisk*>(instance)->trigger;
    return LogicBlock_PORT;
  }
  return Logics_Port_Find(kMoldOutputs, instance, type, name, address);
}

// The risk model: it takes no inputs and gives no risk.
double MoldRiskRate() { return 0.0; }

void MoldRiskWork(void* instance, double now, int32_t)
{
  auto* self = static_cast<Logics_MoldRisk*>(instance);
  if (!self->temperature || !self->humidity || Logics_Bool(self->reset)) {
    self->trigger = 0;
    self->risk = self->cumulative = 0.0;
    self->previous = 0.0;
    return;
  }
  if (self->previous == 0.0) {
    self->previous = now;
    return;
  }
  self->speed = Logics_Dec(self->speedInput, self->speed);
  self->threshold = Logics_Dec(self->thresholdInput, self->threshold);
  self->hysteresis = Logics_Dec(self->hysteresisInput, self->hysteresis);
  self->tempThreshold = Logics_Dec(self->tempThresholdInput, self->tempThreshold);
  self->humidThreshold = Logics_Dec(self->humidThresholdInput, self->humidThreshold);
  self->risk = 0.0;
  self->accumulated += (now - self->previous) / 1000.0 * MoldRiskRate() * self->speed;
  if (self->accumulated > self->threshold)
    self->trigger = 1;
  else if (self->accumulated < self->threshold - self->hysteresis)
    self->trigger = 0;
  self->cumulative = self->accumulated;
  self->previous = now;
}

}  // namespace

int Logics_Alarm_Initialize(LogicBlock* block, void** instance)
{
  auto* self = Logics_NewInstance<Logics_Alarm>(block, Logics_GetOutputPtr<kAlarmOutputs>,
                                                Logics_GetInputPtr<kAlarmInputs>, AlarmWork, AlarmDispose);
  if (!self) return -1;
  std::memcpy(self->id, block->id.text, sizeof self->id);
  const char* title = "";
  const char* description = "";
  LogicBlock_GetConstant_STRING(block, "Title", &title);
  LogicBlock_GetConstant_STRING(block, "Description", &description);
  const uint32_t delay = Logics_ToInteger<uint32_t>(Logics_DecSetting(block, "Delay", 0.0));
  // Without an alarm manager, or when the id exists already, every later call fails quietly.
  if (json_t* definition = json_pack("{s:s s:b s:s s:s s:I}", "id", self->id, "dynamic", 1, "title", title,
                                     "description", description, "delay", static_cast<json_int_t>(delay))) {
    Alarms_CreateDefinition(definition);
    json_decref(definition);
  }
  *instance = self;
  return 0;
}

int Logics_BinaryAlarm_Initialize(LogicBlock* block, void** instance)
{
  auto* self = Logics_NewInstance<Logics_BinaryAlarm>(block, Logics_GetOutputPtr<kBinaryOutputs>,
                                                      Logics_GetInputPtr<kBinaryInputs>, BinaryAlarmWork);
  if (!self) return -1;
  self->latchTime = Logics_DecSetting(block, "LatchTime", 0.0);
  self->latchCount = Logics_DecSetting(block, "LatchCount", 0.0);
  *instance = self;
  return 0;
}

int Logics_AnalogAlarm_Initialize(LogicBlock* block, void** instance)
{
  auto* self = Logics_NewInstance<Logics_AnalogAlarm>(block, Logics_GetOutputPtr<kAnalogOutputs>,
                                                      Logics_GetInputPtr<kAnalogInputs>, AnalogAlarmWork);
  if (!self) return -1;
  self->type = Logics_UIntSetting(block, "Type", 0);
  self->reference = Logics_DecSetting(block, "Reference", 0.0);
  self->shift = Logics_DecSetting(block, "ReferenceShift", 0.0);
  self->differential = Logics_DecSetting(block, "Differential", 0.0);
  self->delayTime = Logics_DecSetting(block, "DelayTime", 0.0);
  *instance = self;
  return 0;
}

int Logics_MoldRisk_Initialize(LogicBlock* block, void** instance)
{
  auto* self =
      Logics_NewInstance<Logics_MoldRisk>(block, MoldRiskGetOutputPtr, Logics_GetInputPtr<kMoldInputs>, MoldRiskWork);
  if (!self) return -1;
  self->speed = Logics_DecSetting(block, "Speed", 1.0);
  self->threshold = Logics_DecSetting(block, "TrigThreshold", 0.0);
  self->hysteresis = Logics_DecSetting(block, "TrigHysteresis", 0.0);
  self->tempThreshold = Logics_DecSetting(block, "TempThreshold", 20.0);
  self->humidThreshold = Logics_DecSetting(block, "HumidThreshold", 60.0);
  *instance = self;
  return 0;
}
