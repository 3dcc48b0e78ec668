#include "Libs/Logics/Blocks/Global/Regulators.h"

#include <array>
#include <cmath>
#include <cstddef>

#include "Libs/Logics/Blocks/BlockSupport.h"

namespace {

using Self = Logics_PIDRegulator;

constexpr std::array kRegulatorOutputs{Logics_Port{LogicBlock_DEC, "Output", offsetof(Self, output)},
                                       Logics_Port{LogicBlock_DEC, "Undamped", offsetof(Self, undamped)},
                                       Logics_Port{LogicBlock_DEC, "Raw", offsetof(Self, raw)},
                                       Logics_Port{LogicBlock_DEC, "Error", offsetof(Self, error)},
                                       Logics_Port{LogicBlock_BOOL, "IntegralActive", offsetof(Self, integralActive)}};
constexpr std::array kRegulatorInputs{Logics_Port{LogicBlock_DEC, "Temperature", offsetof(Self, temperatureInput)},
                                      Logics_Port{LogicBlock_DEC, "SetPoint", offsetof(Self, setPointInput)},
                                      Logics_Port{LogicBlock_DEC, "Proportional", offsetof(Self, proportionalInput)},
                                      Logics_Port{LogicBlock_DEC, "Integral", offsetof(Self, integralInput)},
                                      Logics_Port{LogicBlock_DEC, "Derivative", offsetof(Self, derivativeInput)},
                                      Logics_Port{LogicBlock_DEC, "LowLimit", offsetof(Self, lowLimitInput)},
                                      Logics_Port{LogicBlock_DEC, "HighLimit", offsetof(Self, highLimitInput)},
                                      Logics_Port{LogicBlock_BOOL, "Pilot", offsetof(Self, pilotInput)},
                                      Logics_Port{LogicBlock_DEC, "Position", offsetof(Self, positionInput)}};

// Takes a wired setting that differs from the kept one; true when it changed.
bool TakeWired(const void* slot, double* kept, bool (*acceptable)(double))
{
  if (!slot) return false;
  const double value = Logics_Dec(slot, *kept);
  if (!acceptable(value) || value == *kept) return false;
  *kept = value;
  return true;
}
bool Any(double) { return true; }
bool Positive(double value) { return value > 0.0; }
bool UsableBand(double value) { return std::isfinite(value) && value > 0.0; }

// Retunes from the wired band, times and limits.
void TakeSettings(Self* self)
{
  bool retune = TakeWired(self->proportionalInput, &self->proportional, UsableBand);
  retune |= TakeWired(self->integralInput, &self->integral, Any);
  retune |= TakeWired(self->derivativeInput, &self->derivative, Positive);
  const bool lowChanged = TakeWired(self->lowLimitInput, &self->lowLimit, Any);
  if (TakeWired(self->highLimitInput, &self->highLimit, Any) || lowChanged) {
    PID2_limits(&self->controller, self->lowLimit, self->highLimit);
    retune = true;
  }
  if (retune) PID2_tune(&self->controller, self->proportional, self->integral, self->derivative);
}

// Moves the damped value toward target by at most the rate per second since the last call.
void Damp(Self* self, double now, double target)
{
  const double dt = self->lastDampingTime > 0.0 ? now - self->lastDampingTime : 0.0;
  self->lastDampingTime = now;
  double& damped = self->dampedValue;
  if (damped < self->lowLimit)
    damped = self->lowLimit;
  else if (damped > self->highLimit)
    damped = self->highLimit;
  const double step = dt * self->dampingRate;
  if (target > damped)
    damped = std::fmin(target, damped + step);
  else if (target < damped)
    damped = target > damped - step ? target : damped - step;
  self->output = Logics_ToInteger<int32_t>(damped * 100.0) / 100.0;
}

void RegulatorWork(void* instance, double now, int32_t)
{
  auto* self = static_cast<Self*>(instance);
  PID2* pid = &self->controller;
  if (!self->temperatureInput) {
    self->output = 0.0;
    self->error = 0.0;
  } else {
    self->processValue = Logics_Dec(self->temperatureInput, 0.0);
    self->setpoint = Logics_Dec(self->setPointInput, self->setpoint);
    TakeSettings(self);
    const bool pilot = self->pilotInput && self->positionInput && Logics_Bool(self->pilotInput);
    if (pilot) PID2_setOutput(pid, Logics_Dec(self->positionInput, 0.0));
    bool step = !self->started;
    if (!step && std::fabs(self->processValue - self->setpoint) > self->deadZone)
      step = PID2_need_compute(pid, now) == 1;
    if (step) {
      PID2_compute(pid, now);
      self->started = 1;
      // A non-finite integral would hold the output for good; restart it.
      if (!std::isfinite(pid->integral)) pid->integral = 0.0;
    }
    self->integralActive = pid->integrating;
    self->undamped = self->pidOutput;
    if (pilot) {
      self->output = self->dampedValue = self->pidOutput;
    } else if (self->damping <= 0.0) {
      self->output = self->pidOutput;
    } else {
      Damp(self, now, self->pidOutput);
    }
    self->error = self->processValue - self->setpoint;
  }
  if (std::isnan(self->output)) self->output = 0.0;
  if (std::isnan(self->undamped)) self->undamped = 0.0;
  self->raw = pid->rawOutput;
}

constexpr std::array kThermostatOutputs{Logics_Port{LogicBlock_BOOL, "Active", offsetof(Logics_Thermostat, active)},
                                        Logics_Port{LogicBlock_BOOL, "Error", offsetof(Logics_Thermostat, error)}};
constexpr std::array kThermostatInputs{
    Logics_Port{LogicBlock_DEC, "Temperature", offsetof(Logics_Thermostat, temperatureInput)},
    Logics_Port{LogicBlock_DEC, "SetPoint", offsetof(Logics_Thermostat, setPointInput)},
    Logics_Port{LogicBlock_DEC, "Hysteresis", offsetof(Logics_Thermostat, hysteresisInput)}};

void ThermostatWork(void* instance, double, int32_t)
{
  auto* self = static_cast<Logics_Thermostat*>(instance);
  if (!self->temperatureInput) return;
  const double t = Logics_Dec(self->temperatureInput, 0.0);
  if (std::isnan(t)) {
    self->active = 0;
    self->error = 1;
    return;
  }
  self->error = 0;
  self->setpoint = Logics_Dec(self->setPointInput, self->setpoint);
  self->hysteresis = Logics_Dec(self->hysteresisInput, self->hysteresis);
  const bool low = t <= self->setpoint - self->hysteresis;
  const bool high = t >= self->setpoint + self->hysteresis;
  if (self->cooling ? high : low)
    self->active = 1;
  else if (self->cooling ? low : high)
    self->active = 0;
}

}  // namespace

