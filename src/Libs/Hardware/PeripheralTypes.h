// PeripheralTypes: the settings records of the I/O board's channel types that carry one
// (digital input and output, analog input and output, RGB, real-time clock), their byte
// forms (inside a channel's PioRecord, in files and in "Peripheral" messages), their JSON
// forms (board and configuration documents), and the seven operations per type that fill
// the channel's handler tables. Also the analog input's conversion of raw readings and the
// digital input's timing filter.
//
// Byte forms (big-endian, f32 IEEE-754 single, texts NUL-terminated); the newest is written:
//   digital        [u8 1][u8 flags: bit 0 inverted][u64 minOnTime][u64 maxOnTime]
//                  [u64 minOffTime][u64 maxOffTime]                          34 bytes
//   analog input   [u8 4][u8 measurement][sensor name, <= 24 chars][u8 unit]
//                  [f32 inMin][f32 inMax][f32 outMin][f32 outMax]
//                  [u32 filter value][u32 threshold][u32 aggression]         <= 56 bytes
//                  read also: 1 [u8 measurement][3 x u32]
//                             2 [u8 measurement][u8 legacy sensor][4 x f32][3 x u32]
//                             3 [u8 measurement][u8 legacy sensor][u8 unit][4 x f32][3 x u32]
//   analog output  [u8 2][u8 conversion][u8 unit][4 x f32][3 x u32]          31 bytes
//                  read also: 1 [3 x u32]
//   RGB            [u8 1]
//   clock          [u8 1][u16 interval]
//
// Read results: 0; -1 no version byte (RGB and clock: also a wrong version); -2 an unknown
// version; -3 the record ends early. Write and FromJSON: 0, -1 the buffer refused the bytes.
#pragma once

#include <jansson.h>

#include <cstdint>

struct Buffer;
struct Peripheral;

// Units of a channel's point (index = unit code).
constexpr int ComUnit_COUNT = 27;
extern const char* const ComUnit_PRI[ComUnit_COUNT];
// The unit's text; "" for codes above 26.
const char* ComUnit_ToString(uint32_t code);

enum PeripheralTypes_ReadResult : int {
  PeripheralTypes_READ_OK = 0,
  PeripheralTypes_NO_VERSION = -1,
  PeripheralTypes_BAD_VERSION = -2,
  PeripheralTypes_SHORT = -3,
};

// Analog input measurements.
enum Peripheral_Measurement : uint8_t {
  Peripheral_MEASUREMENT_VOLTAGE = 0,
  Peripheral_MEASUREMENT_OHM = 1,
  Peripheral_MEASUREMENT_MA = 2,
};

constexpr uint8_t Peripheral_DIGITAL_VERSION = 1;
constexpr uint8_t Peripheral_DIGITAL_INVERTED = 0x01;
constexpr uint8_t Peripheral_ANALOG_INPUT_VERSION = 4;
constexpr uint32_t Peripheral_SENSOR_NAME_MAX = 24;
constexpr uint8_t Peripheral_ANALOG_OUTPUT_VERSION = 2;
constexpr uint8_t Peripheral_RGB_VERSION = 1;
constexpr uint8_t Peripheral_RTC_VERSION = 1;

// Digital input and digital output.
struct Peripheral_Digital {
  Peripheral* peripheral;
  uint8_t flags;        // bit 0 inverted
  uint64_t minOnTime;   // ms the filtered state stays on at least
  uint64_t maxOnTime;   // ms it stays on at most; 0 = no limit
  uint64_t minOffTime;  // ms it stays off at least
  uint64_t maxOffTime;  // ms it stays off at most; 0 = no limit
  uint8_t started;      // filter: 1 after the first sample
  uint8_t state;        // filtered state
  uint64_t since;       // monotonic ms of its last change
};

struct Peripheral_AnalogInput {
  Peripheral* peripheral;
  uint8_t measurement;                          // Peripheral_Measurement
  char sensor[Peripheral_SENSOR_NAME_MAX + 1];  // "None", "Linear" or a sensor curve's name
  uint8_t unit;                                 // ComUnit code
  float inMin, inMax, outMin, outMax;           // defaults 0, 10, 0, 100
  uint32_t filterValue, threshold, aggression;  // kept for the MCU
};

struct Peripheral_AnalogOutput {
  Peripheral* peripheral;
  uint8_t conversion;                  // 1 linear, 0 none
  uint8_t unit;                        // ComUnit code
  float inMin, inMax, outMin, outMax;  // defaults 0, 100, 0, 10
  uint32_t filterValue, threshold, aggression;
};

struct Peripheral_RGB {
  Peripheral* peripheral;
};

struct Peripheral_RTC {
  Peripheral* peripheral;
  uint16_t interval;
};

