#include "Libs/DeviceCalendar/DeviceCalendarService.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "Libs/Communication/ComMessage.h"
#include "Libs/DateTimeMS.h"
#include "Libs/DeviceCalendar/DeviceCalendarBas.h"
#include "Libs/DeviceCalendar/DeviceCalendarState.h"
#include "Libs/DeviceCalendar/DeviceCalendarStore.h"
#include "Libs/EngineSupport/EngineSupport.h"
#include "Libs/Folder.h"
#include "Libs/JSON/JSON.h"
#include "Libs/Services/ServiceModule.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "core/VornCore.h"

DeviceCalendarService* g_DeviceCalendar = nullptr;

namespace {

constexpr const char* kTag = "DeviceCalendarService";
constexpr int kDefaultDaysAhead = DeviceCalendar_DEFAULT_DAYS_AHEAD;

json_t* Configure(void*, json_t* app)
{
  if (app && !json_is_object(app)) {
    VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "config: \"app\" is not an object, reset");
    json_decref(app);
    return json_object();
  }
  return app ? app : json_object();
}

constexpr ServiceModuleTable kTable{DeviceCalendarService_UUID,
                                    DeviceCalendarService_NAME,
                                    DeviceCalendarService_ICON,
                                    1,
                                    kTag,
                                    "Services_Register failed: %i",
                                    nullptr,
                                    Configure,
                                    DeviceCalendarService_Received,
                                    nullptr,
                                    nullptr,
                                    nullptr};

bool IsLowerUUID(const char* text)
{
  if (!DeviceCalendar_IsUUID(text)) return false;
  return std::none_of(text, text + 36, [](char c) { return std::isupper(static_cast<unsigned char>(c)); });
}

int IndexOfOpen(const DeviceCalendarService* service, const DeviceCalendar* calendar)
{
  for (int i = 0; i < service->count; ++i)
    if (service->open[i] == calendar) return i;
  return -1;
}

// Moves the parked set of this id into the calendar.
void Unpark(DeviceCalendarService* service, DeviceCalendar* calendar)
{
  for (int i = 0; i < service->parkedCount; ++i) {
    DeviceCalendarParked& parked = service->parked[i];
    if (std::strcmp(parked.id, calendar->id) != 0) continue;
    std::copy_n(parked.unknown, parked.count, calendar->unknown);
    calendar->unknownCount = parked.count;
    std::copy(service->parked + i + 1, service->parked + service->parkedCount, service->parked + i);
    if (--service->parkedCount == 0) {
      WAllocator_Free(service->parked);
      service->parked = nullptr;
    }
    return;
  }
}

void Park(DeviceCalendarService* service, const DeviceCalendar* calendar)
{
  if (calendar->unknownCount == 0) return;
  if (!service->parked) {
    service->parked = static_cast<DeviceCalendarParked*>(
        WAllocator_Calloc(sizeof(DeviceCalendarParked) * DeviceCalendarService_MAX_PARKED));
    if (!service->parked) {
      VLOG(VLOG_LEVEL_WRN, kTag, "%s: out of memory, its txids declared unknown are forgotten", calendar->id);
      return;
    }
  }
  if (service->parkedCount == DeviceCalendarService_MAX_PARKED) {
    VLOG(VLOG_LEVEL_WRN, kTag, "%s: the txids declared unknown of calendar %s are forgotten (the oldest parked)",
         calendar->id, service->parked[0].id);
    std::copy(service->parked + 1, service->parked + service->parkedCount, service->parked);
    --service->parkedCount;
  }
  DeviceCalendarParked& parked = service->parked[service->parkedCount++];
  std::memcpy(parked.id, calendar->id, sizeof parked.id);
  std::copy_n(calendar->unknown, calendar->unknownCount, parked.unknown);
  parked.count = calendar->unknownCount;
}

uint64_t Now() { return SystemTimeMS(nullptr); }

// ---- Replies -------------------------------------------------------------------------

// A failure: the code, and {"error": text} as the reply.
int Fail(json_t** reply, int code, const char* text)
{
  *reply = json_pack("{s:s}", "error", text);
  return code;
}

int NoMemory(json_t** reply) { return Fail(reply, -4, "out of memory"); }

