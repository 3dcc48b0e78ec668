// The optimum-start planner: once per tick it decides whether a booked room's heating runs
// now. Before a booking it starts as late as the learned model allows (optimum start), may
// pause a running preheat, and during a booking may stop early (optimum stop). It learns
// its safety margin from every heat-up and the forecast's hour-of-day error, kept in the
// model file as the "POSP" extension.
//
// The simulations behind it advance the two-node model exactly (matrix exponential of the
// linear system) on a forecast table with a learned bias and a decaying correction from the
// latest measurement.
//
// Results: 0 done, -1 missing or unusable argument (or a failed simulation of a search).
#pragma once

#include <cstddef>
#include <cstdint>

#include "Libs/OptimumStart/OptimumStart_Defaults.h"
#include "Libs/OptimumStart/OptimumStart_Model.h"

constexpr int kOptimumStart_ForecastHours = 100;
constexpr int kOptimumStart_RingSize = 20;
constexpr size_t kOptimumStart_ExtensionSize = 288;
constexpr double kOptimumStart_BookingAheadLimit = 2592000.0;  // s: a booking further away is not planned

// Fills out[0..2] with outdoor temperature, wind speed and sun proxy for the wall-clock time
// (s): 0 or positive done, negative none.
using OptimumStart_ForecastFn = int (*)(void* context, uint64_t time, double* out);

struct OptimumStart_PlanConfig {
  double readyBefore;  // s
  bool learnedMargin;
  double confidence;      // 0.5..0.99
  double minSwitchTime;   // s
  double longestPreheat;  // h, 1..72
  double earlyStopDrop;   // C, 0: off
  int32_t maxPauses;      // 0..255
  bool useForecast;
  uint8_t terms;  // kOptimumStart_TermWind | kOptimumStart_TermSun
  OptimumStart_ForecastFn forecast;
  void* forecastContext;
};

// Learned data, persisted as the extension of the model file.
struct OptimumStart_PlanLearned {
  float bias[24];                      // C per UTC hour of day
  float weight[24];                    // s of observation, at most 25200
  float ring[kOptimumStart_RingSize];  // relative heat-up errors
  uint8_t ringCount, ringHead;
  uint32_t pausesTaken;
};

// The zone as the simulations see it.
struct OptimumStart_SimState {
  OptimumStart_Rates rates;
  double Tr, Tm;
  double prevOutdoor, prevWind, prevSun;
  bool ready;
};

struct OptimumStart_PlanRequest {
  double deadline;        // s from now: when the room must be at the target
  double bookingStart;    // s
  double target;          // C
  double floor;           // C held while waiting, NaN none
  double longestPreheat;  // s
  double margin;          // s, NaN: the learned margin
};

struct OptimumStart_PlanResult {
  double latestStart;   // s from now
  double plannedStart;  // s from now
  double duration;      // reach - planned start, NaN without a reach
  double reach;         // s from now, NaN when not reached within the horizon
  double tempAtBooking;
  double horizon;
  bool late;
};

struct OptimumStart_PlanInput {
  uint64_t now;  // monotonic ms
  int64_t wall;  // s, 0 unknown
  double indoor;
  double outdoor;  // only a measured value, else NaN
  bool outdoorMeasured;
  double bookedSetpoint;
  double currentSetpoint;
  double timeToNext;  // s
  double timeToEnd;   // s
  double demand;      // %
  bool valid;
  double timeToFollowing;  // s
};

struct OptimumStart_PlanOutput {
  double demand;  // %
  int32_t mode;   // 0 idle, 1 preheating, 2 early stop
  bool preheating, earlyStopMode;
  bool committed;
  bool late;
  bool modelReady;
  bool inputsMissing;
  bool noWeather;
  double timeToStart;        // s
  double predictedDuration;  // s
  double lateness;           // min
  double tempAtBooking;
  double slack;  // s
  double earlyStopEnd;
  double massTemp;
  double massTimeConstant;  // h
  double netHeatingRate;    // C/h
  uint32_t pauses;
  uint32_t modeChanges;
  bool optimize;
  bool earlyStop;
  bool willReach;
  bool occupied;
  bool occupancyUnknown;
  bool bookingAhead;
  double timeToStop;             // s, -1 none
  double requiredTime;           // s, NaN none
  double latenessDuringBooking;  // min
};

