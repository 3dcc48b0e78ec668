// Model rates from the installer's building type and heat-up rate, and the weather-derived
// inputs of the model and the planner (sun elevation and a cloud-corrected sun proxy).
#pragma once

#include <cstdint>

// One row of building defaults; see OptimumStart_Defaults_Rates for how each is used.
struct OptimumStart_Building {
  const char* name;
  double p1;  // shortest room time constant, h
  double p2;  // outdoor share of the room's loss
  double p3;  // mass coupling factor
  double p4;  // mass loss ratio
  double p5;  // wind factor kw, per m/s
  double p6;  // sun gain ks, C/h
  double p7;  // prior spread of the log rates
};

constexpr int32_t kOptimumStart_BuildingTypes = 4;  // 0 Stone, 1 Brick, 2 Wood, 3 Modern

struct OptimumStart_Installer {
  double installedPower;  // kW, diagnostics only
  double heatupRate;      // C/h at full heat
  int32_t buildingType;   // 0..3
};

// Two-node rates: k1 room-to-mass, k2 room loss, k3 mass-to-room, k4 mass loss (1/h), gh the
// heating gain at full demand (C/h), kw wind factor, ks sun gain, kb bias.
struct OptimumStart_Rates {
  double k1, k2, k3, k4, gh, kw, ks, kb;
};

// The row of a building type, none above 3.
const OptimumStart_Building* OptimumStart_Defaults_Building(int32_t type);
// Fills the rates: 0 when the parameters are usable, -1 when they are missing or unusable
// (then a heat-up rate of 1.0 C/h and Stone stand in for what was wrong).
int OptimumStart_Defaults_Rates(const OptimumStart_Installer* installer, OptimumStart_Rates* rates);
// Room temperature rise after hours of unit heat from 0 C at 0 C outdoors (RK4, ~1 min steps).
double OptimumStart_Defaults_StepResponse(const OptimumStart_Rates* rates, double hours);
// value / reference, NaN unless both are finite and positive.
double OptimumStart_Defaults_RateFromReference(double reference, double value);

// Sun elevation in degrees at a UTC time in seconds; NaN for a non-finite place.
double OptimumStart_SunElevation(double latitude, double longitude, double time);
// Clear-sky share of sunshine corrected for cloud cover (0..1); 0 with the sun down.
double OptimumStart_SolarProxy(double cloudFraction, double elevation);

// The weather forecast cache as this code reaches it: the cache fills the slots when it is
// built in; an empty slot counts as no cache (joining fails, lookups find nothing).
struct OptimumStart_WeatherCache {
  int (*join)(void* user);  // 0 joined
  void (*leave)(void* user);
  int (*valueAt)(uint32_t variable, uint32_t mode, uint64_t time, float* out);  // 0 fresh, > 0 stale, < 0 none
  int (*value)(uint32_t variable, uint32_t mode, float* out);                   // the current hour's
  int (*isFresh)();                                                             // 1 fresh
};
extern OptimumStart_WeatherCache g_OptimumStart_WeatherCache;

// Variables of the cache that the optimum-start code reads.
constexpr uint32_t kOptimumStart_WeatherTemperature = 0;
constexpr uint32_t kOptimumStart_WeatherWind = 6;   // m/s
constexpr uint32_t kOptimumStart_WeatherCloud = 9;  // %

struct OptimumStart_Location {
  double latitude, longitude;  // NaN: not configured
};

// The planner's forecast: out = outdoor temperature, wind speed, sun proxy at the wall-clock
// time (s). The temperature lookup's result (0 or positive), or its negative result with out
// untouched. location: an OptimumStart_Location or none.
int OptimumStart_WeatherForecast(void* location, uint64_t time, double* out);
