#include "Libs/Logics/Blocks/Scheduling/AdvancedSchedule.h"

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "Libs/Logics/Blocks/BlockSupport.h"
#include "Libs/VLog/VLog.h"
#include "Libs/wScheduleV2/wSchedulesV2.h"

namespace {

using Self = Logics_AdvancedSchedule;

constexpr std::array kOutputs{Logics_Port{LogicBlock_BOOL, "Active", offsetof(Self, active)},
                              Logics_Port{LogicBlock_DEC, "Value", offsetof(Self, value)},
                              Logics_Port{LogicBlock_DEC, "TimeToNext", offsetof(Self, timeToNext)},
                              Logics_Port{LogicBlock_DEC, "TimeToEnd", offsetof(Self, timeToEnd)},
                              Logics_Port{LogicBlock_DEC, "NextStart", offsetof(Self, nextStart)},
                              Logics_Port{LogicBlock_DEC, "NextEnd", offsetof(Self, nextEnd)},
                              Logics_Port{LogicBlock_STRING, "NextTitle", offsetof(Self, nextTitle)},
                              Logics_Port{LogicBlock_DEC, "NextOutput", offsetof(Self, nextOutput)},
                              Logics_Port{LogicBlock_BOOL, "Output1", offsetof(Self, outputs) + 0},
                              Logics_Port{LogicBlock_BOOL, "Output2", offsetof(Self, outputs) + 1},
                              Logics_Port{LogicBlock_BOOL, "Output3", offsetof(Self, outputs) + 2},
                              Logics_Port{LogicBlock_BOOL, "Output4", offsetof(Self, outputs) + 3},
                              Logics_Port{LogicBlock_BOOL, "Output5", offsetof(Self, outputs) + 4},
                              Logics_Port{LogicBlock_BOOL, "Output6", offsetof(Self, outputs) + 5},
                              Logics_Port{LogicBlock_BOOL, "Output7", offsetof(Self, outputs) + 6},
                              Logics_Port{LogicBlock_BOOL, "Output8", offsetof(Self, outputs) + 7}};
constexpr std::array kInputs{Logics_Port{LogicBlock_BOOL, "Disabled", offsetof(Self, disabledInput)}};

void NoCurrentItem(Self* self)
{
  self->active = 0;
  self->value = 0.0;
  self->timeToNext = self->timeToEnd = self->nextStart = self->nextEnd = -1.0;
  if (self->nextTitle.length) wString_Clear(&self->nextTitle);
  self->nextOutput = 0.0;
  std::memset(self->outputs, 0, sizeof self->outputs);
}

// The lowest-numbered schedule output named by the first of the item's names that names any.
int OutputNumber(const wScheduleV2* schedule, const wScheduleV2Item* item)
{
  for (const wScheduleV2_Output& wanted : item->outputs)
    for (int i = 0; i < wScheduleV2_OUTPUTS; ++i)
      if (schedule->outputs[i].name[0] && std::strcmp(schedule->outputs[i].name, wanted.name) == 0) return i + 1;
  return 0;
}

void Open(Self* self)
{
  const char* name = Logics_AdvancedSchedule_DEFAULT_NAME;
  LogicBlock_GetConstant_STRING(self->block, "Name", &name);
  const char* logicName = self->block->logic ? LogicBlock_ENGINE.fullName(self->block->logic) : nullptr;
  std::string full = logicName ? logicName : "";
  if (name && *name) full += std::string("/") + name;
  wScheduleV2* schedule = nullptr;
  const int rc = wSchedulesV2_OpenOrCreate(g_wSchedulesV2, self->scheduleUuid.c_str(), full.c_str(), &self->outputNames,
                                           &schedule);
  // A schedule deleted from under the block may have been opened again by an app meanwhile.
  if (rc != wSchedulesV2_OK && !(rc == wSchedulesV2_EXISTS && self->lost)) {
    VLOG(VLOG_LEVEL_ERR, "AdvancedSchedule", "Failed to initialize new wSchedulesV2! Errorcode: %i", rc);
    self->failed = 1;
    return;
  }
  self->lost = 0;
  self->schedule = schedule;
  self->scheduleUuid = schedule->id.text;
}

void Work(void* instance, double, int32_t)
{
  auto* self = static_cast<Self*>(instance);
  if (self->failed) return;
  if (self->schedule && !wSchedulesV2_Holds(g_wSchedulesV2, self->schedule)) {
    // Deleted by an app: the record is gone; it is opened again from its file next tick.
    self->schedule = nullptr;
    self->lost = 1;
    NoCurrentItem(self);
    return;
  }
  if (!self->schedule) {
    if (!g_wSchedulesV2) {
      wSchedulesV2_InitializeGlobal();
      return;
    }
    Open(self);
    return;
  }
  wScheduleV2* schedule = self->schedule;
  if (self->disabledInput) schedule->disabled = *static_cast<const uint8_t*>(self->disabledInput);
  self->active = schedule->active;
  self->timeToNext = static_cast<double>(schedule->secondsToStart);
  self->timeToEnd = static_cast<double>(schedule->secondsToEnd);
  const wScheduleV2Item* item = schedule->hasCurrent ? schedule->current : nullptr;
  if (!item) {
    NoCurrentItem(self);
    return;
  }
  self->value = self->active && item->valueEnabled ? item->value : 0.0;
  self->nextOutput = OutputNumber(schedule, item);
  self->nextStart = static_cast<double>(static_cast<uint64_t>(item->start.epoch));
  self->nextEnd = static_cast<double>(static_cast<uint64_t>(item->end.epoch));
  if (std::strcmp(self->nextTitle.text ? self->nextTitle.text : "", item->title.c_str()) != 0)
    wString_Set(&self->nextTitle, item->title.c_str());
  for (int i = 0; i < wScheduleV2_OUTPUTS; ++i)
    self->outputs[i] = (schedule->outputMask >> i) & 1u;
}

void Dispose(void* instance)
{
  auto* self = static_cast<Self*>(instance);
  if (self->schedule && wSchedulesV2_Holds(g_wSchedulesV2, self->schedule))
    wSchedulesV2_RemoveSchedule(g_wSchedulesV2, self->schedule);
  wString_Dispose(&self->nextTitle);
  delete self;
}

}  // namespace

int Logics_AdvancedSchedule_Initialize(LogicBlock* block, void** instance)
{
  auto* self =
      Logics_NewInstance<Self>(block, Logics_GetOutputPtr<kOutputs>, Logics_GetInputPtr<kInputs>, Work, Dispose);
  if (!self) return -1;
  if (wString_Initialize(&self->nextTitle, 16) != 0) {
    Dispose(self);
    return -1;
  }
  const char* text = nullptr;
  if (LogicBlock_GetConstant_STRING(block, "UUID", &text) && text) self->scheduleUuid = text;
  for (int i = 0; i < wScheduleV2_OUTPUTS; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "Output%d", i + 1);
    const char* name = nullptr;
    if (LogicBlock_GetConstant_STRING(block, key, &name) && name)
      wScheduleV2_CopyOutputName(self->outputNames[i], name);
  }
  *instance = self;
  return 0;
}
