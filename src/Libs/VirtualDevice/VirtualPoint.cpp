#include "Libs/VirtualDevice/VirtualPoint.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>

#include "Libs/DateTimeMS.h"
#include "Libs/JSON/JSON.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/TimeSeries/TimeSeriesMeta.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/WAllocator.h"
#include "Libs/wString.h"

namespace {

constexpr const char* kTag = "VirtualPoint";

// A number's bytes of the current value share the first line with the slots; the pending
// value's type and number (prefetched by its address) share one with what a taken value
// updates besides.
constexpr size_t kNumberEnd = offsetof(ComValue, data) + 8;
static_assert(sizeof(VirtualPoint_Slot) == 2 * sizeof(void*) + sizeof(uint32_t));
static_assert(offsetof(VirtualPoint, value) + kNumberEnd <= 64);
constexpr size_t kPendingLine = offsetof(VirtualPoint, pending) / 64;
static_assert((offsetof(VirtualPoint, pending) + kNumberEnd - 1) / 64 == kPendingLine);
static_assert(offsetof(VirtualPoint, device) / 64 == kPendingLine && offsetof(VirtualPoint, cold) / 64 == kPendingLine);
static_assert(offsetof(VirtualPoint, saveUrgency) / 64 == kPendingLine &&
              offsetof(VirtualPoint, dueSlot) / 64 == kPendingLine);
static_assert(sizeof(VirtualPoint) <= 384);

bool Equal(const ComValue& a, const ComValue& b) { return ComValue_Compare(&a, &b) == 0; }

bool IsPulsePoint(const VirtualPoint* point) { return point->isPulse; }

void Raise(VirtualPoint* point, int urgency)
{
  point->saveUrgency = std::max(point->saveUrgency, urgency);
  // A higher bound may bring the device's save forward.
  if (point->device && urgency > point->device->pointsUrgency) {
    point->device->pointsUrgency = urgency;
    VirtualManager_WakeDevice(point->device);
  }
}

// The owner is told of a new pending value when it asked to be.
void PendingChanged(VirtualPoint* point)
{
  if (point->device && point->device->pendingChanged) point->device->pendingChanged(point);
}

void MarkChanged(VirtualPoint* point)
{
  point->changedForConnections = 1;
  point->changedForUI = 1;
  VirtualDevice_WakePoint(point);
}

// User-interface pacing: the change interval and the refresh interval.
struct UIPacing {
  uint64_t interval, refresh;
};

UIPacing Pacing()
{
  const bool attached = g_VirtualManager && g_VirtualManager->heartbeatTime != 0;
  return attached ? UIPacing{VirtualPoint_UI_INTERVAL_MS, VirtualPoint_UI_REFRESH_MS}
                  : UIPacing{VirtualPoint_UI_IDLE_INTERVAL_MS, VirtualPoint_UI_IDLE_REFRESH_MS};
}

// The zero value of a type.
ComValue ZeroOf(uint8_t type)
{
  ComValue value;
  ComValue_Clear(&value);
  value.type = type;
  ComValue_GetSize(&value);
  return value;
}

// The value of a text form, NONE when there is none or it does not parse.
ComValue Parsed(const char* text)
{
  ComValue value;
  ComValue_Clear(&value);
  if (text) ComValue_Parse(text, &value);
  return value;
}

// A number of another numeric type converted into the point's type; false for anything else.
bool ConvertToPointType(const VirtualPoint* point, const ComValue& offered, ComValue* out)
{
  if (!ComValue_IsNumber(&offered) || !ComValue_IsNumber(&point->value)) return false;
  *out = ZeroOf(point->value.type);
  return ComValue_SetSmart(out, &offered) == 0;
}

// The slots in use, up to the last taken one.
std::span<VirtualPoint_Slot> UsedSlots(VirtualPoint* point) { return {VirtualPoint_Slots(point), point->slotsUsed}; }

// Every slot the point has room for.
std::span<VirtualPoint_Slot> AllSlots(VirtualPoint* point) { return {VirtualPoint_Slots(point), point->slotsCapacity}; }

// A free slot: the first one in the record, then an array grown when all are taken. None when
// the point has the most slots or memory is short.
VirtualPoint_Slot* FreeSlot(VirtualPoint* point)
{
  const std::span<VirtualPoint_Slot> all = AllSlots(point);
  const auto isFree = [](const VirtualPoint_Slot& slot) { return !slot.destination; };
  if (const auto free = std::find_if(all.begin(), all.end(), isFree); free != all.end()) return &*free;
  const int capacity = point->slotsCapacity;
  if (capacity == VirtualPoint_MAX_DESTINATIONS) return nullptr;
  if (capacity == 0) {
    point->firstSlot = VirtualPoint_Slot{};
    point->slotsCapacity = 1;
    return &point->firstSlot;
  }
  const int grown = std::min(capacity * 2, VirtualPoint_MAX_DESTINATIONS);
  auto* slots =
      static_cast<VirtualPoint_Slot*>(WAllocator_CallocAligned(64, sizeof(VirtualPoint_Slot) * size_t(grown)));
  if (!slots) return nullptr;
  const VirtualPoint_Slot* old = VirtualPoint_Slots(point);
  std::copy(old, old + capacity, slots);
  if (capacity > 1) WAllocator_Free(point->slots);
  point->slots = slots;
  point->slotsCapacity = uint8_t(grown);
  return &slots[capacity];
}

void Recompute(VirtualPoint* point)
{
  const VirtualPoint_Slot* slots = VirtualPoint_Slots(point);
  int used = point->slotsCapacity;
  while (used > 0 && !slots[used - 1].destination)
    --used;
  point->slotsUsed = uint8_t(used);
  point->connected = used > 0 ? 1 : 0;
}

void ReleaseLog(VirtualPoint* point)
{
  if (point->logHeld) TimeSeriesRegistry_Release(point->cold->logUuid.text, TimeSeriesRegistry_WRITER);
  point->logHeld = 0;
  if (point->cold) point->cold->logSeries = nullptr;
}

void WriteLogMeta(VirtualPoint* point, const char* deviceUuid)
{
  if (point->description[0]) {
    TimeSeriesMeta_Set(point->cold->logUuid.text, point->name, point->description);
    return;
  }
  const std::string description = std::string("VirtualPoint log ") + deviceUuid + "." + point->name;
  TimeSeriesMeta_Set(point->cold->logUuid.text, point->name, description.c_str());
}

const char* DeviceUuid(const VirtualPoint* point) { return point->device ? point->device->id.text : ""; }

// Acquires the log series of the point as its writer and formats a new one.
void StartLog(VirtualPoint* point)
{
  point->logWaiting = 0;
  const char* deviceUuid = DeviceUuid(point);
  VirtualPoint_Cold* cold = point->cold;
  TimeSeries* series = nullptr;
  const int acquired = TimeSeriesRegistry_Acquire(cold->logUuid.text, TimeSeriesRegistry_WRITER, &series);
  if (acquired != TimeSeriesRegistry_ACQUIRED && acquired != TimeSeriesRegistry_NEW) {
    VLOG(VLOG_LEVEL_WRN, kTag, "VirtualPoint: TimeSeriesRegistry_Acquire failed: %i", acquired);
    return;
  }
  cold->logSeries = series;
  point->logHeld = 1;
  if (acquired == TimeSeriesRegistry_NEW) {
    if (const int created = TimeSeries_Create(series, SystemTimeMS(nullptr), cold->logInterval, point->value.type);
        created != 0) {
      VLOG(VLOG_LEVEL_WRN, kTag, "VirtualPoint: TimeSeries_Create failed: %i", created);
      ReleaseLog(point);
      return;
    }
    if (point->unit[0]) TimeSeries_SetUnit(series, point->unit);
  }
  WriteLogMeta(point, deviceUuid);
}

// Frees what the point holds; the record itself stays.
void Release(VirtualPoint* point)
{
  ReleaseLog(point);
  json_decref(point->settings);
  WAllocator_Free(point->name);
  WAllocator_Free(point->unit);
  WAllocator_Free(point->description);
  for (VirtualPoint_Slot& slot : AllSlots(point))
    WAllocator_Free(slot.destination);
  if (point->slotsCapacity > 1) WAllocator_Free(point->slots);
  point->firstSlot = VirtualPoint_Slot{};
  point->slotsCapacity = point->slotsUsed = point->connected = 0;
  WAllocator_Free(point->cold);
  point->cold = nullptr;
}

// Set-up: 0, or -2 (a text or the settings could not be copied).
int Setup(VirtualPoint* point, json_t* json, const char* storedValue, json_t* storedSettings)
{
  point->settings = json_is_object(storedSettings) ? json_deep_copy(storedSettings) : json_object();
  const char* name = JSON_getString(json, "name", nullptr, nullptr);
  point->name = strdup_(name ? name : VirtualPoint_DEFAULT_NAME);
  point->unit = strdup_(JSON_getString(json, "unit", "", nullptr));
  point->description = strdup_(JSON_getString(json, "description", "", nullptr));
  if (!point->settings || !point->name || !point->unit || !point->description) return -2;

  point->mcp = JSON_getBool(json, "mcp", 0, nullptr) ? 1 : 0;
  // Integers outside the known ranges fall back to 0.
  const json_t* typeMember = json_object_get(json, "type");
  const json_int_t type = json_is_integer(typeMember) ? json_integer_value(typeMember) : 0;
  const uint8_t pointType = type >= 0 && type < ComValue_TypeCount ? uint8_t(type) : uint8_t(ComValue_Type_NONE);
  const json_t* directionMember = json_object_get(json, "direction");
  const json_int_t direction = json_is_integer(directionMember) ? json_integer_value(directionMember) : 0;
  point->direction = direction == VirtualPoint_OUTPUT ? uint8_t(VirtualPoint_OUTPUT) : uint8_t(VirtualPoint_INPUT);

  point->value = Parsed(storedValue ? storedValue : JSON_getString(json, "value", nullptr, nullptr));
  if (point->value.type != pointType) point->value = ZeroOf(pointType);
  point->pending = point->value;
  point->firstRead = 1;
  const ComValue defaultValue = Parsed(JSON_getString(json, "default", nullptr, nullptr));
  const ComValue pulse = Parsed(JSON_getString(json, "pulse", nullptr, nullptr));
  const json_t* intervalMember = json_object_get(json, "logInterval");
  const json_int_t interval = json_is_integer(intervalMember) ? json_integer_value(intervalMember) : 0;
  if (defaultValue.type != ComValue_Type_NONE || pulse.type != ComValue_Type_NONE || interval != 0) {
    point->cold = static_cast<VirtualPoint_Cold*>(WAllocator_Calloc(sizeof(VirtualPoint_Cold)));
    if (!point->cold) return -2;
    point->cold->defaultValue = defaultValue;
    point->cold->pulse = pulse;
    point->cold->lastReceived = pulse;
    point->isPulse = pulse.type != ComValue_Type_NONE ? 1 : 0;
  }

  if (interval != 0) {
    const std::string source = std::string("cdb-") + DeviceUuid(point) + "-" + (name ? name : "");
    uuid_GenerateHash(&point->cold->logUuid, source.c_str());
    point->cold->logInterval = uint64_t(interval);
    point->logWaiting = 1;
    if (g_SystemTimeMS_IsSet) StartLog(point);
  }
  return 0;
}

// Sets the log series aside and starts it anew at wall, with one warning: false when that
// failed (logging ends).
bool RestartLog(VirtualPoint* point, uint64_t wall, const char* why)
{
  point->cold->awaySince = 0;
  if (const int restarted = TimeSeries_Restart(point->cold->logSeries, wall); restarted != 0) {
    VLOG(VLOG_LEVEL_WRN, kTag, "VirtualPoint: TimeSeries_Create failed: %i", restarted);
    ReleaseLog(point);
    return false;
  }
  VLOG(VLOG_LEVEL_WRN, kTag, "VirtualPoint: log series %s of %s.%s %s the wall clock; set aside, started anew",
       point->cold->logUuid.text, DeviceUuid(point), point->name, why);
  point->cold->nextLogTime = 0;
  return true;
}

// The wall clock is away from the series: true once it has been so for long enough that the
// series is set aside. The first sighting starts the count.
bool AwayLongEnough(VirtualPoint_Cold* cold, uint64_t now)
{
  if (cold->awaySince == 0) cold->awaySince = std::max<uint64_t>(now, 1);
  return now - std::min(now, cold->awaySince) >= VirtualPoint_LOG_AWAY_INTERVALS * cold->logInterval;
}

// Stores the current value in the slot of the wall-clock now, once per slot.
void WorkLog(VirtualPoint* point, uint64_t now)
{
  if (!g_SystemTimeMS_IsSet) return;
  if (point->logWaiting) StartLog(point);
  if (!point->logHeld) return;
  VirtualPoint_Cold* cold = point->cold;
  TimeSeries* series = cold->logSeries;
  const uint64_t wall = SystemTimeMS(nullptr);
  // The clock went back further than a write could ever reach.
  if (series->ringCapacity == 0 && series->start > wall && series->start - wall > TimeSeries_FillSpanMS(series) &&
      (!AwayLongEnough(cold, now) || !RestartLog(point, wall, "lies ahead of")))
    return;
  // While the start lies ahead (a clock set back a little) the wait for it follows the wall
  // clock, and so does a wait reckoned then once the clock has moved on.
  if (cold->nextLogTime == 0 || wall < series->start || cold->nextLogTime > now + series->interval)
    cold->nextLogTime = TimeSeries_GetNextMonTime(series, now);
  if (now < cold->nextLogTime) return;
  uint64_t time = wall;
  int result = TimeSeries_SetValue(series, &time, &point->value, 1);
  // Refused though not before the start: too far past the file's end (the refusal is warned
  // about by the series).
  bool refused = result == TimeSeries_SET_OUTSIDE && series->ringCapacity == 0 && wall >= series->start;
  if (!refused) {
    cold->awaySince = 0;
  } else if (AwayLongEnough(cold, now)) {
    if (!RestartLog(point, wall, "was left behind by")) return;
    time = wall;
    result = TimeSeries_SetValue(series, &time, &point->value, 1);
    refused = false;
  }
  if (result < 0 && !refused) VLOG(VLOG_LEVEL_WRN, kTag, "VirtualPoint: TimeSeries_SetValue failed: %i", result);
  cold->nextLogTime = TimeSeries_GetNextMonTime(series, now);
}

// Takes each source's current value as the pending value.
void PullSources(VirtualPoint* point)
{
  for (const VirtualPoint_Slot& slot : UsedSlots(point)) {
    const char* source = slot.destination;
    if (!source) continue;
    ComValue value;
    const int result = VirtualDevice_ReceivePoint(source, &value, point);
    if (result == 0) {
      if (!Equal(value, point->pending)) {
        VirtualPoint_CopyValue(&point->pending, &value);
        Raise(point, VirtualDevice_URGENCY_RECEIVED);
        PendingChanged(point);
      }
    } else if (result != 1 && result != -100) {
      VLOG(VLOG_LEVEL_WRN, kTag, "VirtualDevice_ReceivePoint(%s.%s) failed with error code: %d", point->device->id.text,
           point->name, result);
    }
  }
}

}  // namespace

