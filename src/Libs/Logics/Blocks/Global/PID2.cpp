#include "Libs/Logics/Blocks/Global/PID2.h"

#include <cmath>

namespace {

double Error(const PID2* pid)
{
  const double e = *pid->setpoint - *pid->input;
  return pid->direction == PID2_REVERSE ? -e : e;
}

double Gain(const PID2* pid) { return (pid->outputMaximum - pid->outputMinimum) / pid->Xp; }

double Derivative(const PID2* pid, double e) { return (e - pid->previousError) / pid->sampleTime * pid->Td; }

}  // namespace

int PID2_init(PID2* pid, double* input, double* output, double* setpoint, double Xp, double Ti, double Td,
              double integrationErrorLimit, double bias)
{
  *pid = PID2{};
  pid->input = input;
  pid->output = output;
  pid->setpoint = setpoint;
  pid->Xp = PID2_DEFAULT_XP;
  pid->Ti = PID2_DEFAULT_TI;
  pid->Td = PID2_DEFAULT_TD;
  pid->outputMaximum = PID2_DEFAULT_MAXIMUM;
  pid->outputMinimum = PID2_DEFAULT_MINIMUM;
  pid->integrationErrorLimit = integrationErrorLimit;
  pid->bias = bias;
  pid->sampleTime = PID2_DEFAULT_SAMPLE_TIME;
  if (*output > PID2_DEFAULT_MAXIMUM)
    *output = PID2_DEFAULT_MAXIMUM;
  else if (*output < PID2_DEFAULT_MINIMUM)
    *output = PID2_DEFAULT_MINIMUM;
  PID2_tune(pid, Xp, Ti, Td);
  return 0;
}

void PID2_tune(PID2* pid, double Xp, double Ti, double Td)
{
  if (Xp < 0.0 || Ti < 0.0 || Td < 0.0) return;
  pid->Xp = Xp;
  pid->Ti = Ti;
  pid->Td = Td;
}

void PID2_setsampletime(PID2* pid, double Ts) { pid->sampleTime = Ts; }

void PID2_limits(PID2* pid, double minimum, double maximum)
{
  if (minimum >= maximum) return;
  pid->outputMinimum = minimum;
  pid->outputMaximum = maximum;
  if (*pid->output > maximum)
    *pid->output = maximum;
  else if (*pid->output < minimum)
    *pid->output = minimum;
}

void PID2_direction(PID2* pid, int direction) { pid->direction = direction; }

int PID2_need_compute(PID2* pid, double now)
{
  if (pid->lastStepTime != 0.0) return now - pid->lastStepTime >= pid->sampleTime ? 1 : 0;
  pid->lastStepTime = now;
  return 0;
}

int PID2_compute(PID2* pid, double now)
{
  const double e = Error(pid);
  const double kc = Gain(pid);
  const double p = kc * e;
  double integral = pid->integral + pid->sampleTime * e;
  const double d = Derivative(pid, e);
  const double h = ((p + integral) + d) + pid->bias;
  double output = h;
  pid->rawOutput = h;
  pid->integrating = 0;
  if (pid->outputMaximum < h) {
    integral -= h - pid->outputMaximum;
    output = pid->rawOutput = pid->outputMaximum;
  } else if (pid->outputMinimum > h) {
    integral += pid->outputMinimum - h;
    output = pid->rawOutput = pid->outputMinimum;
  } else if (pid->Ti > 0.0) {
    if (std::fabs(e) >= pid->integrationErrorLimit) {
      if (e != 0.0) {
        integral = pid->integral + ((e + pid->integrationError) * (kc / pid->Ti)) * 0.5;
        output = ((p + integral) + d) + pid->bias;
        pid->integrating = 1;
      }
      pid->integrationError = e;
    } else {
      pid->integrationError = 0.0;
    }
  }
  pid->lastStepTime = now;
  pid->integral = integral;
  pid->previousError = e;
  *pid->output = output;
  return 1;
}

void PID2_setOutput(PID2* pid, double value)
{
  if (value < pid->outputMinimum)
    value = pid->outputMinimum;
  else if (value > pid->outputMaximum)
    value = pid->outputMaximum;
  const double e = Error(pid);
  const double p = Gain(pid) * e;
  const double d = Derivative(pid, e);
  pid->integral -= (((p + pid->integral) + d) + pid->bias) - value;
  pid->lastStepTime = 0.0;
  *pid->output = ((p + pid->integral) + d) + pid->bias;
}