// A success with the reply built by the caller (none: no memory).
int Done(json_t** reply, json_t* value)
{
  if (!value) return NoMemory(reply);
  *reply = value;
  return 0;
}

// The request's calendar: an "id" that is a lower-case UUID of an open calendar.
DeviceCalendar* RequestCalendar(const json_t* body, json_t** reply, int* code)
{
  const json_t* id = json_object_get(body, "id");
  if (!id || json_is_null(id)) {
    *code = Fail(reply, -1, "id required");
    return nullptr;
  }
  if (!json_is_string(id) || !IsLowerUUID(json_string_value(id))) {
    *code = Fail(reply, -1, "id is not a lower-case uuid");
    return nullptr;
  }
  DeviceCalendar* calendar = DeviceCalendarService_Find(json_string_value(id));
  if (!calendar) *code = Fail(reply, -2, "calendar not found");
  return calendar;
}

// The request's "txid", validated; none after answering the failure.
const char* RequestTxid(const json_t* body, json_t** reply, int* code)
{
  const json_t* txid = json_object_get(body, "txid");
  if (!json_is_string(txid)) {
    *code = Fail(reply, -1, "txid required");
    return nullptr;
  }
  if (!DeviceCalendar_IsTxID(json_string_value(txid))) {
    *code = Fail(reply, -1, "invalid txid");
    return nullptr;
  }
  return json_string_value(txid);
}

bool IsIndexName(const char* name)
{
  return DeviceCalendar_CheckLocalName(name, nullptr, nullptr) == 0 || DeviceCalendar_IsBasName(name);
}

// ---- Methods -------------------------------------------------------------------------

int Calendars(DeviceCalendarService* service, const json_t*, json_t** reply)
{
  json_t* list = json_array();
  if (!list) return NoMemory(reply);
  for (int i = 0; i < service->count; ++i) {
    if (json_array_append_new(list, DeviceCalendarService_CalendarJSON(service->open[i], false)) != 0) {
      json_decref(list);
      return NoMemory(reply);
    }
  }
  return Done(reply, list);
}

int Files(DeviceCalendarService*, const json_t* body, json_t** reply)
{
  int code = 0;
  DeviceCalendar* calendar = RequestCalendar(body, reply, &code);
  if (!calendar) return code;
  json_t* list = json_array();
  if (!list) return NoMemory(reply);
  for (uint32_t i = 0; i < calendar->count; ++i) {
    const DeviceCalendarFile& file = calendar->index[i];
    char etag[DeviceCalendar_ETAG_SIZE];
    DeviceCalendar_Etag(file.crc, file.size, etag);
    if (json_array_append_new(list, json_pack("{s:s,s:s,s:s}", "name", file.name, "etag", etag, "source",
                                              file.bas ? "bas" : "local")) != 0) {
      json_decref(list);
      return NoMemory(reply);
    }
  }
  return Done(reply, list);
}

