#include "Libs/wScheduleV2/wSchedulesV2.h"

#include <jansson.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

#include "Libs/Communication/ComMessage.h"
#include "Libs/Communication/ComValue.h"
#include "Libs/Folder.h"
#include "Libs/Gate.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/wCom/wComSession.h"
#include "core/VornCore.h"

wSchedulesV2* g_wSchedulesV2 = nullptr;

namespace {

constexpr const char* kTag = "wSchedulesV2";

void Task(StateMachineTask* task, uint64_t now)
{
  auto* collection = static_cast<wSchedulesV2*>(task->owner);
  wSchedulesV2_Work(collection, now);
  StateMachineWorker_TellNextWork(task, wSchedulesV2_NextDue(collection, now));
}

int Answer(json_t** reply, int code, json_t* data)
{
  if (reply)
    *reply = data;
  else
    json_decref(data);
  return code;
}
int Error(json_t** reply, int code, const char* text) { return Answer(reply, code, json_string(text)); }

// The schedule the request's "uuid" names: 0, or the error answered.
int Named(wSchedulesV2* collection, const json_t* request, json_t** reply, wScheduleV2** out)
{
  const char* text = json_string_value(json_object_get(request, "uuid"));
  if (!text) return Error(reply, -1, "Missing uuid");
  if (wSchedulesV2_GetSchedule(collection, text, out) != wSchedulesV2_OK) return Error(reply, -2, "Schedule not found");
  return 0;
}

int Read(wSchedulesV2* collection, const json_t* request, json_t** reply)
{
  wScheduleV2* schedule = nullptr;
  if (const int rc = Named(collection, request, reply, &schedule); rc != 0) return rc;
  const json_t* items = json_object_get(request, "items");
  std::string text;
  wScheduleV2_GetData(schedule, json_is_false(items) ? 0 : 1, text);
  json_error_t error;
  json_t* data = json_loadb(text.data(), text.size(), 0, &error);
  if (!data) return Error(reply, -3, "Failed to read schedule");
  return Answer(reply, 0, data);
}

int Create(wSchedulesV2* collection, const json_t* request, json_t** reply)
{
  const char* name = json_string_value(json_object_get(request, "name"));
  const char* text = json_string_value(json_object_get(request, "uuid"));
  uuid id{};
  if (!text || !uuid_Validate(text) || uuid_Parse(&id, text) != 0) uuid_Generate(&id);
  wScheduleV2_OutputNames names{};
  const json_t* outputs = json_object_get(request, "outputs");
  for (size_t i = 0; i < json_array_size(outputs) && i < wScheduleV2_OUTPUTS; ++i)
    if (const char* output = json_string_value(json_array_get(outputs, i)))
      wScheduleV2_CopyOutputName(names[i], output);
  wScheduleV2* schedule = nullptr;
  if (wSchedulesV2_OpenOrCreate(collection, id.text, name ? name : "Unnamed", &names, &schedule) < 0)
    return Error(reply, -1, "Failed to create schedule");
  wScheduleV2_Save(schedule);
  return Answer(reply, 0, json_pack("{s:s,s:s}", "uuid", schedule->id.text, "name", schedule->name.c_str()));
}

int Write(wSchedulesV2* collection, const json_t* request, json_t** reply)
{
  wScheduleV2* schedule = nullptr;
  if (const int rc = Named(collection, request, reply, &schedule); rc != 0) return rc;
  char* text = json_dumps(request, JSON_COMPACT);
  const int rc = wSchedulesV2_ApplyWrite(schedule, text);
  free(text);
  if (rc != 0) return Error(reply, -3, "Failed to write schedule");
  return Answer(reply, 0, json_object());
}

int Delete(wSchedulesV2* collection, const json_t* request, json_t** reply)
{
  wScheduleV2* schedule = nullptr;
  if (const int rc = Named(collection, request, reply, &schedule); rc != 0) return rc;
  wSchedulesV2_RemoveSchedule(collection, schedule);
  return Answer(reply, 0, json_object());
}

int ItemEvents(wSchedulesV2* collection, const json_t* request, json_t** reply)
{
  wScheduleV2* schedule = nullptr;
  if (const int rc = Named(collection, request, reply, &schedule); rc != 0) return rc;
  const char* from = json_string_value(json_object_get(request, "from"));
  const char* to = json_string_value(json_object_get(request, "to"));
  if (!from || !to) return Error(reply, -3, "Missing from/to");
  const json_t* max = json_object_get(request, "max");
  const int limit = json_is_integer(max)
                        ? static_cast<int>(std::clamp<json_int_t>(json_integer_value(max), INT32_MIN, INT32_MAX))
                        : wSchedulesV2_DEFAULT_MAX_EVENTS;
  // Pages of "max" occurrences, of the answer's cap when "max" asks for all or more.
  const int pageSize = limit > 0 && limit < wSchedulesV2_MAX_ANSWER_EVENTS ? limit : wSchedulesV2_MAX_ANSWER_EVENTS;
  const json_t* pageValue = json_object_get(request, "page");
  const int page = json_is_integer(pageValue)
                       ? static_cast<int>(std::clamp<json_int_t>(json_integer_value(pageValue), 0, INT32_MAX))
                       : 0;
  const char* only = json_string_value(json_object_get(request, "item"));
  json_t* list = json_array();
  size_t listed = 0;
  wScheduleV2Item_Listing spent{};  // by the listings of this answer
  bool cut = false;                 // once an item does not fit, the later ones are not listed either
  for (wScheduleV2Item* item : schedule->items) {
    if (only && std::strcmp(item->id.text, only) != 0) continue;
    // Nor once the answer's work is spent: the items left are asked one by one.
    cut = cut || spent.evaluations >= wSchedulesV2_ANSWER_EVALUATIONS || spent.days > wScheduleV2Item_LIST_DAYS;
    wScheduleV2Item_Listing listing{};
    json_t* events = cut ? nullptr : wScheduleV2Item_GetEvents(item, from, to, pageSize, page, &listing);
    spent.evaluations += listing.evaluations;
    spent.days += listing.days;
    if (!cut && !events) continue;
    if (events && listed + json_array_size(events) > static_cast<size_t>(wSchedulesV2_MAX_ANSWER_EVENTS)) {
      json_decref(events);
      events = nullptr;
      cut = true;
    }
    if (!events) {
      json_array_append_new(list, json_pack("{s:s,s:s,s:[],s:b}", "uuid", item->id.text, "title", item->title.c_str(),
                                            "events", "cut", 1));
      continue;
    }
    listed += json_array_size(events);
    json_t* entry = json_pack("{s:s,s:s,s:o}", "uuid", item->id.text, "title", item->title.c_str(), "events", events);
    if (listing.capped) json_object_set_new(entry, "capped", json_true());
    json_array_append_new(list, entry);
  }
  return Answer(reply, 0, list);
}

// A method of the collection; without one every method answers code 0 and a null reply.
template <int (*Method)(wSchedulesV2*, const json_t*, json_t**)>
int On(void* user, ComMessage*, json_t* request, json_t** reply, uint64_t)
{
  auto* collection = static_cast<wSchedulesV2*>(user);
  if (!collection) return Answer(reply, 0, json_null());
  return Method(collection, request, reply);
}

int Discover(wSchedulesV2*, const json_t*, json_t** reply)
{
  return Answer(reply, 0, json_pack("{s:s,s:i}", "name", "wSchedulesV2", "version", 2));
}

int List(wSchedulesV2* collection, const json_t*, json_t** reply)
{
  json_t* list = json_array();
  for (const wScheduleV2* schedule : collection->schedules)
    json_array_append_new(list, json_pack("{s:s,s:s}", "uuid", schedule->id.text, "name", schedule->name.c_str()));
  return Answer(reply, 0, list);
}

// Schedules switch outputs: only encrypted requests from senders the gate admits.
constexpr ComponentSession_Method kMethods[] = {
    {"discover", Gate_Scope_USER, On<Discover>},
    {"list", Gate_Scope_USER, On<List>},
    {"read", Gate_Scope_USER, On<Read>},
    {"create", Gate_Scope_USER, On<Create>},
    {"write", Gate_Scope_USER, On<Write>},
    {"delete", Gate_Scope_USER, On<Delete>},
    {"item.events", Gate_Scope_USER, On<ItemEvents>},
};

constexpr ComponentSession_Table kSession{wSchedulesV2_SESSION_IDENTITY, wSchedulesV2_SESSION_TYPE, true, -1, kMethods};

}  // namespace

