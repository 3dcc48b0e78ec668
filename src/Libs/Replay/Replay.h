// Replay: browsing the stored time series, their display hints, and replay sessions that
// stream a stretch of one series to a client (ReplaySession).
//
// JSON requests on the component session "STRING(Replay)", taken only when they arrived
// encrypted (RSA or AES) with a STRING method (else code -1, no data); a method not below is
// -1 "Unknown method" at once; the others are admitted by the gate with scope 0 (else
// -403). Answers {"code", "data"}; errors are code -1 with a text:
//   "Discover"       {"name": "Replay", "version": 1}
//   "List"           {"items": [{"id", "name", "start", "end", "interval", "type", "unit",
//                    ["description"], ["insights": {"x", "y"}], ["visual"]}, ...]}
//   "SetInsights"    {"id", "x", "y"}   {"ok": true}  "Failed to store insights placement"
//   "ClearInsights"  {"id"}             {"ok": true}  "Failed to clear insights placement"
//   "SetVisual"      {"id", "visual"}   {"ok": true}  "Unknown visual", "Failed to store visual"
//   "ClearVisual"    {"id"}             {"ok": true}  "Failed to clear visual"
//   "NewSession"     none               {"id": <session id>}  "Failed to start replay session"
// A missing or empty "id" is "Missing id"; an "id" that is not a 36-character uuid text
// gets the method's failure text and touches no file.
#pragma once

#include <jansson.h>

#include <cstdint>

#include "Libs/LinkedList.h"
#include "core/ComponentSession.h"

struct ComMessage;
struct ReplaySession;
struct StateMachineTask;

inline constexpr const char* Replay_SESSION_IDENTITY = "STRING(Replay)";
inline constexpr const char* Replay_SESSION_TYPE = "9a6502d9-71c8-44e6-bc0f-ef05bfca88ff";
inline constexpr const char* Replay_TASK = "Replay";
inline constexpr int Replay_VERSION = 1;

struct Replay {
  ComponentSession session;  // the component session; not open when it could not be spawned
  StateMachineTask* task;    // "Replay"
  LinkedList sessions;       // ReplaySession, in creation order
};

extern Replay* g_Replay;

// Creates the service: 1 it exists; -1 out of memory; 0 otherwise.
int Replay_Initialize();
// Disposes every replay session, deletes the task and frees the service.
void Replay_Dispose();
// The component session's JSON handler (the service as user).
int Replay_MessageReceived(void* user, ComMessage* message, json_t* request, json_t** reply, uint64_t now);
// A replay session for the sender of the request, appended to the list: 0 and the session;
// a ReplaySession_Initialize code otherwise (logged).
int Replay_NewSession(Replay* replay, ComMessage* request, ReplaySession** out);
// The task: every session's pass; at most one expired session is removed per pass.
void Replay_Work(StateMachineTask* task, uint64_t now);
