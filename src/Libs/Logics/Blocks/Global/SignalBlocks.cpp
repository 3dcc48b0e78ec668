#include "Libs/Logics/Blocks/Global/SignalBlocks.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <utility>

#include "Libs/Logics/Blocks/BlockSupport.h"

namespace {

constexpr const char* kOutput = "output";

// ---- PulseCounter

constexpr std::array kPulseOutputs{Logics_Port{LogicBlock_DEC, "Output", offsetof(Logics_PulseCounter, output)}};
constexpr std::array kPulseInputs{Logics_Port{LogicBlock_BOOL, "Input", offsetof(Logics_PulseCounter, input)},
                                  Logics_Port{LogicBlock_BOOL, "Reset", offsetof(Logics_PulseCounter, reset)}};

void PulseCounterWork(void* instance, double, int32_t)
{
  auto* self = static_cast<Logics_PulseCounter*>(instance);
  if (!self->input) return;
  if (Logics_Bool(self->reset)) {
    if (self->output != 0.0) {
      self->output = 0.0;
      LogicBlock_SetStorage_WLDEC(self->block, kOutput, 0.0, 0);
    }
    return;
  }
  const uint8_t input = Logics_Bool(self->input) ? 1 : 0;
  if (input == self->lastInput) return;
  self->lastInput = input;
  if (!input) return;
  self->output += self->factor;
  if (self->autoResetAt > 0.0 && self->output >= self->autoResetAt) self->output = 0.0;
  LogicBlock_SetStorage_WLDEC(self->block, kOutput, self->output, 0);
}

// ---- InstantaneousCounter

constexpr std::array kCounterOutputs{
    Logics_Port{LogicBlock_DEC, "Output", offsetof(Logics_InstantaneousCounter, output)}};
constexpr std::array kCounterInputs{
    Logics_Port{LogicBlock_BOOL, "Enable", offsetof(Logics_InstantaneousCounter, enable)},
    Logics_Port{LogicBlock_DEC, "Value", offsetof(Logics_InstantaneousCounter, value)},
    Logics_Port{LogicBlock_DEC, "Factor", offsetof(Logics_InstantaneousCounter, factorInput)},
    Logics_Port{LogicBlock_BOOL, "Reset", offsetof(Logics_InstantaneousCounter, reset)}};

void InstantaneousCounterWork(void* instance, double now, int32_t cycle)
{
  auto* self = static_cast<Logics_InstantaneousCounter*>(instance);
  if (!self->value) return;
  if (self->previous == 0.0) {
    self->previous = now;
    return;
  }
  self->factor = Logics_Dec(self->factorInput, self->factor);
  if (!self->enable || Logics_Bool(self->enable))
    self->output += (now - self->previous) / self->timeframe * Logics_Dec(self->value, 0.0) * self->factor;
  self->previous = now;
  if (Logics_Bool(self->reset)) self->output = 0.0;
  if (cycle >= 0) LogicBlock_SetStorage_WLDEC(self->block, kOutput, self->output, 0);
}

// ---- Damper

constexpr std::array kDamperOutputs{Logics_Port{LogicBlock_DEC, "Output", offsetof(Logics_Damper, output)}};
constexpr std::array kDamperInputs{Logics_Port{LogicBlock_DEC, "Input", offsetof(Logics_Damper, input)},
                                   Logics_Port{LogicBlock_BOOL, "Set", offsetof(Logics_Damper, set)},
                                   Logics_Port{LogicBlock_BOOL, "Pause", offsetof(Logics_Damper, pause)},
                                   Logics_Port{LogicBlock_DEC, "Span", offsetof(Logics_Damper, spanInput)},
                                   Logics_Port{LogicBlock_DEC, "Time", offsetof(Logics_Damper, timeInput)}};

// One step toward the input; false when the turn ended early.
bool DamperFollow(Logics_Damper* self, double now)
{
  const double input = Logics_Dec(self->input, 0.0);
  if (Logics_Bool(self->set)) {
    self->output = input;
    return false;
  }
  if (Logics_Bool(self->pause)) {
    self->previous = now;
    return false;
  }
  bool changed = false;
  for (auto [slot, held] : {std::pair{self->spanInput, &self->span}, std::pair{self->timeInput, &self->time}})
    if (slot && Logics_Dec(slot, 0.0) != *held) {
      *held = Logics_Dec(slot, 0.0);
      changed = true;
    }
  if (self->span == 0.0 || self->time == 0.0) {
    self->output = input;
    return false;
  }
  if (changed) self->rate = self->span / self->time;
  const double step = (now - self->previous) * self->rate;
  if (self->output < input) {
    self->output = std::min(self->output + step, input);
  } else {
    self->output -= step;
    if (self->output < input) self->output = input;
  }
  self->previous = now;
  return true;
}

void DamperWork(void* instance, double now, int32_t)
{
  auto* self = static_cast<Logics_Damper*>(instance);
  if (self->previous == 0.0) {
    self->previous = now;
    return;
  }
  if (self->input && !DamperFollow(self, now)) return;
  if (std::isnan(self->output)) self->output = 0.0;
}

// ---- SineWave

constexpr std::array kSineOutputs{Logics_Port{LogicBlock_DEC, "Output", offsetof(Logics_SineWave, output)},
                                  Logics_Port{LogicBlock_DEC, "Phase", offsetof(Logics_SineWave, phase)}};
constexpr std::array kSineInputs{Logics_Port{LogicBlock_BOOL, "Enable", offsetof(Logics_SineWave, enable)},
                                 Logics_Port{LogicBlock_BOOL, "Sync", offsetof(Logics_SineWave, sync)},
                                 Logics_Port{LogicBlock_BOOL, "Pause", offsetof(Logics_SineWave, pause)},
                                 Logics_Port{LogicBlock_DEC, "Frequency", offsetof(Logics_SineWave, frequencyInput)},
                                 Logics_Port{LogicBlock_DEC, "Amplitude", offsetof(Logics_SineWave, amplitudeInput)},
                                 Logics_Port{LogicBlock_DEC, "Offset", offsetof(Logics_SineWave, offsetInput)}};

void SineWaveWork(void* instance, double now, int32_t)
{
  auto* self = static_cast<Logics_SineWave*>(instance);
  if (self->enable && !Logics_Bool(self->enable)) {
    self->output = self->phase = 0.0;
    return;
  }
  if (self->sync) {
    if (self->synced && !Logics_Bool(self->sync)) {
      self->synced = 0;
    } else if (!self->synced && Logics_Bool(self->sync)) {
      self->synced = 1;
      self->previous = now;
      self->phase = 0.0;
    }
  }
  if (Logics_Bool(self->pause)) {
    self->previous = now;
    return;
  }
  self->frequency = Logics_Dec(self->frequencyInput, self->frequency);
  self->amplitude = Logics_Dec(self->amplitudeInput, self->amplitude);
  self->offset = Logics_Dec(self->offsetInput, self->offset);
  if (self->previous == 0.0) {
    self->previous = std::floor(now);
    return;
  }
  self->phase = std::fmod(self->phase + self->frequency * 360.0 * (now - self->previous), 360.0);
  self->output = std::sin(self->phase * std::numbers::pi / 180.0) * self->amplitude + self->offset;
  self->previous = now;
}

// ---- AnalogFilter

constexpr std::array kFilterOutputs{Logics_Port{LogicBlock_DEC, "Output", offsetof(Logics_AnalogFilter, output)},
                                    Logics_Port{LogicBlock_DEC, "Strength", offsetof(Logics_AnalogFilter, strength)}};
constexpr std::array kFilterInputs{
    Logics_Port{LogicBlock_DEC, "Input", offsetof(Logics_AnalogFilter, input)},
    Logics_Port{LogicBlock_BOOL, "Bypass", offsetof(Logics_AnalogFilter, bypass)},
    Logics_Port{LogicBlock_DEC, "Level", offsetof(Logics_AnalogFilter, levelInput)},
    Logics_Port{LogicBlock_DEC, "Threshold", offsetof(Logics_AnalogFilter, thresholdInput)},
    Logics_Port{LogicBlock_DEC, "Aggression", offsetof(Logics_AnalogFilter, aggressionInput)}};

void AnalogFilterWork(void* instance, double now, int32_t cycle)
{
  auto* self = static_cast<Logics_AnalogFilter*>(instance);
  if (!self->input) return;
  self->level = Logics_Dec(self->levelInput, self->level);
  self->threshold = Logics_Dec(self->thresholdInput, self->threshold);
  self->aggression = Logics_Dec(self->aggressionInput, self->aggression);
  if (self->start == 0.0) {
    self->start = now + self->startupTime;
    return;
  }
  if (now < self->start) return;
  if (self->previous == 0.0) self->previous = now;
  const double input = Logics_Dec(self->input, 0.0);
  if (Logics_Bool(self->bypass)) {
    self->output = input;
  } else {
    const double deviation = input - self->output;
    const double k = self->level + (std::fabs(deviation) < self->threshold ? self->aggression : 0.0);
    self->strength = k * (1.0 + (now - self->previous) / 1000.0);
    self->output += deviation / (self->strength + 1.0);
  }
  self->previous = now;
  if (cycle >= 0) LogicBlock_SetStorage_WLDEC(self->block, kOutput, self->output, 0);
}

}  // namespace

