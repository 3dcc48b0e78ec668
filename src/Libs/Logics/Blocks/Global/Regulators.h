// Regulator blocks. PIDRegulator (1003): a PID2 controller stepped once per sample time
// outside its dead zone, with a pilot (manual "Position") and a damping stage that moves
// "Output" at most a full limit sweep per "Damping" seconds. Thermostat (1001): on/off with
// a symmetric hysteresis, heating or (with "Cooling") cooling.
//
// A wired "Proportional" is taken only when it is a finite number above 0 and a constant
// band of 0 becomes 1.0, and an integral that a step left non-finite restarts from 0.0: a
// band of 0 or a non-number must not stop the regulator for good.
#pragma once

#include <cstdint>

#include "Libs/Logics/Blocks/Global/PID2.h"
#include "Libs/Logics/LogicBlock.h"

inline constexpr double Logics_PIDRegulator_DEFAULT_BAND = 1.0;
inline constexpr double Logics_PIDRegulator_DEFAULT_DERIVATIVE = 1.0;

struct Logics_PIDRegulator {
  LogicBlock* block;
  void* temperatureInput;
  void* setPointInput;
  void* proportionalInput;
  void* integralInput;
  void* derivativeInput;
  void* lowLimitInput;
  void* highLimitInput;
  void* pilotInput;
  void* positionInput;
  double output;
  double undamped;
  double raw;
  double error;
  uint8_t integralActive;
  double setpoint;
  double proportional;
  double integral;
  double derivative;
  double lowLimit;
  double highLimit;
  double integrationErrorLimit;
  double offset;
  double sampleTime;
  double deadZone;
  double damping;
  uint32_t direction;
  double processValue;
  double pidOutput;
  uint8_t started;
  PID2 controller;
  double dampedValue;
  double lastDampingTime;
  double dampingRate;
};

struct Logics_Thermostat {
  LogicBlock* block;
  void* temperatureInput;
  void* setPointInput;
  void* hysteresisInput;
  uint8_t active;
  uint8_t error;
  double setpoint;
  double hysteresis;
  uint8_t cooling;
};

int Logics_PIDRegulator_Initialize(LogicBlock* block, void** instance);
int Logics_Thermostat_Initialize(LogicBlock* block, void** instance);
