#include "Libs/Logics/Blocks/Global/TextBlocks.h"

#include <array>
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "Libs/CivilTime.h"
#include "Libs/DateTimeMS.h"
#include "Libs/Logics/Blocks/BlockSupport.h"

namespace {

constexpr uint32_t kTextCapacity = 32;
constexpr size_t kTimeTextBytes = 1024;

// ---- SecondsToString
constexpr std::array kSecondsOutputs{
    Logics_Port{LogicBlock_STRING, "Output", offsetof(Logics_SecondsToString, output)}};
constexpr std::array kSecondsInputs{Logics_Port{LogicBlock_DEC, "Input", offsetof(Logics_SecondsToString, input)}};

void SecondsWork(void* instance, double, int32_t)
{
  auto* self = static_cast<Logics_SecondsToString*>(instance);
  if (!self->input) return;
  // Negative and NaN read as 0 seconds.
  uint64_t s = static_cast<uint64_t>(std::max<int64_t>(0, RealConvert_ToInt64(Logics_Dec(self->input, 0.0))));
  const uint64_t d = s / 86400;
  s %= 86400;
  const uint64_t h = s / 3600;
  s %= 3600;
  const uint64_t m = s / 60;
  s %= 60;
  char text[96];
  if (d > 0)
    std::snprintf(text, sizeof text, "%llud %lluh %llum %llus", static_cast<unsigned long long>(d),
                  static_cast<unsigned long long>(h), static_cast<unsigned long long>(m),
                  static_cast<unsigned long long>(s));
  else if (h > 0)
    std::snprintf(text, sizeof text, "%lluh %llum %llus", static_cast<unsigned long long>(h),
                  static_cast<unsigned long long>(m), static_cast<unsigned long long>(s));
  else if (m > 0)
    std::snprintf(text, sizeof text, "%llum %llus", static_cast<unsigned long long>(m),
                  static_cast<unsigned long long>(s));
  else
    std::snprintf(text, sizeof text, "%llus", static_cast<unsigned long long>(s));
  wString_Set(&self->output, text);
}

void SecondsDispose(void* instance)
{
  auto* self = static_cast<Logics_SecondsToString*>(instance);
  wString_Dispose(&self->output);
  delete self;
}

// ---- Converter
constexpr std::array kConverterPorts{Logics_Port{LogicBlock_BOOL, "Boolean", offsetof(Logics_Converter, boolean)},
                                     Logics_Port{LogicBlock_DEC, "Decimal", offsetof(Logics_Converter, decimal)},
                                     Logics_Port{LogicBlock_STRING, "String", offsetof(Logics_Converter, string)}};
constexpr std::array kConverterInputs{
    Logics_Port{LogicBlock_BOOL, "Boolean", offsetof(Logics_Converter, booleanInput)},
    Logics_Port{LogicBlock_DEC, "Decimal", offsetof(Logics_Converter, decimalInput)},
    Logics_Port{LogicBlock_STRING, "String", offsetof(Logics_Converter, stringInput)}};

bool IsTrueText(const char* text)
{
  return std::strcmp(text, "True") == 0 || std::strcmp(text, "true") == 0 || std::strcmp(text, "TRUE") == 0;
}

void ConverterWork(void* instance, double, int32_t)
{
  auto* self = static_cast<Logics_Converter*>(instance);
  if (self->booleanInput) {
    const uint8_t b = *static_cast<const uint8_t*>(self->booleanInput);
    if (self->converted && b == self->boolean) return;
    self->converted = 1;
    self->boolean = b;
    self->decimal = b == 1 ? 1.0 : 0.0;
    wString_Set(&self->string, b == 1 ? "true" : "false");
  } else if (self->decimalInput) {
    const double v = Logics_Dec(self->decimalInput, 0.0);
    if (self->converted && v == self->decimal) return;
    self->converted = 1;
    self->boolean = v >= 1.0 ? 1 : 0;
    self->decimal = v;
    wString_Clear(&self->string);  // sprintf appends
    wString_sprintf(&self->string, "%2.4lf", v);
  } else if (self->stringInput) {
    const std::string t = Logics_WiredText(self->stringInput);
    if (self->converted && t == Logics_TextOf(self->string)) return;
    self->converted = 1;
    const bool isTrue = IsTrueText(t.c_str());
    self->boolean = isTrue ? 1 : 0;
    double number = 0.0;
    self->decimal = std::sscanf(t.c_str(), "%lf", &number) == 1 ? number : (isTrue ? 1.0 : 0.0);
    wString_Set(&self->string, t.c_str());
  }
}

void ConverterDispose(void* instance)
{
  auto* self = static_cast<Logics_Converter*>(instance);
  wString_Dispose(&self->string);
  delete self;
}

// ---- TimeToString
constexpr std::array kTimeOutputs{Logics_Port{LogicBlock_STRING, "String", offsetof(Logics_TimeToString, string)}};
constexpr std::array kTimeInputs{Logics_Port{LogicBlock_DEC, "Time", offsetof(Logics_TimeToString, timeInput)},
                                 Logics_Port{LogicBlock_STRING, "Format", offsetof(Logics_TimeToString, formatInput)},
                                 Logics_Port{LogicBlock_BOOL, "UTC", offsetof(Logics_TimeToString, utcInput)}};

// The time formatted; empty when it cannot be broken down or the text would not fit.
void FormatTime(int64_t time, bool utc, const char* format, char (&text)[kTimeTextBytes])
{
  text[0] = '\0';
  std::tm parts{};
  if (!(utc ? CivilTime_Utc(time, &parts) : CivilTime_Local(time, &parts))) return;
  if (*format && std::strftime(text, sizeof text, format, &parts) == 0) text[0] = '\0';
}

void TimeWork(void* instance, double, int32_t)
{
  auto* self = static_cast<Logics_TimeToString*>(instance);
  const int64_t time =
      self->timeInput ? RealConvert_ToInt64(Logics_Dec(self->timeInput, 0.0)) : static_cast<int64_t>(SystemTime());
  if (self->formatInput) Logics_ReplaceText(&self->format, Logics_WiredText(self->formatInput));
  if (self->utcInput) self->utc = Logics_Bool(self->utcInput) ? 1 : 0;
  char text[kTimeTextBytes];
  FormatTime(time, self->utc, Logics_TextOf(self->format), text);
  Logics_ReplaceText(&self->string, text);
}

void TimeDispose(void* instance)
{
  auto* self = static_cast<Logics_TimeToString*>(instance);
  wString_Dispose(&self->string);
  wString_Dispose(&self->format);
  delete self;
}

// ---- Memory
constexpr const char* kHeld = "value";
constexpr std::array kMemoryOutputs{Logics_Port{LogicBlock_DEC, "Value", offsetof(Logics_Memory, value)}};
constexpr std::array kMemoryInputs{Logics_Port{LogicBlock_DEC, "Value", offsetof(Logics_Memory, valueInput)},
                                   Logics_Port{LogicBlock_BOOL, "Store", offsetof(Logics_Memory, store)}};

void MemoryWork(void* instance, double, int32_t)
{
  auto* self = static_cast<Logics_Memory*>(instance);
  if (!self->valueInput || (self->store && !Logics_Bool(self->store))) return;
  const double value = Logics_Dec(self->valueInput, 0.0);
  if (value == self->value) return;
  self->value = value;
  LogicBlock_SetStorage_WLDEC(self->block, kHeld, value, 0);
}

// ---- StringConcat
constexpr std::array kConcatOutputs{Logics_Port{LogicBlock_STRING, "Output", offsetof(Logics_StringConcat, output)}};
constexpr std::array kConcatInputs{Logics_Port{LogicBlock_STRING, "Input1", offsetof(Logics_StringConcat, input1)},
                                   Logics_Port{LogicBlock_STRING, "Input2", offsetof(Logics_StringConcat, input2)}};

void ConcatWork(void* instance, double, int32_t)
{
  auto* self = static_cast<Logics_StringConcat*>(instance);
  std::string text = self->input1 ? Logics_WiredText(self->input1) : Logics_TextOf(self->text1);
  text += self->input2 ? Logics_WiredText(self->input2) : Logics_TextOf(self->text2);
  Logics_ReplaceText(&self->output, text.c_str());
}

void ConcatDispose(void* instance)
{
  auto* self = static_cast<Logics_StringConcat*>(instance);
  wString_Dispose(&self->output);
  wString_Dispose(&self->text1);
  wString_Dispose(&self->text2);
  delete self;
}

// Starts empty texts; false when memory runs out.
template <typename... Texts>
bool StartTexts(Texts*... texts)
{
  return ((wString_Initialize(texts, kTextCapacity) == 0) && ...);
}

// Gives up a half-built instance through its own dispose.
template <typename Self>
int Fail(Self* self, LogicBlock_DisposeFn dispose)
{
  dispose(self);
  return -1;
}

}  // namespace

