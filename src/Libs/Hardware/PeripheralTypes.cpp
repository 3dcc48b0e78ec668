#include "Libs/Hardware/PeripheralTypes.h"

#include "Libs/Buffer.h"
#include "Libs/Hardware/SensorCurve.h"
#include "Libs/WAllocator.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

namespace {

constexpr const char* kNone = "None";
constexpr const char* kLinear = "Linear";
constexpr float kInputDefaults[4] = {0.0f, 10.0f, 0.0f, 100.0f};
constexpr float kOutputDefaults[4] = {0.0f, 100.0f, 0.0f, 10.0f};
constexpr const char* kLinearNames[4] = {"inMin", "inMax", "outMin", "outMax"};

template <typename Record>
int Create(Peripheral* channel, void** out)
{
  auto* record = static_cast<Record*>(WAllocator_Alloc(sizeof(Record)));
  if (!record) return -1;
  std::memset(record, 0, sizeof(Record));
  record->peripheral = channel;
  *out = record;
  return 0;
}

void Release(void** record)
{
  if (!record) return;
  WAllocator_Free(*record);
  *record = nullptr;
}

void SetText(char* destination, size_t capacity, std::string_view text)
{
  const size_t length = std::min(text.size(), capacity - 1);
  std::memcpy(destination, text.data(), length);
  destination[length] = '\0';
}

// ---- JSON helpers ----

uint64_t IntegerOr0(const json_t* object, const char* key)
{
  const json_t* value = json_object_get(object, key);
  return json_is_integer(value) ? static_cast<uint64_t>(json_integer_value(value)) : 0;
}

uint8_t UnitFromJSON(const json_t* object)
{
  const json_t* value = json_object_get(object, "unit");
  if (!json_is_integer(value)) return 0;
  const json_int_t unit = json_integer_value(value);
  return unit >= 0 && unit < ComUnit_COUNT ? static_cast<uint8_t>(unit) : 0;
}

uint8_t MeasurementFromText(const char* text)
{
  if (text && std::strcmp(text, "Ohm") == 0) return Peripheral_MEASUREMENT_OHM;
  if (text && std::strcmp(text, "mA") == 0) return Peripheral_MEASUREMENT_MA;
  return Peripheral_MEASUREMENT_VOLTAGE;
}

const char* MeasurementText(uint8_t measurement)
{
  if (measurement == Peripheral_MEASUREMENT_OHM) return "Ohm";
  if (measurement == Peripheral_MEASUREMENT_MA) return "mA";
  return "Voltage";
}

void LinearFromJSON(const json_t* object, const float (&defaults)[4], float (&out)[4])
{
  const json_t* linear = json_object_get(object, "linear");
  for (int i = 0; i < 4; ++i) {
    const json_t* value = json_object_get(linear, kLinearNames[i]);
    out[i] = json_is_number(value) ? static_cast<float>(json_number_value(value)) : defaults[i];
  }
}

// A real, or null for a number JSON cannot carry (NaN, infinity).
json_t* Real(float value) { return std::isfinite(value) ? json_real(double(value)) : json_null(); }

json_t* LinearToJSON(float inMin, float inMax, float outMin, float outMax)
{
  json_t* linear = json_object();
  const float values[4] = {inMin, inMax, outMin, outMax};
  for (int i = 0; i < 4; ++i)
    json_object_set_new(linear, kLinearNames[i], Real(values[i]));
  return linear;
}

json_t* FilterToJSON(uint32_t value, uint32_t threshold, uint32_t aggression)
{
  return json_pack("{s:I, s:I, s:I}", "value", json_int_t(value), "threshold", json_int_t(threshold), "aggression",
                   json_int_t(aggression));
}

// A text from the board, or null when it is not valid UTF-8.
json_t* Text(const char* text)
{
  json_t* value = json_string(text);
  return value ? value : json_null();
}

void FilterFromJSON(const json_t* object, uint32_t (&out)[3])
{
  const json_t* filter = json_object_get(object, "filter");
  out[0] = static_cast<uint32_t>(IntegerOr0(filter, "value"));
  out[1] = static_cast<uint32_t>(IntegerOr0(filter, "threshold"));
  out[2] = static_cast<uint32_t>(IntegerOr0(filter, "aggression"));
}

// ---- Byte helpers ----

bool ReadFloats(Buffer* buffer, float* a, float* b, float* c, float* d)
{
  return Buffer_ReadFloat(buffer, a) == 0 && Buffer_ReadFloat(buffer, b) == 0 && Buffer_ReadFloat(buffer, c) == 0 &&
         Buffer_ReadFloat(buffer, d) == 0;
}

bool ReadFilter(Buffer* buffer, uint32_t* value, uint32_t* threshold, uint32_t* aggression)
{
  return Buffer_ReadUInt32(buffer, value) == 0 && Buffer_ReadUInt32(buffer, threshold) == 0 &&
         Buffer_ReadUInt32(buffer, aggression) == 0;
}

int Appended(int code) { return code == 0 ? 0 : -1; }

// ---- Digital ----

int WriteDigital(Buffer* buffer, uint8_t flags, uint64_t minOn, uint64_t maxOn, uint64_t minOff, uint64_t maxOff)
{
  int code = Buffer_AddUInt8(buffer, Peripheral_DIGITAL_VERSION);
  code |= Buffer_AddUInt8(buffer, flags);
  code |= Buffer_AddUInt64(buffer, minOn);
  code |= Buffer_AddUInt64(buffer, maxOn);
  code |= Buffer_AddUInt64(buffer, minOff);
  code |= Buffer_AddUInt64(buffer, maxOff);
  return Appended(code);
}

int ReadDigital(void* record, Buffer* buffer)
{
  auto* digital = static_cast<Peripheral_Digital*>(record);
  uint8_t version = 0;
  if (Buffer_ReadUInt8(buffer, &version) != 0) return PeripheralTypes_NO_VERSION;
  if (version != Peripheral_DIGITAL_VERSION) return PeripheralTypes_BAD_VERSION;
  Peripheral_Digital read = *digital;
  if (Buffer_ReadUInt8(buffer, &read.flags) != 0 || Buffer_ReadUInt64(buffer, &read.minOnTime) != 0 ||
      Buffer_ReadUInt64(buffer, &read.maxOnTime) != 0 || Buffer_ReadUInt64(buffer, &read.minOffTime) != 0 ||
      Buffer_ReadUInt64(buffer, &read.maxOffTime) != 0)
    return PeripheralTypes_SHORT;
  *digital = read;
  return PeripheralTypes_READ_OK;
}

int WriteDigitalRecord(void* record, Buffer* buffer)
{
  const auto* d = static_cast<Peripheral_Digital*>(record);
  return WriteDigital(buffer, d->flags, d->minOnTime, d->maxOnTime, d->minOffTime, d->maxOffTime);
}

json_t* DigitalToJSON(void* record)
{
  const auto* d = static_cast<Peripheral_Digital*>(record);
  return json_pack("{s:b, s:I, s:I, s:I, s:I}", "inverted", (d->flags & Peripheral_DIGITAL_INVERTED) != 0, "minOnTime",
                   json_int_t(d->minOnTime), "maxOnTime", json_int_t(d->maxOnTime), "minOffTime",
                   json_int_t(d->minOffTime), "maxOffTime", json_int_t(d->maxOffTime));
}

int DigitalFromJSON(json_t* object, Buffer* buffer)
{
  const json_t* inverted = json_object_get(object, "inverted");
  const bool on = json_is_true(inverted) || (json_is_integer(inverted) && json_integer_value(inverted) != 0);
  return WriteDigital(buffer, on ? Peripheral_DIGITAL_INVERTED : 0, IntegerOr0(object, "minOnTime"),
                      IntegerOr0(object, "maxOnTime"), IntegerOr0(object, "minOffTime"),
                      IntegerOr0(object, "maxOffTime"));
}

int NoWork(void*, uint64_t) { return 0; }

// ---- Analog input ----

const char* LegacySensor(uint8_t code)
{
  switch (code) {
    case 1: return "Linear";
    case 2: return "PT1000";
    case 3: return "PT100";
    case 4: return "NTC15k";
    case 5: return "NI1000LG";
    default: return kNone;
  }
}

void InputDefaults(Peripheral_AnalogInput* a)
{
  SetText(a->sensor, sizeof(a->sensor), kNone);
  a->unit = 0;
  a->inMin = kInputDefaults[0];
  a->inMax = kInputDefaults[1];
  a->outMin = kInputDefaults[2];
  a->outMax = kInputDefaults[3];
}

int WriteAnalogInput(Buffer* buffer, uint8_t measurement, const char* sensor, uint8_t unit, const float (&linear)[4],
                     const uint32_t (&filter)[3])
{
  char name[Peripheral_SENSOR_NAME_MAX + 1];
  SetText(name, sizeof(name), sensor);
  int code = Buffer_AddUInt8(buffer, Peripheral_ANALOG_INPUT_VERSION);
  code |= Buffer_AddUInt8(buffer, measurement);
  code |= Buffer_AddString(buffer, name);
  code |= Buffer_AddUInt8(buffer, unit);
  for (float value : linear)
    code |= Buffer_AddFloat(buffer, value);
  for (uint32_t value : filter)
    code |= Buffer_AddUInt32(buffer, value);
  return Appended(code);
}

// The NUL-terminated sensor name at the cursor, keeping 24 characters: false when no
// terminator is left.
bool ReadSensorName(Buffer* buffer, char* out)
{
  char* text = nullptr;
  if (Buffer_ReadString(buffer, &text) != 0 || !text) return false;
  SetText(out, Peripheral_SENSOR_NAME_MAX + 1, text);
  return true;
}

}  // namespace

