#include "Libs/Replay/Replay.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "Libs/Communication/ComMessage.h"
#include "Libs/Communication/ComValue.h"
#include "Libs/Gate.h"
#include "Libs/Replay/ReplaySession.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/TimeSeries/TimeSeriesMeta.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/uuid.h"
#include "Libs/wCom/wComSession.h"

Replay* g_Replay = nullptr;

namespace {

constexpr const char* kTag = "Replay";
constexpr std::string_view kVisuals[] = {"line", "step", "bars", "area", "points"};

int Error(const char* text, json_t** reply)
{
  *reply = json_string(text);
  return -1;
}

json_t* Ok() { return json_pack("{s:b}", "ok", 1); }

// One "List" entry per named series that opens.
void AppendEntry(const char* uuidText, const char* name, const char* description, void* user)
{
  if (!name || !*name) return;
  TimeSeries series{};
  if (TimeSeries_Initialize(&series, uuidText) != TimeSeries_OPEN_READ) {
    TimeSeries_Dispose(&series);
    return;
  }
  char unit[TimeSeries_UNIT_SIZE + 1] = {};
  std::memcpy(unit, series.unit, TimeSeries_UNIT_SIZE);
  json_t* entry = json_pack("{s:s, s:s, s:I, s:I, s:I, s:i, s:s}", "id", uuidText, "name", name, "start",
                            json_int_t(series.start), "end", json_int_t(TimeSeries_GetEndTime(&series)), "interval",
                            json_int_t(series.interval), "type", int(series.type), "unit", unit);
  TimeSeries_Dispose(&series);
  if (!entry) return;
  if (description && *description) json_object_set_new(entry, "description", json_string(description));
  double x = 0, y = 0;
  if (TimeSeriesMeta_GetInsights(uuidText, &x, &y) == 0)
    json_object_set_new(entry, "insights", json_pack("{s:f, s:f}", "x", x, "y", y));
  char* visual = nullptr;
  if (TimeSeriesMeta_GetVisual(uuidText, &visual) == 0) json_object_set_new(entry, "visual", json_string(visual));
  WAllocator_Free(visual);
  json_array_append_new(static_cast<json_t*>(user), entry);
}

int List(json_t** reply)
{
  json_t* items = json_array();
  TimeSeriesMeta_EnumerateAll(AppendEntry, items);
  *reply = json_pack("{s:o}", "items", items);
  return 0;
}

double Number(const json_t* request, const char* key)
{
  const json_t* value = json_object_get(request, key);
  return json_is_number(value) ? json_number_value(value) : 0;
}

// The series meta methods. "id" must be a uuid text of exactly 36 characters: a longer text
// would name the series of its first 36.
int Meta(std::string_view method, json_t* request, json_t** reply)
{
  const char* id = json_string_value(json_object_get(request, "id"));
  if (!id || !*id) return Error("Missing id", reply);
  const bool valid = uuid_Validate(id) == 1;
  if (method == "SetInsights") {
    if (!valid || TimeSeriesMeta_SetInsights(id, Number(request, "x"), Number(request, "y")) != 0)
      return Error("Failed to store insights placement", reply);
  } else if (method == "ClearInsights") {
    if (!valid || TimeSeriesMeta_ClearInsights(id) < 0) return Error("Failed to clear insights placement", reply);
  } else if (method == "SetVisual") {
    const char* visual = json_string_value(json_object_get(request, "visual"));
    if (visual && !*visual) visual = nullptr;
    if (visual && std::find(std::begin(kVisuals), std::end(kVisuals), visual) == std::end(kVisuals))
      return Error("Unknown visual", reply);
    if (!valid || TimeSeriesMeta_SetVisual(id, visual) != 0) return Error("Failed to store visual", reply);
  } else {
    if (!valid || TimeSeriesMeta_ClearVisual(id) < 0) return Error("Failed to clear visual", reply);
  }
  *reply = Ok();
  return 0;
}

int NewSession(void* replay, ComMessage* message, json_t*, json_t** reply, uint64_t)
{
  ReplaySession* session = nullptr;
  if (Replay_NewSession(static_cast<Replay*>(replay), message, &session) != 0)
    return Error("Failed to start replay session", reply);
  *reply = json_pack("{s:s}", "id", session->id.text);
  return 0;
}

int Discover(void*, ComMessage*, json_t*, json_t** reply, uint64_t)
{
  *reply = json_pack("{s:s, s:i}", "name", "Replay", "version", Replay_VERSION);
  return 0;
}

int ListMethod(void*, ComMessage*, json_t*, json_t** reply, uint64_t) { return List(reply); }

template <const char* Name>
int MetaMethod(void*, ComMessage*, json_t* request, json_t** reply, uint64_t)
{
  return Meta(Name, request, reply);
}

constexpr char kSetInsights[] = "SetInsights";
constexpr char kClearInsights[] = "ClearInsights";
constexpr char kSetVisual[] = "SetVisual";
constexpr char kClearVisual[] = "ClearVisual";

constexpr ComponentSession_Method kMethods[] = {
    {"Discover", Gate_Scope_USER, Discover},
    {"List", Gate_Scope_USER, ListMethod},
    {kSetInsights, Gate_Scope_USER, MetaMethod<kSetInsights>},
    {kClearInsights, Gate_Scope_USER, MetaMethod<kClearInsights>},
    {kSetVisual, Gate_Scope_USER, MetaMethod<kSetVisual>},
    {kClearVisual, Gate_Scope_USER, MetaMethod<kClearVisual>},
    {"NewSession", Gate_Scope_USER, NewSession},
};

constexpr ComponentSession_Table kSession{Replay_SESSION_IDENTITY, Replay_SESSION_TYPE, true, -1, kMethods};

}  // namespace

