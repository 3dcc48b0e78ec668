#include "Libs/Logics/Blocks/Global/ChannelBlocks.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <span>
#include <string>

#include "Libs/Communication/ComValue.h"
#include "Libs/DateTimeMS.h"
#include "Libs/Hardware/Hardware.h"
#include "Libs/Hardware/Peripheral.h"
#include "Libs/Hardware/PeripheralTypes.h"
#include "Libs/Hardware/SensorCurve.h"
#include "Libs/Logics/Blocks/BlockSupport.h"
#include "Libs/RealConvert.h"
#include "Libs/wString.h"

namespace {

using Self = Logics_ChannelBlock;

// Why a channel is not held; each kind clears its value output and raises "Error" on some.
enum Failure : uint8_t {
  kNoLink = 1 << 0,
  kNotFound = 1 << 1,
  kOwned = 1 << 2,
};

}  // namespace

struct Logics_ChannelKind {
  uint8_t type;                                 // Peripheral_Type; 0 searched by name
  uint8_t direction;                            // Peripheral_Direction
  const char* (*name)(uint32_t channelNumber);  // by-name kinds: the channel's name, or none
  uint8_t clearsOn;                             // Failure bits that zero the value outputs
  uint8_t errorOn;                              // Failure bits that raise "Error"
  void (*work)(Self* self);                     // once the channel is held
};

