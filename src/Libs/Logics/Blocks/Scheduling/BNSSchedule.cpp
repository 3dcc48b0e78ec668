#include "Libs/Logics/Blocks/Scheduling/BNSSchedule.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>

#include "Libs/DeviceCalendar/DeviceCalendarService.h"
#include "Libs/DeviceCalendar/DeviceCalendarState.h"
#include "Libs/Logics/Blocks/BlockSupport.h"
#include "Libs/SystemClock.h"
#include "Libs/VLog/VLog.h"

namespace {

using Self = Logics_BNSSchedule;

constexpr const char* kTag = "BNSScheduleBlock";
constexpr size_t kTitleLimit = 128;

constexpr std::array kOutputs{Logics_Port{LogicBlock_BOOL, "Active", offsetof(Self, active)},
                              Logics_Port{LogicBlock_DEC, "TTNB", offsetof(Self, ttnb)},
                              Logics_Port{LogicBlock_DEC, "TTEND", offsetof(Self, ttend)},
                              Logics_Port{LogicBlock_DEC, "Value", offsetof(Self, value)},
                              Logics_Port{LogicBlock_BOOL, "Protection", offsetof(Self, protection)},
                              Logics_Port{LogicBlock_STRING, "Title", offsetof(Self, title)},
                              Logics_Port{LogicBlock_BOOL, "Online", offsetof(Self, online)}};
constexpr std::array kInputs{Logics_Port{LogicBlock_BOOL, "Disabled", offsetof(Self, disabledInput)},
                             Logics_Port{LogicBlock_DEC, "SetpUnbooked", offsetof(Self, setpUnbookedInput)},
                             Logics_Port{LogicBlock_DEC, "SetpBooked", offsetof(Self, setpBookedInput)},
                             Logics_Port{LogicBlock_DEC, "SetpClean", offsetof(Self, setpCleanInput)},
                             Logics_Port{LogicBlock_DEC, "SetpMax", offsetof(Self, setpMaxInput)},
                             Logics_Port{LogicBlock_BOOL, "Sync", offsetof(Self, syncInput)}};

// The setpoint one booking's heat asks for.
double Setpoint(const Self* self, int heat)
{
  const double unbooked = Logics_Dec(self->setpUnbookedInput, 0.0);
  const double booked = Logics_Dec(self->setpBookedInput, unbooked);
  if (heat > 0) {
    const double degrees = heat;
    return self->setpMaxInput && Logics_Dec(self->setpMaxInput, 0.0) < degrees ? Logics_Dec(self->setpMaxInput, 0.0)
                                                                               : degrees;
  }
  if (heat == 0) return booked;
  if (heat == DeviceCalendarState_HEAT_UNBOOKED) return unbooked;
  return Logics_Dec(self->setpCleanInput, booked);
}

void SetTitle(Self* self, const char* text)
{
  const size_t length = Logics_BNSSchedule_CutLength(text, kTitleLimit);
  const char* current = Logics_TextOf(self->title);
  if (std::strlen(current) == length && std::strncmp(current, text, length) == 0) return;
  wString_Set(&self->title, std::string(text, length).c_str());
}

void Publish(Self* self, const DeviceCalendarState& state, uint64_t wall)
{
  self->online = state.online;
  const bool disabled = Logics_Bool(self->disabledInput);
  const bool booked =
      state.count > 0 && (state.kind == DeviceCalendarState_KIND_ACTIVE || state.kind == DeviceCalendarState_KIND_NEXT);
  if (disabled || !booked) {
    self->active = 0;
    self->ttnb = self->ttend = -1.0;
    self->value = Logics_Dec(self->setpUnbookedInput, 0.0);
    self->protection = 1;
    SetTitle(self, "");
    return;
  }
  const int count = state.count < DeviceCalendarState_MAX_BOOKINGS ? state.count : DeviceCalendarState_MAX_BOOKINGS;
  int chosen = 0;
  double best = Setpoint(self, state.bookings[0].heat);
  for (int i = 1; i < count; ++i)
    if (const double value = Setpoint(self, state.bookings[i].heat); value > best) {
      best = value;
      chosen = i;
    }
  const bool active = state.kind == DeviceCalendarState_KIND_ACTIVE;
  self->value = best;
  self->active = active ? 1 : 0;
  self->ttnb = !active && state.start > wall ? static_cast<double>(state.start - wall) / 1000.0 : 0.0;
  self->ttend = state.chainEnd > wall ? static_cast<double>(state.chainEnd - wall) / 1000.0 : 0.0;
  self->protection = active ? state.protection : 1;
  SetTitle(self, state.bookings[chosen].title ? state.bookings[chosen].title : "");
}

// Days ahead from the DaysAhead constant: 7 when absent or not a finite number, 1..365.
uint32_t DaysAhead(LogicBlock* block)
{
  double days = Logics_BNSSchedule_DEFAULT_DAYS;
  if (!LogicBlock_GetConstant_WLDEC(block, "DaysAhead", &days) || !std::isfinite(days))
    days = Logics_BNSSchedule_DEFAULT_DAYS;
  days = days < 1.0 ? 1.0 : days > 365.0 ? 365.0 : days;
  return static_cast<uint32_t>(days + 0.5);
}

void HandOver(Self* self)
{
  self->handedOver = 1;
  const char* customer = nullptr;
  const char* resources = nullptr;
  if (!LogicBlock_GetConstant_STRING(self->block, "Customer", &customer) || !customer) customer = "";
  if (!LogicBlock_GetConstant_STRING(self->block, "Resources", &resources) || !resources) resources = "";
  const int result = DeviceCalendar_MigrateBlockConstants(self->calendar, customer, resources,
                                                          static_cast<int>(DaysAhead(self->block)));
  if (result == -3)
    VLOG(VLOG_LEVEL_WRN, kTag,
         "%s: Customer/Resources are set but no BAS connection can be made from them yet; they "
         "do not control",
         self->calendarId);
  else if (result < 0)
    VLOG(VLOG_LEVEL_WRN, kTag, "%s: the BAS connection could not be made from Customer/Resources (%i)",
         self->calendarId, result);
}

void Open(Self* self, double now)
{
  if (self->retrySet && now < self->retryAt) return;
  const char* name = nullptr;
  if (!LogicBlock_GetConstant_STRING(self->block, "Name", &name) || !name || !*name) name = nullptr;
  DeviceCalendar* calendar = nullptr;
  const int opened = DeviceCalendarService_Open(self->calendarId, name, &calendar);
  if (opened != 0 || !calendar) {
    if (!self->retrySet)
      VLOG(VLOG_LEVEL_WRN, kTag, "DeviceCalendarService_Open(%s): %i, retry in %i s", self->calendarId, opened,
           static_cast<int>(Logics_BNSSchedule_OPEN_RETRY_S));
    self->retrySet = 1;
    self->retryAt = now + Logics_BNSSchedule_OPEN_RETRY_S;
    return;
  }
  self->calendar = calendar;
  self->retrySet = 0;
  self->handedOver = 0;
}

}  // namespace

