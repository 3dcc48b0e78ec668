// The learned thermal model of one heated zone: a two-node grey-box model (room air and
// building mass) whose rates an extended Kalman filter learns from the room temperature, the
// heat demand and the weather, guarded by outlier gating, bounded steps, a rolling last good
// state and recovery; and its model file "POS/<uuid>.pos" ("POSM", little-endian, CRC-32).
//
// Step results: the step flags below (a bit set), or a negative code: -1 missing argument,
// or the filter's error of a rejected prediction or update (-1..-4).
// Save results: 0 saved or nothing to save, -1 missing model, -2 out of memory, -3 write
// failed, -4 state out of bounds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Libs/OptimumStart/OptimumStart_Defaults.h"
#include "Libs/OptimumStart/Predict_EKF.h"

constexpr int kOptimumStart_MaxStates = 10;
constexpr int kOptimumStart_PathSize = 128;

// Term mask bits (model, file and planner alike).
constexpr uint8_t kOptimumStart_TermWind = 0x1;
constexpr uint8_t kOptimumStart_TermSun = 0x2;

enum OptimumStart_StepFlag : uint32_t {
  OptimumStart_Step_Taken = 0x1,                  // a model step (>= 60 s since the last)
  OptimumStart_Step_Updated = 0x2,                // a measurement update was applied
  OptimumStart_Step_Learned = 0x4,                // learned time increased
  OptimumStart_Step_Accumulating = 0x8,           // < 60 s since the last step, or no time passed
  OptimumStart_Step_Initialised = 0x10,           // from the first valid room temperature
  OptimumStart_Step_Occupied = 0x20,              // occupied or within 30 min after: no learning
  OptimumStart_Step_RoomInvalid = 0x40,           // room temperature missing, out of range or jumping
  OptimumStart_Step_OutdoorMissing = 0x80,        // the previous outdoor value was used
  OptimumStart_Step_Gap = 0x100,                  // a gap of more than an hour was bridged
  OptimumStart_Step_Outlier = 0x200,              // the measurement was rejected as an outlier
  OptimumStart_Step_Reanchored = 0x400,           // four outliers: room re-anchored (with 0x200)
  OptimumStart_Step_WeatherStale = 0x800,         // wind or sun on, weather not fresh
  OptimumStart_Step_OutdoorNotMeasured = 0x1000,  // outdoor value from the forecast
  OptimumStart_Step_OccupancyUnknown = 0x2000,    // time to next or to end is NaN
  OptimumStart_Step_DemandInvalid = 0x4000,       // heat demand outside 0..100 or NaN
  OptimumStart_Step_Limited = 0x8000,             // update cut by a step limit or a bound
  OptimumStart_Step_Restored = 0x10000,           // the last good state was restored
  OptimumStart_Step_ColdStart = 0x20000,          // cold start from installer parameters
  OptimumStart_Step_Misfit = 0x40000,             // persistent misfit: variances raised
};

// The planner's data in the model file, opaque here.
struct OptimumStart_ExtensionHooks {
  void* context;
  int (*size)(void* context);                                      // length, negative: none
  int (*write)(void* context, uint8_t* buffer, size_t length);     // 0 filled
  int (*read)(void* context, const uint8_t* data, size_t length);  // 0 accepted
};

// Inputs held constant over one prediction.
struct OptimumStart_Drive {
  double u;        // heat fraction 0..1
  double outdoor;  // C
  double wind;     // m/s
  double sun;      // proxy 0..1
};

struct OptimumStart_StepInput {
  uint64_t now;  // monotonic ms
  int64_t wall;  // s since 1970, 0 unknown
  double indoor;
  double outdoor;
  bool outdoorMeasured;
  double wind;
  double sun;
  bool weatherFresh;
  double demand;      // %
  double timeToNext;  // s; only the sign counts, NaN unknown
  double timeToEnd;
};

struct OptimumStart_Snapshot {
  bool valid;
  uint64_t time;
  double x[kOptimumStart_MaxStates];
  double P[kOptimumStart_MaxStates * kOptimumStart_MaxStates];
};

struct OptimumStart_Model {
  Predict_EKF filter;  // context: the model
  uint8_t terms;
  int32_t windIndex, sunIndex, biasIndex;  // -1: absent
  OptimumStart_Installer installer;
  char path[kOptimumStart_PathSize];  // empty: no file
  OptimumStart_ExtensionHooks hooks;
  bool hasState;
  uint64_t lastStep, lastCall;
  double heldFraction;
  double heatIntegral;  // fraction x s since the last model step
  double lastRoom;
  uint64_t lastRoomTime;
  double prevOutdoor, prevWind, prevSun;
  uint64_t prevOutdoorTime;
  bool occupiedLatch;
  uint64_t occupiedUntil;
  int32_t consecutiveOutliers;
  double highDemandTime;
  bool highDemandCounted;
  int32_t subSteps;
  OptimumStart_Snapshot lastGood, candidate;
  double windowTime;
  int32_t windowSteps, windowOutlierSteps;
  bool windowEvent;
  int32_t consecutiveRejections;
  uint64_t lastRecovery;  // 0 never
  double misfitMean, misfitMeanSquare, misfitDuration;
  uint32_t limitedUpdates, boundHits, relearns, restores, coldStarts;
  bool demandWarned;
  int64_t lastWall;  // s
  int64_t fileWall;  // s, from the loaded file
  double learnedTime;
  uint32_t updates, outliers, heatups, gaps;
  bool dirty, loaded, firstStepSeen;
  uint64_t lastSave;
  uint32_t lastFlags;
};