void VirtualPoint_CopyValue(ComValue* to, const ComValue* from)
{
  // Numbers, BOOL and IP fill at most the area's first 8 bytes.
  if ((from->type >= ComValue_Type_UI8 && from->type <= ComValue_Type_DOUBLE) || from->type == ComValue_Type_IP)
    std::memcpy(to, from, offsetof(ComValue, data) + 8);
  else
    *to = *from;
}

int VirtualPoint_SetValue(VirtualPoint* point, const ComValue* value)
{
  if (!point || !value) return -1;
  if (Equal(*value, point->value)) return 1;
  VirtualPoint_CopyValue(&point->value, value);
  MarkChanged(point);
  Raise(point, VirtualDevice_URGENCY_PRODUCED);
  return 0;
}

int VirtualPoint_ValueWaiting(const VirtualPoint* point)
{
  return point->firstRead || !Equal(point->value, point->pending) ? 1 : 0;
}

int VirtualPoint_GetValue(VirtualPoint* point, ComValue* out)
{
  int result = 1;
  if (VirtualPoint_ValueWaiting(point)) {
    VirtualPoint_CopyValue(&point->value, &point->pending);
    MarkChanged(point);
    point->firstRead = 0;
    result = 0;
  }
  if (out) *out = point->value;
  return result;
}

