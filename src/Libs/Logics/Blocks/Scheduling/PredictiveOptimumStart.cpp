#include "Libs/Logics/Blocks/Scheduling/PredictiveOptimumStart.h"

#include <jansson.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>

#include "Libs/DateTimeMS.h"
#include "Libs/JSON/JSON.h"
#include "Libs/Logics/Blocks/BlockSupport.h"
#include "Libs/OptimumStart/OptimumStart_Defaults.h"
#include "Libs/VLog/VLog.h"
#include "core/VornCore.h"

namespace {

using Self = Logics_PredictiveOptimumStart;
constexpr const char* kTag = "PredictiveOptimumStart";
constexpr int kMaxMinutes = 99999;

constexpr std::array kOutputs{Logics_Port{LogicBlock_BOOL, "Optimize", offsetof(Self, optimize)},
                              Logics_Port{LogicBlock_BOOL, "EarlyStop", offsetof(Self, earlyStop)},
                              Logics_Port{LogicBlock_BOOL, "WillReach", offsetof(Self, willReach)},
                              Logics_Port{LogicBlock_BOOL, "ModelReady", offsetof(Self, modelReady)},
                              Logics_Port{LogicBlock_DEC, "TimeToStart", offsetof(Self, timeToStart)},
                              Logics_Port{LogicBlock_DEC, "TimeToStop", offsetof(Self, timeToStop)},
                              Logics_Port{LogicBlock_DEC, "RequiredTime", offsetof(Self, requiredTime)},
                              Logics_Port{LogicBlock_DEC, "Lateness", offsetof(Self, lateness)},
                              Logics_Port{LogicBlock_DEC, "MasonryTemp", offsetof(Self, masonryTemp)},
                              Logics_Port{LogicBlock_STRING, "Status", offsetof(Self, status)}};
constexpr std::array kInputs{Logics_Port{LogicBlock_DEC, "TimeToNext", offsetof(Self, timeToNextInput)},
                             Logics_Port{LogicBlock_DEC, "TimeToEnd", offsetof(Self, timeToEndInput)},
                             Logics_Port{LogicBlock_DEC, "BookedSetpoint", offsetof(Self, bookedSetpointInput)},
                             Logics_Port{LogicBlock_DEC, "IndoorTemp", offsetof(Self, indoorTempInput)},
                             Logics_Port{LogicBlock_DEC, "HeatDemand", offsetof(Self, heatDemandInput)},
                             Logics_Port{LogicBlock_DEC, "OutdoorTemp", offsetof(Self, outdoorTempInput)},
                             Logics_Port{LogicBlock_DEC, "CurrentSetpoint", offsetof(Self, currentSetpointInput)},
                             Logics_Port{LogicBlock_DEC, "HeatPower", offsetof(Self, heatPowerInput)},
                             Logics_Port{LogicBlock_DEC, "TimeToFollowing", offsetof(Self, timeToFollowingInput)},
                             Logics_Port{LogicBlock_BOOL, "Reset", offsetof(Self, resetInput)}};

// The required inputs in the order they are checked; finite: NaN counts as missing.
struct Required {
  const char* name;
  size_t slot;
  bool finite;
};
constexpr Required kRequired[] = {{"TimeToNext", offsetof(Self, timeToNextInput), false},
                                  {"TimeToEnd", offsetof(Self, timeToEndInput), false},
                                  {"BookedSetpoint", offsetof(Self, bookedSetpointInput), true},
                                  {"IndoorTemp", offsetof(Self, indoorTempInput), true},
                                  {"HeatDemand", offsetof(Self, heatDemandInput), true}};

const char* FirstMissing(const Self* self)
{
  for (const Required& r : kRequired) {
    const void* slot = *reinterpret_cast<void* const*>(reinterpret_cast<const char*>(self) + r.slot);
    if (!slot || (r.finite && !std::isfinite(*static_cast<const double*>(slot)))) return r.name;
  }
  return nullptr;
}

bool Finite(const void* slot) { return slot && std::isfinite(*static_cast<const double*>(slot)); }

// A value of the cache's current hour, NaN when there is none; *result the lookup's result.
double CacheValue(uint32_t variable, int* result)
{
  float value = 0.0f;
  const int rc = g_OptimumStart_WeatherCache.value ? g_OptimumStart_WeatherCache.value(variable, 0, &value) : -1;
  if (result) *result = rc;
  return rc < 0 ? NAN : static_cast<double>(value);
}

bool CacheFresh() { return g_OptimumStart_WeatherCache.isFresh && g_OptimumStart_WeatherCache.isFresh() == 1; }

void SetStatus(Self* self, const char* text)
{
  if (std::strcmp(text, self->lastStatus) == 0) return;
  std::snprintf(self->lastStatus, sizeof self->lastStatus, "%s", text);
  wString_Set(&self->status, self->lastStatus);
}

void Status(Self* self, const OptimumStart_PlanOutput& p)
{
  char text[kPredictiveOptimumStart_StatusSize];
  char start[32];
  char late[32];
  Logics_PredictiveOptimumStart_Duration(self->timeToStart, start, sizeof start);
  Logics_PredictiveOptimumStart_Duration(self->lateness, late, sizeof late);
  const bool startKnown = p.bookingAhead && self->timeToStart >= 0.0;
  if (p.occupancyUnknown)
    std::snprintf(text, sizeof text, "Occupancy unknown");
  else if (p.occupied && self->earlyStop)
    std::snprintf(text, sizeof text, "Early stop");
  else if (p.occupied)
    std::snprintf(text, sizeof text, "Booked");
  else if (self->optimize && self->willReach)
    std::snprintf(text, sizeof text, "Optimizing");
  else if (self->optimize)
    std::snprintf(text, sizeof text, "Late by %s", late);
  else if (startKnown && self->willReach && self->modelReady)
    std::snprintf(text, sizeof text, "Start in %s", start);
  else if (startKnown && self->willReach)
    std::snprintf(text, sizeof text, "Learning, start in %s", start);
  else if (startKnown)
    std::snprintf(text, sizeof text, "Start in %s, late by %s", start, late);
  else if (self->modelReady)
    std::snprintf(text, sizeof text, "No booking");
  else
    std::snprintf(text, sizeof text, "Learning");
  SetStatus(self, text);
}

void MissingInput(Self* self, uint64_t nowMS, int64_t wall, const char* name)
{
  const OptimumStart_PlanInput invalid{nowMS, wall, NAN, NAN, false, NAN, NAN, NAN, NAN, 0.0, false, NAN};
  OptimumStart_Plan_Work(self->plan, self->model, &invalid, &self->planOutput);
  self->optimize = self->earlyStop = self->willReach = self->modelReady = 0;
  self->timeToStart = self->timeToStop = self->requiredTime = -1.0;
  self->lateness = 0.0;
  double Tm = NAN;
  if (self->model->hasState) OptimumStart_Model_GetState(self->model, nullptr, &Tm);
  if (std::isfinite(Tm)) self->masonryTemp = Tm;
  char text[kPredictiveOptimumStart_StatusSize];
  std::snprintf(text, sizeof text, "Missing input: %s", name);
  SetStatus(self, text);
}

void Work(void* instance, double now, int32_t)
{
  Logics_PredictiveOptimumStart_WorkAt(static_cast<Self*>(instance), now);
}

void Dispose(void* instance)
{
  auto* self = static_cast<Self*>(instance);
  if (self->weatherJoined && g_OptimumStart_WeatherCache.leave) g_OptimumStart_WeatherCache.leave(self);
  if (self->model) {
    OptimumStart_Model_Dispose(self->model);
    delete self->model;
  }
  delete self->plan;
  wString_Dispose(&self->status);
  delete self;
}

// The configured place, used only when both coordinates are non-zero.
void ReadLocation(Self* self)
{
  self->location = {NAN, NAN};
  if (!self->useSun) return;
  json_t* config = nullptr;
  if (VornCore_ReadConfig(&config) == 0 && config) {
    const double lat = JSON_getDouble(config, "location/lat", 0.0, nullptr);
    const double lon = JSON_getDouble(config, "location/lon", 0.0, nullptr);
    if (lat != 0.0 && lon != 0.0 && std::isfinite(lat) && std::isfinite(lon)) self->location = {lat, lon};
  }
  json_decref(config);
  if (std::isnan(self->location.latitude))
    VLOG(VLOG_LEVEL_WRN, kTag, "UseSun: no location in the configuration, no solar gain");
}

}  // namespace