int Read(DeviceCalendarService*, const json_t* body, json_t** reply)
{
  int code = 0;
  DeviceCalendar* calendar = RequestCalendar(body, reply, &code);
  if (!calendar) return code;

  // The listed names, sorted for lookups.
  const json_t* names = json_object_get(body, "names");
  std::vector<std::string_view> wanted;
  const bool filtered = names && !json_is_null(names);
  if (filtered) {
    if (!json_is_array(names) || json_array_size(names) > DeviceCalendar_MAX_FILES)
      return Fail(reply, -1, "names must be an array of at most 512 file names");
    wanted.reserve(json_array_size(names));
    size_t i;
    const json_t* name;
    json_array_foreach(names, i, name)
    {
      if (!json_is_string(name) || !IsIndexName(json_string_value(name)))
        return Fail(reply, -1, "invalid file name in names");
      wanted.emplace_back(json_string_value(name));
    }
    std::sort(wanted.begin(), wanted.end());
  }
  const json_t* afterValue = json_object_get(body, "after");
  const char* after = nullptr;
  if (afterValue && !json_is_null(afterValue)) {
    if (!json_is_string(afterValue) || json_string_length(afterValue) > DeviceCalendarService_MAX_NAME)
      return Fail(reply, -1, "after must be a file name");
    after = json_string_value(afterValue);
  }
  if (DeviceCalendar_FinishJournal(calendar) != 0)
    return Fail(reply, -7, "an earlier commit could not be finished on disk");

  json_t* files = json_array();
  if (!files) return NoMemory(reply);
  const char* next = nullptr;
  size_t pageBytes = 0;
  // The index is in the index order: the page starts right after "after".
  const DeviceCalendarFile* first = after ? std::upper_bound(calendar->index, calendar->index + calendar->count, after,
                                                             [](const char* name, const DeviceCalendarFile& file) {
                                                               return DeviceCalendar_CompareNames(name, file.name) < 0;
                                                             })
                                          : calendar->index;
  for (uint32_t i = uint32_t(first - calendar->index); i < calendar->count; ++i) {
    const DeviceCalendarFile& file = calendar->index[i];
    if (filtered && !std::binary_search(wanted.begin(), wanted.end(), std::string_view(file.name))) continue;
    if (json_array_size(files) > 0 && pageBytes + file.size > DeviceCalendarService_PAGE_BYTES) {
      next = json_string_value(json_object_get(json_array_get(files, json_array_size(files) - 1), "name"));
      break;
    }
    // A read that has to reload the calendar rebuilds the index: the name is kept apart.
    char name[DeviceCalendarService_MAX_NAME + 1];
    std::snprintf(name, sizeof name, "%s", file.name);
    char* text = nullptr;
    size_t length = 0;
    const int read = DeviceCalendar_ReadFile(calendar, int(i), &text, &length);
    if (read == -4) {
      json_decref(files);
      return NoMemory(reply);
    }
    if (read != 0) {
      VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "read %s/%s: unreadable (%d), skipped", calendar->id, name, read);
      continue;
    }
    const std::string_view content(text, length);
    if (content.find('\0') != std::string_view::npos || !DeviceCalendarStore_IsUtf8(content)) {
      VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "read %s/%s: not UTF-8, skipped", calendar->id, name);
      wFree(text);
      continue;
    }
    // The read has corrected the entry if the file changed on disk.
    char etag[DeviceCalendar_ETAG_SIZE];
    DeviceCalendar_Etag(calendar->index[i].crc, calendar->index[i].size, etag);
    // Checked above: the text needs no second check.
    json_t* entry = json_pack("{s:s,s:s,s:o}", "name", name, "etag", etag, "ics", json_stringn_nocheck(text, length));
    wFree(text);
    if (json_array_append_new(files, entry) != 0) {
      json_decref(files);
      return NoMemory(reply);
    }
    pageBytes += length;
  }
  return Done(reply,
              json_pack("{s:o,s:s?,s:I}", "files", files, "next", next, "revision", json_int_t(calendar->revision)));
}

// The failure reply of a refused commit.
int CommitRefused(DeviceCalendar* calendar, const char* txid, const DeviceCalendarOp* ops,
                  const DeviceCalendarCommitResult& result, json_t** reply)
{
  VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "commit %s/%s refused: %d %s (operation %d)", calendar->id, txid, result.code,
               result.message ? result.message : "", result.index);
  json_t* value = json_pack("{s:s,s:i}", "error", result.message ? result.message : "refused", "index", result.index);
  if (!value) return NoMemory(reply);
  int failed = 0;
  if (result.index >= 0) failed |= json_object_set_new(value, "name", json_string(ops[result.index].name));
  if (result.code == -409) {
    if (result.index < 0)
      failed |= json_object_set_new(value, "revision", json_integer(json_int_t(result.revision)));
    else
      failed |= json_object_set_new(value, "etag", result.etag[0] ? json_string(result.etag) : json_null());
  }
  if (failed) {
    json_decref(value);
    return NoMemory(reply);
  }
  *reply = value;
  return result.code;
}

