#include "Libs/Logics/Blocks/Global/Sequencers.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <utility>

#include "Libs/Logics/Blocks/BlockSupport.h"

namespace {

// ---- Sequencer

constexpr char kStageNames[Logics_Sequencer_STAGES][8] = {"Stage1", "Stage2", "Stage3", "Stage4", "Stage5", "Stage6"};

template <size_t... I>
constexpr auto SequencerOutputs(std::index_sequence<I...>)
{
  return std::array{Logics_Port{LogicBlock_BOOL, "Enabled", offsetof(Logics_Sequencer, enabled)},
                    Logics_Port{LogicBlock_DEC, "StageCount", offsetof(Logics_Sequencer, stageCount)},
                    Logics_Port{LogicBlock_BOOL, kStageNames[I], offsetof(Logics_Sequencer, stages) + I}...};
}
constexpr auto kSequencerOutputs = SequencerOutputs(std::make_index_sequence<Logics_Sequencer_STAGES>{});
constexpr std::array kSequencerInputs{Logics_Port{LogicBlock_BOOL, "Enable", offsetof(Logics_Sequencer, enable)},
                                      Logics_Port{LogicBlock_DEC, "Input", offsetof(Logics_Sequencer, input)}};

void SequencerStage(Logics_Sequencer* self, int i, double x, double now)
{
  if (self->holds[i] > 0.0) {
    if (self->holds[i] <= now) self->holds[i] = 0.0;
    return;
  }
  const bool on = self->stages[i] != 0;
  const bool rising = self->modes[i] == 1;
  const bool wantOn = !on && (rising ? x >= self->onThresholds[i] : x < self->onThresholds[i]);
  const bool wantOff = on && (rising ? x < self->offThresholds[i] : x >= self->offThresholds[i]);
  if (wantOn && self->nextOn <= now) {
    self->stages[i] = 1;
    self->holds[i] = now + self->minOn;
    self->nextOn = now + self->delayOn;
  } else if (wantOff && self->nextOff <= now) {
    self->stages[i] = 0;
    self->holds[i] = now + self->minOff;
    self->nextOff = now + self->delayOff;
  }
}

void SequencerWork(void* instance, double now, int32_t)
{
  auto* self = static_cast<Logics_Sequencer*>(instance);
  const bool enable = !self->enable || Logics_Byte(self->enable) != 0;
  if (self->input && enable) {
    self->enabled = 1;
    self->stageCount = 0.0;
    const double x = Logics_Dec(self->input, 0.0);
    for (int i = 0; i < Logics_Sequencer_STAGES; ++i) {
      if (self->modes[i] == 0) continue;
      SequencerStage(self, i, x, now);
      if (self->stages[i]) self->stageCount += 1.0;
    }
  } else if (self->enabled) {
    self->stages.fill(0);
    self->holds.fill(0.0);
    self->enabled = 0;
    self->stageCount = 0.0;
  }
}

// ---- BinarySequencer

constexpr std::array kBinaryOutputs{
    Logics_Port{LogicBlock_BOOL, "Stage1", offsetof(Logics_BinarySequencer, stages) + 0},
    Logics_Port{LogicBlock_BOOL, "Stage2", offsetof(Logics_BinarySequencer, stages) + 1},
    Logics_Port{LogicBlock_BOOL, "Stage3", offsetof(Logics_BinarySequencer, stages) + 2},
    Logics_Port{LogicBlock_BOOL, "Stage4", offsetof(Logics_BinarySequencer, stages) + 3},
    Logics_Port{LogicBlock_DEC, "Effective", offsetof(Logics_BinarySequencer, effective)},
    Logics_Port{LogicBlock_DEC, "Remaining", offsetof(Logics_BinarySequencer, remaining)}};
constexpr std::array kBinaryInputs{
    Logics_Port{LogicBlock_DEC, "Input", offsetof(Logics_BinarySequencer, input)},
    Logics_Port{LogicBlock_BOOL, "Disable", offsetof(Logics_BinarySequencer, disable)},
    Logics_Port{LogicBlock_DEC, "StageNumber", offsetof(Logics_BinarySequencer, stageNumberInput)}};

void BinaryReset(Logics_BinarySequencer* self)
{
  self->stages.fill(0);
  self->effective = self->remaining = 0.0;
}

void BinarySequencerWork(void* instance, double, int32_t)
{
  auto* self = static_cast<Logics_BinarySequencer*>(instance);
  if (Logics_Bool(self->disable)) return BinaryReset(self);
  if (!self->input) return;
  double n = Logics_Dec(self->stageNumberInput, self->stageNumber);
  if (!(n > 1.0)) return BinaryReset(self);
  n = std::min(n, 4.0);
  const double x = Logics_Dec(self->input, 0.0);
  if (x >= 100.0) {
    self->stages[0] = 1;
    for (int i = 1; i < Logics_BinarySequencer_STAGES; ++i)
      if (n > i) self->stages[i] = 1;
    self->effective = 100.0;
    self->remaining = 0.0;
    return;
  }
  const bool binary = self->type == 1;
  double w = std::pow(2.0, n);
  double band;
  if (binary) {
    w -= 1.0;
    band = 100.0 / w;
  } else {
    band = 100.0 / w;
    w += 1.0;
  }
  uint8_t k = 0;
  for (int i = 0; i < w; ++i) {
    if (binary || i > 0) ++k;
    if (i * band <= x && x < (i + 1) * band) break;
  }
  for (int i = 0; i < Logics_BinarySequencer_STAGES; ++i)
    self->stages[i] = (k >> i) & 1;
  if (binary) {
    self->effective = k * band;
    self->remaining = self->effective - x;
  } else {
    self->effective = 100.0 / (w - 2.0) * k;
    self->remaining = x - self->effective;
  }
}

}  // namespace

uint8_t Logics_Sequencer_GetMode(double on, double off) { return on > off ? 1 : on < off ? 2 : 0; }

int Logics_Sequencer_Initialize(LogicBlock* block, void** instance)
{
  auto* self = Logics_NewInstance<Logics_Sequencer>(block, Logics_GetOutputPtr<kSequencerOutputs>,
                                                    Logics_GetInputPtr<kSequencerInputs>, SequencerWork);
  if (!self) return -1;
  self->minOn = Logics_DecSetting(block, "MinOn", 1.0);
  self->minOff = Logics_DecSetting(block, "MinOff", 1.0);
  self->delayOn = Logics_DecSetting(block, "StageDelayOn", 2.0);
  self->delayOff = Logics_DecSetting(block, "StageDelayOff", 1.0);
  for (int i = 0; i < Logics_Sequencer_STAGES; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "Stage%d_ON", i + 1);
    self->onThresholds[i] = Logics_DecSetting(block, key, 0.0);
    std::snprintf(key, sizeof key, "Stage%d_OFF", i + 1);
    self->offThresholds[i] = Logics_DecSetting(block, key, 0.0);
    self->modes[i] = Logics_Sequencer_GetMode(self->onThresholds[i], self->offThresholds[i]);
  }
  *instance = self;
  return 0;
}

int Logics_BinarySequencer_Initialize(LogicBlock* block, void** instance)
{
  auto* self = Logics_NewInstance<Logics_BinarySequencer>(block, Logics_GetOutputPtr<kBinaryOutputs>,
                                                          Logics_GetInputPtr<kBinaryInputs>, BinarySequencerWork);
  if (!self) return -1;
  self->stageNumber = Logics_DecSetting(block, "StageNumber", 0.0);
  self->type = Logics_UIntSetting(block, "Type", 0);
  *instance = self;
  return 0;
}
