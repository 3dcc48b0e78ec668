#include "core/Progress.h"

#include "Libs/DateTimeMS.h"
#include "Libs/Gate.h"
#include "Libs/VLog/VLog.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr const char* kTag = "Progress";

void CopyText(char* destination, size_t limit, const char* text)
{
  const size_t n = text ? strnlen(text, limit) : 0;
  std::memcpy(destination, text ? text : "", n);
  destination[n] = '\0';
}

ProgressEntry* Find(uint32_t id)
{
  if (id == 0) return nullptr;
  for (ProgressEntry& entry : g_Progress.slots)
    if (entry.id == id) return &entry;
  return nullptr;
}

// Stores the new value (capped at 1) unless it is negative or NaN; true for a visible change.
bool SetProgress(float* stored, float value)
{
  if (!(value >= 0.0f)) return false;
  value = std::fmin(value, 1.0f);
  const bool changed =
      (value == 0.0f || value == 1.0f) ? value != *stored : std::fabs(value - *stored) >= PROGRESS_MIN_STEP;
  *stored = value;
  return changed;
}

uint64_t Now() { return SystemMonotonicMS(nullptr); }

}  // namespace

Progress g_Progress{};
ProgressService g_ProgressService{};

namespace {

// A visible change: the stream's task looks at it (pushes it, times its expiry) at its next turn.
void Changed()
{
  ++g_Progress.generation;
  StateMachineWorker_ResumeTask(g_ProgressService.stream.task);
}

}  // namespace

int Progress_InitializeGlobal()
{
  if (g_Progress.initialised) return 1;
  std::memset(&g_Progress, 0, sizeof g_Progress);
  g_Progress.nextId = 1;
  g_Progress.generation = 1;
  g_Progress.initialised = 1;
  return 0;
}

void Progress_DisposeGlobal() { std::memset(&g_Progress, 0, sizeof g_Progress); }

uint32_t Progress_Begin(const char* module, const char* task)
{
  Progress_InitializeGlobal();
  for (ProgressEntry& entry : g_Progress.slots) {
    if (entry.id != 0) continue;
    std::memset(&entry, 0, sizeof entry);
    if (g_Progress.nextId == 0) g_Progress.nextId = 1;
    entry.id = g_Progress.nextId++;
    CopyText(entry.module, PROGRESS_MODULE_MAX, module);
    CopyText(entry.task, PROGRESS_TASK_MAX, task);
    entry.started = entry.updated = Now();
    Changed();
    return entry.id;
  }
  return 0;
}

void Progress_Update(uint32_t id, const char* current, float currentProgress, float totalProgress)
{
  ProgressEntry* entry = Find(id);
  if (!entry) return;
  bool changed = false;
  if (current && std::strncmp(current, entry->current, PROGRESS_CURRENT_MAX) != 0) {
    CopyText(entry->current, PROGRESS_CURRENT_MAX, current);
    changed = true;
  }
  changed |= SetProgress(&entry->currentProgress, currentProgress);
  changed |= SetProgress(&entry->totalProgress, totalProgress);
  entry->updated = Now();
  if (changed) Changed();
}

void Progress_SetTask(uint32_t id, const char* task)
{
  ProgressEntry* entry = Find(id);
  if (!entry) return;
  char text[PROGRESS_TASK_MAX + 1];
  CopyText(text, PROGRESS_TASK_MAX, task);
  if (std::strcmp(text, entry->task) != 0) {
    std::memcpy(entry->task, text, sizeof text);
    Changed();
  }
  entry->updated = Now();
}

void Progress_End(uint32_t* id)
{
  if (!id) return;
  if (ProgressEntry* entry = Find(*id)) {
    std::memset(entry, 0, sizeof *entry);
    Changed();
  }
  *id = 0;
}

int Progress_IsActive(uint32_t id) { return Find(id) ? 1 : 0; }

int Progress_Count()
{
  int count = 0;
  for (const ProgressEntry& entry : g_Progress.slots)
    count += entry.id != 0;
  return count;
}

const ProgressEntry* Progress_At(int index)
{
  for (const ProgressEntry& entry : g_Progress.slots)
    if (entry.id != 0 && index-- == 0) return &entry;
  return nullptr;
}

uint32_t Progress_Generation() { return g_Progress.generation; }

void Progress_Work(uint64_t now)
{
  if (!g_Progress.initialised) return;
  for (ProgressEntry& entry : g_Progress.slots) {
    if (entry.id == 0 || now < entry.updated || now - entry.updated < PROGRESS_EXPIRY_MS) continue;
    VLOG(VLOG_LEVEL_WRN, kTag, "Progress: expiring stale entry '%s' / '%s' (no update for %llu ms)", entry.module,
         entry.task, static_cast<unsigned long long>(now - entry.updated));
    std::memset(&entry, 0, sizeof entry);
    Changed();
  }
}

