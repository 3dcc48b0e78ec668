#include "Libs/BNS/BNSSchedule.h"

#include <cstdio>
#include <cstring>

#include "Libs/File.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

namespace {

constexpr const char* kTag = "BNSSchedule";
constexpr size_t kMaxFileBytes = 16 * 1024 * 1024;
constexpr size_t kMaxPath = 72;

enum class Loaded { Missing, Damaged, Ignored, Ok };

// The protocol's rule: a JSON string that is a UUID once blanks and tabs around it are gone.
int BNSSchedule_CopyUUID(const json_t* json, char* out) { return BNSProtocol_CopyUUID(json, out); }

bool IsSeparator(char c) { return c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// One file of the folder as a JSON object of version 1. Missing and unparsable files are
// passed over silently; another version or kind is ignored with a warning.
Loaded Load(const char* uuid, const char* file, json_t** out)
{
  *out = nullptr;
  char path[kMaxPath];
  std::snprintf(path, sizeof path, "%s/%s/%s", BNSSchedule_FOLDER, uuid, file);
  if (!File_Exists(path)) return Loaded::Missing;
  size_t size = 0;
  char* bytes = static_cast<char*>(File_ReadAllToHeap(path, kMaxFileBytes, &size));
  json_t* root = bytes ? json_loadb(bytes, size, 0, nullptr) : nullptr;
  WAllocator_Free(bytes);
  if (!root) return Loaded::Damaged;
  const json_t* version = json_object_get(root, "version");
  if (!json_is_object(root) || !json_is_integer(version) || json_integer_value(version) != 1) {
    VLOG(VLOG_LEVEL_WRN, kTag, "%s: not a version %d file, ignored", path, 1);
    json_decref(root);
    return Loaded::Ignored;
  }
  *out = root;
  return Loaded::Ok;
}

bool BNSSchedule_LoadSettings(const json_t* root, BNSLegacySchedule* schedule)
{
  char id[BNSProtocol_UUID_SIZE];
  if (BNSSchedule_CopyUUID(json_object_get(root, "id"), id) != 0 || std::strcmp(id, schedule->uuid) != 0) return false;
  const json_t* customer = json_object_get(root, "customer");
  if (!json_is_string(customer)) return false;
  // An empty text (blanks aside) is no customer; anything else must be a UUID.
  const char* text = json_string_value(customer);
  while (*text == ' ' || *text == '\t')
    ++text;
  if (*text && BNSSchedule_CopyUUID(customer, schedule->customer) != 0) return false;
  const json_t* resources = json_object_get(root, "resources");
  if (!json_is_array(resources) || json_array_size(resources) > BNSSchedule_MAX_RESOURCES) return false;
  for (size_t i = 0; i < json_array_size(resources); ++i) {
    if (BNSSchedule_CopyUUID(json_array_get(resources, i), schedule->resourceIds[i]) != 0) return false;
    schedule->resources[i] = schedule->resourceIds[i];
  }
  schedule->count = static_cast<uint32_t>(json_array_size(resources));
  const json_t* days = json_object_get(root, "daysAhead");
  if (!json_is_integer(days) || json_integer_value(days) < 1 || json_integer_value(days) > BNSSchedule_MAX_DAYS_AHEAD)
    return false;
  schedule->daysAhead = static_cast<int>(json_integer_value(days));
  return true;
}

// 0, or -2 out of memory.
int ReadBookings(const json_t* root, BNSLegacySchedule* schedule)
{
  const json_t* list = json_object_get(root, "list");
  if (BNSSchedule_ReadMs(json_object_get(root, "synced"), &schedule->synced) != 0 ||
      BNSSchedule_ReadMs(json_object_get(root, "from"), &schedule->from) != 0 ||
      BNSSchedule_ReadMs(json_object_get(root, "to"), &schedule->to) != 0 || !json_is_array(list)) {
    VLOG(VLOG_LEVEL_WRN, kTag, "%s/%s is invalid, ignored", schedule->uuid, "bookings.json");
    schedule->synced = schedule->from = schedule->to = 0;
    return 0;
  }
  uint32_t skipped = 0, capped = 0;
  if (BNSProtocol_FillList(list, schedule->resources, schedule->count, BNSSchedule_ReadMs, &schedule->bookings,
                           &skipped, &capped) != 0)
    return -2;
  if (skipped > 0) VLOG(VLOG_LEVEL_WRN, kTag, "%s: %u stored bookings dropped by validation", schedule->uuid, skipped);
  if (capped > 0)
    VLOG(VLOG_LEVEL_WRN, kTag, "%s: booking cap %u reached: %u stored bookings with the latest starts dropped",
         schedule->uuid, BNSProtocol_MAX_BOOKINGS, capped);
  schedule->hasList = true;
  return 0;
}

void BNSSchedule_LoadCustomer(const json_t* root, BNSLegacySchedule* schedule)
{
  const json_t* customer = json_object_get(root, "customer");
  const json_t* resources = json_object_get(root, "resources");
  char id[BNSProtocol_UUID_SIZE];
  uint64_t fetched = 0;
  if (BNSSchedule_ReadMs(json_object_get(root, "fetched"), &fetched) != 0 || !schedule->customer[0] ||
      !json_is_object(customer) || BNSSchedule_CopyUUID(json_object_get(customer, "id"), id) != 0 ||
      !BNSProtocol_EqualsNoCase(id, schedule->customer) || !json_is_array(resources)) {
    VLOG(VLOG_LEVEL_WRN, kTag, "%s/%s is invalid or for another customer, ignored", schedule->uuid, "customer.json");
    return;
  }
  schedule->fetched = fetched;
  struct Entry {
    char id[BNSProtocol_UUID_SIZE];
    const char* name;
  } entries[BNSSchedule_MAX_RESOURCES];
  uint32_t collected = 0;
  for (size_t i = 0; i < json_array_size(resources) && collected < BNSSchedule_MAX_RESOURCES; ++i) {
    const json_t* entry = json_array_get(resources, i);
    const json_t* name = json_object_get(entry, "name");
    if (!json_is_object(entry) || !json_is_string(name)) continue;
    if (BNSSchedule_CopyUUID(json_object_get(entry, "id"), entries[collected].id) != 0) continue;
    entries[collected++].name = json_string_value(name);
  }
  char* customerName = BNSProtocol_StrdupBounded(
      json_is_string(json_object_get(customer, "name")) ? json_string_value(json_object_get(customer, "name")) : "",
      BNSSchedule_NAME_LIMIT);
  char* names[BNSSchedule_MAX_RESOURCES] = {};
  bool ok = customerName != nullptr;
  for (uint32_t r = 0; ok && r < schedule->count; ++r) {
    const char* name = "";
    for (uint32_t k = 0; k < collected; ++k)
      if (BNSProtocol_EqualsNoCase(entries[k].id, schedule->resources[r])) {
        name = entries[k].name;
        break;
      }
    names[r] = BNSProtocol_StrdupBounded(name, BNSSchedule_NAME_LIMIT);
    ok = names[r] != nullptr;
  }
  if (!ok) {
    WAllocator_Free(customerName);
    for (char* name : names)
      WAllocator_Free(name);
    return;
  }
  schedule->customerName = customerName;
  std::memcpy(schedule->resourceNames, names, sizeof names);
}

}  // namespace

int BNSSchedule_ReadMs(const json_t* json, uint64_t* ms)
{
  if (ms) *ms = 0;
  if (!json_is_integer(json)) return -1;
  const json_int_t value = json_integer_value(json);
  if (value < 0 || static_cast<uint64_t>(value) > BNSProtocol_MAX_EPOCH_S * 1000) return -2;
  if (ms) *ms = static_cast<uint64_t>(value);
  return 0;
}

int BNSSchedule_Read(const char* uuid, BNSLegacySchedule** out)
{
  if (!out) return -1;
  *out = nullptr;
  if (!uuid || !BNSProtocol_IsUUID(uuid)) return -1;
  auto* schedule = static_cast<BNSLegacySchedule*>(WAllocator_Calloc(sizeof(BNSLegacySchedule)));
  if (!schedule) return -2;
  std::memcpy(schedule->uuid, uuid, BNSProtocol_UUID_SIZE - 1);

  json_t* root = nullptr;
  const Loaded settings = Load(uuid, "schedule.json", &root);
  if (settings != Loaded::Ok || !BNSSchedule_LoadSettings(root, schedule)) {
    if (settings == Loaded::Ok) VLOG(VLOG_LEVEL_WRN, kTag, "%s/%s is invalid, ignored", uuid, "schedule.json");
    json_decref(root);
    BNSSchedule_Dispose(schedule);
    return -3;
  }
  json_decref(root);

  const Loaded bookings = Load(uuid, "bookings.json", &root);
  schedule->bookingsDamaged = bookings == Loaded::Damaged;
  const int listed = bookings == Loaded::Ok ? ReadBookings(root, schedule) : 0;
  json_decref(root);
  if (listed != 0) {
    BNSSchedule_Dispose(schedule);
    return -2;
  }
  if (Load(uuid, "customer.json", &root) == Loaded::Ok) BNSSchedule_LoadCustomer(root, schedule);
  json_decref(root);
  *out = schedule;
  return 0;
}

int BNSSchedule_IsSyncable(const BNSLegacySchedule* schedule)
{
  return schedule && schedule->customer[0] && schedule->count > 0 ? 1 : 0;
}

void BNSSchedule_Dispose(BNSLegacySchedule* schedule)
{
  if (!schedule) return;
  BNSProtocol_BookingList_Dispose(&schedule->bookings);
  WAllocator_Free(schedule->customerName);
  for (char* name : schedule->resourceNames)
    WAllocator_Free(name);
  WAllocator_Free(schedule);
}

uint32_t BNSSchedule_ParseResources(const char* text, char out[][BNSProtocol_UUID_SIZE])
{
  if (!text || !out) return 0;
  uint32_t count = 0, skipped = 0, beyond = 0;
  const char* p = text;
  while (*p) {
    while (*p && IsSeparator(*p))
      ++p;
    const char* token = p;
    while (*p && !IsSeparator(*p))
      ++p;
    const size_t length = static_cast<size_t>(p - token);
    if (length == 0) break;
    char candidate[BNSProtocol_UUID_SIZE] = "";
    if (length == BNSProtocol_UUID_SIZE - 1) {
      std::memcpy(candidate, token, length);
      candidate[length] = '\0';
    }
    bool valid = candidate[0] && BNSProtocol_IsUUID(candidate);
    for (uint32_t i = 0; valid && i < count; ++i)
      valid = !BNSProtocol_EqualsNoCase(out[i], candidate);
    if (!valid)
      ++skipped;
    else if (count == BNSSchedule_MAX_RESOURCES)
      ++beyond;
    else
      std::memcpy(out[count++], candidate, BNSProtocol_UUID_SIZE);
  }
  if (skipped > 0) VLOG(VLOG_LEVEL_WRN, kTag, "Resources: %u invalid or duplicate entries skipped", skipped);
  if (beyond > 0)
    VLOG(VLOG_LEVEL_WRN, kTag, "Resources: more than %u resources, %u skipped", BNSSchedule_MAX_RESOURCES, beyond);
  return count;
}

const char* BNSSchedule_ResourceName(const BNSLegacySchedule* schedule, const char* resource)
{
  if (!schedule || !resource) return "";
  for (uint32_t i = 0; i < schedule->count; ++i)
    if (BNSProtocol_EqualsNoCase(schedule->resources[i], resource))
      return schedule->resourceNames[i] ? schedule->resourceNames[i] : "";
  return "";
}