int VirtualPoint_PeekValue(VirtualPoint* point, ComValue* out)
{
  if (!point || !out) return -1;
  *out = point->value;
  return 0;
}

int VirtualPoint_ReceivedValue(VirtualPoint* point, const ComValue* value)
{
  if (point->direction == VirtualPoint_INPUT && point->connected) return VirtualPoint_REFUSED;
  if (IsPulsePoint(point)) {
    VirtualPoint_Cold* cold = point->cold;
    if (value) {
      const bool isPulse = Equal(*value, cold->pulse);
      const bool wasPulse = Equal(cold->lastReceived, cold->pulse);
      cold->lastReceived = *value;
      if (!isPulse || wasPulse) return VirtualPoint_UNCHANGED;
    }
    cold->pulseEnd = SystemTimeMS(nullptr) + VirtualPoint_PULSE_MS;
    cold->pulseUnread = 1;
    point->pending = cold->pulse;
    VirtualDevice_WakePoint(point);
    PendingChanged(point);
    return VirtualPoint_TAKEN;
  }
  if (!value) {
    VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "VirtualPoint_ReceivedValue: Non-pulse virtual point cannot receive NULL value");
    return VirtualPoint_UNUSABLE;
  }
  // A value of the point's type is compared where it stands: an unchanged value is not copied.
  const ComValue* offered = value;
  ComValue converted;
  if (value->type != point->value.type) {
    if (!ConvertToPointType(point, *value, &converted)) return VirtualPoint_UNUSABLE;
    offered = &converted;
  }
  if (Equal(*offered, point->pending)) return VirtualPoint_UNCHANGED;
  VirtualPoint_CopyValue(&point->pending, offered);
  Raise(point, VirtualDevice_URGENCY_RECEIVED);
  PendingChanged(point);
  return VirtualPoint_TAKEN;
}

