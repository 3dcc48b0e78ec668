#include "Libs/DeviceCalendar/DeviceCalendarBas.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "Libs/DeviceCalendar/DeviceCalendarStore.h"
#include "Libs/DeviceCalendar/DeviceCalendarText.h"
#include "Libs/WAllocator.h"

int (*g_DeviceCalendar_SyncHook)(DeviceCalendar* calendar, uint64_t nowMs, int unused) = nullptr;
int (*g_DeviceCalendar_MigrateHook)(DeviceCalendar* calendar, const char* customer, const char* resources,
                                    int daysAhead) = nullptr;
json_t* (*g_DeviceCalendarService_ProvidersHook)() = nullptr;
uint64_t (*g_DeviceCalendarService_OnlineTimeoutHook)() = nullptr;

namespace {

uint32_t s_basGeneration = 0;

}  // namespace

uint32_t DeviceCalendar_NextBasGeneration()
{
  if (++s_basGeneration == 0) s_basGeneration = 1;
  return s_basGeneration;
}

int DeviceCalendar_BasFromJSON(const json_t* json, DeviceCalendarBasConnection* connection)
{
  if (!json_is_object(json) || !connection) return -1;
  DeviceCalendarBasConnection parsed{};
  const char* provider = json_string_value(json_object_get(json, "provider"));
  const char* customer = json_string_value(json_object_get(json, "customer"));
  const json_t* resources = json_object_get(json, "resources");
  const json_t* days = json_object_get(json, "daysAhead");
  if (!DeviceCalendar_IsProviderID(provider) || !DeviceCalendar_IsUUID(customer) || !json_is_array(resources))
    return -1;
  const size_t count = json_array_size(resources);
  if (count < 1 || count > DeviceCalendar_MAX_RESOURCES) return -1;
  for (size_t i = 0; i < count; ++i) {
    const char* resource = json_string_value(json_array_get(resources, i));
    if (!DeviceCalendar_IsUUID(resource)) return -1;
    for (size_t k = 0; k < i; ++k)
      if (strcasecmp(parsed.resources[k], resource) == 0) return -1;
    std::memcpy(parsed.resources[i], resource, 37);
  }
  parsed.count = static_cast<uint32_t>(count);
  parsed.daysAhead = DeviceCalendar_DEFAULT_DAYS_AHEAD;
  if (days && !json_is_null(days)) {
    if (!json_is_integer(days) || json_integer_value(days) < 1 ||
        json_integer_value(days) > DeviceCalendar_MAX_DAYS_AHEAD)
      return -1;
    parsed.daysAhead = static_cast<int>(json_integer_value(days));
  }
  const json_t* synced = json_object_get(json, "synced");
  if (json_is_integer(synced) && json_integer_value(synced) > 0)
    parsed.synced = static_cast<uint64_t>(json_integer_value(synced));
  std::snprintf(parsed.provider, sizeof parsed.provider, "%s", provider);
  std::memcpy(parsed.customer, customer, 37);
  *connection = parsed;
  return 0;
}

json_t* DeviceCalendar_BasToJSON(const DeviceCalendarBasConnection* connection)
{
  if (!connection) return nullptr;
  json_t* resources = json_array();
  if (!resources) return nullptr;
  for (uint32_t i = 0; i < connection->count && i < DeviceCalendar_MAX_RESOURCES; ++i)
    json_array_append_new(resources, json_string(connection->resources[i]));
  return json_pack("{s:s,s:s,s:o,s:i,s:I}", "provider", connection->provider, "customer", connection->customer,
                   "resources", resources, "daysAhead", connection->daysAhead, "synced",
                   static_cast<json_int_t>(connection->synced));
}

int DeviceCalendar_BasSameSource(const DeviceCalendarBasConnection* a, const DeviceCalendarBasConnection* b)
{
  if (!a || !b || std::strcmp(a->provider, b->provider) != 0 || strcasecmp(a->customer, b->customer) != 0 ||
      a->count != b->count)
    return 0;
  for (uint32_t i = 0; i < a->count; ++i) {
    bool found = false;
    for (uint32_t k = 0; k < b->count && !found; ++k)
      found = strcasecmp(a->resources[i], b->resources[k]) == 0;
    if (!found) return 0;
  }
  return 1;
}

int DeviceCalendar_GetBas(const DeviceCalendar* calendar, DeviceCalendarBasConnection* connection)
{
  if (!calendar || !calendar->bas) return -2;
  DeviceCalendarBasConnection parsed{};
  if (DeviceCalendar_BasFromJSON(calendar->bas, &parsed) != 0) return -1;
  if (connection) *connection = parsed;
  return 0;
}

int DeviceCalendar_IsOnline(const DeviceCalendar* calendar, uint64_t nowMs, int clockSet)
{
  if (!calendar || !clockSet) return 0;
  if (!calendar->bas) return 1;
  if (calendar->synced == 0 || calendar->synced > nowMs) return 0;
  return nowMs - calendar->synced < calendar->onlineTimeout ? 1 : 0;
}

void DeviceCalendar_SetBasStatus(DeviceCalendar* calendar, int code, const char* text)
{
  if (!calendar) return;
  calendar->basStatus = code;
  const std::string_view wanted = text ? text : "";
  const std::string_view stored = calendar->basError ? calendar->basError : "";
  if (wanted == stored) return;
  const size_t length = wanted.size() > DeviceCalendar_MAX_STATUS_TEXT
                            ? DeviceCalendarText_CutLength(wanted, DeviceCalendar_MAX_STATUS_TEXT)
                            : wanted.size();
  char* copy = nullptr;
  if (length > 0) {
    copy = static_cast<char*>(WAllocator_Alloc(length + 1));
    if (!copy) return;
    std::memcpy(copy, wanted.data(), length);
    copy[length] = '\0';
  }
  WAllocator_Free(calendar->basError);
  calendar->basError = copy;
}