// The operations of the handler tables.
using Peripheral_InitFn = int (*)(Peripheral* channel, void** out);  // 0, -1 out of memory
using Peripheral_ReadFn = int (*)(void* record, Buffer* buffer);
using Peripheral_WriteFn = int (*)(void* record, Buffer* buffer);
using Peripheral_ToJSONFn = json_t* (*)(void* record);                  // a new reference
using Peripheral_FromJSONFn = int (*)(json_t* object, Buffer* buffer);  // appends the newest byte form
using Peripheral_WorkFn = int (*)(void* record, uint64_t now);          // 0: no type has periodic work
using Peripheral_DisposeFn = void (*)(void** record);                   // frees and clears

int Peripheral_DigitalInput_InitializePtr(Peripheral* channel, void** out);
int Peripheral_DigitalInput_Function_Read(void* record, Buffer* buffer);
int Peripheral_DigitalInput_Function_Write(void* record, Buffer* buffer);
json_t* Peripheral_DigitalInput_Function_ToJSON(void* record);
int Peripheral_DigitalInput_Function_FromJSON(json_t* object, Buffer* buffer);
int Peripheral_DigitalInput_Function_Work(void* record, uint64_t now);
void Peripheral_DigitalInput_Function_Dispose(void** record);

int Peripheral_DigitalOutput_InitializePtr(Peripheral* channel, void** out);
int Peripheral_DigitalOutput_Function_Read(void* record, Buffer* buffer);
int Peripheral_DigitalOutput_Function_Write(void* record, Buffer* buffer);
json_t* Peripheral_DigitalOutput_Function_ToJSON(void* record);
int Peripheral_DigitalOutput_Function_FromJSON(json_t* object, Buffer* buffer);
int Peripheral_DigitalOutput_Function_Work(void* record, uint64_t now);
void Peripheral_DigitalOutput_Function_Dispose(void** record);

int Peripheral_AnalogInput_InitializePtr(Peripheral* channel, void** out);
int Peripheral_AnalogInput_Function_Read(void* record, Buffer* buffer);
int Peripheral_AnalogInput_Function_Write(void* record, Buffer* buffer);
json_t* Peripheral_AnalogInput_Function_ToJSON(void* record);
int Peripheral_AnalogInput_Function_FromJSON(json_t* object, Buffer* buffer);
int Peripheral_AnalogInput_Function_Work(void* record, uint64_t now);
void Peripheral_AnalogInput_Function_Dispose(void** record);

int Peripheral_AnalogOutput_InitializePtr(Peripheral* channel, void** out);
int Peripheral_AnalogOutput_Function_Read(void* record, Buffer* buffer);
int Peripheral_AnalogOutput_Function_Write(void* record, Buffer* buffer);
json_t* Peripheral_AnalogOutput_Function_ToJSON(void* record);
int Peripheral_AnalogOutput_Function_FromJSON(json_t* object, Buffer* buffer);
int Peripheral_AnalogOutput_Function_Work(void* record, uint64_t now);
void Peripheral_AnalogOutput_Function_Dispose(void** record);

int Peripheral_RGB_InitializePtr(Peripheral* channel, void** out);
int Peripheral_RGB_Function_Read(void* record, Buffer* buffer);
int Peripheral_RGB_Function_Write(void* record, Buffer* buffer);
json_t* Peripheral_RGB_Function_ToJSON(void* record);
int Peripheral_RGB_Function_FromJSON(json_t* object, Buffer* buffer);
int Peripheral_RGB_Function_Work(void* record, uint64_t now);
void Peripheral_RGB_Function_Dispose(void** record);

int Peripheral_RTC_InitializePtr(Peripheral* channel, void** out);
int Peripheral_RTC_Function_Read(void* record, Buffer* buffer);
int Peripheral_RTC_Function_Write(void* record, Buffer* buffer);
json_t* Peripheral_RTC_Function_ToJSON(void* record);
int Peripheral_RTC_Function_FromJSON(json_t* object, Buffer* buffer);
int Peripheral_RTC_Function_Work(void* record, uint64_t now);
void Peripheral_RTC_Function_Dispose(void** record);

// The engineering value of a raw reading: unchanged without a record or with the sensor
// "None" (or empty); "Linear" scales without clamping (outMin when inMax equals inMin); any
// other name looks the reading up in that sensor curve (unchanged when it cannot be loaded).
float Peripheral_AnalogInput_Convert(const Peripheral_AnalogInput* record, float raw);
// The filtered state of a digital input for the raw level at monotonic time now (the level
// itself without a record): minimum times hold a state against short changes, a non-zero
// maximum time ends a state on its own.
uint8_t Peripheral_DigitalInput_Apply(Peripheral_Digital* record, uint8_t level, uint64_t now);
// When Apply would next change the filtered state with the level unchanged (monotonic ms; now
// before the first sample, UINT64_MAX never).
uint64_t Peripheral_DigitalInput_NextDue(const Peripheral_Digital* record, uint8_t level, uint64_t now);