int Replay_Initialize()
{
  if (g_Replay) return 1;
  auto* replay = static_cast<Replay*>(WAllocator_Calloc(sizeof(Replay)));
  if (!replay) return -1;
  LinkedList_Initialize(&replay->sessions);
  replay->task = StateMachineWorker_CreateTask(replay, Replay_Work, Replay_TASK, "");
  if (!replay->task) {
    WAllocator_Free(replay);
    return -1;
  }
  if (const int spawned = ComponentSession_Open(&replay->session, ComponentSession_Core(), &kSession, replay);
      spawned != 0)
    VLOG(VLOG_LEVEL_ERR, kTag, "Replay_Initialize: VornCore_SpawnSession failed: %i", spawned);
  g_Replay = replay;
  return 0;
}

void Replay_Dispose()
{
  Replay* replay = g_Replay;
  if (!replay) return;
  while (auto* session = static_cast<ReplaySession*>(LinkedList_RemoveFirst(&replay->sessions)))
    ReplaySession_Dispose(&session);
  LinkedList_Dispose(&replay->sessions);
  ComponentSession_Close(&replay->session);
  StateMachineWorker_DeleteTask(replay->task);
  WAllocator_Free(replay);
  g_Replay = nullptr;
}

int Replay_MessageReceived(void* user, ComMessage* message, json_t* request, json_t** reply, uint64_t now)
{
  return ComponentSession_Answer(&kSession, user, message, request, reply, now);
}

int Replay_NewSession(Replay* replay, ComMessage* request, ReplaySession** out)
{
  wComSession* parent = ComponentSession_Core();
  ReplaySession* session = nullptr;
  int result = ReplaySession_Initialize(&session, parent, &request->src);
  if (result == 0 && LinkedList_AddLast(&replay->sessions, session) != 0) {
    ReplaySession_Dispose(&session);
    result = ReplaySession_INIT_NO_MEMORY;
  }
  if (result != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Replay_NewSession: Failed to initialize replay session: %i", result);
    return result;
  }
  StateMachineWorker_ResumeTask(replay->task);
  *out = session;
  return 0;
}

void Replay_Work(StateMachineTask* task, uint64_t now)
{
  Replay* replay = g_Replay;
  if (!replay) return;
  // Without sessions the task sleeps until a new one.
  if (!replay->sessions.first) {
    StateMachineWorker_SuspendTask(task, 0);
    return;
  }
  ReplaySession* expired = nullptr;
  for (LinkedListNode* node = replay->sessions.first; node; node = node->next) {
    auto* session = static_cast<ReplaySession*>(node->item);
    if (ReplaySession_Work(session, now) && !expired) expired = session;
  }
  if (expired) {
    LinkedList_Remove(&replay->sessions, expired);
    ReplaySession_Dispose(&expired);
  }
}