int wSchedulesV2_InitializeGlobal()
{
  if (g_wSchedulesV2) return wSchedulesV2_EXISTS;
  return wSchedulesV2_Initialize(&g_wSchedulesV2);
}

void wSchedulesV2_DisposeGlobal()
{
  wSchedulesV2_Dispose(g_wSchedulesV2);
  g_wSchedulesV2 = nullptr;
}

int wSchedulesV2_Initialize(wSchedulesV2** out)
{
  auto* collection = new (std::nothrow) wSchedulesV2{};
  if (!collection) return wSchedulesV2_NO_MEMORY;
  collection->task = StateMachineWorker_CreateTask(collection, Task, wSchedulesV2_TASK_NAME, "");
  if (!collection->task) {
    delete collection;
    return wSchedulesV2_NO_TASK;
  }
  if (Folder_CreateRecursive(wScheduleV2_FOLDER) != 0 || !Folder_Exists(wScheduleV2_FOLDER)) {
    wSchedulesV2_Dispose(collection);
    return wSchedulesV2_NO_FOLDER;
  }
  if (const int spawned = ComponentSession_Open(&collection->session, ComponentSession_Core(), &kSession, collection);
      spawned != 0) {
    VLOG_PACED(VLOG_RETRY_INTERVAL_MS, VLOG_LEVEL_ERR, kTag,
               "wSchedulesV2_Initialize: VornCore_SpawnSession failed: %i", spawned);
    wSchedulesV2_Dispose(collection);
    return wSchedulesV2_NO_SESSION;
  }
  *out = collection;
  return wSchedulesV2_OK;
}

