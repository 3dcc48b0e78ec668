#include "Libs/Logics/Blocks/Timing/Actuators.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

#include "Libs/Logics/Blocks/BlockSupport.h"

namespace {

// ---- IncreaseDecrease

constexpr double kStrokeTime = 120.0;
constexpr double kDeadZone = 0.2;

constexpr std::array kValveOutputs{
    Logics_Port{LogicBlock_DEC, "Position", offsetof(Logics_IncreaseDecrease, position)},
    Logics_Port{LogicBlock_BOOL, "Increase", offsetof(Logics_IncreaseDecrease, increase)},
    Logics_Port{LogicBlock_BOOL, "Decrease", offsetof(Logics_IncreaseDecrease, decrease)},
    Logics_Port{LogicBlock_DEC, "Startup", offsetof(Logics_IncreaseDecrease, startup)}};
constexpr std::array kValveInputs{Logics_Port{LogicBlock_DEC, "Input", offsetof(Logics_IncreaseDecrease, input)},
                                  Logics_Port{LogicBlock_BOOL, "Disable", offsetof(Logics_IncreaseDecrease, disable)}};

// The start-up run to the closed end; true once it is done.
bool ValveStartedUp(Logics_IncreaseDecrease* self, double now)
{
  if (self->startupEnd < 0.0) return true;
  if (self->startupEnd == 0.0) {
    self->startupEnd = now + self->time;
    self->startup = self->time;
  } else if (self->startupEnd > now) {
    self->decrease = 1;
    self->startup = self->startupEnd - now;
  } else {
    self->startup = 0.0;
    self->startupEnd = -1.0;
    return true;
  }
  self->position = self->min;
  self->previous = 0.0;
  return false;
}

void IncreaseDecreaseWork(void* instance, double now, int32_t)
{
  auto* self = static_cast<Logics_IncreaseDecrease*>(instance);
  self->increase = self->decrease = 0;
  if (Logics_Bool(self->disable)) {
    self->previous = now;
    if (self->startupEnd > 0.0) self->startupEnd = 0.0;
    return;
  }
  if (!ValveStartedUp(self, now) || !self->input) return;
  if (self->previous != 0.0) {
    const double target = std::clamp(Logics_Dec(self->input, 0.0), self->min, self->max);
    if (std::fabs(self->position - target) > self->deadZone) self->moving = 1;
    if (self->moving) {
      const double step = (self->max - self->min) / self->time * (now - self->previous);
      if (self->position >= target) {
        self->decrease = 1;
        self->position -= step;
        if (self->position <= target) {
          self->position = target;
          self->moving = 0;
        }
      } else {
        self->increase = 1;
        self->position += step;
        if (self->position >= target) {
          self->position = target;
          self->moving = 0;
        }
      }
    }
    // Near an end the actuator is kept driven against its stop.
    if (target < self->min + self->edges && !self->increase)
      self->decrease = 1;
    else if (target > self->max - self->edges && !self->decrease)
      self->increase = 1;
  }
  self->previous = now;
}

// ---- MultiStage

constexpr char kStageNames[Logics_MultiStage_STAGES][8] = {"Stage1", "Stage2", "Stage3", "Stage4",
                                                           "Stage5", "Stage6", "Stage7", "Stage8"};
constexpr char kStageTimeNames[Logics_MultiStage_STAGES][12] = {"Stage1Time", "Stage2Time", "Stage3Time", "Stage4Time",
                                                                "Stage5Time", "Stage6Time", "Stage7Time", "Stage8Time"};

template <size_t... I>
constexpr auto StageOutputs(std::index_sequence<I...>)
{
  return std::array{Logics_Port{LogicBlock_BOOL, "Active", offsetof(Logics_MultiStage, active)},
                    Logics_Port{LogicBlock_DEC, "CurrentStage", offsetof(Logics_MultiStage, currentStage)},
                    Logics_Port{LogicBlock_DEC, "TimeToNext", offsetof(Logics_MultiStage, timeToNext)},
                    Logics_Port{LogicBlock_BOOL, kStageNames[I], offsetof(Logics_MultiStage, stages) + I}...};
}
template <size_t... I>
constexpr auto StageInputs(std::index_sequence<I...>)
{
  return std::array{Logics_Port{LogicBlock_BOOL, "Enabled", offsetof(Logics_MultiStage, enabled)},
                    Logics_Port{LogicBlock_BOOL, "Pause", offsetof(Logics_MultiStage, pause)},
                    Logics_Port{LogicBlock_BOOL, "NextStage", offsetof(Logics_MultiStage, nextStage)},
                    Logics_Port{LogicBlock_BOOL, "Inhibit", offsetof(Logics_MultiStage, inhibit)},
                    Logics_Port{LogicBlock_DEC, "ForceStage", offsetof(Logics_MultiStage, forceStage)},
                    Logics_Port{LogicBlock_DEC, kStageTimeNames[I],
                                offsetof(Logics_MultiStage, stageTimeInputs) + I * sizeof(void*)}...};
}
constexpr auto kStageOutputs = StageOutputs(std::make_index_sequence<Logics_MultiStage_STAGES>{});
constexpr auto kStageInputs = StageInputs(std::make_index_sequence<Logics_MultiStage_STAGES>{});

// The next stage with a time, from stage 1 on a first start; -1 when every time is 0.
int NextStage(const Logics_MultiStage* self)
{
  const bool first = self->stageEnd == 0.0;
  int index = self->index;
  for (int candidate = 0; candidate < Logics_MultiStage_STAGES; ++candidate) {
    index = first ? 0 : (index + 1) % Logics_MultiStage_STAGES;
    if (self->stageTimes[index] != 0.0) return index;
  }
  return -1;
}

void MultiStageWork(void* instance, double now, int32_t)
{
  auto* self = static_cast<Logics_MultiStage*>(instance);
  if (self->enabled && !Logics_Bool(self->enabled)) {
    self->active = 0;
    self->currentStage = self->timeToNext = 0.0;
    self->stages.fill(0);
    self->stageEnd = self->delayEnd = 0.0;
    self->index = 0;
    self->previous = now;
    return;
  }
  // Pause and Inhibit freeze the running stage and pause.
  const bool held = Logics_Bool(self->pause) || Logics_Bool(self->inhibit);
  if (held && self->previous > 0.0) {
    const double frozen = now - self->previous;
    if (self->stageEnd > 0.0) self->stageEnd += frozen;
    if (self->delayEnd > 0.0) self->delayEnd += frozen;
  }
  self->previous = now;
  for (int i = 0; i < Logics_MultiStage_STAGES; ++i)
    self->stageTimes[i] = Logics_Dec(self->stageTimeInputs[i], self->stageTimes[i]);

  if (self->forceStage) {
    const double forced = Logics_Dec(self->forceStage, 0.0);
    if (forced >= 1.0 && forced <= Logics_MultiStage_STAGES) {
      for (int i = 0; i < Logics_MultiStage_STAGES; ++i)
        self->stages[i] = forced == i + 1 ? 1 : 0;
      self->currentStage = forced;
      self->timeToNext = 0.0;
      return;
    }
  }
  if (self->nextStage) {
    if (!Logics_Bool(self->nextStage)) {
      self->nextLatch = 0;
    } else if (!self->nextLatch) {
      self->nextLatch = 1;
      self->stageEnd = now;
    }
  }
  if (!held && now >= self->stageEnd) {
    if (self->stageEnd > 0.0 && self->delay > 0.0 && self->delayEnd == 0.0) {
      self->delayEnd = now + self->delay;
      self->stages.fill(0);
    } else if (self->delay == 0.0 || self->stageEnd == 0.0 || now >= self->delayEnd) {
      self->delayEnd = 0.0;
      self->index = NextStage(self);
      const double time = self->index >= 0 ? self->stageTimes[self->index] : 0.0;
      self->stageEnd = now + (time > 0.0 ? time : 1.0);
    }
  }
  if (self->index < 0) {
    self->currentStage = self->timeToNext = 0.0;
  } else {
    self->currentStage = self->index + 1;
    self->timeToNext = self->stageEnd - now + self->delay;
  }
  if (Logics_Bool(self->inhibit)) {
    self->active = 0;
    self->currentStage = 0.0;
    self->stages.fill(0);
  } else if (self->delayEnd == 0.0) {
    for (int i = 0; i < Logics_MultiStage_STAGES; ++i)
      self->stages[i] = i == self->index ? 1 : 0;
    self->active = 1;
  }
}

}  // namespace