const char* const ComUnit_PRI[ComUnit_COUNT] = {
    "",    "V",  "Ω",   "mA", "A",   "°C", "F", "%", "lux", "W", "kW", "MW", "Wh", "kWh",
    "MWh", "Hz", "ppm", "Pa", "kPa", "ms", "s", "m", "h",   "d", "w",  "M",  "y",
};

const char* ComUnit_ToString(uint32_t code) { return code < ComUnit_COUNT ? ComUnit_PRI[code] : ""; }

// ---- Digital input and output ----

int Peripheral_DigitalInput_InitializePtr(Peripheral* channel, void** out)
{
  return Create<Peripheral_Digital>(channel, out);
}
int Peripheral_DigitalInput_Function_Read(void* record, Buffer* buffer) { return ReadDigital(record, buffer); }
int Peripheral_DigitalInput_Function_Write(void* record, Buffer* buffer) { return WriteDigitalRecord(record, buffer); }
json_t* Peripheral_DigitalInput_Function_ToJSON(void* record) { return DigitalToJSON(record); }
int Peripheral_DigitalInput_Function_FromJSON(json_t* object, Buffer* buffer)
{
  return DigitalFromJSON(object, buffer);
}
int Peripheral_DigitalInput_Function_Work(void* record, uint64_t now) { return NoWork(record, now); }
void Peripheral_DigitalInput_Function_Dispose(void** record) { Release(record); }

