// Channel blocks: DigitalInput (101), AnalogInput (102), DigitalOutput (103), AnalogOutput
// (104), RGB (105) and InternalDigtalOutput (106) tie a logic to a channel of the I/O board.
// Each finds its channel on the board link (g_Hardware) on its first Work that can, claims
// it as owner until disposed (the channel's point then no longer drives it) or until the
// board removes or retypes the channel (then it fails as for a missing channel and searches
// again), and reads the
// value the board reports or sets the value sent to it. A channel another owner holds is
// tried again on every Work and never written. "Overriden" is always false.
//
// AnalogInput's "SensorType" (22 and up count as 0) picks the measurement it writes into the
// channel's settings (saving the channel record and resending its configuration when it
// differs) and the conversion of the raw value: 3 "PT1000" and 7 "NI1000LG" sensor curves,
// 5 and 6 scale 0..10 V to 0..50 and 0..100, the others pass raw on.
#pragma once

#include <cstdint>

#include "Libs/Logics/LogicBlock.h"

struct Peripheral;
struct Logics_ChannelKind;

inline constexpr uint32_t Logics_AnalogInput_SENSOR_TYPES = 22;
inline constexpr int Logics_RGB_LEDS = 4;
inline constexpr int Logics_RGB_BYTES = 16;
inline constexpr double Logics_RGB_MAX_SPEED = 60.0;        // s
inline constexpr double Logics_RGB_MAX_BRIGHTNESS = 100.0;  // %

// The instance of every channel block; a kind uses the fields its ports name.
struct Logics_ChannelBlock {
  LogicBlock* block;
  const Logics_ChannelKind* kind;
  void* input;  // "Input" of the outputs
  void* activateInput;
  void* effectInput;
  void* speedInput;
  void* brightnessInput;
  void* colorInputs[Logics_RGB_LEDS];
  uint8_t state;  // "Output" of DigitalInput, "Feedback" of the digital outputs
  double value;   // "Output" of AnalogInput, "Feedback" of AnalogOutput
  double raw;     // AnalogInput's "Raw"
  uint8_t overriden;
  uint8_t error;
  uint32_t channelNumber;  // "Channel"; its low 8 bits are the channel id
  uint32_t sensorType;
  uint8_t measurement;
  uint32_t effect;
  double speed;
  double brightness;
  uint8_t colors[Logics_RGB_LEDS][3];  // from the colour constants
  Peripheral* channel;                 // claimed, or none
  void* settings;                      // the channel's settings record while claimed
};

int Logics_DigitalInput_Initialize(LogicBlock* block, void** instance);
int Logics_AnalogInput_Initialize(LogicBlock* block, void** instance);
int Logics_DigitalOutput_Initialize(LogicBlock* block, void** instance);
int Logics_AnalogOutput_Initialize(LogicBlock* block, void** instance);
int Logics_RGB_Initialize(LogicBlock* block, void** instance);
int Logics_InternalDigtalOutput_Initialize(LogicBlock* block, void** instance);
