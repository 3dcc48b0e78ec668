// PID2: a discrete positional PID controller with a proportional band (gain = output span /
// band, integral gain = gain / integral time), output limits with back-calculation
// anti-windup, direct or reverse action, a bias, an error limit below which the integral
// does not run its trapezoid rule, and bumpless transfer to a given output. It reads its
// process value and setpoint and writes its output through the owner's fields. The owner
// asks PID2_need_compute before each PID2_compute with the same time.
#pragma once

#include <cstdint>

inline constexpr double PID2_DEFAULT_MAXIMUM = 100.0;
inline constexpr double PID2_DEFAULT_MINIMUM = 0.0;
inline constexpr double PID2_DEFAULT_SAMPLE_TIME = 1.0;
// The tuning PID2_init starts from when a given value is refused (negative).
inline constexpr double PID2_DEFAULT_XP = 1.0;
inline constexpr double PID2_DEFAULT_TI = 0.0;
inline constexpr double PID2_DEFAULT_TD = 0.0;
inline constexpr int PID2_REVERSE = 1;

struct PID2 {
  double* input;     // the process value
  double* output;    // where the output is written
  double* setpoint;  // the setpoint
  double rawOutput;  // the last step's sum after limiting, before the trapezoid rule; 0.0 before
  double Xp;         // proportional band, in process-value units
  double Ti;         // integral time, s; 0 or less turns the trapezoid rule off
  double Td;         // derivative time, s
  double outputMaximum;
  double outputMinimum;
  double integrationErrorLimit;  // the trapezoid rule runs while |error| is at least this
  double bias;                   // added to every output
  double integral;               // the integral term, output units
  double integrationError;       // the error of the last trapezoid step, 0.0 after one below the limit
  double previousError;
  double lastStepTime;  // 0.0: not started
  double sampleTime;    // Ts, s
  int direction;        // PID2_REVERSE or direct
  uint8_t integrating;  // the last step ran the trapezoid rule
};

// Fills the record, limits *output to 0..100 and tunes; a refused tuning leaves the
// defaults above. Gives 0.
int PID2_init(PID2* pid, double* input, double* output, double* setpoint, double Xp, double Ti, double Td,
              double integrationErrorLimit, double bias);
// Sets all three, or none when any is negative.
void PID2_tune(PID2* pid, double Xp, double Ti, double Td);
void PID2_setsampletime(PID2* pid, double Ts);
// Sets both and limits *output to them, unless minimum >= maximum. The integral is kept.
void PID2_limits(PID2* pid, double minimum, double maximum);
void PID2_direction(PID2* pid, int direction);
// 1 when a sample time has passed since the last step; the first call after init or
// PID2_setOutput only starts the clock (0).
int PID2_need_compute(PID2* pid, double now);
// One step; gives 1.
int PID2_compute(PID2* pid, double now);
// Bumpless transfer: the integral is set so that the output equals value (limited), and
// the clock restarts.
void PID2_setOutput(PID2* pid, double value);