int Peripheral_DigitalOutput_InitializePtr(Peripheral* channel, void** out)
{
  return Create<Peripheral_Digital>(channel, out);
}
int Peripheral_DigitalOutput_Function_Read(void* record, Buffer* buffer) { return ReadDigital(record, buffer); }
int Peripheral_DigitalOutput_Function_Write(void* record, Buffer* buffer) { return WriteDigitalRecord(record, buffer); }
json_t* Peripheral_DigitalOutput_Function_ToJSON(void* record) { return DigitalToJSON(record); }
int Peripheral_DigitalOutput_Function_FromJSON(json_t* object, Buffer* buffer)
{
  return DigitalFromJSON(object, buffer);
}
int Peripheral_DigitalOutput_Function_Work(void* record, uint64_t now) { return NoWork(record, now); }
void Peripheral_DigitalOutput_Function_Dispose(void** record) { Release(record); }

uint8_t Peripheral_DigitalInput_Apply(Peripheral_Digital* record, uint8_t level, uint64_t now)
{
  if (!record) return level;
  bool on = level != 0;
  if (record->flags & Peripheral_DIGITAL_INVERTED) on = !on;
  if (!record->started) {
    record->state = on ? 1 : 0;
    record->started = 1;
    record->since = now;
    return record->state;
  }
  const uint64_t elapsed = now - record->since;
  bool toggle;
  if (record->state)
    toggle = (record->maxOnTime != 0 && elapsed >= record->maxOnTime) || (!on && elapsed >= record->minOnTime);
  else
    toggle = (record->maxOffTime != 0 && elapsed >= record->maxOffTime) || (on && elapsed >= record->minOffTime);
  if (toggle) {
    record->state = record->state ? 0 : 1;
    record->since = now;
  }
  return record->state;
}