int wSchedulesV2_GetSchedule(wSchedulesV2* collection, const char* uuidText, wScheduleV2** out)
{
  if (!collection || !uuidText) return wSchedulesV2_NOT_FOUND;
  for (wScheduleV2* schedule : collection->schedules)
    if (std::strcmp(schedule->id.text, uuidText) == 0) {
      *out = schedule;
      return wSchedulesV2_OK;
    }
  return wSchedulesV2_NOT_FOUND;
}

int wSchedulesV2_OpenOrCreate(wSchedulesV2* collection, const char* uuidText, const char* name,
                              const wScheduleV2_OutputNames* outputNames, wScheduleV2** out)
{
  if (wSchedulesV2_GetSchedule(collection, uuidText, out) == wSchedulesV2_OK) return wSchedulesV2_EXISTS;
  wScheduleV2* schedule = nullptr;
  if (wScheduleV2_Initialize(collection, uuidText, name, outputNames, &schedule) != wScheduleV2_OK)
    return wSchedulesV2_FAILED;
  // A text that was no canonical uuid got a new one, which may be open already.
  wScheduleV2* open = nullptr;
  if (wSchedulesV2_GetSchedule(collection, schedule->id.text, &open) == wSchedulesV2_OK) {
    wScheduleV2_Dispose(schedule);
    *out = open;
    return wSchedulesV2_EXISTS;
  }
  collection->schedules.push_back(schedule);
  if (collection->task) StateMachineWorker_ResumeTask(collection->task);
  *out = schedule;
  return wSchedulesV2_OK;
}

void wSchedulesV2_RemoveSchedule(wSchedulesV2* collection, wScheduleV2* schedule)
{
  if (!collection || !schedule) return;
  std::erase(collection->schedules, schedule);
  wScheduleV2_Dispose(schedule);
}

int wSchedulesV2_Holds(const wSchedulesV2* collection, const wScheduleV2* schedule)
{
  return collection && std::ranges::find(collection->schedules, schedule) != collection->schedules.end() ? 1 : 0;
}

void wSchedulesV2_Work(wSchedulesV2* collection, uint64_t monotonicMS)
{
  for (wScheduleV2* schedule : collection->schedules)
    wScheduleV2_Work(schedule, monotonicMS);
}

uint64_t wSchedulesV2_NextDue(const wSchedulesV2* collection, uint64_t monotonicMS)
{
  uint64_t due = UINT64_MAX;
  for (const wScheduleV2* schedule : collection->schedules)
    due = std::min(due, schedule->disabled ? monotonicMS + wScheduleV2_WORK_INTERVAL_MS : schedule->nextWork);
  return due;
}

int wSchedulesV2_JSON_Received(wSchedulesV2* collection, ComMessage* message, json_t* request, json_t** reply)
{
  return ComponentSession_Answer(&kSession, collection, message, request, reply, 0);
}

void wSchedulesV2_Dispose(wSchedulesV2* collection)
{
  if (!collection) return;
  ComponentSession_Close(&collection->session);
  if (collection->task) StateMachineWorker_DeleteTask(collection->task);
  for (wScheduleV2* schedule : collection->schedules)
    wScheduleV2_Dispose(schedule);
  delete collection;
}
