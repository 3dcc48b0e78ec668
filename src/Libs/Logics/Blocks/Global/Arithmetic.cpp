#include "Libs/Logics/Blocks/Global/Arithmetic.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "Libs/Logics/Blocks/BlockSupport.h"

namespace {

constexpr double kMagnusA = 17.625;
// 243.04 as a single, widened.
constexpr double kMagnusB = static_cast<double>(243.04f);
constexpr uint32_t kTextCapacity = 16;

// The two-operand blocks take a wired operand over the stored one before use.
template <typename Self>
void TakeOperands(Self* self)
{
  self->operand1 = Logics_Dec(self->input1, self->operand1);
  self->operand2 = Logics_Dec(self->input2, self->operand2);
}

template <typename Self>
void ReadOperands(Self* self, double fallback)
{
  self->operand1 = Logics_DecSetting(self->block, "Input1", fallback);
  self->operand2 = Logics_DecSetting(self->block, "Input2", fallback);
}

uint32_t TypeConstant(LogicBlock* block) { return Logics_UIntSetting(block, "Type", 0); }

// ---- Math
constexpr std::array kMathOutputs{Logics_Port{LogicBlock_DEC, "Output", offsetof(Logics_Math, output)},
                                  Logics_Port{LogicBlock_BOOL, "Error", offsetof(Logics_Math, error)}};
constexpr std::array kOperandInputs{Logics_Port{LogicBlock_DEC, "Input1", offsetof(Logics_Math, input1)},
                                    Logics_Port{LogicBlock_DEC, "Input2", offsetof(Logics_Math, input2)}};

void MathWork(void* instance, double, int32_t)
{
  auto* self = static_cast<Logics_Math*>(instance);
  TakeOperands(self);
  const double a = self->operand1, b = self->operand2;
  const bool divisible = a != 0.0 && b != 0.0;
  switch (self->type) {
    case 0: self->output = a + b; break;
    case 1: self->output = a - b; break;
    case 2: self->output = a * b; break;
    case 3: self->output = divisible ? a / b : 0.0; break;
    case 4: self->output = divisible ? std::fmod(a, b) : 0.0; break;
    case 5: self->output = std::fabs(a); break;
    case 6: self->output = std::floor(a); break;
    case 7: self->output = std::ceil(a); break;
    case 8: self->output = std::sin(a); break;
    case 9: self->output = std::cos(a); break;
    default: break;
  }
  self->error = std::isnan(self->output) ? 1 : 0;
}

// ---- If
constexpr std::array kIfOutputs{Logics_Port{LogicBlock_BOOL, "Output", offsetof(Logics_If, output)}};
constexpr std::array kIfInputs{Logics_Port{LogicBlock_DEC, "Input1", offsetof(Logics_If, input1)},
                               Logics_Port{LogicBlock_DEC, "Input2", offsetof(Logics_If, input2)}};

void IfWork(void* instance, double, int32_t)
{
  auto* self = static_cast<Logics_If*>(instance);
  TakeOperands(self);
  const double a = self->operand1, b = self->operand2;
  switch (self->type) {
    case 0: self->output = a == b; break;
    case 1: self->output = a > b; break;
    case 2: self->output = a < b; break;
    case 3: self->output = a >= b; break;
    case 4: self->output = a <= b; break;
    default: break;
  }
}

// ---- Span
constexpr std::array kSpanOutputs{Logics_Port{LogicBlock_DEC, "Output", offsetof(Logics_Span, output)}};
constexpr std::array kSpanInputs{Logics_Port{LogicBlock_DEC, "Input", offsetof(Logics_Span, input)},
                                 Logics_Port{LogicBlock_DEC, "X1", offsetof(Logics_Span, x1Input)},
                                 Logics_Port{LogicBlock_DEC, "X2", offsetof(Logics_Span, x2Input)},
                                 Logics_Port{LogicBlock_DEC, "Y1", offsetof(Logics_Span, y1Input)},
                                 Logics_Port{LogicBlock_DEC, "Y2", offsetof(Logics_Span, y2Input)}};

void SpanWork(void* instance, double, int32_t)
{
  auto* self = static_cast<Logics_Span*>(instance);
  if (!self->input) return;
  self->x1 = Logics_Dec(self->x1Input, self->x1);
  self->x2 = Logics_Dec(self->x2Input, self->x2);
  self->y1 = Logics_Dec(self->y1Input, self->y1);
  self->y2 = Logics_Dec(self->y2Input, self->y2);
  const double v = Logics_Dec(self->input, 0.0);
  if (self->x1 <= v && v > self->x2)
    self->output = self->y2Clamp ? self->y2 : v;
  else if (self->x1 <= v && v <= self->x2 && self->x2 != self->x1)
    self->output = (self->y2 - self->y1) * (v - self->x1) / (self->x2 - self->x1) + self->y1;
  else
    self->output = self->y1Clamp ? self->y1 : v;
}

// ---- Min and Max
constexpr std::array kMinMaxOutputs{Logics_Port{LogicBlock_DEC, "Output", offsetof(Logics_MinMax, output)},
                                    Logics_Port{LogicBlock_BOOL, "Selected", offsetof(Logics_MinMax, selected)}};
constexpr std::array kMinMaxInputs{Logics_Port{LogicBlock_DEC, "Input1", offsetof(Logics_MinMax, input1)},
                                   Logics_Port{LogicBlock_DEC, "Input2", offsetof(Logics_MinMax, input2)}};

// Takes p when Prefer(p, q), else q (NaN on either side takes q).
template <bool (*Prefer)(double, double)>
void MinMaxWork(void* instance, double, int32_t)
{
  auto* self = static_cast<Logics_MinMax*>(instance);
  const double p = Logics_Dec(self->input1, self->operand1) * self->factor1;
  const double q = Logics_Dec(self->input2, self->operand2) * self->factor2;
  const bool first = Prefer(p, q);
  self->output = first ? p : q;
  self->selected = first ? 0 : 1;
}
bool Less(double p, double q) { return p < q; }
bool Greater(double p, double q) { return p > q; }

template <bool (*Prefer)(double, double)>
int MinMaxInitialize(LogicBlock* block, void** instance)
{
  auto* self = Logics_NewInstance<Logics_MinMax>(block, Logics_GetOutputPtr<kMinMaxOutputs>,
                                                 Logics_GetInputPtr<kMinMaxInputs>, MinMaxWork<Prefer>);
  if (!self) return -1;
  ReadOperands(self, 1.0);
  self->factor1 = Logics_DecSetting(block, "Factor1", 1.0);
  self->factor2 = Logics_DecSetting(block, "Factor2", 1.0);
  *instance = self;
  return 0;
}

// ---- Dewpoint
constexpr std::array kDewpointOutputs{Logics_Port{LogicBlock_DEC, "Output", offsetof(Logics_Dewpoint, output)}};
constexpr std::array kDewpointInputs{Logics_Port{LogicBlock_DEC, "Temperature", offsetof(Logics_Dewpoint, temperature)},
                                     Logics_Port{LogicBlock_DEC, "Humidity", offsetof(Logics_Dewpoint, humidity)}};

void DewpointWork(void* instance, double, int32_t)
{
  auto* self = static_cast<Logics_Dewpoint*>(instance);
  if (!self->temperature || !self->humidity) return;
  const double t = Logics_Dec(self->temperature, 0.0);
  const double rh = Logics_Dec(self->humidity, 0.0);
  if (!(rh > 0.0)) {
    self->output = 0.0;
    return;
  }
  const double g = std::log(rh / 100.0) + kMagnusA * t / (kMagnusB + t);
  self->output = kMagnusB * g / (kMagnusA - g);
}

// ---- Constant
constexpr std::array kConstantOutputs{Logics_Port{LogicBlock_BOOL, "Boolean", offsetof(Logics_Constant, boolean)},
                                      Logics_Port{LogicBlock_DEC, "Decimal", offsetof(Logics_Constant, decimal)},
                                      Logics_Port{LogicBlock_STRING, "String", offsetof(Logics_Constant, string)}};

void ConstantDispose(void* instance)
{
  auto* self = static_cast<Logics_Constant*>(instance);
  wString_Dispose(&self->string);
  delete self;
}

// ---- AnalogScaler
constexpr std::array kScalerOutputs{
    Logics_Port{LogicBlock_DEC, "Output", offsetof(Logics_AnalogScaler, output)},
    Logics_Port{LogicBlock_BOOL, "Error", offsetof(Logics_AnalogScaler, error)},
    Logics_Port{LogicBlock_BOOL, "SaturatedHigh", offsetof(Logics_AnalogScaler, saturatedHigh)},
    Logics_Port{LogicBlock_BOOL, "SaturatedLow", offsetof(Logics_AnalogScaler, saturatedLow)}};
constexpr std::array kScalerInputs{Logics_Port{LogicBlock_DEC, "Input", offsetof(Logics_AnalogScaler, input)}};

void ScalerDispose(void* instance)
{
  auto* self = static_cast<Logics_AnalogScaler*>(instance);
  delete[] self->points;
  delete self;
}

// Inserts before the first point of greater x; false for a repeated x.
bool InsertPoint(Logics_AnalogScaler* self, Logics_CurvePoint point)
{
  uint32_t at = 0;
  while (at < self->count && self->points[at].x <= point.x) {
    if (self->points[at].x == point.x) return false;
    ++at;
  }
  std::memmove(self->points + at + 1, self->points + at, (self->count - at) * sizeof *self->points);
  self->points[at] = point;
  ++self->count;
  return true;
}

// Parses the curve; false when any piece failed (the others are kept).
bool ParseCurve(Logics_AnalogScaler* self, const char* text)
{
  if (!*text) return false;
  size_t pieces = 1;
  for (const char* c = text; *c; ++c)
    pieces += *c == ';';
  self->points = new (std::nothrow) Logics_CurvePoint[pieces];
  if (!self->points) return false;
  bool ok = true;
  for (const char* piece = text; *piece;) {
    const char* end = std::strchr(piece, ';');
    if (end != piece) {
      // A number never holds ";", so the scan cannot run into the next piece.
      Logics_CurvePoint point{};
      ok &= std::sscanf(piece, "%lf>%lf", &point.x, &point.y) == 2 && InsertPoint(self, point);
    }
    if (!end) break;
    piece = end + 1;
  }
  return ok;
}

void ScalerWork(void* instance, double, int32_t)
{
  auto* self = static_cast<Logics_AnalogScaler*>(instance);
  if (!self->input) return;
  if (self->parseFailed) {
    self->error = 1;
    return;
  }
  self->error = self->saturatedHigh = self->saturatedLow = 0;
  const double v = Logics_Dec(self->input, 0.0);
  const Logics_CurvePoint* lower = nullptr;
  const Logics_CurvePoint* upper = nullptr;
  for (uint32_t i = 0; i < self->count; ++i) {
    const Logics_CurvePoint& point = self->points[i];
    if (point.x < v) lower = &point;
    if (point.x >= v) {
      upper = &point;
      break;
    }
  }
  if (lower && upper) {
    self->output = lower->y + (upper->y - lower->y) * (v - lower->x) / (upper->x - lower->x);
  } else if (lower) {
    self->output = lower->y;
    self->saturatedHigh = 1;
  } else if (upper) {
    self->output = upper->y;
    self->saturatedLow = v < upper->x;
  } else {
    self->error = 1;
  }
}

// ---- Average
constexpr std::array kAverageOutputs{Logics_Port{LogicBlock_DEC, "Output", offsetof(Logics_Average, output)}};
constexpr std::array kAverageInputs{Logics_Port{LogicBlock_DEC, "Input1", offsetof(Logics_Average, input1)},
                                    Logics_Port{LogicBlock_DEC, "Input2", offsetof(Logics_Average, input2)},
                                    Logics_Port{LogicBlock_DEC, "Percent", offsetof(Logics_Average, percentInput)}};

void AverageWork(void* instance, double, int32_t)
{
  auto* self = static_cast<Logics_Average*>(instance);
  const double f = Logics_Dec(self->percentInput, self->percent) / 100.0;
  self->output = f * Logics_Dec(self->input1, self->operand1) + (1.0 - f) * Logics_Dec(self->input2, self->operand2);
}

}  // namespace