int Logics_IncreaseDecrease_Initialize(LogicBlock* block, void** instance)
{
  auto* self = Logics_NewInstance<Logics_IncreaseDecrease>(block, Logics_GetOutputPtr<kValveOutputs>,
                                                           Logics_GetInputPtr<kValveInputs>, IncreaseDecreaseWork);
  if (!self) return -1;
  self->time = Logics_DecSetting(block, "Time", kStrokeTime);
  if (self->time == 0.0) self->time = kStrokeTime;
  self->max = Logics_DecSetting(block, "Max", 100.0);
  self->min = Logics_DecSetting(block, "Min", 0.0);
  self->edges = Logics_DecSetting(block, "Edges", 0.2);
  self->deadZone = Logics_DecSetting(block, "DeadZone", kDeadZone);
  if (self->deadZone < 0.0) self->deadZone = kDeadZone;
  self->position = self->min;
  *instance = self;
  return 0;
}

int Logics_MultiStage_Initialize(LogicBlock* block, void** instance)
{
  auto* self = Logics_NewInstance<Logics_MultiStage>(block, Logics_GetOutputPtr<kStageOutputs>,
                                                     Logics_GetInputPtr<kStageInputs>, MultiStageWork);
  if (!self) return -1;
  self->delay = Logics_DecSetting(block, "Delay", 1.0);
  for (int i = 0; i < Logics_MultiStage_STAGES; ++i)
    self->stageTimes[i] = Logics_DecSetting(block, kStageTimeNames[i], 10.0);
  *instance = self;
  return 0;
}