int VirtualPoint_WriteValue(VirtualPoint* point, const ComValue* value)
{
  const int result = VirtualPoint_ReceivedValue(point, value);
  if (result == VirtualPoint_TAKEN) Raise(point, VirtualDevice_URGENCY_WRITTEN);
  return result;
}

int VirtualPoint_SetSettings(VirtualPoint* point, json_t* settings)
{
  if (!point) return -1;
  if (settings && !json_is_object(settings)) return -2;
  json_t* copy = settings ? json_deep_copy(settings) : json_object();
  if (!copy) return -3;
  json_decref(point->settings);
  point->settings = copy;
  Raise(point, VirtualDevice_URGENCY_SETTINGS);
  return 0;
}

json_t* VirtualPoint_GetSettings(VirtualPoint* point) { return point->settings; }

int VirtualPoint_IsConnected(VirtualPoint* point, const char* destination)
{
  const std::span<VirtualPoint_Slot> used = UsedSlots(point);
  return std::any_of(used.begin(), used.end(),
                     [&](const VirtualPoint_Slot& slot) {
                       return slot.destination && (!destination || std::strcmp(slot.destination, destination) == 0);
                     })
             ? 1
             : 0;
}

int VirtualPoint_Connect(VirtualPoint* point, const char* destination)
{
  if (VirtualPoint_IsConnected(point, destination)) return 1;
  VirtualPoint_Slot* free = FreeSlot(point);
  if (!free) return -1;
  free->destination = strdup_(destination);
  if (!free->destination) return -1;
  free->generation = 0;
  Recompute(point);
  Raise(point, VirtualDevice_URGENCY_CONNECTED);
  return 0;
}