uint64_t Peripheral_DigitalInput_NextDue(const Peripheral_Digital* record, uint8_t level, uint64_t now)
{
  if (!record || !record->started) return now;
  bool on = level != 0;
  if (record->flags & Peripheral_DIGITAL_INVERTED) on = !on;
  const uint64_t most = record->state ? record->maxOnTime : record->maxOffTime;
  const uint64_t least = record->state ? record->minOnTime : record->minOffTime;
  // Saturating: a time beyond the clock's range never comes.
  const auto after = [&](uint64_t ms) { return ms > UINT64_MAX - record->since ? UINT64_MAX : record->since + ms; };
  uint64_t due = most != 0 ? after(most) : UINT64_MAX;
  if (on != (record->state != 0)) due = std::min(due, after(least));
  return std::max(due, now);
}

// ---- Analog input ----

int Peripheral_AnalogInput_InitializePtr(Peripheral* channel, void** out)
{
  const int created = Create<Peripheral_AnalogInput>(channel, out);
  if (created == 0) InputDefaults(static_cast<Peripheral_AnalogInput*>(*out));
  return created;
}

int Peripheral_AnalogInput_Function_Read(void* record, Buffer* buffer)
{
  auto* analog = static_cast<Peripheral_AnalogInput*>(record);
  uint8_t version = 0;
  if (Buffer_ReadUInt8(buffer, &version) != 0) return PeripheralTypes_NO_VERSION;
  if (version < 1 || version > Peripheral_ANALOG_INPUT_VERSION) return PeripheralTypes_BAD_VERSION;
  Peripheral_AnalogInput read = *analog;
  InputDefaults(&read);
  bool ok = Buffer_ReadUInt8(buffer, &read.measurement) == 0;
  if (ok && (version == 2 || version == 3)) {
    uint8_t legacy = 0;
    ok = Buffer_ReadUInt8(buffer, &legacy) == 0;
    SetText(read.sensor, sizeof(read.sensor), LegacySensor(legacy));
  } else if (ok && version == 4) {
    ok = ReadSensorName(buffer, read.sensor);
  }
  if (ok && version >= 3) ok = Buffer_ReadUInt8(buffer, &read.unit) == 0;
  if (ok && version >= 2) ok = ReadFloats(buffer, &read.inMin, &read.inMax, &read.outMin, &read.outMax);
  if (ok) ok = ReadFilter(buffer, &read.filterValue, &read.threshold, &read.aggression);
  if (!ok) return PeripheralTypes_SHORT;
  *analog = read;
  return PeripheralTypes_READ_OK;
}

int Peripheral_AnalogInput_Function_Write(void* record, Buffer* buffer)
{
  const auto* a = static_cast<Peripheral_AnalogInput*>(record);
  return WriteAnalogInput(buffer, a->measurement, a->sensor, a->unit, {a->inMin, a->inMax, a->outMin, a->outMax},
                          {a->filterValue, a->threshold, a->aggression});
}

json_t* Peripheral_AnalogInput_Function_ToJSON(void* record)
{
  const auto* a = static_cast<Peripheral_AnalogInput*>(record);
  return json_pack("{s:s, s:o, s:i, s:o, s:o}", "measurement", MeasurementText(a->measurement), "sensor",
                   Text(a->sensor), "unit", int(a->unit), "linear",
                   LinearToJSON(a->inMin, a->inMax, a->outMin, a->outMax), "filter",
                   FilterToJSON(a->filterValue, a->threshold, a->aggression));
}