int Logics_PulseCounter_Initialize(LogicBlock* block, void** instance)
{
  auto* self = Logics_NewInstance<Logics_PulseCounter>(block, Logics_GetOutputPtr<kPulseOutputs>,
                                                       Logics_GetInputPtr<kPulseInputs>, PulseCounterWork);
  if (!self) return -1;
  self->factor = Logics_DecSetting(block, "Factor", 1.0);
  self->autoResetAt = Logics_DecSetting(block, "AutoResetAt", 0.0);
  self->output = Logics_StoredNumber(block, kOutput, 0.0);
  *instance = self;
  return 0;
}

int Logics_InstantaneousCounter_Initialize(LogicBlock* block, void** instance)
{
  auto* self = Logics_NewInstance<Logics_InstantaneousCounter>(
      block, Logics_GetOutputPtr<kCounterOutputs>, Logics_GetInputPtr<kCounterInputs>, InstantaneousCounterWork);
  if (!self) return -1;
  self->timeframe = Logics_DecSetting(block, "Timeframe", 3600.0);
  self->factor = Logics_DecSetting(block, "Factor", 1.0);
  self->output = Logics_StoredNumber(block, kOutput, 0.0);
  *instance = self;
  return 0;
}

int Logics_Damper_Initialize(LogicBlock* block, void** instance)
{
  auto* self = Logics_NewInstance<Logics_Damper>(block, Logics_GetOutputPtr<kDamperOutputs>,
                                                 Logics_GetInputPtr<kDamperInputs>, DamperWork);
  if (!self) return -1;
  self->span = Logics_DecSetting(block, "Span", 1.0);
  self->time = Logics_DecSetting(block, "Time", 1.0);
  self->rate = self->span / self->time;
  *instance = self;
  return 0;
}

