// Arithmetic and comparison blocks, computed from the present inputs on every turn:
// Math (701), If (702), Span (703), Min (704), Max (705), Dewpoint (707), Constant (708),
// AnalogScaler (710), Average (711). An operand input with a constant of the same name uses
// the constant while unwired and the wired value otherwise.
#pragma once

#include <cstdint>

#include "Libs/Logics/LogicBlock.h"
#include "Libs/wString.h"

// Math: Type 0 a+b, 1 a-b, 2 a*b, 3 a/b, 4 remainder of a/b (sign of a; 3 and 4 give 0 when
// either operand is 0), 5 |a|, 6 floor a, 7 ceil a, 8 sin a, 9 cos a; other types leave
// "Output". "Error" is set when the output is NaN.
struct Logics_Math {
  LogicBlock* block;
  void* input1;
  void* input2;
  double output;
  uint8_t error;
  uint32_t type;
  double operand1;
  double operand2;
};

// If: "Output" := a = b (Type 0), a > b (1), a < b (2), a >= b (3), a <= b (4).
struct Logics_If {
  LogicBlock* block;
  void* input1;
  void* input2;
  uint8_t output;
  uint32_t type;
  double operand1;
  double operand2;
};

// Span: the line through (X1, Y1) and (X2, Y2); beyond it Y1 or Y2 when clamped, else the
// input itself. Nothing while "Input" is unwired.
struct Logics_Span {
  LogicBlock* block;
  void* input;
  void* x1Input;
  void* x2Input;
  void* y1Input;
  void* y2Input;
  double output;
  double x1;
  double x2;
  double y1;
  double y2;
  uint8_t y1Clamp;
  uint8_t y2Clamp;
};

// Min and Max of a * Factor1 and b * Factor2; "Selected" when the second was taken.
struct Logics_MinMax {
  LogicBlock* block;
  void* input1;
  void* input2;
  double output;
  uint8_t selected;
  double operand1;
  double operand2;
  double factor1;
  double factor2;
};

// Dewpoint (Magnus) of "Temperature" in degrees Celsius and "Humidity" in percent; the
// output holds while either is unwired and is 0 for a humidity not above 0.
struct Logics_Dewpoint {
  LogicBlock* block;
  void* temperature;
  void* humidity;
  double output;
};

// Constant: the text "Value" as "Boolean" (exactly "true", "True" or "TRUE"), "Decimal" (the
// number it starts with, else 0) and "String", set once when built.
struct Logics_Constant {
  LogicBlock* block;
  uint8_t boolean;
  double decimal;
  wString string;
};

// AnalogScaler: the piecewise-linear curve "Curve" ("x>y" points separated by ";", kept in
// ascending x; a repeated x or a piece without two numbers fails the curve, which then
// shows "Error" on every turn). Beyond the ends the end values, with "SaturatedLow" below
// the first point and "SaturatedHigh" above the last.
struct Logics_CurvePoint {
  double x;
  double y;
};
struct Logics_AnalogScaler {
  LogicBlock* block;
  void* input;
  double output;
  uint8_t error;
  uint8_t saturatedHigh;
  uint8_t saturatedLow;
  uint8_t parseFailed;
  Logics_CurvePoint* points;  // ascending x
  uint32_t count;
};

// Average: "Percent" / 100 * a + (1 - "Percent" / 100) * b, the weight not limited.
struct Logics_Average {
  LogicBlock* block;
  void* input1;
  void* input2;
  void* percentInput;
  double output;
  double operand1;
  double operand2;
  double percent;
};

int Logics_Math_Initialize(LogicBlock* block, void** instance);
int Logics_If_Initialize(LogicBlock* block, void** instance);
int Logics_Span_Initialize(LogicBlock* block, void** instance);
int Logics_Min_Initialize(LogicBlock* block, void** instance);
int Logics_Max_Initialize(LogicBlock* block, void** instance);
int Logics_Dewpoint_Initialize(LogicBlock* block, void** instance);
int Logics_Constant_Initialize(LogicBlock* block, void** instance);
int Logics_AnalogScaler_Initialize(LogicBlock* block, void** instance);
int Logics_Average_Initialize(LogicBlock* block, void** instance);
