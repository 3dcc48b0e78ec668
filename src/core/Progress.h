// Progress: the table of long-running jobs (at most PROGRESS_SLOTS) and how far they are.
//
// A job opens an entry with Progress_Begin, updates it as it goes and ends it; entries
// not updated for PROGRESS_EXPIRY_MS expire. The generation grows on every visible change,
// so a watcher pushes the table only when it changed; progress steps smaller than
// PROGRESS_MIN_STEP are stored without counting as a change. Messages use the tag
// "Progress".
//
// The session "STRING(Progress)" on the core's cloud session lets one app watch the table:
// after "read" (or "load") the whole table goes out as an UnAck "update" message whenever it
// changed (at most every ProgressService_PUMP_PERIOD_MS) and at least every
// ProgressService_REFRESH_MS, until "stop" or 30 s without a request; "status" answers the
// state object, the table with "streaming" and "count" added. Requests follow the shared
// stream rules (wComStream); the service's messages use the tag "ProgressService".
#pragma once

#include <jansson.h>

#include <cstddef>
#include <cstdint>

#include "core/wComStream.h"

constexpr int PROGRESS_SLOTS = 16;
constexpr size_t PROGRESS_MODULE_MAX = 31;
constexpr size_t PROGRESS_TASK_MAX = 47;
constexpr size_t PROGRESS_CURRENT_MAX = 47;
constexpr uint64_t PROGRESS_EXPIRY_MS = 120000;
constexpr float PROGRESS_MIN_STEP = 0.005f;
inline constexpr const char* ProgressService_CHANNEL = "STRING(Progress)";
inline constexpr const char* ProgressService_SESSION_TYPE = "c6892dcd-2419-48af-8330-159d4a205a4c";
constexpr uint64_t ProgressService_PUMP_PERIOD_MS = 250;
constexpr uint64_t ProgressService_REFRESH_MS = 5000;

struct ProgressEntry {
  uint32_t id;  // 0: the slot is free
  char module[PROGRESS_MODULE_MAX + 1];
  char task[PROGRESS_TASK_MAX + 1];
  char current[PROGRESS_CURRENT_MAX + 1];
  float currentProgress;  // 0 to 1
  float totalProgress;    // 0 to 1
  uint64_t started;       // monotonic ms
  uint64_t updated;       // monotonic ms of the last begin, update or task change
};

struct Progress {
  uint8_t initialised;
  ProgressEntry slots[PROGRESS_SLOTS];
  uint32_t nextId;      // never hands out 0
  uint32_t generation;  // starts at 1
};

// The stream to the app that watches the table.
struct ProgressService {
  wComStream stream;
  uint32_t pushedGeneration;  // the generation last pushed successfully
  uint64_t pushedAt;          // monotonic ms of that push
};

extern Progress g_Progress;
extern ProgressService g_ProgressService;

// 0, or 1 when already initialised: clears the table, next id 1, generation 1.
int Progress_InitializeGlobal();
// Clears the table.
void Progress_DisposeGlobal();
// Opens an entry: its id, or 0 when every slot is in use.
uint32_t Progress_Begin(const char* module, const char* task);
// Updates an entry: no current text leaves it, a negative (or NaN) progress leaves that
// value; values are capped at 1. Unknown ids and 0 do nothing.
void Progress_Update(uint32_t id, const char* current, float currentProgress, float totalProgress);
void Progress_SetTask(uint32_t id, const char* task);
// Ends the entry the holder names and sets the holder to 0 (also for an unknown id).
void Progress_End(uint32_t* id);
int Progress_IsActive(uint32_t id);
int Progress_Count();
// The index-th entry in use, or none.
const ProgressEntry* Progress_At(int index);
uint32_t Progress_Generation();
// Expires entries not updated for PROGRESS_EXPIRY_MS (logged WRN).
void Progress_Work(uint64_t now);
// {"generation", "items": [{"id", "module", "task", "current", "currentProgress",
// "totalProgress", "elapsed"}...]} as a new object.
json_t* Progress_ToJSON();

// Initialises the table, spawns the session "STRING(Progress)" and creates the task
// "Progress": 0; 1 when the session exists; -1 when it cannot be spawned (logged, no task).
int ProgressService_Start();
// Deletes the task, gives the session back, stops streaming and clears the destination.
void ProgressService_Dispose();
// The state object: the table with "streaming" and "count" added.
json_t* ProgressService_StatusJSON();
// The session's checks and methods: "read", "load", "stop", "status"; any other -1
// "Unknown method" at once.
int ProgressService_JSONMessageReceived(void* user, ComMessage* message, json_t* body, json_t** reply, uint64_t now);
// On every turn: the expiry pass, then the push of the table when it is due.
void ProgressService_TaskFunc(StateMachineTask* task, uint64_t now);
