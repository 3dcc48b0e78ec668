// Solar (609): today's and the next sunrise and sunset at a place, the seconds until the
// next ones, and whether it is night or day there, once a second. Times are UTC seconds since
// 1970 from the wall clock; the place comes from the block's settings and inputs.
#pragma once

#include <cstdint>

#include "Libs/Logics/LogicBlock.h"
#include "Libs/SunTime.h"

struct Logics_Solar {
  LogicBlock* block;
  void* timeInput;
  void* latitudeInput;
  void* longitudeInput;
  void* nightOffsetInput;
  void* dayOffsetInput;
  double systemTime;
  double todaysSunset;
  double nextSunset;
  double timeToNextSunset;
  double todaysSunrise;
  double nextSunrise;
  double timeToNextSunrise;
  uint8_t isNight;
  uint8_t isDay;
  double latitude;
  double longitude;
  double nightOffset;
  double dayOffset;
  SunDays sun;  // the place's sunrise and sunset by date
};

int Logics_Solar_Initialize(LogicBlock* block, void** instance);
