#include "Libs/Logics/Blocks/Global/Dimmer.h"

#include <array>
#include <cmath>
#include <cstddef>

#include "Libs/Logics/Blocks/BlockSupport.h"

namespace {

constexpr std::array kDimmerOutputs{Logics_Port{LogicBlock_DEC, "Output", offsetof(Logics_Dimmer, output)},
                                    Logics_Port{LogicBlock_BOOL, "Active", offsetof(Logics_Dimmer, active)},
                                    Logics_Port{LogicBlock_BOOL, "AtMax", offsetof(Logics_Dimmer, atMax)},
                                    Logics_Port{LogicBlock_BOOL, "AtMin", offsetof(Logics_Dimmer, atMin)},
                                    Logics_Port{LogicBlock_DEC, "Delay", offsetof(Logics_Dimmer, delayLeft)}};
constexpr std::array kDimmerInputs{Logics_Port{LogicBlock_BOOL, "Push", offsetof(Logics_Dimmer, push)},
                                   Logics_Port{LogicBlock_BOOL, "Toogle", offsetof(Logics_Dimmer, toggle)},
                                   Logics_Port{LogicBlock_BOOL, "Up", offsetof(Logics_Dimmer, up)},
                                   Logics_Port{LogicBlock_BOOL, "Down", offsetof(Logics_Dimmer, down)},
                                   Logics_Port{LogicBlock_BOOL, "SetMax", offsetof(Logics_Dimmer, setMax)},
                                   Logics_Port{LogicBlock_BOOL, "SetMin", offsetof(Logics_Dimmer, setMin)},
                                   Logics_Port{LogicBlock_BOOL, "SetLast", offsetof(Logics_Dimmer, setLast)},
                                   Logics_Port{LogicBlock_BOOL, "SetOff", offsetof(Logics_Dimmer, setOff)},
                                   Logics_Port{LogicBlock_BOOL, "SetInput", offsetof(Logics_Dimmer, setInput)},
                                   Logics_Port{LogicBlock_BOOL, "HoldInput", offsetof(Logics_Dimmer, holdInput)},
                                   Logics_Port{LogicBlock_BOOL, "TempInput", offsetof(Logics_Dimmer, tempInput)},
                                   Logics_Port{LogicBlock_DEC, "Input", offsetof(Logics_Dimmer, input)},
                                   Logics_Port{LogicBlock_DEC, "MaxValue", offsetof(Logics_Dimmer, maxInput)},
                                   Logics_Port{LogicBlock_DEC, "MinValue", offsetof(Logics_Dimmer, minInput)},
                                   Logics_Port{LogicBlock_DEC, "Speed", offsetof(Logics_Dimmer, speedInput)}};

void Fade(Logics_Dimmer* self, double now, bool down)
{
  if (self->fadeTime > 0.0) {
    const double step = (self->max - self->min) / self->speed * (now - self->fadeTime);
    self->output += down ? -step : step;
  }
  self->fadeTime = now;
}

void Toggle(Logics_Dimmer* self)
{
  if (self->output > self->off) {
    self->last = self->output;
    self->output = self->off;
  } else {
    self->output = self->last;
  }
}

// True on the call an input rises; the latch follows the input.
bool Rises(const void* slot, uint8_t* latch)
{
  if (!Logics_Bool(slot)) {
    *latch = 0;
    return false;
  }
  if (*latch) return false;
  *latch = 1;
  return true;
}

void Pressed(Logics_Dimmer* self, double now)
{
  if (self->releaseWindow > 0.0) {  // a second short press turns the next dim
    self->releaseWindow = 0.0;
    self->direction = !self->direction;
  }
  if (self->pressDeadline == 0.0) {
    self->pressDeadline = now + self->delay;
    self->endWait = 0.0;
    self->fadeTime = 0.0;
    return;
  }
  if (self->pressDeadline > now) {
    self->delayLeft = self->pressDeadline - now;
    return;
  }
  self->delayLeft = 0.0;
  const bool down = self->direction == 1;
  if (down ? self->min < self->output : self->max > self->output) {
    Fade(self, now, down);
    self->endWait = 0.0;
    return;
  }
  // At the end stop: wait, then dim back the other way.
  if (self->endWait == 0.0) {
    self->endWait = now + self->delay;
  } else if (self->endWait > now) {
    self->delayLeft = self->endWait - now;
  } else {
    self->fadeTime = 0.0;
    self->direction = down ? 0 : 1;
  }
}

void Released(Logics_Dimmer* self, double now)
{
  if (self->releaseWindow == 0.0) {
    if (self->pressDeadline > 0.0 && self->pressDeadline > now) self->releaseWindow = now + self->delay * 0.5;
    self->delayLeft = 0.0;
  } else if (now < self->releaseWindow) {
    self->delayLeft = self->releaseWindow - now;
  } else {
    self->releaseWindow = 0.0;
    Toggle(self);
  }
  self->pressDeadline = 0.0;
}

void DimmerWork(void* instance, double now, int32_t)
{
  auto* self = static_cast<Logics_Dimmer*>(instance);
  self->max = self->maxValue;
  self->min = self->minValue;
  self->off = self->offValue;
  self->speed = self->speedValue;
  self->delay = self->delayValue;
  if (self->minValue > self->last) self->last = self->minValue;
  self->max = Logics_Dec(self->maxInput, self->max);
  self->min = Logics_Dec(self->minInput, self->min);
  self->speed = Logics_Dec(self->speedInput, self->speed);
  if (self->off > self->min) self->min = self->off;
  if (self->max < self->min) self->max = self->min;

  // The handlers in order, later ones overwriting what earlier ones set.
  if (self->push) Logics_Bool(self->push) ? Pressed(self, now) : Released(self, now);
  if (Rises(self->toggle, &self->toggleLatch)) Toggle(self);
  if (Rises(self->up, &self->upLatch)) self->fadeTime = 0.0;
  if (Logics_Bool(self->up)) Fade(self, now, false);
  if (Rises(self->down, &self->downLatch)) self->fadeTime = 0.0;
  if (Logics_Bool(self->down)) Fade(self, now, true);
  if (Logics_Bool(self->setMax)) self->output = self->max;
  if (Logics_Bool(self->setMin)) self->output = self->min;
  if (Logics_Bool(self->setLast)) self->output = self->last;
  if (Logics_Bool(self->setOff)) self->output = self->off;
  if (Rises(self->setInput, &self->setInputLatch) && self->input) self->output = Logics_Dec(self->input, 0.0);
  if (Logics_Bool(self->holdInput) && self->input) self->output = Logics_Dec(self->input, 0.0);
  if (self->input) {
    if (Logics_Bool(self->tempInput)) {
      if (!self->tempActive) {
        self->last = self->output;
        self->output = Logics_Dec(self->input, 0.0);
        self->tempActive = 1;
      }
    } else if (self->tempActive) {
      self->tempActive = 0;
      self->output = self->last;
    }
  }

  if (std::isnan(self->output)) self->output = 0.0;
  if (self->output > self->max)
    self->output = self->max;
  else if (self->output < self->off)
    self->output = self->off;
  else if (self->output != self->off && self->output < self->min)
    self->output = self->min;
  self->atMax = self->output == self->max ? 1 : 0;
  self->atMin = self->output == self->min ? 1 : 0;
  self->active = self->output != self->off ? 1 : 0;
}

}  // namespace

int Logics_Dimmer_Initialize(LogicBlock* block, void** instance)
{
  auto* self = Logics_NewInstance<Logics_Dimmer>(block, Logics_GetOutputPtr<kDimmerOutputs>,
                                                 Logics_GetInputPtr<kDimmerInputs>, DimmerWork);
  if (!self) return -1;
  self->maxValue = Logics_DecSetting(block, "MaxValue", 100.0);
  self->minValue = Logics_DecSetting(block, "MinValue", 10.0);
  self->offValue = Logics_DecSetting(block, "OffValue", 0.0);
  self->speedValue = Logics_DecSetting(block, "Speed", 5.0);
  self->delayValue = Logics_DecSetting(block, "Delay", 1.0);
  if (self->delayValue < 0.0) self->delayValue = 0.0;
  self->direction = 1;
  *instance = self;
  return 0;
}