int Logics_SineWave_Initialize(LogicBlock* block, void** instance)
{
  auto* self = Logics_NewInstance<Logics_SineWave>(block, Logics_GetOutputPtr<kSineOutputs>,
                                                   Logics_GetInputPtr<kSineInputs>, SineWaveWork);
  if (!self) return -1;
  self->frequency = Logics_DecSetting(block, "Frequency", 1.0);
  self->amplitude = Logics_DecSetting(block, "Amplitude", 1.0);
  self->offset = Logics_DecSetting(block, "Offset", 1.0);
  *instance = self;
  return 0;
}

int Logics_AnalogFilter_Initialize(LogicBlock* block, void** instance)
{
  auto* self = Logics_NewInstance<Logics_AnalogFilter>(block, Logics_GetOutputPtr<kFilterOutputs>,
                                                       Logics_GetInputPtr<kFilterInputs>, AnalogFilterWork);
  if (!self) return -1;
  self->startupTime = Logics_DecSetting(block, "StartupTime", 10.0);
  self->level = Logics_DecSetting(block, "Level", 10.0);
  self->threshold = Logics_DecSetting(block, "Threshold", 10.0);
  self->aggression = Logics_DecSetting(block, "Aggression", 10.0);
  self->output = Logics_StoredNumber(block, kOutput, 0.0);
  *instance = self;
  return 0;
}