int Commit(DeviceCalendarService*, const json_t* body, json_t** reply)
{
  int code = 0;
  DeviceCalendar* calendar = RequestCalendar(body, reply, &code);
  if (!calendar) return code;
  const char* txid = RequestTxid(body, reply, &code);
  if (!txid) return code;
  const json_t* ifRevisionValue = json_object_get(body, "ifRevision");
  const bool hasIfRevision = ifRevisionValue && !json_is_null(ifRevisionValue);
  if (hasIfRevision && (!json_is_integer(ifRevisionValue) || json_integer_value(ifRevisionValue) < 0))
    return Fail(reply, -1, "ifRevision must be a non-negative integer");
  const json_t* list = json_object_get(body, "ops");
  if (!json_is_array(list) || json_array_size(list) == 0) return Fail(reply, -1, "ops must be a non-empty array");
  if (json_array_size(list) > DeviceCalendar_MAX_OPS) return Fail(reply, -6, "more than 512 operations");

  std::vector<DeviceCalendarOp> ops(json_array_size(list));
  for (size_t i = 0; i < ops.size(); ++i) {
    const json_t* element = json_array_get(list, i);
    const char* refusal = nullptr;
    const json_t* op = json_object_get(element, "op");
    const json_t* name = json_object_get(element, "name");
    const json_t* ifMatch = json_object_get(element, "ifMatch");
    const json_t* ics = json_object_get(element, "ics");
    const char* opText = json_string_value(op);
    const bool put = opText && std::strcmp(opText, "put") == 0;
    if (!json_is_object(element))
      refusal = "an operation must be an object";
    else if (!put && !(opText && std::strcmp(opText, "remove") == 0))
      refusal = "op must be put or remove";
    else if (!json_is_string(name))
      refusal = "name required";
    else if (ifMatch && !json_is_null(ifMatch) &&
             (!json_is_string(ifMatch) || json_string_length(ifMatch) > DeviceCalendarService_MAX_ETAG))
      refusal = "ifMatch must be an etag";
    else if (put && !json_is_string(ics))
      refusal = "ics required";
    if (refusal) {
      *reply = json_pack("{s:s,s:i}", "error", refusal, "index", int(i));
      return -1;
    }
    ops[i] = {put ? DeviceCalendar_OP_PUT : DeviceCalendar_OP_REMOVE, json_string_value(name),
              put ? json_string_value(ics) : nullptr, put ? uint32_t(json_string_length(ics)) : 0,
              json_is_string(ifMatch) ? json_string_value(ifMatch) : nullptr};
  }

  DeviceCalendarCommitResult result{};
  const uint64_t ifRevision = hasIfRevision ? uint64_t(json_integer_value(ifRevisionValue)) : 0;
  const int committed = DeviceCalendar_Commit(calendar, ops.data(), uint32_t(ops.size()), txid, hasIfRevision,
                                              ifRevision, false, DeviceCalendarService_Region(), &result);
  if (committed < 0) return CommitRefused(calendar, txid, ops.data(), result, reply);

  json_t* etags = json_object();
  if (!etags) return NoMemory(reply);
  for (const DeviceCalendarOp& op : ops) {
    if (op.op == DeviceCalendar_OP_PUT) {
      char etag[DeviceCalendar_ETAG_SIZE];
      DeviceCalendar_EtagOf(op.ics, op.length, etag);
      if (json_object_set_new(etags, op.name, json_string(etag)) != 0) {
        json_decref(etags);
        return NoMemory(reply);
      }
    } else {
      json_object_del(etags, op.name);
    }
  }
  return Done(reply, json_pack("{s:s,s:I,s:o}", "txid", txid, "revision", json_int_t(result.revision), "etags", etags));
}

int Tx(DeviceCalendarService*, const json_t* body, json_t** reply)
{
  int code = 0;
  DeviceCalendar* calendar = RequestCalendar(body, reply, &code);
  if (!calendar) return code;
  const char* txid = RequestTxid(body, reply, &code);
  if (!txid) return code;
  uint64_t revision = 0;
  const int queried = DeviceCalendar_QueryTx(calendar, txid, &revision);
  if (queried == 0) return Done(reply, json_pack("{s:s,s:I}", "state", "committed", "revision", json_int_t(revision)));
  if (queried == -2) return Done(reply, json_pack("{s:s}", "state", "unknown"));
  return Fail(reply, -7, "an earlier commit could not be finished on disk");
}

