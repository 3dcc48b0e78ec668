#include "Libs/Logics/Blocks/Timing/Clocks.h"

#include <array>
#include <cstddef>

#include "Libs/DateTimeMS.h"
#include "Libs/Logics/Blocks/BlockSupport.h"

namespace {

constexpr const char* kTotal = "time";

constexpr std::array kTimeOutputs{Logics_Port{LogicBlock_DEC, "Time", offsetof(Logics_Clock, time)}};
constexpr std::array kMonotonicOutputs{Logics_Port{LogicBlock_DEC, "Monotonic", offsetof(Logics_Clock, time)}};

void SystemTimeWork(void* instance, double, int32_t)
{
  static_cast<Logics_Clock*>(instance)->time = static_cast<double>(SystemTimeMS(nullptr)) / 1000.0;
}
void MonotonicWork(void* instance, double now, int32_t) { static_cast<Logics_Clock*>(instance)->time = now; }
void SinceStartWork(void* instance, double now, int32_t)
{
  auto* self = static_cast<Logics_Clock*>(instance);
  self->time = now - self->start;
}

template <const auto& Outputs, LogicBlock_WorkFn Work>
int ClockInitialize(LogicBlock* block, void** instance)
{
  auto* self = Logics_NewInstance<Logics_Clock>(block, Logics_GetOutputPtr<Outputs>, Logics_NoPort, Work);
  if (!self) return -1;
  self->start = static_cast<double>(SystemMonotonicMS(nullptr)) / 1000.0;
  *instance = self;
  return 0;
}

constexpr std::array kCounterOutputs{Logics_Port{LogicBlock_DEC, "Time", offsetof(Logics_TimeCounter, time)}};
constexpr std::array kCounterInputs{Logics_Port{LogicBlock_BOOL, "Active", offsetof(Logics_TimeCounter, active)},
                                    Logics_Port{LogicBlock_BOOL, "Reset", offsetof(Logics_TimeCounter, reset)}};

void CounterWork(void* instance, double now, int32_t cycle)
{
  auto* self = static_cast<Logics_TimeCounter*>(instance);
  if (self->active) {
    if (Logics_Bool(self->active)) {
      if (self->previous > 0.0) self->time += now - self->previous;
      self->previous = now;
    } else {
      self->previous = 0.0;
    }
  }
  if (Logics_Bool(self->reset)) {
    self->time = 0.0;
    self->previous = 0.0;
  }
  if (cycle >= 0 && self->persistent) LogicBlock_SetStorage_WLDEC(self->block, kTotal, self->time, 0);
}

}  // namespace

int Logics_SystemTime_Initialize(LogicBlock* block, void** instance)
{
  return ClockInitialize<kTimeOutputs, SystemTimeWork>(block, instance);
}
int Logics_SystemMonotonic_Initialize(LogicBlock* block, void** instance)
{
  return ClockInitialize<kMonotonicOutputs, MonotonicWork>(block, instance);
}
int Logics_TimeSinceBoot_Initialize(LogicBlock* block, void** instance)
{
  return ClockInitialize<kTimeOutputs, MonotonicWork>(block, instance);
}
int Logics_TimeSinceStart_Initialize(LogicBlock* block, void** instance)
{
  return ClockInitialize<kTimeOutputs, SinceStartWork>(block, instance);
}

int Logics_TimeCounter_Initialize(LogicBlock* block, void** instance)
{
  auto* self = Logics_NewInstance<Logics_TimeCounter>(block, Logics_GetOutputPtr<kCounterOutputs>,
                                                      Logics_GetInputPtr<kCounterInputs>, CounterWork);
  if (!self) return -1;
  self->persistent = Logics_BoolSetting(block, "Persistent", 1);
  if (self->persistent) LogicBlock_GetStorage_WLDEC(block, kTotal, &self->time);
  *instance = self;
  return 0;
}