namespace {

void SetBool(ComValue* value, uint8_t byte)
{
  ComValue_Clear(value);
  ComValue_SetUInt8(value, byte);
  value->type = ComValue_Type_BOOL;
}

// The reported value as the state when it is a BOOL, else 0 and "Error".
void TakeReportedBool(Self* self)
{
  const ComValue& reported = self->channel->remoteValue;
  const bool ok = reported.type == ComValue_Type_BOOL;
  self->state = ok ? reported.data[0] : 0;
  self->overriden = 0;
  self->error = ok ? 0 : 1;
}

void DigitalInputWork(Self* self) { TakeReportedBool(self); }

void DigitalOutputWork(Self* self)
{
  ComValue value;
  SetBool(&value, self->input ? *static_cast<const uint8_t*>(self->input) : 0);
  Peripheral_SetValue(self->channel, &value);
  TakeReportedBool(self);
}

void AnalogOutputWork(Self* self)
{
  ComValue value;
  ComValue_Clear(&value);
  ComValue_SetFloat(&value, RealConvert_ToFloat(Logics_Dec(self->input, 0.0)), 1);
  Peripheral_SetValue(self->channel, &value);
  const ComValue& reported = self->channel->remoteValue;
  const bool ok = reported.type == ComValue_Type_FLOAT;
  self->value = ok ? static_cast<double>(ComValue_ToFloat(&reported)) : 0.0;
  self->overriden = 0;
  self->error = ok ? 0 : 1;
}

// Measurement and conversion of each sensor type.
struct SensorType {
  uint8_t measurement;
  const char* curve;  // a sensor curve's name, or none
  float scale;        // 0: raw passes on
};
constexpr SensorType kPassVoltage{Peripheral_MEASUREMENT_VOLTAGE, nullptr, 0.0f};
constexpr std::array<SensorType, Logics_AnalogInput_SENSOR_TYPES> kSensorTypes = [] {
  std::array<SensorType, Logics_AnalogInput_SENSOR_TYPES> types{};
  types.fill(kPassVoltage);
  types[1] = {Peripheral_MEASUREMENT_OHM, nullptr, 0.0f};
  types[2] = {Peripheral_MEASUREMENT_MA, nullptr, 0.0f};
  types[3] = {Peripheral_MEASUREMENT_OHM, "PT1000", 0.0f};
  types[4] = {Peripheral_MEASUREMENT_OHM, nullptr, 0.0f};
  types[5] = {Peripheral_MEASUREMENT_VOLTAGE, nullptr, 50.0f};
  types[6] = {Peripheral_MEASUREMENT_VOLTAGE, nullptr, 100.0f};
  types[7] = {Peripheral_MEASUREMENT_OHM, "NI1000LG", 0.0f};
  return types;
}();

double Convert(const SensorType& sensor, double raw)
{
  if (sensor.curve) {
    const float narrowed = RealConvert_ToFloat(raw);
    const SensorCurve* curve = SensorCurve_GetByName(sensor.curve);
    return curve ? SensorCurve_Lookup(curve, narrowed) : narrowed;
  }
  if (sensor.scale != 0.0f) return RealConvert_ToFloat(raw) * sensor.scale / 10.0f + 0.0f;
  return raw;
}

void AnalogInputWork(Self* self)
{
  auto* settings = static_cast<Peripheral_AnalogInput*>(self->settings);
  if (settings && settings->measurement != self->measurement) {
    settings->measurement = self->measurement;
    self->channel->saveTime = SystemTimeMS(nullptr);
    Peripheral_Save(self->channel);  // a failed save still resends the configuration
    self->channel->syncState = Peripheral_SYNC_DUE;
  }
  const ComValue& reported = self->channel->remoteValue;
  self->overriden = 0;
  if (ComValue_IsNumber(&reported)) {
    self->raw = ComValue_ToDouble(&reported);
    self->value = Convert(kSensorTypes[self->sensorType], self->raw);
    self->error = 0;
  } else {
    self->value = self->raw = 0.0;
    self->error = 1;
  }
}

// The three bytes of "#RRGGBB..."; any other text gives black.
void ParseColor(const char* text, uint8_t* rgb)
{
  std::memset(rgb, 0, 3);
  if (!text || text[0] != '#' || std::strlen(text) <= 6) return;
  for (int i = 0; i < 3; ++i) {
    int consumed = 0;
    if (hex_parse_string(text + 1 + 2 * i, rgb + i, 1, &consumed) != 1) rgb[i] = 0;
  }
}

void RgbWork(Self* self)
{
  const bool active = !self->activateInput || *static_cast<const uint8_t*>(self->activateInput) != 0;
  if (self->effectInput) self->effect = Logics_ToInteger<uint32_t>(Logics_Dec(self->effectInput, 0.0));
  self->speed = std::clamp(Logics_Dec(self->speedInput, self->speed), 0.0, Logics_RGB_MAX_SPEED);
  self->brightness = std::clamp(Logics_Dec(self->brightnessInput, self->brightness), 0.0, Logics_RGB_MAX_BRIGHTNESS);
  ComValue value;
  ComValue_Clear(&value);
  value.type = ComValue_Type_BUFFER;
  value.length = Logics_RGB_BYTES;
  if (active) {
    uint8_t* bytes = value.data;
    bytes[0] = static_cast<uint8_t>(self->effect);
    const uint16_t ms = Logics_ToInteger<uint16_t>(self->speed * 1000.0);
    bytes[1] = uint8_t(ms >> 8);
    bytes[2] = uint8_t(ms);
    bytes[3] = Logics_ToInteger<uint8_t>(self->brightness / 100.0 * 255.0);
    for (int led = 0; led < Logics_RGB_LEDS; ++led) {
      uint8_t* rgb = bytes + 4 + 3 * led;
      if (const void* slot = self->colorInputs[led])
        ParseColor(static_cast<const wString*>(slot)->text, rgb);
      else
        std::memcpy(rgb, self->colors[led], 3);
    }
  }
  Peripheral_SetValue(self->channel, &value);
}

const char* RgbName(uint32_t channel) { return channel == 0 ? "INT/Logo" : channel == 1 ? "INT/Knob" : nullptr; }
const char* InternalName(uint32_t channel) { return channel == 1 ? "INT/A5V_OUT_ENABLE" : nullptr; }

constexpr uint8_t kAll = kNoLink | kNotFound | kOwned;
constexpr Logics_ChannelKind kDigitalInput{
    Peripheral_TYPE_DIGITAL_INPUT, Peripheral_DIRECTION_MRSW, nullptr, kNoLink | kNotFound, kAll, DigitalInputWork};
constexpr Logics_ChannelKind kAnalogInput{
    Peripheral_TYPE_ANALOG_INPUT, Peripheral_DIRECTION_MRSW, nullptr, kNoLink | kNotFound, kAll, AnalogInputWork};
constexpr Logics_ChannelKind kDigitalOutput{
    Peripheral_TYPE_DIGITAL_OUTPUT, Peripheral_DIRECTION_MWSR, nullptr, kNotFound | kOwned, kAll, DigitalOutputWork};
constexpr Logics_ChannelKind kAnalogOutput{
    Peripheral_TYPE_ANALOG_OUTPUT, Peripheral_DIRECTION_MWSR, nullptr, kNotFound | kOwned, kAll, AnalogOutputWork};
constexpr Logics_ChannelKind kRgb{0, 0, RgbName, 0, 0, RgbWork};
constexpr Logics_ChannelKind kInternalOutput{0, 0, InternalName, kNotFound, kNoLink | kNotFound, DigitalOutputWork};

void Fail(Self* self, Failure failure)
{
  if (self->kind->clearsOn & failure) {
    self->state = 0;
    self->value = self->raw = 0.0;
  }
  if (self->kind->errorOn & failure) {
    self->overriden = 0;
    self->error = 1;
  }
}

// The board freed or retyped the channel: forget it and search again on the next Work.
void Lost(void* instance)
{
  auto* self = static_cast<Self*>(instance);
  self->channel = nullptr;
  self->settings = nullptr;
}

// Finds and claims the channel; false while it is not held.
bool Claim(Self* self)
{
  const Logics_ChannelKind& kind = *self->kind;
  if (!g_Hardware) {
    Fail(self, kNoLink);
    return false;
  }
  Peripheral* channel = nullptr;
  if (kind.name) {
    const char* name = kind.name(self->channelNumber);
    if (name) channel = Hardware_SearchPeripheralByName(g_Hardware, name);
  } else {
    channel = Hardware_SearchPeripheral(g_Hardware, kind.type, uint8_t(self->channelNumber), kind.direction);
  }
  if (!channel) {
    Fail(self, kNotFound);
    return false;
  }
  if (Peripheral_TakeOwnership(channel, &self->settings, self, Lost) < 0) {
    self->settings = nullptr;
    Fail(self, kOwned);
    return false;
  }
  self->channel = channel;
  return true;
}

void Work(void* instance, double, int32_t)
{
  auto* self = static_cast<Self*>(instance);
  if (!self->channel && !Claim(self)) return;
  self->kind->work(self);
}

void Dispose(void* instance)
{
  auto* self = static_cast<Self*>(instance);
  if (self->channel) Peripheral_ReleaseOwnership(self->channel, &self->settings, self);
  delete self;
}

constexpr std::array<Logics_Port, 3> kDigitalInputOutputs{{{LogicBlock_BOOL, "Output", offsetof(Self, state)},
                                                           {LogicBlock_BOOL, "Overriden", offsetof(Self, overriden)},
                                                           {LogicBlock_BOOL, "Error", offsetof(Self, error)}}};
constexpr std::array<Logics_Port, 4> kAnalogInputOutputs{{{LogicBlock_DEC, "Output", offsetof(Self, value)},
                                                          {LogicBlock_DEC, "Raw", offsetof(Self, raw)},
                                                          {LogicBlock_BOOL, "Overriden", offsetof(Self, overriden)},
                                                          {LogicBlock_BOOL, "Error", offsetof(Self, error)}}};
constexpr std::array<Logics_Port, 3> kDigitalFeedback{{{LogicBlock_BOOL, "Feedback", offsetof(Self, state)},
                                                       {LogicBlock_BOOL, "Overriden", offsetof(Self, overriden)},
                                                       {LogicBlock_BOOL, "Error", offsetof(Self, error)}}};
constexpr std::array<Logics_Port, 3> kAnalogFeedback{{{LogicBlock_DEC, "Feedback", offsetof(Self, value)},
                                                      {LogicBlock_BOOL, "Overriden", offsetof(Self, overriden)},
                                                      {LogicBlock_BOOL, "Error", offsetof(Self, error)}}};
constexpr std::array<Logics_Port, 1> kBoolInput{{{LogicBlock_BOOL, "Input", offsetof(Self, input)}}};
constexpr std::array<Logics_Port, 1> kDecInput{{{LogicBlock_DEC, "Input", offsetof(Self, input)}}};
constexpr std::array<Logics_Port, 8> kRgbInputs{{
    {LogicBlock_BOOL, "Activate", offsetof(Self, activateInput)},
    {LogicBlock_DEC, "Effect", offsetof(Self, effectInput)},
    {LogicBlock_DEC, "Speed", offsetof(Self, speedInput)},
    {LogicBlock_DEC, "Brightness", offsetof(Self, brightnessInput)},
    {LogicBlock_STRING, "Color_LED1", offsetof(Self, colorInputs) + 0 * sizeof(void*)},
    {LogicBlock_STRING, "Color_LED2", offsetof(Self, colorInputs) + 1 * sizeof(void*)},
    {LogicBlock_STRING, "Color_LED3", offsetof(Self, colorInputs) + 2 * sizeof(void*)},
    {LogicBlock_STRING, "Color_LED4", offsetof(Self, colorInputs) + 3 * sizeof(void*)},
}};

int NoOutput(void*, const char*, const char*, void**) { return LogicBlock_NO_PORT; }

Self* Create(LogicBlock* block, const Logics_ChannelKind& kind, LogicBlock_GetOutputPtrFn outputs,
             LogicBlock_GetInputPtrFn inputs)
{
  auto* self = Logics_NewInstance<Self>(block, outputs, inputs, Work, Dispose);
  if (!self) return nullptr;
  self->kind = &kind;
  self->channelNumber = Logics_UIntSetting(block, "Channel", 0);
  return self;
}

int Finish(Self* self, void** instance)
{
  if (!self) return -1;
  *instance = self;
  return 0;
}

}  // namespace