int Logics_SecondsToString_Initialize(LogicBlock* block, void** instance)
{
  auto* self = Logics_NewInstance<Logics_SecondsToString>(
      block, Logics_GetOutputPtr<kSecondsOutputs>, Logics_GetInputPtr<kSecondsInputs>, SecondsWork, SecondsDispose);
  if (!self) return -1;
  if (!StartTexts(&self->output)) return Fail(self, SecondsDispose);
  *instance = self;
  return 0;
}

int Logics_Converter_Initialize(LogicBlock* block, void** instance)
{
  auto* self =
      Logics_NewInstance<Logics_Converter>(block, Logics_GetOutputPtr<kConverterPorts>,
                                           Logics_GetInputPtr<kConverterInputs>, ConverterWork, ConverterDispose);
  if (!self) return -1;
  if (!StartTexts(&self->string)) return Fail(self, ConverterDispose);
  *instance = self;
  return 0;
}

int Logics_TimeToString_Initialize(LogicBlock* block, void** instance)
{
  auto* self = Logics_NewInstance<Logics_TimeToString>(block, Logics_GetOutputPtr<kTimeOutputs>,
                                                       Logics_GetInputPtr<kTimeInputs>, TimeWork, TimeDispose);
  if (!self) return -1;
  if (!StartTexts(&self->string, &self->format)) return Fail(self, TimeDispose);
  Logics_TextSetting(block, "Format", &self->format);
  self->utc = Logics_BoolSetting(block, "UTC", 0);
  *instance = self;
  return 0;
}

int Logics_Memory_Initialize(LogicBlock* block, void** instance)
{
  auto* self = Logics_NewInstance<Logics_Memory>(block, Logics_GetOutputPtr<kMemoryOutputs>,
                                                 Logics_GetInputPtr<kMemoryInputs>, MemoryWork);
  if (!self) return -1;
  self->value = Logics_StoredNumber(block, kHeld, 0.0);
  *instance = self;
  return 0;
}

int Logics_StringConcat_Initialize(LogicBlock* block, void** instance)
{
  auto* self = Logics_NewInstance<Logics_StringConcat>(block, Logics_GetOutputPtr<kConcatOutputs>,
                                                       Logics_GetInputPtr<kConcatInputs>, ConcatWork, ConcatDispose);
  if (!self) return -1;
  if (!StartTexts(&self->output, &self->text1, &self->text2)) return Fail(self, ConcatDispose);
  Logics_TextSetting(block, "Input1", &self->text1);
  Logics_TextSetting(block, "Input2", &self->text2);
  *instance = self;
  return 0;
}