int Logics_Math_Initialize(LogicBlock* block, void** instance)
{
  auto* self = Logics_NewInstance<Logics_Math>(block, Logics_GetOutputPtr<kMathOutputs>,
                                               Logics_GetInputPtr<kOperandInputs>, MathWork);
  if (!self) return -1;
  self->type = TypeConstant(block);
  ReadOperands(self, 0.0);
  *instance = self;
  return 0;
}

int Logics_If_Initialize(LogicBlock* block, void** instance)
{
  auto* self =
      Logics_NewInstance<Logics_If>(block, Logics_GetOutputPtr<kIfOutputs>, Logics_GetInputPtr<kIfInputs>, IfWork);
  if (!self) return -1;
  self->type = TypeConstant(block);
  ReadOperands(self, 0.0);
  *instance = self;
  return 0;
}

int Logics_Span_Initialize(LogicBlock* block, void** instance)
{
  auto* self = Logics_NewInstance<Logics_Span>(block, Logics_GetOutputPtr<kSpanOutputs>,
                                               Logics_GetInputPtr<kSpanInputs>, SpanWork);
  if (!self) return -1;
  self->x1 = Logics_DecSetting(block, "X1", 0.0);
  self->x2 = Logics_DecSetting(block, "X2", 0.0);
  self->y1 = Logics_DecSetting(block, "Y1", 0.0);
  self->y2 = Logics_DecSetting(block, "Y2", 0.0);
  self->y1Clamp = Logics_BoolSetting(block, "Y1Clamp", 1);
  self->y2Clamp = Logics_BoolSetting(block, "Y2Clamp", 1);
  *instance = self;
  return 0;
}