size_t Logics_BNSSchedule_CutLength(const char* text, size_t limit)
{
  size_t length = strnlen(text, limit + 1);
  if (length <= limit) return length;
  length = limit;
  // Back off the continuation bytes of a character the limit would split.
  while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80)
    --length;
  return length;
}

int Logics_BNSSchedule_GetOutputPtr(void* instance, const char* type, const char* name, void** address)
{
  return Logics_GetOutputPtr<kOutputs>(instance, type, name, address);
}

int Logics_BNSSchedule_GetInputPtr(void* instance, const char* type, const char* name, void*** slot)
{
  return Logics_GetInputPtr<kInputs>(instance, type, name, slot);
}

void Logics_BNSSchedule_Work(void* instance, double now, int32_t)
{
  auto* self = static_cast<Self*>(instance);
  if (self->calendar && (!g_DeviceCalendar || DeviceCalendarService_Find(self->calendarId) != self->calendar)) {
    self->calendar = nullptr;
    self->handedOver = 0;
  }
  if (g_DeviceCalendar && !self->calendar) Open(self, now);
  if (self->calendar && !self->handedOver) HandOver(self);

  const uint8_t sync = self->syncInput ? (Logics_Bool(self->syncInput) ? 1 : 0) : 0;
  const uint64_t wall = SystemTimeMS(nullptr);
  if (sync && !self->lastSync && self->calendar) DeviceCalendar_RequestSync(self->calendar, wall);
  self->lastSync = sync;

  DeviceCalendarState state;
  if (self->calendar)
    DeviceCalendar_GetState(self->calendar, wall, g_SystemTimeMS_IsSet != 0, DeviceCalendarService_Region(), &state);
  else
    DeviceCalendarState_None(&state);
  Publish(self, state, wall);
}

void Logics_BNSSchedule_Dispose(void* instance)
{
  auto* self = static_cast<Self*>(instance);
  if (self->calendar && g_DeviceCalendar && DeviceCalendarService_Find(self->calendarId) == self->calendar)
    DeviceCalendarService_Close(self->calendar);
  wString_Dispose(&self->title);
  delete self;
}

int Logics_BNSSchedule_Initialize(LogicBlock* block, void** instance)
{
  auto* self = Logics_NewInstance<Self>(block, Logics_BNSSchedule_GetOutputPtr, Logics_BNSSchedule_GetInputPtr,
                                        Logics_BNSSchedule_Work, Logics_BNSSchedule_Dispose);
  if (!self) return -1;
  if (wString_Initialize(&self->title, 8) != 0) {
    delete self;
    return -1;
  }
  self->ttnb = self->ttend = -1.0;
  self->protection = 1;
  for (size_t i = 0; i < sizeof self->calendarId - 1; ++i) {
    const char c = block->id.text[i];
    self->calendarId[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  block->tickDivisor = 1;
  *instance = self;
  return 0;
}