struct OptimumStart_Plan {
  OptimumStart_PlanConfig config;
  OptimumStart_PlanLearned learned;
  int32_t mode;
  bool modeChanged;
  uint64_t lastModeChange;  // 0 never
  uint32_t modeChanges;
  bool planValid;
  uint64_t planTime;
  double replanInterval;
  OptimumStart_PlanResult plan;
  double slack, savedSlack;
  double bookingStart;  // monotonic ms, NaN none
  bool earlyStopTaken;
  uint8_t pausesUsed;
  bool reached, committed;
  double earlyStopEnd;
  uint32_t pauses;
  bool optimize, earlyStop;
  bool outputChanged;
  uint64_t outputChangedTime;  // 0 never
  bool earlyStopActive, wasOccupied, reachedAtStart;
  double latenessAtStart, lateness;
  double requiredTime;
  bool stopTimeValid;
  uint64_t stopTimeTime;
  double stopTime;
  uint64_t lastEvaluation;  // 0 never
  bool recordHeatup;
  uint64_t preheatStart;
  double predictedDuration;
  bool biasSampled;
  uint64_t biasSampleTime;
  uint64_t tableStart;  // s, the start of a UTC hour; 0 no table
  int32_t tableCount;
  float tableOutdoor[kOptimumStart_ForecastHours];
  float tableWind[kOptimumStart_ForecastHours];
  float tableSun[kOptimumStart_ForecastHours];
  double currentOutdoor, currentWind, currentSun;
  double offsetValue;
  uint64_t offsetTime;  // s, 0 none
  bool refreshed;
  uint64_t refreshTime;
  bool noWeather;
};

// What a simulation runs on.
struct OptimumStart_SimContext {
  const OptimumStart_Plan* plan;
  const OptimumStart_SimState* state;
  uint64_t t0;  // wall-clock s, 0 unknown
};

void OptimumStart_Plan_DefaultConfig(OptimumStart_PlanConfig* config);
int OptimumStart_Plan_Initialize(OptimumStart_Plan* plan, const OptimumStart_PlanConfig* config);
void OptimumStart_Plan_ResetLearned(OptimumStart_Plan* plan);
// Fills the model file's extension hooks with the plan's "POSP" block.
void OptimumStart_Plan_Extension(OptimumStart_Plan* plan, OptimumStart_ExtensionHooks* hooks);
int OptimumStart_Plan_Work(OptimumStart_Plan* plan, const OptimumStart_Model* model,
                           const OptimumStart_PlanInput* input, OptimumStart_PlanOutput* output);
int OptimumStart_Plan_WorkState(OptimumStart_Plan* plan, const OptimumStart_SimState* state,
                                const OptimumStart_PlanInput* input, OptimumStart_PlanOutput* output);
void OptimumStart_Plan_StateFromModel(const OptimumStart_Model* model, OptimumStart_SimState* state);

// Exact step of the two-node system over dt s with constant inputs: 0, or -1.
int OptimumStart_Plan_Step(const OptimumStart_Rates* rates, double* Tr, double* Tm, double u, double To, double v,
                           double S, double dt);
// Outdoor, wind, sun at t0 + offset s.
void OptimumStart_Plan_WeatherAt(const OptimumStart_Plan* plan, uint64_t t0, double offset, double* out);
// Tr at the horizon (NaN when a step fails); heat from S on, floor F before S.
double OptimumStart_Plan_Simulate(const OptimumStart_SimContext* context, double S, double H, double F, double T,
                                  double P, double* reach, double* probe);
int OptimumStart_Plan_LatestStart(const OptimumStart_Plan* plan, const OptimumStart_SimState* state, uint64_t t0,
                                  const OptimumStart_PlanRequest* request, OptimumStart_PlanResult* result);
double OptimumStart_Plan_Margin(const OptimumStart_Plan* plan, bool ready, double base);
void OptimumStart_Plan_RecordHeatup(OptimumStart_Plan* plan, double predicted, double actual);
int OptimumStart_Plan_CoastFrom(const OptimumStart_Plan* plan, const OptimumStart_SimState* state, uint64_t t0,
                                double F, double Fe, double duration, double* Tr, double* Tm);
double OptimumStart_Plan_Coast(const OptimumStart_Plan* plan, const OptimumStart_SimState* state, uint64_t t0,
                               double duration);
// Seconds from now after which heating may stop and the room still holds Tmin at D; 0 at
// once, -1 none.
double OptimumStart_Plan_StopTime(const OptimumStart_Plan* plan, const OptimumStart_SimState* state, uint64_t t0,
                                  double F, double D, double Tmin);
void OptimumStart_Plan_RefreshForecast(OptimumStart_Plan* plan, uint64_t t0, double outdoor, bool measured,
                                       const OptimumStart_SimState* state, uint64_t now);
void OptimumStart_Plan_UpdateBias(OptimumStart_Plan* plan, uint64_t now, uint64_t t0, double outdoor, bool measured);

// "POSP" byte form of the learned data.
int OptimumStart_Plan_ExtSize(void* plan);
int OptimumStart_Plan_ExtWrite(void* plan, uint8_t* buffer, size_t length);
int OptimumStart_Plan_ExtRead(void* plan, const uint8_t* data, size_t length);