int Peripheral_AnalogInput_Function_FromJSON(json_t* object, Buffer* buffer)
{
  const json_t* sensorValue = json_object_get(object, "sensor");
  char sensor[Peripheral_SENSOR_NAME_MAX + 1];
  const char* text = json_is_string(sensorValue) ? json_string_value(sensorValue) : "";
  SetText(sensor, sizeof(sensor), *text ? text : kNone);
  uint8_t measurement;
  if (std::strcmp(sensor, kNone) == 0 || std::strcmp(sensor, kLinear) == 0) {
    const json_t* value = json_object_get(object, "measurement");
    measurement = MeasurementFromText(json_is_string(value) ? json_string_value(value) : nullptr);
  } else {
    const SensorCurve* curve = SensorCurve_GetByName(sensor);
    measurement = curve ? MeasurementFromText(curve->measurement) : uint8_t(Peripheral_MEASUREMENT_OHM);
  }
  float linear[4];
  LinearFromJSON(object, kInputDefaults, linear);
  uint32_t filter[3];
  FilterFromJSON(object, filter);
  return WriteAnalogInput(buffer, measurement, sensor, UnitFromJSON(object), linear, filter);
}

int Peripheral_AnalogInput_Function_Work(void* record, uint64_t now) { return NoWork(record, now); }
void Peripheral_AnalogInput_Function_Dispose(void** record) { Release(record); }

float Peripheral_AnalogInput_Convert(const Peripheral_AnalogInput* record, float raw)
{
  if (!record || record->sensor[0] == '\0' || std::strcmp(record->sensor, kNone) == 0) return raw;
  if (std::strcmp(record->sensor, kLinear) == 0) {
    if (record->inMax == record->inMin) return record->outMin;
    return record->outMin + (record->outMax - record->outMin) * (raw - record->inMin) / (record->inMax - record->inMin);
  }
  const SensorCurve* curve = SensorCurve_GetByName(record->sensor);
  return curve ? SensorCurve_Lookup(curve, raw) : raw;
}

// ---- Analog output ----

int Peripheral_AnalogOutput_InitializePtr(Peripheral* channel, void** out)
{
  const int created = Create<Peripheral_AnalogOutput>(channel, out);
  if (created == 0) {
    auto* a = static_cast<Peripheral_AnalogOutput*>(*out);
    a->inMin = kOutputDefaults[0];
    a->inMax = kOutputDefaults[1];
    a->outMin = kOutputDefaults[2];
    a->outMax = kOutputDefaults[3];
  }
  return created;
}

int Peripheral_AnalogOutput_Function_Read(void* record, Buffer* buffer)
{
  auto* analog = static_cast<Peripheral_AnalogOutput*>(record);
  uint8_t version = 0;
  if (Buffer_ReadUInt8(buffer, &version) != 0) return PeripheralTypes_NO_VERSION;
  Peripheral_AnalogOutput read = *analog;
  bool ok;
  if (version == 1) {
    read.conversion = 0;
    read.unit = 0;
    read.inMin = kOutputDefaults[0];
    read.inMax = kOutputDefaults[1];
    read.outMin = kOutputDefaults[2];
    read.outMax = kOutputDefaults[3];
    ok = ReadFilter(buffer, &read.filterValue, &read.threshold, &read.aggression);
  } else if (version == Peripheral_ANALOG_OUTPUT_VERSION) {
    ok = Buffer_ReadUInt8(buffer, &read.conversion) == 0 && Buffer_ReadUInt8(buffer, &read.unit) == 0 &&
         ReadFloats(buffer, &read.inMin, &read.inMax, &read.outMin, &read.outMax) &&
         ReadFilter(buffer, &read.filterValue, &read.threshold, &read.aggression);
  } else {
    return PeripheralTypes_BAD_VERSION;
  }
  if (!ok) return PeripheralTypes_SHORT;
  *analog = read;
  return PeripheralTypes_READ_OK;
}

int Peripheral_AnalogOutput_Function_Write(void* record, Buffer* buffer)
{
  const auto* a = static_cast<Peripheral_AnalogOutput*>(record);
  int code = Buffer_AddUInt8(buffer, Peripheral_ANALOG_OUTPUT_VERSION);
  code |= Buffer_AddUInt8(buffer, a->conversion);
  code |= Buffer_AddUInt8(buffer, a->unit);
  for (float value : {a->inMin, a->inMax, a->outMin, a->outMax})
    code |= Buffer_AddFloat(buffer, value);
  for (uint32_t value : {a->filterValue, a->threshold, a->aggression})
    code |= Buffer_AddUInt32(buffer, value);
  return Appended(code);
}

