// Progress: the table of long-running jobs (at most PROGRESS_SLOTS) and how far they are.
//
// A job opens an entry with Progress_Begin, updates it as it goes and ends it; entries
// not updated for PROGRESS_EXPIRY_MS expire. The generation grows on every visible change,
// so a watcher pushes the table only when it changed; progress steps smaller than
// PROGRESS_MIN_STEP are stored without counting as a change. Messages use the tag
// "Progress".
#pragma once

#include <jansson.h>

#include <cstddef>
#include <cstdint>

constexpr int PROGRESS_SLOTS = 16;
constexpr size_t PROGRESS_MODULE_MAX = 31;
constexpr size_t PROGRESS_TASK_MAX = 47;
constexpr size_t PROGRESS_CURRENT_MAX = 47;
constexpr uint64_t PROGRESS_EXPIRY_MS = 120000;
constexpr float PROGRESS_MIN_STEP = 0.005f;

struct ProgressEntry {
  uint32_t id; // 0: the slot is free
  char module[PROGRESS_MODULE_MAX + 1];
  char task[PROGRESS_TASK_MAX + 1];
  char current[PROGRESS_CURRENT_MAX + 1];
  float currentProgress; // 0 to 1
  float totalProgress;   // 0 to 1
  uint64_t started;      // monotonic ms
  uint64_t updated;      // monotonic ms of the last begin, update or task change
};

struct Progress {
  uint8_t initialised;
  ProgressEntry slots[PROGRESS_SLOTS];
  uint32_t nextId;     // never hands out 0
  uint32_t generation; // starts at 1
};

extern Progress g_Progress;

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
