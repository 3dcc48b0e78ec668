// Alarms: the alarm service. It holds every alarm definition of the controller, evaluates
// each on its own interval from the task "Alarms" (at most one tick per 100 ms), stores
// changed ones (at most one save round per 5000 ms), serves the user interface on the
// session "STRING(ALARMS)" and gives logic blocks an API by definition id.
//
// Stored definitions come from the files alarms/<id>.alarm (full JSON form, written
// atomically) and are evaluated from their condition trees; dynamic definitions are created
// and removed by logic blocks, which set their state. Files with "dynamic" true are skipped at
// load: their block creates them again and its JSON is merged into the stored file.
//
// An id names a file only when it is a safe file name (Alarms_IsSafeId); other ids are
// refused by Alarms_CreateDefinition and skipped at load.
//
// One service per process (g_Alarms). Everything runs on the main loop.
#pragma once

#include <jansson.h>

#include <cstdint>

#include "Libs/Alarms/AlarmDefinition.h"
#include "Libs/LinkedList.h"
#include "core/ComponentSession.h"

struct ComMessage;
struct StateMachineTask;

inline constexpr const char* Alarms_FOLDER = "alarms";
inline constexpr const char* Alarms_FILE_EXTENSION = "alarm";
inline constexpr const char* Alarms_SESSION_IDENTITY = "STRING(ALARMS)";
inline constexpr const char* Alarms_SESSION_TYPE = "00000000-0000-0000-0000-000000000000";
inline constexpr uint64_t Alarms_TICK_MS = 100;
inline constexpr uint64_t Alarms_SAVE_INTERVAL_MS = 5000;
// Room for "alarms/<id>.alarm" with its NUL.
inline constexpr int Alarms_PATH_MAX = 256;
// Longest id that still fits Alarms_PATH_MAX.
inline constexpr int Alarms_ID_MAX = Alarms_PATH_MAX - 14;
// Longest id taken from a file name.
inline constexpr int Alarms_FILE_ID_MAX = 255;

struct Alarms {
  ComponentSession session;  // not open when it could not be spawned
  StateMachineTask* task;    // "Alarms"
  LinkedList definitions;    // AlarmDefinition, in load and creation order
  uint8_t saveRequested;
  uint64_t nextSave;  // ms
  uint64_t nextTick;  // ms
};

extern Alarms* g_Alarms;

// Creates the folder, loads the stored definitions, spawns the session (the service runs
// without one when that fails) and creates the task: 0; 1 it exists; -1 out of memory.
int Alarms_Initialize();
// Saves every changed definition at once, frees everything; nothing without a service.
void Alarms_Dispose();
// The task's pass: one tick when now (ms) has reached the next tick time.
void Alarms_Work(StateMachineTask* task, uint64_t now);
// 1 when the id can name alarms/<id>.alarm: 1 to Alarms_ID_MAX bytes, no "/" or "\",
// no control character, not beginning with ".".
int Alarms_IsSafeId(const char* id);

// Block API. Every call returns -1 without a service.
// 0 appended; -2 null JSON; -3 no "id" string, or an id that cannot name a file; -4 the id
// exists; -5 the definition could not be built. A dynamic definition merges the given JSON
// into its stored file first, so stored run-time state the caller does not give survives.
int Alarms_CreateDefinition(json_t* json);
// 0 removed (its file stays); -2 null id; -3 unknown; -4 not dynamic.
int Alarms_RemoveDefinition(const char* id);
// 0; -2 null id; -3 unknown. Not saved by itself.
int Alarms_SetState(const char* id, uint8_t state);
// 0 and a save requested; -2 unknown or not active.
int Alarms_Sign(const char* id);
// 0 and a save requested; -2 unknown.
int Alarms_Unsign(const char* id);
int Alarms_Block(const char* id);
int Alarms_Unblock(const char* id);
// 0; -2 unknown. Not saved by itself.
int Alarms_SetDelay(const char* id, uint32_t delay);
// 0 and each output given; -2 unknown.
int Alarms_GetStatus(const char* id, uint8_t* alarming, uint8_t* isSigned, uint8_t* blocked, uint32_t* counter);
// 0 and the remaining on-delay (ms); -2 unknown.
int Alarms_GetRemainingDelay(const char* id, uint64_t now, uint64_t* remaining);

// The session's checks and methods: "list", "read", "write", "delete", "sign", "unsign",
// "block", "unblock" behind the gate with scope 0 (-403 refused). Errors are code -1 with
// the error text as data; a method not named here is -1 "Unknown method" at once, one that
// is not a STRING -1 without data.
int Alarms_JSONMessageReceived(void* user, ComMessage* message, json_t* body, json_t** reply, uint64_t now);