int VirtualPoint_Disconnect(VirtualPoint* point, const char* destination)
{
  int result = 1;
  for (VirtualPoint_Slot& slot : UsedSlots(point)) {
    if (slot.destination && std::strcmp(slot.destination, destination) == 0) {
      WAllocator_Free(slot.destination);
      slot.destination = nullptr;
      slot.generation = 0;
      Raise(point, VirtualDevice_URGENCY_CONNECTED);
      result = 0;
      break;
    }
  }
  Recompute(point);
  return result;
}

json_t* VirtualPoint_GetData(VirtualPoint* point)
{
  json_t* data = json_object();
  json_t* connections = json_array();
  for (const VirtualPoint_Slot& slot : UsedSlots(point))
    if (slot.destination) json_array_append_new(connections, json_string(slot.destination));
  json_object_set_new(data, "name", json_string(point->name));
  json_object_set_new(data, "direction", json_integer(point->direction));
  json_object_set_new(data, "type", json_integer(point->value.type));
  json_object_set_new(data, "isPulse", json_boolean(IsPulsePoint(point)));
  json_object_set_new(data, "value", json_string(ComValue_ToString(&point->value)));
  json_object_set_new(data, "unit", json_string(point->unit));
  json_object_set_new(data, "description", json_string(point->description));
  json_object_set_new(data, "mcp", json_boolean(point->mcp));
  json_object_set_new(data, "settings", json_deep_copy(point->settings));
  json_object_set_new(data, "connections", connections);
  json_object_set_new(data, "logUUID", point->logHeld ? json_string(point->cold->logUuid.text) : json_null());
  return data;
}