int Meta(DeviceCalendarService*, const json_t* body, json_t** reply)
{
  int code = 0;
  DeviceCalendar* calendar = RequestCalendar(body, reply, &code);
  if (!calendar) return code;
  const json_t* name = json_object_get(body, "name");
  if (name && !json_is_null(name)) {
    if (!json_is_string(name)) return Fail(reply, -1, "name must be a string");
    // A name with a NUL inside is not a display name; the store sees only its first part.
    const int stored = std::strlen(json_string_value(name)) == json_string_length(name)
                           ? DeviceCalendar_SetName(calendar, json_string_value(name))
                           : -1;
    if (stored == -1) return Fail(reply, -1, "name must be 1-128 bytes without control characters");
    if (stored < 0) return Fail(reply, stored, "the name could not be stored");
  }
  return Done(reply, DeviceCalendarService_CalendarJSON(calendar, true));
}

// A string UUID.
bool IsUUIDValue(const json_t* value)
{
  return json_is_string(value) && DeviceCalendar_IsUUID(json_string_value(value));
}

// 1 when the provider list names this provider exactly.
bool KnownProvider(const json_t* providers, const char* provider)
{
  size_t i;
  const json_t* entry;
  json_array_foreach(providers, i, entry)
  {
    const char* id = json_string_value(json_object_get(entry, "id"));
    if (id && std::strcmp(id, provider) == 0) return true;
  }
  return false;
}

int Connect(DeviceCalendarService*, const json_t* body, json_t** reply)
{
  int code = 0;
  DeviceCalendar* calendar = RequestCalendar(body, reply, &code);
  if (!calendar) return code;
  const char* provider = json_string_value(json_object_get(body, "provider"));
  if (!provider || !DeviceCalendar_IsProviderID(provider)) return Fail(reply, -1, "provider must be a provider id");
  if (!g_DeviceCalendarService_ProvidersHook) return Fail(reply, -5, "no booking system engine is running");
  json_t* providers = g_DeviceCalendarService_ProvidersHook();
  if (!providers) return NoMemory(reply);
  const bool known = KnownProvider(providers, provider);
  json_decref(providers);
  if (!known) return Fail(reply, -1, "unknown provider");

  DeviceCalendarBasConnection connection{};
  std::snprintf(connection.provider, sizeof connection.provider, "%s", provider);
  const json_t* customer = json_object_get(body, "customer");
  if (!IsUUIDValue(customer)) return Fail(reply, -1, "customer must be a uuid");
  std::snprintf(connection.customer, sizeof connection.customer, "%s", json_string_value(customer));
  const json_t* resources = json_object_get(body, "resources");
  constexpr const char* kResourcesText = "resources must be a non-empty array of uuids";
  if (!json_is_array(resources) || json_array_size(resources) == 0) return Fail(reply, -1, kResourcesText);
  if (json_array_size(resources) > DeviceCalendarService_MAX_RESOURCES)
    return Fail(reply, -6, "more than 16 resources");
  size_t i;
  const json_t* resource;
  json_array_foreach(resources, i, resource)
  {
    if (!IsUUIDValue(resource)) return Fail(reply, -1, kResourcesText);
    for (uint32_t k = 0; k < connection.count; ++k)
      if (strcasecmp(connection.resources[k], json_string_value(resource)) == 0)
        return Fail(reply, -1, "a resource is listed twice");
    std::snprintf(connection.resources[connection.count++], sizeof connection.resources[0], "%s",
                  json_string_value(resource));
  }
  const json_t* days = json_object_get(body, "daysAhead");
  connection.daysAhead = kDefaultDaysAhead;
  if (days && !json_is_null(days)) {
    if (!json_is_integer(days) || json_integer_value(days) < 1 ||
        json_integer_value(days) > DeviceCalendar_MAX_DAYS_AHEAD)
      return Fail(reply, -1, "daysAhead must be an integer 1-365");
    connection.daysAhead = int(json_integer_value(days));
  }
  const int set = DeviceCalendar_SetBas(calendar, &connection);
  if (set == -1) return Fail(reply, -1, "invalid connection");
  if (set != 0) return Fail(reply, set == -4 ? -4 : -7, "the connection could not be stored; nothing was changed");
  DeviceCalendar_RequestSync(calendar, Now());
  return Done(reply, DeviceCalendarService_CalendarJSON(calendar, true));
}