void Logics_PredictiveOptimumStart_Duration(double seconds, char* text, int size)
{
  int minutes = 0;
  if (seconds > 0.0)
    minutes = seconds >= kMaxMinutes * 60.0 ? kMaxMinutes : static_cast<int>(std::ceil(seconds / 60.0));
  if (minutes < 60)
    std::snprintf(text, static_cast<size_t>(size), "%d min", minutes);
  else
    std::snprintf(text, static_cast<size_t>(size), "%d h %d min", minutes / 60, minutes % 60);
}

void Logics_PredictiveOptimumStart_WorkAt(Self* self, double now)
{
  const uint64_t nowMS = now > 0.0 ? static_cast<uint64_t>(now * 1000.0) : 0;
  const int64_t wall = g_SystemTimeMS_IsSet ? static_cast<int64_t>(SystemTime()) : 0;

  const bool reset = Logics_Bool(self->resetInput);
  if (reset && !self->previousReset) {
    OptimumStart_Model_Reset(self->model);
    OptimumStart_Plan_ResetLearned(self->plan);
  }
  self->previousReset = reset;

  if (const char* missing = FirstMissing(self)) {
    MissingInput(self, nowMS, wall, missing);
    return;
  }
  const double timeToNext = Logics_Dec(self->timeToNextInput, NAN);
  const double timeToEnd = Logics_Dec(self->timeToEndInput, NAN);
  const double booked = Logics_Dec(self->bookedSetpointInput, NAN);
  const double indoor = Logics_Dec(self->indoorTempInput, NAN);

  double demand = Logics_Dec(self->heatDemandInput, NAN);
  if (Finite(self->heatPowerInput) && self->installedPower > 0.0)
    demand = std::clamp(Logics_Dec(self->heatPowerInput, 0.0) / self->installedPower * 100.0, 0.0, 100.0);

  double outdoor = NAN;
  bool usable = false;
  const bool measured = Finite(self->outdoorTempInput);
  if (measured) {
    outdoor = Logics_Dec(self->outdoorTempInput, NAN);
    usable = true;
  } else if (self->weatherJoined) {
    int result = -1;
    outdoor = CacheValue(kOptimumStart_WeatherTemperature, &result);
    usable = result == 0 && CacheFresh();
  }
  const bool weatherTerms = self->useWind || self->useSun;
  const bool fresh = weatherTerms ? self->weatherJoined && CacheFresh() : true;
  const double wind = self->useWind && self->weatherJoined ? CacheValue(kOptimumStart_WeatherWind, nullptr) : NAN;
  double sun = NAN;
  if (self->useSun && self->weatherJoined && wall != 0) {
    const double cloud = CacheValue(kOptimumStart_WeatherCloud, nullptr);
    if (!std::isnan(cloud))
      sun = OptimumStart_SolarProxy(
          cloud / 100.0,
          OptimumStart_SunElevation(self->location.latitude, self->location.longitude, static_cast<double>(wall)));
  }

  const OptimumStart_StepInput step{nowMS, wall,  indoor, outdoor,    usable,   wind,
                                    sun,   fresh, demand, timeToNext, timeToEnd};
  OptimumStart_Model_Step(self->model, &step);

  double current;
  if (self->currentSetpointInput) {
    if (!self->optimize) {
      const double value = Logics_Dec(self->currentSetpointInput, NAN);
      if (std::isfinite(value)) self->heldSetpoint = value;
      current = value;
    } else {
      current = self->heldSetpoint;
    }
  } else {
    current = self->optimize ? NAN : indoor;
  }

  const OptimumStart_PlanInput in{
      nowMS,     wall,   indoor,  measured ? outdoor : NAN,
      measured,  booked, current, timeToNext,
      timeToEnd, demand, true,    self->timeToFollowingInput ? Logics_Dec(self->timeToFollowingInput, NAN) : NAN};
  OptimumStart_PlanOutput& p = self->planOutput;
  OptimumStart_Plan_Work(self->plan, self->model, &in, &p);

  self->optimize = p.optimize;
  self->earlyStop = p.earlyStop;
  self->willReach = p.willReach;
  self->modelReady = p.modelReady;
  if (self->optimize)
    self->timeToStart = 0.0;
  else
    self->timeToStart = p.bookingAhead && std::isfinite(p.timeToStart) ? p.timeToStart : -1.0;
  self->timeToStop = std::isfinite(p.timeToStop) ? p.timeToStop : -1.0;
  self->requiredTime = std::isfinite(p.requiredTime) ? p.requiredTime : -1.0;
  if (p.occupied)
    self->lateness = 60.0 * p.latenessDuringBooking;
  else
    self->lateness = !p.willReach && std::isfinite(p.lateness) ? 60.0 * p.lateness : 0.0;
  self->masonryTemp = std::isfinite(p.massTemp) ? p.massTemp : indoor;
  Status(self, p);
}