void VirtualPoint_Work(VirtualPoint* point, uint64_t now)
{
  if (IsPulsePoint(point) && point->cold->pulseEnd && SystemTimeMS(nullptr) >= point->cold->pulseEnd) {
    point->cold->pulseEnd = 0;
    point->pending = point->cold->defaultValue;
    point->changedForConnections = 1;
    PendingChanged(point);
  }

  if (point->lastPull == 0) point->lastPull = now;
  // The slots are read only when one is taken: an unconnected point's turn stays in its
  // first cache line.
  if (point->direction == VirtualPoint_INPUT && now >= point->lastPull + VirtualPoint_PULL_MS) {
    if (point->connected) PullSources(point);
    point->lastPull = now;
  }

  if ((point->changedForConnections && now >= point->lastTransmit + VirtualPoint_TRANSMIT_MIN_MS) ||
      (!IsPulsePoint(point) && now >= point->lastTransmit + VirtualPoint_TRANSMIT_REFRESH_MS)) {
    if (point->connected)
      for (const VirtualPoint_Slot& slot : UsedSlots(point))
        if (slot.destination) VirtualDevice_TransmitPoint(point, slot.destination, &point->value);
    point->lastTransmit = now;
    point->changedForConnections = 0;
  }

  const UIPacing ui = Pacing();
  if (now >= point->lastUIUpdate + ui.interval && (point->changedForUI || now >= point->lastUIUpdate + ui.refresh) &&
      VirtualDevice_PointUpdate(point, &point->value) == 0) {
    point->changedForUI = 0;
    point->lastUIUpdate = now;
  }

  if (point->logHeld || point->logWaiting) WorkLog(point, now);
}

// The earliest time each step of VirtualPoint_Work would act, as that step tests it.
uint64_t VirtualPoint_NextWork(const VirtualPoint* point)
{
  if ((IsPulsePoint(point) && point->cold->pulseEnd) || point->logHeld || point->logWaiting || point->lastPull == 0)
    return 0;
  uint64_t next = UINT64_MAX;
  if (point->direction == VirtualPoint_INPUT) next = point->lastPull + VirtualPoint_PULL_MS;
  if (point->changedForConnections) next = std::min(next, point->lastTransmit + VirtualPoint_TRANSMIT_MIN_MS);
  if (!IsPulsePoint(point)) next = std::min(next, point->lastTransmit + VirtualPoint_TRANSMIT_REFRESH_MS);
  const UIPacing ui = Pacing();
  uint64_t uiNext = point->lastUIUpdate + ui.interval;
  if (!point->changedForUI) uiNext = std::max(uiNext, point->lastUIUpdate + ui.refresh);
  return std::min(next, uiNext);
}

int VirtualPoint_InitializePtr(VirtualDevice* device, json_t* pointJson, const char* storedValue,
                               json_t* storedSettings, VirtualPoint** out)
{
  auto* point = static_cast<VirtualPoint*>(WAllocator_CallocAligned(alignof(VirtualPoint), sizeof(VirtualPoint)));
  if (!point) {
    json_decref(pointJson);
    return -1;
  }
  point->device = device;
  const int result = Setup(point, pointJson, storedValue, storedSettings);
  json_decref(pointJson);
  if (result != 0) {
    VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "VirtualPoint_InitializePtr failed with error code: %d", result);
    Release(point);
    WAllocator_Free(point);
    return -2;
  }
  *out = point;
  return 0;
}

void VirtualPoint_DisposePtr(VirtualPoint** point)
{
  if (!point || !*point) return;
  Release(*point);
  WAllocator_Free(*point);
  *point = nullptr;
}
