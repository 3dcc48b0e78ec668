#include "Libs/Logics/Blocks/Global/Gates.h"

#include <array>
#include <cstddef>

#include "Libs/Logics/Blocks/BlockSupport.h"

namespace {

constexpr std::array kGateOutputs{Logics_Port{LogicBlock_BOOL, "Output", offsetof(Logics_Gate, output)}};
constexpr std::array kGateInputs{Logics_Port{LogicBlock_BOOL, "Input1", offsetof(Logics_Gate, input1)},
                                 Logics_Port{LogicBlock_BOOL, "Input2", offsetof(Logics_Gate, input2)}};
constexpr std::array kNotOutputs{Logics_Port{LogicBlock_BOOL, "Output", offsetof(Logics_NOT, output)}};
constexpr std::array kNotInputs{Logics_Port{LogicBlock_BOOL, "Input", offsetof(Logics_NOT, input)}};

template <bool (*Combine)(bool, bool)>
void GateWork(void* instance, double, int32_t)
{
  auto* self = static_cast<Logics_Gate*>(instance);
  const bool a = Logics_Bool(self->input1) != (self->invertInput1 != 0);
  const bool b = Logics_Bool(self->input2) != (self->invertInput2 != 0);
  self->output = Combine(a, b) != (self->invertOutput != 0) ? 1 : 0;
}

template <bool (*Combine)(bool, bool)>
int GateInitialize(LogicBlock* block, void** instance)
{
  auto* self = Logics_NewInstance<Logics_Gate>(block, Logics_GetOutputPtr<kGateOutputs>,
                                               Logics_GetInputPtr<kGateInputs>, GateWork<Combine>);
  if (!self) return -1;
  self->invertInput1 = Logics_BoolSetting(block, "InvertInput1", 0);
  self->invertInput2 = Logics_BoolSetting(block, "InvertInput2", 0);
  self->invertOutput = Logics_BoolSetting(block, "InvertOutput", 0);
  *instance = self;
  return 0;
}

bool And(bool a, bool b) { return a && b; }
bool Or(bool a, bool b) { return a || b; }
bool Xor(bool a, bool b) { return a != b; }

void NotWork(void* instance, double, int32_t)
{
  auto* self = static_cast<Logics_NOT*>(instance);
  self->output = self->input && !Logics_Bool(self->input) ? 1 : 0;
}

}  // namespace

int Logics_AND_Initialize(LogicBlock* block, void** instance) { return GateInitialize<And>(block, instance); }
int Logics_OR_Initialize(LogicBlock* block, void** instance) { return GateInitialize<Or>(block, instance); }
int Logics_XOR_Initialize(LogicBlock* block, void** instance) { return GateInitialize<Xor>(block, instance); }

int Logics_NOT_Initialize(LogicBlock* block, void** instance)
{
  auto* self =
      Logics_NewInstance<Logics_NOT>(block, Logics_GetOutputPtr<kNotOutputs>, Logics_GetInputPtr<kNotInputs>, NotWork);
  if (!self) return -1;
  *instance = self;
  return 0;
}
