#include "Libs/Logics/Blocks/Timing/Timers.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "Libs/DateTimeMS.h"
#include "Libs/Logics/Blocks/BlockSupport.h"

namespace {

// ---- Timer
constexpr std::array kTimerOutputs{Logics_Port{LogicBlock_BOOL, "Active", offsetof(Logics_Timer, active)},
                                   Logics_Port{LogicBlock_DEC, "Time", offsetof(Logics_Timer, time)}};
constexpr std::array kTimerInputs{Logics_Port{LogicBlock_BOOL, "Enabled", offsetof(Logics_Timer, enabled)},
                                  Logics_Port{LogicBlock_BOOL, "Reset", offsetof(Logics_Timer, reset)},
                                  Logics_Port{LogicBlock_BOOL, "Toggle", offsetof(Logics_Timer, toggle)},
                                  Logics_Port{LogicBlock_DEC, "Time", offsetof(Logics_Timer, timeInput)}};

// Off and idle with the given time left.
void Stop(Logics_Timer* self, double time)
{
  self->active = 0;
  self->time = time;
  self->start = 0.0;
  self->running = 0;
}

// Retriggerable pulse.
void Pulse(Logics_Timer* self, bool trigger, bool reset, bool expired, double now)
{
  const double d = self->duration;
  if (!self->running) {
    if (self->reset && self->resetLock) {
      if (reset || trigger) return;
      self->active = 0;
      self->time = d;
      self->resetLock = 0;
    } else if (trigger) {
      if (self->resetLock) return;
      self->start = now;
      self->active = 1;
      self->time = d;
      self->running = 1;
    } else {
      self->active = 0;
      self->time = d;
      self->resetLock = 0;
    }
    return;
  }
  if (reset) {
    Stop(self, d);
    self->resetLock = 1;
  } else if (expired) {
    self->active = 0;
    self->time = 0.0;
    self->start = 0.0;
    if (!trigger) self->running = 0;
  } else {
    if (trigger && !self->retrigger) {
      self->start = now;
      self->active = 1;
      self->retrigger = 1;
      self->resetLock = 0;
    } else if (!trigger) {
      self->retrigger = 0;
    }
    self->time = d - (now - self->start);
  }
}

// On-delay (type 2) and stored on-delay (type 3).
void OnDelay(Logics_Timer* self, bool trigger, bool reset, bool expired, double now)
{
  const double d = self->duration;
  if (!self->running) {
    if (trigger) {
      self->start = now;
      self->running = 1;
    }
    self->active = 0;
    self->time = d;
    return;
  }
  if (reset) return Stop(self, d);
  if (self->type == 2 && !trigger) return Stop(self, 0.0);
  if (expired) {
    self->active = 1;
    self->time = 0.0;
  } else {
    self->time = d - (now - self->start);
  }
}

void OffDelay(Logics_Timer* self, bool trigger, bool reset, bool expired, double now)
{
  const double d = self->duration;
  if (reset) Stop(self, d);
  if (trigger) {
    self->start = now;
    self->active = 1;
    self->time = d;
    self->running = 1;
  } else if (self->running) {
    if (expired) {
      self->active = 0;
      self->time = 0.0;
    } else {
      self->time = d - (now - self->start);
    }
  } else {
    self->active = 0;
    self->time = d;
  }
}

void MinimumOn(Logics_Timer* self, bool trigger, bool expired, double now)
{
  const double d = self->duration;
  if (!self->running) {
    if (trigger) {
      self->start = now;
      self->running = 1;
    }
    self->active = trigger ? 1 : 0;
    self->time = d;
  } else if (expired) {
    self->time = 0.0;
    if (!trigger) {
      self->active = 0;
      self->running = 0;
    }
  } else {
    self->time = d - (now - self->start);
  }
}

void MinimumOff(Logics_Timer* self, bool trigger, bool expired, double now)
{
  const double d = self->duration;
  if (!self->running) {
    if (trigger) {
      self->start = 0.0;
      self->running = 1;
    }
    self->active = trigger ? 1 : 0;
    self->time = d;
  } else if (self->start == 0.0) {
    if (!trigger) self->start = now;
    self->active = trigger ? 1 : 0;
    self->time = d;
  } else if (!expired) {
    self->active = 0;
    self->time = d - (now - self->start);
  } else {
    self->active = trigger ? 1 : 0;
    self->time = d;
    self->start = 0.0;
    if (!trigger) self->running = 0;
  }
}

void MaximumOn(Logics_Timer* self, bool trigger, bool expired, double now)
{
  const double d = self->duration;
  if (!self->running) {
    if (trigger) {
      self->start = now;
      self->time = d;
      self->running = 1;
    }
    self->active = trigger ? 1 : 0;
  } else if (!trigger) {
    self->active = 0;
    self->time = 0.0;
    self->running = 0;
  } else if (expired) {
    self->active = 0;
    self->time = 0.0;
  } else {
    self->time = d - (now - self->start);
  }
}

void TimerWork(void* instance, double now, int32_t)
{
  auto* self = static_cast<Logics_Timer*>(instance);
  bool trigger = !self->enabled || Logics_Bool(self->enabled);
  self->duration = Logics_Dec(self->timeInput, self->duration);
  if (self->toggle) {
    if (!Logics_Bool(self->toggle)) {
      self->toggleLatch = 0;
    } else if (!self->toggleLatch) {
      self->toggleLatch = 1;
      if (self->active) {
        Stop(self, 0.0);
        self->resetLock = 0;
        self->retrigger = 0;
        return;
      }
      trigger = true;
    }
  }
  const bool reset = Logics_Bool(self->reset);
  const double end = self->start + self->duration;
  const bool expired = self->type <= 3 ? now > end : now >= end;
  switch (self->type) {
    case 1: Pulse(self, trigger, reset, expired, now); break;
    case 2:
    case 3: OnDelay(self, trigger, reset, expired, now); break;
    case 4: OffDelay(self, trigger, reset, expired, now); break;
    case 5: MinimumOn(self, trigger, expired, now); break;
    case 6: MinimumOff(self, trigger, expired, now); break;
    case 7: MaximumOn(self, trigger, expired, now); break;
    default: break;
  }
}

// ---- Pulser
constexpr double kShortestPeriod = 0.001;

constexpr std::array kPulserOutputs{Logics_Port{LogicBlock_BOOL, "State", offsetof(Logics_Pulser, state)},
                                    Logics_Port{LogicBlock_DEC, "TimeToOn", offsetof(Logics_Pulser, timeToOn)},
                                    Logics_Port{LogicBlock_DEC, "TimeToOff", offsetof(Logics_Pulser, timeToOff)}};
constexpr std::array kPulserInputs{Logics_Port{LogicBlock_BOOL, "Enabled", offsetof(Logics_Pulser, enabled)},
                                   Logics_Port{LogicBlock_BOOL, "Reset", offsetof(Logics_Pulser, reset)},
                                   Logics_Port{LogicBlock_DEC, "OnPeriod", offsetof(Logics_Pulser, onInput)},
                                   Logics_Port{LogicBlock_DEC, "OffPeriod", offsetof(Logics_Pulser, offInput)}};

// A period of at least the shortest one (NaN reads as the shortest).
double Period(double value) { return std::max(kShortestPeriod, value); }

void PulserWork(void* instance, double now, int32_t)
{
  auto* self = static_cast<Logics_Pulser*>(instance);
  if (self->enabled && !Logics_Bool(self->enabled)) {
    self->state = 0;
    self->timeToOn = 0.0;
    self->timeToOff = 0.0;
    self->started = 0;
    self->next = 0.0;
    self->resetLatch = 0;
    return;
  }
  if (self->reset) {
    if (!Logics_Bool(self->reset)) {
      self->resetLatch = 0;
    } else if (!self->resetLatch) {
      self->resetLatch = 1;
      self->state = 0;
      self->started = 0;
      self->next = 0.0;
    }
  }
  if (self->onInput) self->onPeriod = Period(Logics_Dec(self->onInput, 0.0));
  if (self->offInput) self->offPeriod = Period(Logics_Dec(self->offInput, 0.0));

  // The running phase (on while State) and the one that follows it.
  const bool on = self->state == 1;
  const double running = on ? self->onPeriod : self->offPeriod;
  const double following = on ? self->offPeriod : self->onPeriod;
  double& runningLeft = on ? self->timeToOff : self->timeToOn;
  double& followingLeft = on ? self->timeToOn : self->timeToOff;
  if (!self->started || now >= self->next) {
    self->state = on ? 0 : 1;
    runningLeft = 0.0;
    followingLeft = following;
    self->next = (self->next != 0.0 ? self->next : now) + following;
    self->started = 1;
  } else {
    followingLeft = 0.0;
    runningLeft = self->next - now;
    if (runningLeft > running) {
      runningLeft = running;
      self->next = now + running;
    }
  }
}

// ---- PWM
constexpr std::array kPWMOutputs{Logics_Port{LogicBlock_BOOL, "Output", offsetof(Logics_PWM, output)},
                                 Logics_Port{LogicBlock_DEC, "TimeToNext", offsetof(Logics_PWM, timeToNext)}};
constexpr std::array kPWMInputs{Logics_Port{LogicBlock_DEC, "Duty", offsetof(Logics_PWM, duty)},
                                Logics_Port{LogicBlock_DEC, "Interval", offsetof(Logics_PWM, intervalInput)}};

void PWMWork(void* instance, double now, int32_t)
{
  auto* self = static_cast<Logics_PWM*>(instance);
  if (!self->duty) return;
  const double d = Logics_Dec(self->duty, 0.0);
  self->interval = Logics_Dec(self->intervalInput, self->interval);
  if (d <= 0.0 || d >= 100.0) {
    self->output = d > 0.0 ? 1 : 0;
    self->timeToNext = 0.0;
    self->phaseStart = -1.0;
    return;
  }
  const double interval = self->interval, width = self->minWidth;
  double on = d / 100.0 * interval;
  double off = interval - on;
  if (on < width) {
    on = width;
    off = interval - width;
  } else if (off < width) {
    off = width;
    on = interval - width;
  }
  if (self->phaseStart < 0.0) {
    self->phaseStart = now;
    self->output = self->startMode;
  }
  const double end = self->phaseStart + (self->output ? on : off);
  self->timeToNext = std::max(0.0, end - now);
  if (end <= now) {
    self->phaseStart = now;
    self->output = self->output ? 0 : 1;
  }
}

// ---- MinOnMinOff
constexpr const char* kCurrentOutput = "currentOutput";
constexpr const char* kNextTime = "nextTime";

constexpr std::array kMinOnMinOffOutputs{Logics_Port{LogicBlock_BOOL, "Output", offsetof(Logics_MinOnMinOff, output)},
                                         Logics_Port{LogicBlock_BOOL, "Blocked", offsetof(Logics_MinOnMinOff, blocked)},
                                         Logics_Port{LogicBlock_DEC, "Time", offsetof(Logics_MinOnMinOff, time)}};
constexpr std::array kMinOnMinOffInputs{
    Logics_Port{LogicBlock_BOOL, "Input", offsetof(Logics_MinOnMinOff, input)},
    Logics_Port{LogicBlock_DEC, "MinOn", offsetof(Logics_MinOnMinOff, minOnInput)},
    Logics_Port{LogicBlock_DEC, "MinOff", offsetof(Logics_MinOnMinOff, minOffInput)}};

void StoreHold(Logics_MinOnMinOff* self)
{
  LogicBlock_SetStorageValue(self->block, kCurrentOutput, json_boolean(self->output), 0);
  LogicBlock_SetStorage_WLDEC(self->block, kNextTime, self->holdEnd, 1);
}

void MinOnMinOffWork(void* instance, double, int32_t)
{
  auto* self = static_cast<Logics_MinOnMinOff*>(instance);
  if (!self->input) {
    self->output = 0;
    self->time = 0.0;
    return;
  }
  if (!self->started) {
    self->started = 1;
    return;
  }
  const double wall = static_cast<double>(SystemTimeMS(nullptr)) / 1000.0;
  self->minOn = Logics_Dec(self->minOnInput, self->minOn);
  self->minOff = Logics_Dec(self->minOffInput, self->minOff);
  const uint8_t input = Logics_Bool(self->input) ? 1 : 0;
  if (self->holdEnd != 0.0 && self->holdEnd <= wall) {
    self->holdEnd = 0.0;
    StoreHold(self);
  } else if (self->holdEnd == 0.0 && input != self->output) {
    self->holdEnd = wall + (input ? self->minOn : self->minOff);
    self->output = input;
    StoreHold(self);
  }
  self->blocked = self->holdEnd > wall ? 1 : 0;
  self->time = self->blocked ? self->holdEnd - wall : 0.0;
}

}  // namespace