int Logics_PredictiveOptimumStart_Initialize(LogicBlock* block, void** instance)
{
  auto* self =
      Logics_NewInstance<Self>(block, Logics_GetOutputPtr<kOutputs>, Logics_GetInputPtr<kInputs>, Work, Dispose);
  if (!self) return -1;
  block->tickDivisor = 1;
  self->heldSetpoint = NAN;
  if (wString_Initialize(&self->status, kPredictiveOptimumStart_StatusSize) != 0) {
    Dispose(self);
    return -1;
  }
  self->heatupRate = Logics_DecSetting(block, "HeatupRate", 0.4);
  self->buildingType = Logics_UIntSetting(block, "BuildingType", 0);
  if (self->buildingType >= kOptimumStart_BuildingTypes) self->buildingType = 0;
  self->installedPower = Logics_DecSetting(block, "InstalledPower", 0.0);
  self->readyBefore = Logics_DecSetting(block, "ReadyBefore", 3600.0);
  self->learnedMargin = Logics_BoolSetting(block, "LearnedMargin", 1);
  self->confidence = Logics_DecSetting(block, "Confidence", 90.0);
  self->maxPauses = Logics_DecSetting(block, "MaxPauses", 0.0);
  self->earlyStopDrop = Logics_DecSetting(block, "EarlyStopDrop", 0.0);
  self->minSwitchTime = Logics_DecSetting(block, "MinSwitchTime", 900.0);
  self->maxPreheatTime = Logics_DecSetting(block, "MaxPreheatTime", 172800.0);
  self->useForecast = Logics_BoolSetting(block, "UseForecast", 1);
  self->useWind = Logics_BoolSetting(block, "UseWind", 1);
  self->useSun = Logics_BoolSetting(block, "UseSun", 0);
  if (!std::isfinite(self->heatupRate) || self->heatupRate <= 0.0)
    VLOG(VLOG_LEVEL_WRN, kTag, "HeatupRate %.3f is not usable, %.1f C/h is used", self->heatupRate, 1.0);
  ReadLocation(self);

  self->model = new (std::nothrow) OptimumStart_Model;
  self->plan = new (std::nothrow) OptimumStart_Plan;
  if (!self->model || !self->plan) {
    VLOG(VLOG_LEVEL_ERR, kTag, "out of memory (%u B)",
         static_cast<unsigned>(sizeof(OptimumStart_Model) + sizeof(OptimumStart_Plan)));
    Dispose(self);
    return -1;
  }

  OptimumStart_PlanConfig config;
  OptimumStart_Plan_DefaultConfig(&config);
  config.readyBefore = self->readyBefore;
  config.learnedMargin = self->learnedMargin != 0;
  config.confidence = self->confidence / 100.0;
  config.minSwitchTime = self->minSwitchTime;
  config.longestPreheat = self->maxPreheatTime / 3600.0;
  config.earlyStopDrop = self->earlyStopDrop;
  const double pauses = std::isfinite(self->maxPauses) ? std::floor(self->maxPauses + 0.5) : 0.0;
  config.maxPauses = static_cast<int32_t>(std::clamp(pauses, 0.0, 255.0));
  config.useForecast = self->useForecast != 0;
  const uint8_t terms = (self->useWind ? kOptimumStart_TermWind : 0) | (self->useSun ? kOptimumStart_TermSun : 0);
  config.terms = terms;
  config.forecast = OptimumStart_WeatherForecast;
  config.forecastContext = &self->location;
  OptimumStart_Plan_Initialize(self->plan, &config);

  const OptimumStart_Installer installer{self->installedPower, self->heatupRate,
                                         static_cast<int32_t>(self->buildingType)};
  char path[kOptimumStart_PathSize];
  const bool hasPath = OptimumStart_Model_PathForBlock(path, sizeof path, block->id.text) == 0;
  OptimumStart_ExtensionHooks hooks;
  OptimumStart_Plan_Extension(self->plan, &hooks);
  OptimumStart_Model_InitializeEx(self->model, &installer, terms, hasPath ? path : nullptr, &hooks);

  if (self->useForecast || self->useWind || self->useSun) {
    const int joined = g_OptimumStart_WeatherCache.join ? g_OptimumStart_WeatherCache.join(self) : -1;
    self->weatherJoined = joined == 0;
    if (!self->weatherJoined)
      VLOG(VLOG_LEVEL_WRN, kTag, "Weather_InitializeGlobal: %i, planning without weather", joined);
  }

  self->planOutput = OptimumStart_PlanOutput{};
  self->timeToStart = self->timeToStop = self->requiredTime = -1.0;
  SetStatus(self, "Starting");
  *instance = self;
  return 0;
}