int Logics_DigitalInput_Initialize(LogicBlock* block, void** instance)
{
  return Finish(Create(block, kDigitalInput, Logics_GetOutputPtr<kDigitalInputOutputs>, Logics_NoPort), instance);
}

int Logics_AnalogInput_Initialize(LogicBlock* block, void** instance)
{
  Self* self = Create(block, kAnalogInput, Logics_GetOutputPtr<kAnalogInputOutputs>, Logics_NoPort);
  if (self) {
    self->sensorType = Logics_UIntSetting(block, "SensorType", 0);
    if (self->sensorType >= Logics_AnalogInput_SENSOR_TYPES) self->sensorType = 0;
    self->measurement = kSensorTypes[self->sensorType].measurement;
  }
  return Finish(self, instance);
}

int Logics_DigitalOutput_Initialize(LogicBlock* block, void** instance)
{
  return Finish(Create(block, kDigitalOutput, Logics_GetOutputPtr<kDigitalFeedback>, Logics_GetInputPtr<kBoolInput>),
                instance);
}

int Logics_AnalogOutput_Initialize(LogicBlock* block, void** instance)
{
  return Finish(Create(block, kAnalogOutput, Logics_GetOutputPtr<kAnalogFeedback>, Logics_GetInputPtr<kDecInput>),
                instance);
}

int Logics_RGB_Initialize(LogicBlock* block, void** instance)
{
  Self* self = Create(block, kRgb, NoOutput, Logics_GetInputPtr<kRgbInputs>);
  if (self) {
    self->effect = Logics_UIntSetting(block, "Effect", 1);
    self->speed = Logics_DecSetting(block, "Speed", 1.0);
    self->brightness = Logics_DecSetting(block, "Brightness", 100.0);
    for (int led = 0; led < Logics_RGB_LEDS; ++led) {
      const std::string key = "Color_LED" + std::to_string(led + 1);
      const char* text = "";
      LogicBlock_GetConstant_STRING(block, key.c_str(), &text);
      ParseColor(text, self->colors[led]);
    }
  }
  return Finish(self, instance);
}

int Logics_InternalDigtalOutput_Initialize(LogicBlock* block, void** instance)
{
  Self* self = Create(block, kInternalOutput, Logics_GetOutputPtr<kDigitalFeedback>, Logics_GetInputPtr<kBoolInput>);
  if (self) {
    self->channelNumber = Logics_UIntSetting(block, "Channel", 1);
  }
  return Finish(self, instance);
}
