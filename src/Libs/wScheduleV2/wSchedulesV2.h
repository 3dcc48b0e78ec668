// wSchedulesV2: the one collection of open weekly schedules, created by the first advanced
// schedule block that needs it and kept until the process ends. Its worker task runs every
// schedule's work step and waits until the next one is due; its session
// "STRING(wSchedulesV2)" answers the apps: discovery, listing, reading, creating, writing and
// deleting schedules and listing an item's occurrences. Requests must arrive encrypted (else -1) and pass the ownership gate for
// ordinary requests (else -403); neither gets a reply object. A method it does not know is
// answered -1 "Unknown method" at once.
#pragma once

#include <cstdint>
#include <vector>

#include "Libs/wScheduleV2/wScheduleV2.h"
#include "core/ComponentSession.h"

struct ComMessage;
struct StateMachineTask;
struct wComSession;
struct json_t;

inline constexpr const char* wSchedulesV2_SESSION_IDENTITY = "STRING(wSchedulesV2)";
inline constexpr const char* wSchedulesV2_SESSION_TYPE = "4d2a3cb9-55cb-4fd2-9f6e-3af8d6d0fde1";
inline constexpr const char* wSchedulesV2_TASK_NAME = "wSchedulesV2";
inline constexpr int wSchedulesV2_DEFAULT_MAX_EVENTS = 200;
// Occurrences in one "item.events" answer: items past it are answered {"events": [],
// "cut": true} and asked one by one ("item", "page"); "max" <= 0 pages by this many.
inline constexpr int wSchedulesV2_MAX_ANSWER_EVENTS = 2000;
// Evaluations (or, past wScheduleV2Item_LIST_DAYS, days of week scans) after which one
// "item.events" answer starts no further item: those left are answered cut as well. An item's
// listing stopped at its own caps keeps its events and is marked "capped": true.
inline constexpr int wSchedulesV2_ANSWER_EVALUATIONS = wScheduleV2Item_LIST_EVALUATIONS;

struct wSchedulesV2 {
  std::vector<wScheduleV2*> schedules;  // in opening order
  StateMachineTask* task;
  ComponentSession session;
};

extern wSchedulesV2* g_wSchedulesV2;

// Results.
enum {
  wSchedulesV2_OK = 0,
  wSchedulesV2_EXISTS = 1,     // InitializeGlobal: there is one; OpenOrCreate: that one is open
  wSchedulesV2_NOT_FOUND = 1,  // GetSchedule
  wSchedulesV2_NO_MEMORY = -1,
  wSchedulesV2_FAILED = -1,  // OpenOrCreate: the schedule could not be created
  wSchedulesV2_NO_TASK = -2,
  wSchedulesV2_NO_FOLDER = -3,
  wSchedulesV2_NO_SESSION = -4,
};

int wSchedulesV2_InitializeGlobal();
// Disposes and forgets the global collection (nothing in the program calls it).
void wSchedulesV2_DisposeGlobal();
int wSchedulesV2_Initialize(wSchedulesV2** out);
int wSchedulesV2_GetSchedule(wSchedulesV2* collection, const char* uuidText, wScheduleV2** out);
// The open schedule of that uuid text (1), or a new one loaded or started (0); -1 on failure.
int wSchedulesV2_OpenOrCreate(wSchedulesV2* collection, const char* uuidText, const char* name,
                              const wScheduleV2_OutputNames* outputNames, wScheduleV2** out);
// Takes the schedule out and disposes it; its files stay.
void wSchedulesV2_RemoveSchedule(wSchedulesV2* collection, wScheduleV2* schedule);
// 1 while the schedule (compared as a pointer only) is in the collection.
int wSchedulesV2_Holds(const wSchedulesV2* collection, const wScheduleV2* schedule);
void wSchedulesV2_Work(wSchedulesV2* collection, uint64_t monotonicMS);
// When a schedule next has work (monotonic ms; now or earlier: at once): the earliest next
// work time, a disabled schedule's a work interval on (its block may enable it again), none
// (UINT64_MAX) without schedules. The task waits until then after each turn; opening a
// schedule wakes it.
uint64_t wSchedulesV2_NextDue(const wSchedulesV2* collection, uint64_t monotonicMS);
// The session's checks and methods: the result code, the reply (none, or a JSON value or
// error text). Only encrypted requests (-1 else) of senders the gate admits at scope 0.
int wSchedulesV2_JSON_Received(wSchedulesV2* collection, ComMessage* message, json_t* request, json_t** reply);
// "write": applies the compact JSON text of a request to the schedule (settings, then the
// "items" array when there is one): 0, or -3 when the text does not parse or the settings
// are refused.
int wSchedulesV2_ApplyWrite(wScheduleV2* schedule, const char* text);
void wSchedulesV2_Dispose(wSchedulesV2* collection);