int Logics_Min_Initialize(LogicBlock* block, void** instance) { return MinMaxInitialize<Less>(block, instance); }
int Logics_Max_Initialize(LogicBlock* block, void** instance) { return MinMaxInitialize<Greater>(block, instance); }

int Logics_Dewpoint_Initialize(LogicBlock* block, void** instance)
{
  auto* self = Logics_NewInstance<Logics_Dewpoint>(block, Logics_GetOutputPtr<kDewpointOutputs>,
                                                   Logics_GetInputPtr<kDewpointInputs>, DewpointWork);
  if (!self) return -1;
  *instance = self;
  return 0;
}

int Logics_Constant_Initialize(LogicBlock* block, void** instance)
{
  auto* self = Logics_NewInstance<Logics_Constant>(block, Logics_GetOutputPtr<kConstantOutputs>, Logics_NoPort, nullptr,
                                                   ConstantDispose);
  if (!self) return -1;
  const char* text = "";
  LogicBlock_GetConstant_STRING(block, "Value", &text);
  if (wString_Initialize(&self->string, kTextCapacity) != 0 || wString_Set(&self->string, text) != 0) {
    ConstantDispose(self);
    block->dispose = nullptr;
    return -1;
  }
  self->boolean = std::strcmp(text, "true") == 0 || std::strcmp(text, "True") == 0 || std::strcmp(text, "TRUE") == 0;
  if (std::sscanf(text, "%lf", &self->decimal) != 1) self->decimal = 0.0;
  *instance = self;
  return 0;
}

int Logics_AnalogScaler_Initialize(LogicBlock* block, void** instance)
{
  auto* self = Logics_NewInstance<Logics_AnalogScaler>(block, Logics_GetOutputPtr<kScalerOutputs>,
                                                       Logics_GetInputPtr<kScalerInputs>, ScalerWork, ScalerDispose);
  if (!self) return -1;
  const char* curve = "";
  LogicBlock_GetConstant_STRING(block, "Curve", &curve);
  self->parseFailed = ParseCurve(self, curve) ? 0 : 1;
  *instance = self;
  return 0;
}

int Logics_Average_Initialize(LogicBlock* block, void** instance)
{
  auto* self = Logics_NewInstance<Logics_Average>(block, Logics_GetOutputPtr<kAverageOutputs>,
                                                  Logics_GetInputPtr<kAverageInputs>, AverageWork);
  if (!self) return -1;
  ReadOperands(self, 1.0);
  self->percent = Logics_DecSetting(block, "Percent", 50.0);
  *instance = self;
  return 0;
}