int Disconnect(DeviceCalendarService*, const json_t* body, json_t** reply)
{
  int code = 0;
  DeviceCalendar* calendar = RequestCalendar(body, reply, &code);
  if (!calendar) return code;
  if (const int set = DeviceCalendar_SetBas(calendar, nullptr); set != 0)
    return Fail(reply, set == -4 ? -4 : -7, "the connection could not be removed; nothing was changed");
  return Done(reply, DeviceCalendarService_CalendarJSON(calendar, true));
}

int Sync(DeviceCalendarService* service, const json_t* body, json_t** reply)
{
  constexpr const char* kNoEngine = "no booking system engine is running";
  int queued = 0, inFlight = 0;
  const auto ask = [&](DeviceCalendar* calendar) {
    const int asked = g_DeviceCalendar_SyncHook(calendar, Now(), 0);
    queued += asked == 0;
    inFlight += asked == 1;
  };
  const json_t* id = json_object_get(body, "id");
  if (id && !json_is_null(id)) {
    int code = 0;
    DeviceCalendar* calendar = RequestCalendar(body, reply, &code);
    if (!calendar) return code;
    if (!calendar->bas) return Fail(reply, -9, "the calendar is not connected to a booking system");
    if (!g_DeviceCalendar_SyncHook) return Fail(reply, -5, kNoEngine);
    ask(calendar);
  } else {
    if (!g_DeviceCalendar_SyncHook) return Fail(reply, -5, kNoEngine);
    // The hook may not change the open list, but a copy keeps the walk safe if it does.
    DeviceCalendar* open[DeviceCalendarService_MAX_OPEN];
    const int count = service->count;
    std::copy_n(service->open, count, open);
    for (int i = 0; i < count; ++i)
      if (open[i]->bas) ask(open[i]);
  }
  return Done(reply, json_pack("{s:i,s:i}", "queued", queued, "inFlight", inFlight));
}

int Providers(DeviceCalendarService*, const json_t*, json_t** reply)
{
  json_t* list = json_array();
  if (!list) return NoMemory(reply);
  if (!g_DeviceCalendarService_ProvidersHook) return Done(reply, list);
  json_t* providers = g_DeviceCalendarService_ProvidersHook();
  if (!providers) {
    json_decref(list);
    return NoMemory(reply);
  }
  size_t i;
  const json_t* entry;
  int failed = 0;
  json_array_foreach(providers, i, entry)
  {
    const json_t* id = json_object_get(entry, "id");
    const json_t* name = json_object_get(entry, "name");
    const json_t* url = json_object_get(entry, "url");
    if (!json_is_string(id) || !json_is_string(name) || !json_is_string(url)) continue;
    failed |= json_array_append_new(list, json_pack("{s:O,s:O,s:O}", "id", id, "name", name, "url", url));
  }
  json_decref(providers);
  if (failed) {
    json_decref(list);
    return NoMemory(reply);
  }
  return Done(reply, list);
}

using MethodFn = int (*)(DeviceCalendarService* service, const json_t* body, json_t** reply);

struct Method {
  const char* name;
  MethodFn handle;
};

constexpr Method kMethods[] = {
    {"calendars", Calendars},
    {"files", Files},
    {"read", Read},
    {"commit", Commit},
    {"tx", Tx},
    {"meta", Meta},
    {"connect", Connect},
    {"disconnect", Disconnect},
    {"sync", Sync},
    {"providers", Providers},
};

}  // namespace

int DeviceCalendarService_Initialize()
{
  const int created = ServiceModule_Create(&g_DeviceCalendar, kTable);
  if (created != 0) return created;
  Service* service = g_DeviceCalendar->service;
  json_t* app = Service_GetConfig(service);
  if (!json_is_object(app)) {
    json_decref(app);
    app = json_object();
  }
  if (const int stored = Service_SetConfig(service, app); stored < 0)
    VLOG(VLOG_LEVEL_ERR, kTag, "could not store the config: %i", stored);
  if (Folder_Create(DeviceCalendar_FOLDER) < 0)
    VLOG(VLOG_LEVEL_ERR, kTag, "could not create %s/", DeviceCalendar_FOLDER);
  DeviceCalendarService_RecoverAll();
  return 0;
}

