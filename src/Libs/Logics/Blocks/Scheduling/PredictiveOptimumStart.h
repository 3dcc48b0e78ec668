// PredictiveOptimumStart (616): optimum start and stop of a booked, heated room. Each tick it
// feeds the room's measurements and the weather to the learned thermal model, asks the
// planner whether to heat now, and shows the decision with a status text. The model and the
// planner's learned data live in "POS/<uuid>.pos".
#pragma once

#include <cstdint>

#include "Libs/Logics/LogicBlock.h"
#include "Libs/OptimumStart/OptimumStart_Model.h"
#include "Libs/OptimumStart/OptimumStart_Plan.h"
#include "Libs/wString.h"

constexpr int kPredictiveOptimumStart_StatusSize = 96;

struct Logics_PredictiveOptimumStart {
  LogicBlock* block;
  // inputs
  void* timeToNextInput;
  void* timeToEndInput;
  void* bookedSetpointInput;
  void* indoorTempInput;
  void* heatDemandInput;
  void* outdoorTempInput;
  void* currentSetpointInput;
  void* heatPowerInput;
  void* timeToFollowingInput;
  void* resetInput;
  // outputs
  uint8_t optimize;
  uint8_t earlyStop;
  uint8_t willReach;
  uint8_t modelReady;
  double timeToStart;
  double timeToStop;
  double requiredTime;
  double lateness;
  double masonryTemp;
  wString status;
  // constants
  double heatupRate;
  uint32_t buildingType;
  double installedPower;
  double readyBefore;
  uint8_t learnedMargin;
  double confidence;
  double maxPauses;
  double earlyStopDrop;
  double minSwitchTime;
  double maxPreheatTime;
  uint8_t useForecast;
  uint8_t useWind;
  uint8_t useSun;
  // state
  OptimumStart_Model* model;
  OptimumStart_Plan* plan;
  OptimumStart_Location location;
  bool weatherJoined;
  bool previousReset;
  double heldSetpoint;
  OptimumStart_PlanOutput planOutput;
  char lastStatus[kPredictiveOptimumStart_StatusSize];
};

int Logics_PredictiveOptimumStart_Initialize(LogicBlock* block, void** instance);
// One tick at monotonic seconds now.
void Logics_PredictiveOptimumStart_WorkAt(Logics_PredictiveOptimumStart* self, double now);
// A duration as the status shows it: "%d min" below an hour, else "%d h %d min".
void Logics_PredictiveOptimumStart_Duration(double seconds, char* text, int size);