struct OptimumStart_Params {
  double k1, k2, k3, k4, gh, kw, ks, kb;
  double sd[8];  // standard deviations of states 2..6, kw, ks (0 absent), kb
};

struct OptimumStart_Diagnostics {
  double heatCapacity;      // kWh/C: installed power / gh, NaN without power
  double roomTimeConstant;  // h
  double massTimeConstant;  // h
  double netHeatingRate;    // C/h at full demand 10 C above outdoor
  double steadyStateRise;   // C at full demand
  double windEffect;        // % per m/s
  double learnedHours;
  uint32_t updates, outliers, heatups, gaps, limitedUpdates, boundHits, relearns, restores, coldStarts;
  bool ready;
};

// Creates the model from installer parameters, then loads its file: 1 loaded, 0 cold start
// (no path, no file, a rejected file), -1 missing model or installer, path over 127 chars.
int OptimumStart_Model_InitializeEx(OptimumStart_Model* model, const OptimumStart_Installer* installer, uint8_t terms,
                                    const char* path, const OptimumStart_ExtensionHooks* hooks);
int OptimumStart_Model_Initialize(OptimumStart_Model* model, const OptimumStart_Installer* installer, uint8_t terms,
                                  const char* path);
void OptimumStart_Model_ColdStart(OptimumStart_Model* model);
int OptimumStart_Model_Step(OptimumStart_Model* model, const OptimumStart_StepInput* in);
void OptimumStart_Model_GetState(const OptimumStart_Model* model, double* Tr, double* Tm);
int OptimumStart_Model_IsReady(const OptimumStart_Model* model);
void OptimumStart_Model_GetParams(const OptimumStart_Model* model, OptimumStart_Params* out);
void OptimumStart_Model_GetDiagnostics(const OptimumStart_Model* model, OptimumStart_Diagnostics* out);
// Deletes the file and its scratch file, then cold-starts.
int OptimumStart_Model_Reset(OptimumStart_Model* model);
// Saves when dirty.
void OptimumStart_Model_Dispose(OptimumStart_Model* model);
void OptimumStart_Model_MarkDirty(OptimumStart_Model* model);
int OptimumStart_Model_Save(OptimumStart_Model* model);
// Saves when dirty and an hour has passed since the last save (or the first step).
int OptimumStart_Model_SaveIfDue(OptimumStart_Model* model, uint64_t now);
// "POS/<uuid>.pos": 0, or -1 when it does not fit.
int OptimumStart_Model_PathForBlock(char* buffer, int size, const char* uuid);

// Filter prediction over dt s with sub-steps of at most largestSubStep s; -4 when no
// usable sub-step count exists.
int OptimumStart_Model_Predict(OptimumStart_Model* model, const OptimumStart_Drive* drive, double dt,
                               double largestSubStep);
void OptimumStart_Model_InflateForTime(OptimumStart_Model* model, double seconds, bool parameters);
void OptimumStart_Model_RatesFromX(const OptimumStart_Model* model, const double* x, OptimumStart_Rates* rates);

// Heun steps of the two-node equations, inputs constant; N = the sub-step count.
void OptimumStart_Integrate(const OptimumStart_Rates* rates, double* Tr, double* Tm, const OptimumStart_Drive* drive,
                            double dt, int N);
// max(ceil(dt / largest), ceil(2 dt/3600 * total rate)), at least 1; -1 unusable or above 4096.
int OptimumStart_SubStepCount(const OptimumStart_Rates* rates, double wind, double dt, double largestSubStep);
// Stand-alone forward step with 60 s sub-steps: 0, or -1.
int OptimumStart_Propagate(const OptimumStart_Rates* rates, double* Tr, double* Tm, double demandPercent,
                           double outdoor, double wind, double sun, double dt);

int OptimumStart_Model_TempValid(double t);
double OptimumStart_Model_Clamp01(double v);

// Model file layout.
constexpr uint8_t kOptimumStart_FileMagic[4] = {'P', 'O', 'S', 'M'};
constexpr uint16_t kOptimumStart_FileVersion = 2;
constexpr uint16_t kOptimumStart_ModelVersion = 2;
constexpr size_t kOptimumStart_FileHeader = 56;
constexpr size_t kOptimumStart_FileMax = 4096;