void DeviceCalendarService_Dispose()
{
  if (DeviceCalendarService* service = g_DeviceCalendar) {
    for (int i = 0; i < service->count; ++i)
      DeviceCalendar_Dispose(service->open[i]);
    service->count = 0;
    WAllocator_Free(service->parked);
    service->parked = nullptr;
    service->parkedCount = 0;
  }
  ServiceModule_Destroy(&g_DeviceCalendar, kTable);
}

int DeviceCalendarService_Open(const char* id, const char* name, DeviceCalendar** out)
{
  DeviceCalendarService* service = g_DeviceCalendar;
  if (!service || !out || !DeviceCalendar_IsUUID(id)) return DeviceCalendarService_BAD_ARGUMENT;
  if (DeviceCalendar* open = DeviceCalendarService_Find(id)) {
    *out = open;
    return DeviceCalendarService_OPENED;
  }
  if (service->count == DeviceCalendarService_MAX_OPEN) {
    if (!service->warned)
      VLOG(VLOG_LEVEL_WRN, kTag, "more than %d calendars: %s not opened", DeviceCalendarService_MAX_OPEN, id);
    service->warned = 1;
    return DeviceCalendarService_TOO_MANY;
  }
  DeviceCalendar* calendar = nullptr;
  if (const int opened = DeviceCalendar_Open(id, name, Now(), &calendar); opened != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "calendar %s could not be opened: %d", id, opened);
    return DeviceCalendarService_NOT_OPENED;
  }
  Unpark(service, calendar);
  if (g_DeviceCalendarService_OnlineTimeoutHook) calendar->onlineTimeout = g_DeviceCalendarService_OnlineTimeoutHook();
  service->open[service->count++] = calendar;
  *out = calendar;
  return DeviceCalendarService_OPENED;
}

int DeviceCalendarService_Close(DeviceCalendar* calendar)
{
  DeviceCalendarService* service = g_DeviceCalendar;
  const int at = service && calendar ? IndexOfOpen(service, calendar) : -1;
  if (at < 0) return -1;
  Park(service, calendar);
  DeviceCalendar_Dispose(calendar);
  std::copy(service->open + at + 1, service->open + service->count, service->open + at);
  service->open[--service->count] = nullptr;
  service->warned = 0;
  return 0;
}

DeviceCalendar* DeviceCalendarService_Find(const char* id)
{
  const DeviceCalendarService* service = g_DeviceCalendar;
  if (!service || !id) return nullptr;
  for (int i = 0; i < service->count; ++i)
    if (strcasecmp(service->open[i]->id, id) == 0) return service->open[i];
  return nullptr;
}

void DeviceCalendarService_RecoverAll()
{
  std::vector<std::string> pending;
  // A folder that cannot be read to its end still has the calendars found so far recovered.
  EngineSupport_Walk(DeviceCalendar_FOLDER, EngineSupport_WalkOptions{}, [&pending](const EngineSupport_Entry& item) {
    if (!DeviceCalendar_IsUUID(item.name)) return 0;
    const std::string journal = item.path + "/" + DeviceCalendar_JOURNAL;
    struct stat status {};
    if (stat(journal.c_str(), &status) == 0) pending.emplace_back(item.name);
    return 0;
  });
  for (const std::string& name : pending) {
    const int recovered = DeviceCalendar_Recover(name.c_str());
    VLOG(VLOG_LEVEL_WRN, kTag, "calendar %s: interrupted commit finished (%d)", name.c_str(), recovered);
  }
}

const char* DeviceCalendarService_Region()
{
  static char s_region[DeviceCalendarService_MAX_REGION + 1];
  json_t* config = nullptr;
  if (VornCore_ReadConfig(&config) != 0 || !config) return nullptr;
  const char* text = JSON_getString(config, "timezone/region", nullptr, nullptr);
  const size_t length = text ? std::strlen(text) : 0;
  bool safe = length >= 1 && length <= DeviceCalendarService_MAX_REGION && text[0] != '/' && text[length - 1] != '/' &&
              !std::strstr(text, "..");
  for (size_t i = 0; safe && i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    safe = std::isalnum(c) || c == '_' || c == '+' || c == '-' || c == '/';
  }
  if (safe) std::memcpy(s_region, text, length + 1);
  json_decref(config);
  return safe ? s_region : nullptr;
}