int Logics_Timer_Initialize(LogicBlock* block, void** instance)
{
  auto* self = Logics_NewInstance<Logics_Timer>(block, Logics_GetOutputPtr<kTimerOutputs>,
                                                Logics_GetInputPtr<kTimerInputs>, TimerWork);
  if (!self) return -1;
  self->type = Logics_UIntSetting(block, "Type", 1);
  self->duration = Logics_DecSetting(block, "Time", 1.0);
  *instance = self;
  return 0;
}

int Logics_Pulser_Initialize(LogicBlock* block, void** instance)
{
  auto* self = Logics_NewInstance<Logics_Pulser>(block, Logics_GetOutputPtr<kPulserOutputs>,
                                                 Logics_GetInputPtr<kPulserInputs>, PulserWork);
  if (!self) return -1;
  self->onPeriod = Period(Logics_DecSetting(block, "OnPeriod", 1.0));
  self->offPeriod = Period(Logics_DecSetting(block, "OffPeriod", 1.0));
  *instance = self;
  return 0;
}

int Logics_PWM_Initialize(LogicBlock* block, void** instance)
{
  auto* self =
      Logics_NewInstance<Logics_PWM>(block, Logics_GetOutputPtr<kPWMOutputs>, Logics_GetInputPtr<kPWMInputs>, PWMWork);
  if (!self) return -1;
  self->interval = Logics_DecSetting(block, "Interval", 240.0);
  self->minWidth = Logics_DecSetting(block, "MinWidth", 1.0);
  self->startMode = Logics_BoolSetting(block, "StartMode", 0);
  self->phaseStart = -1.0;
  *instance = self;
  return 0;
}

int Logics_MinOnMinOff_Initialize(LogicBlock* block, void** instance)
{
  auto* self = Logics_NewInstance<Logics_MinOnMinOff>(block, Logics_GetOutputPtr<kMinOnMinOffOutputs>,
                                                      Logics_GetInputPtr<kMinOnMinOffInputs>, MinOnMinOffWork);
  if (!self) return -1;
  self->minOn = Logics_DecSetting(block, "MinOn", 60.0);
  self->minOff = Logics_DecSetting(block, "MinOff", 60.0);
  LogicBlock_GetStorage_Bool(block, kCurrentOutput, &self->output);
  LogicBlock_GetStorage_WLDEC(block, kNextTime, &self->holdEnd);
  *instance = self;
  return 0;
}