json_t* Peripheral_AnalogOutput_Function_ToJSON(void* record)
{
  const auto* a = static_cast<Peripheral_AnalogOutput*>(record);
  return json_pack("{s:s, s:i, s:o, s:o}", "conversion", a->conversion == 1 ? kLinear : kNone, "unit", int(a->unit),
                   "linear", LinearToJSON(a->inMin, a->inMax, a->outMin, a->outMax), "filter",
                   FilterToJSON(a->filterValue, a->threshold, a->aggression));
}

int Peripheral_AnalogOutput_Function_FromJSON(json_t* object, Buffer* buffer)
{
  Peripheral_AnalogOutput built{};
  const json_t* conversion = json_object_get(object, "conversion");
  built.conversion = json_is_string(conversion) && std::strcmp(json_string_value(conversion), kLinear) == 0 ? 1 : 0;
  built.unit = UnitFromJSON(object);
  float linear[4];
  LinearFromJSON(object, kOutputDefaults, linear);
  built.inMin = linear[0];
  built.inMax = linear[1];
  built.outMin = linear[2];
  built.outMax = linear[3];
  uint32_t filter[3];
  FilterFromJSON(object, filter);
  built.filterValue = filter[0];
  built.threshold = filter[1];
  built.aggression = filter[2];
  return Peripheral_AnalogOutput_Function_Write(&built, buffer);
}

int Peripheral_AnalogOutput_Function_Work(void* record, uint64_t now) { return NoWork(record, now); }
void Peripheral_AnalogOutput_Function_Dispose(void** record) { Release(record); }

// ---- RGB ----

int Peripheral_RGB_InitializePtr(Peripheral* channel, void** out) { return Create<Peripheral_RGB>(channel, out); }

int Peripheral_RGB_Function_Read(void*, Buffer* buffer)
{
  uint8_t version = 0;
  if (Buffer_ReadUInt8(buffer, &version) != 0 || version != Peripheral_RGB_VERSION) return PeripheralTypes_NO_VERSION;
  return PeripheralTypes_READ_OK;
}

int Peripheral_RGB_Function_Write(void*, Buffer* buffer)
{
  return Appended(Buffer_AddUInt8(buffer, Peripheral_RGB_VERSION));
}
json_t* Peripheral_RGB_Function_ToJSON(void*) { return json_object(); }
int Peripheral_RGB_Function_FromJSON(json_t*, Buffer* buffer) { return Peripheral_RGB_Function_Write(nullptr, buffer); }
int Peripheral_RGB_Function_Work(void* record, uint64_t now) { return NoWork(record, now); }
void Peripheral_RGB_Function_Dispose(void** record) { Release(record); }

// ---- Clock ----

int Peripheral_RTC_InitializePtr(Peripheral* channel, void** out) { return Create<Peripheral_RTC>(channel, out); }

int Peripheral_RTC_Function_Read(void* record, Buffer* buffer)
{
  uint8_t version = 0;
  if (Buffer_ReadUInt8(buffer, &version) != 0 || version != Peripheral_RTC_VERSION) return PeripheralTypes_NO_VERSION;
  uint16_t interval = 0;
  if (Buffer_ReadUInt16(buffer, &interval) != 0) return PeripheralTypes_SHORT;
  static_cast<Peripheral_RTC*>(record)->interval = interval;
  return PeripheralTypes_READ_OK;
}

int Peripheral_RTC_Function_Write(void* record, Buffer* buffer)
{
  int code = Buffer_AddUInt8(buffer, Peripheral_RTC_VERSION);
  code |= Buffer_AddUInt16(buffer, static_cast<Peripheral_RTC*>(record)->interval);
  return Appended(code);
}

json_t* Peripheral_RTC_Function_ToJSON(void* record)
{
  return json_pack("{s:i}", "interval", int(static_cast<Peripheral_RTC*>(record)->interval));
}

int Peripheral_RTC_Function_FromJSON(json_t* object, Buffer* buffer)
{
  Peripheral_RTC built{nullptr, static_cast<uint16_t>(IntegerOr0(object, "interval"))};
  return Peripheral_RTC_Function_Write(&built, buffer);
}

int Peripheral_RTC_Function_Work(void* record, uint64_t now) { return NoWork(record, now); }
void Peripheral_RTC_Function_Dispose(void** record) { Release(record); }