void DeviceCalendarColor_FromUUID(const char* id, char out[DeviceCalendarColor_SIZE])
{
  out[0] = '\0';
  if (!DeviceCalendar_IsUUID(id)) return;
  unsigned hue = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(id[i])));
    hue = hue * 16 + unsigned(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  hue %= 360;
  const int distance = int(hue % 120) - 60;
  const int x = (60 - (distance < 0 ? -distance : distance)) * 149 / 60;
  // Red, green, blue by the sector of the hue.
  static constexpr int kSectors[6][3] = {{149, -1, 0}, {-1, 149, 0}, {0, 149, -1},
                                         {0, -1, 149}, {-1, 0, 149}, {149, 0, -1}};
  unsigned char rgb[3];  // 40 to 189
  for (int c = 0; c < 3; ++c)
    rgb[c] = static_cast<unsigned char>((kSectors[hue / 60][c] < 0 ? x : kSectors[hue / 60][c]) + 40);
  std::snprintf(out, DeviceCalendarColor_SIZE, "#%02x%02x%02x", rgb[0], rgb[1], rgb[2]);
}

json_t* DeviceCalendarService_BasJSON(DeviceCalendar* calendar)
{
  DeviceCalendarBasConnection connection{};
  const int got = DeviceCalendar_GetBas(calendar, &connection);
  if (got == -2) return json_null();
  const char* error = calendar->basError ? calendar->basError : "";
  if (got != 0) {
    connection = {};
    if (!*error) error = "invalid connection in calendar.json";
  }
  json_t* resources = json_array();
  for (uint32_t i = 0; resources && i < connection.count; ++i)
    if (json_array_append_new(resources, json_string(connection.resources[i])) != 0) {
      json_decref(resources);
      resources = nullptr;
    }
  if (!resources) return nullptr;
  const int online = DeviceCalendar_IsOnline(calendar, Now(), g_SystemTimeMS_IsSet);
  return json_pack("{s:s,s:s,s:o,s:i,s:b,s:I,s:i,s:s}", "provider", connection.provider, "customer",
                   connection.customer, "resources", resources, "daysAhead", connection.daysAhead, "online", online,
                   "synced", json_int_t(calendar->synced), "lastStatus", calendar->basStatus, "lastError", error);
}

json_t* DeviceCalendarService_CalendarJSON(DeviceCalendar* calendar, bool withCreated)
{
  char color[DeviceCalendarColor_SIZE];
  DeviceCalendarColor_FromUUID(calendar->id, color);
  json_t* bas = DeviceCalendarService_BasJSON(calendar);
  if (!bas) return nullptr;
  json_t* value = json_pack("{s:s,s:s,s:s,s:s?,s:I,s:i,s:o}", "id", calendar->id, "name",
                            calendar->name ? calendar->name : DeviceCalendar_DEFAULT_NAME, "color", color, "tz",
                            DeviceCalendarService_Region(), "revision", json_int_t(calendar->revision), "count",
                            int(calendar->count), "bas", bas);
  if (value && withCreated && json_object_set_new(value, "created", json_integer(json_int_t(calendar->created))) != 0) {
    json_decref(value);
    return nullptr;
  }
  return value;
}

int DeviceCalendarService_Received(void* context, ComMessage* message, json_t* body, json_t** reply, uint64_t)
{
  auto* service = static_cast<DeviceCalendarService*>(context);
  if (!service || service != g_DeviceCalendar) return Fail(reply, -5, "service not running");
  const bool hasMethod = message && message->method.type == ComValue_Type_STRING;
  if (!hasMethod) return Fail(reply, -3, "method required");
  if (body && !json_is_object(body)) return Fail(reply, -1, "the request must be an object");
  const char* method = reinterpret_cast<const char*>(message->method.data);
  for (const Method& entry : kMethods) {
    if (std::strcmp(entry.name, method) != 0) continue;
    json_t* empty = body ? nullptr : json_object();
    const int code = entry.handle(service, body ? body : empty, reply);
    json_decref(empty);
    return code;
  }
  return Fail(reply, -3, "unknown method");
}