int Logics_PIDRegulator_Initialize(LogicBlock* block, void** instance)
{
  auto* self = Logics_NewInstance<Self>(block, Logics_GetOutputPtr<kRegulatorOutputs>,
                                        Logics_GetInputPtr<kRegulatorInputs>, RegulatorWork);
  if (!self) return -1;
  self->setpoint = Logics_DecSetting(block, "SetPoint", 20.0);
  self->proportional = Logics_DecSetting(block, "Proportional", Logics_PIDRegulator_DEFAULT_BAND);
  self->integral = Logics_DecSetting(block, "Integral", 1200.0);
  self->derivative = Logics_DecSetting(block, "Derivative", Logics_PIDRegulator_DEFAULT_DERIVATIVE);
  self->lowLimit = Logics_DecSetting(block, "LowLimit", 0.0);
  self->highLimit = Logics_DecSetting(block, "HighLimit", 100.0);
  self->integrationErrorLimit = Logics_DecSetting(block, "IntegrErrLimit", 0.0);
  self->offset = Logics_DecSetting(block, "Offset", 0.0);
  self->sampleTime = Logics_DecSetting(block, "SampleTime", 1.0);
  self->deadZone = Logics_DecSetting(block, "DeadZone", 0.0);
  self->damping = Logics_DecSetting(block, "Damping", 100.0);
  self->direction = Logics_UIntSetting(block, "Direction", 0);
  if (!(self->derivative > 0.0)) self->derivative = Logics_PIDRegulator_DEFAULT_DERIVATIVE;
  // A band of 0 gives an infinite gain; a negative one is left to PID2_init's refusal.
  if (self->proportional == 0.0 || std::isnan(self->proportional))
    self->proportional = Logics_PIDRegulator_DEFAULT_BAND;
  PID2_init(&self->controller, &self->processValue, &self->pidOutput, &self->setpoint, self->proportional,
            self->integral, self->derivative, self->integrationErrorLimit, self->offset);
  PID2_direction(&self->controller, self->direction == 1 ? PID2_REVERSE : 0);
  PID2_limits(&self->controller, self->lowLimit, self->highLimit);
  PID2_setsampletime(&self->controller, self->sampleTime);
  self->dampingRate = 1.0;
  if (self->damping > 0.0 && self->highLimit - self->lowLimit != 0.0)
    self->dampingRate = std::fabs(self->highLimit - self->lowLimit) / self->damping;
  *instance = self;
  return 0;
}

int Logics_Thermostat_Initialize(LogicBlock* block, void** instance)
{
  auto* self = Logics_NewInstance<Logics_Thermostat>(block, Logics_GetOutputPtr<kThermostatOutputs>,
                                                     Logics_GetInputPtr<kThermostatInputs>, ThermostatWork);
  if (!self) return -1;
  self->setpoint = Logics_DecSetting(block, "SetPoint", 20.0);
  self->hysteresis = Logics_DecSetting(block, "Hysteresis", 2.0);
  self->cooling = Logics_BoolSetting(block, "Cooling", 0);
  *instance = self;
  return 0;
}