json_t* Progress_ToJSON()
{
  const uint64_t now = Now();
  json_t* items = json_array();
  for (const ProgressEntry& entry : g_Progress.slots) {
    if (entry.id == 0) continue;
    json_array_append_new(
        items,
        json_pack("{s:I, s:s, s:s, s:s, s:f, s:f, s:I}", "id", static_cast<json_int_t>(entry.id), "module",
                  entry.module, "task", entry.task, "current", entry.current, "currentProgress",
                  static_cast<double>(entry.currentProgress), "totalProgress", static_cast<double>(entry.totalProgress),
                  "elapsed", static_cast<json_int_t>(now > entry.started ? now - entry.started : 0)));
  }
  return json_pack("{s:I, s:o}", "generation", static_cast<json_int_t>(g_Progress.generation), "items", items);
}

namespace {

// The shared stream methods; a "read" or "load" sends the first "update" at the task's next turn.
template <int Method>
int StreamMethod(void*, ComMessage* message, json_t*, json_t** reply, uint64_t now)
{
  ProgressService& service = g_ProgressService;
  wComStream_Heard(&service.stream, message, now, Method);
  if (Method == wComStream_Method_READ) {
    service.pushedGeneration = g_Progress.generation - 1;
    service.stream.nextPump = now;
  }
  *reply = ProgressService_StatusJSON();
  return 0;
}

constexpr ComponentSession_Method kMethods[] = {
    {"read", Gate_Scope_USER, StreamMethod<wComStream_Method_READ>},
    {"load", Gate_Scope_USER, StreamMethod<wComStream_Method_READ>},
    {"stop", Gate_Scope_USER, StreamMethod<wComStream_Method_STOP>},
    {"status", Gate_Scope_USER, StreamMethod<wComStream_Method_STATUS>},
};

constexpr ComponentSession_Table kSession{.identity = ProgressService_CHANNEL,
                                          .sessionType = ProgressService_SESSION_TYPE,
                                          .encrypted = true,
                                          .clearRefusal = -1,
                                          .methods = kMethods,
                                          .requestsOnly = true};

}  // namespace

int ProgressService_Start()
{
  static constexpr wComStream_Config k_config = {&kSession, "Progress", ProgressService_TaskFunc};
  Progress_InitializeGlobal();
  int spawned = 0;
  const int result = wComStream_Start(&g_ProgressService.stream, &k_config, &spawned);
  if (result < 0)
    VLOG(VLOG_LEVEL_ERR, "ProgressService", "ProgressService_Start: VornCore_SpawnSession failed: %i", spawned);
  return result;
}

void ProgressService_Dispose() { wComStream_Dispose(&g_ProgressService.stream); }

json_t* ProgressService_StatusJSON()
{
  json_t* state = Progress_ToJSON();
  json_object_set_new(state, "streaming", json_boolean(g_ProgressService.stream.streaming));
  json_object_set_new(state, "count", json_integer(Progress_Count()));
  return state;
}

int ProgressService_JSONMessageReceived(void* user, ComMessage* message, json_t* body, json_t** reply, uint64_t now)
{
  return ComponentSession_Answer(&kSession, user, message, body, reply, now);
}

// Sleeps until the first entry expires or, while streaming, the next push may go out; a change
// wakes it.
void SuspendProgressTask(StateMachineTask* task, uint64_t now)
{
  uint64_t due = UINT64_MAX;
  for (const ProgressEntry& entry : g_Progress.slots)
    if (entry.id != 0) due = std::min(due, entry.updated + PROGRESS_EXPIRY_MS);
  const wComStream& stream = g_ProgressService.stream;
  if (stream.session.session && stream.streaming) due = std::min(due, std::max(stream.nextPump, now + 1));
  StateMachineWorker_TellNextWork(task, due);
}

void ProgressService_TaskFunc(StateMachineTask* task, uint64_t now)
{
  ProgressService& service = g_ProgressService;
  Progress_Work(now);
  if (!wComStream_Due(&service.stream, now, ProgressService_PUMP_PERIOD_MS)) {
    SuspendProgressTask(task, now);
    return;
  }
  const uint32_t generation = g_Progress.generation;
  if (generation == service.pushedGeneration && now < service.pushedAt + ProgressService_REFRESH_MS) return;
  json_t* table = Progress_ToJSON();
  const int pushed = wComStream_Push(&service.stream, "update", table);
  json_decref(table);
  if (pushed == 0) {
    service.pushedGeneration = generation;
    service.pushedAt = now;
  }
}
