// ComponentSession: the one way a component opens its session on the core session and
// answers requests on it. A component describes its session in one constant table
// (identity, session type, whether requests must have arrived encrypted and what a request
// in clear gets, and its methods, each with the gate scope its sender must pass and its
// handler); the helper spawns the session on the core session it is handed and runs every
// request through the same checks before a handler sees it:
//
//   1. no message: -1; encryption required and the message arrived in clear: the table's
//      refusal code, no reply (the table's notice, when set, prints the message first);
//   2. where the table takes requests only, a message of another type: 0, no reply (ignored);
//   3. a method that is not a STRING: -1, no reply; one the table does not name: -1 with the
//      text "Unknown method", at once;
//   4. the sender through the gate's slot with the method's scope: -403, no reply;
//   5. the method's handler, whose result and reply are the answer.
#pragma once

#include <cstdint>
#include <span>

struct ComMessage;
struct json_t;
struct wComSession;

inline constexpr const char* ComponentSession_UNKNOWN_METHOD = "Unknown method";

// The handler of one method (user: the component's record).
using ComponentSession_Handler = int (*)(void* user, ComMessage* message, json_t* body, json_t** reply, uint64_t now);

struct ComponentSession_Method {
  const char* name;
  int scope;  // GateScope the sender must pass
  ComponentSession_Handler handler;
};

struct ComponentSession_Table {
  const char* identity;     // typed-value text, e.g. "STRING(BASH)"
  const char* sessionType;  // uuid text
  bool encrypted;           // only requests that arrived decrypted are taken
  int clearRefusal;         // the answer to one in clear, when encrypted
  std::span<const ComponentSession_Method> methods;
  const char* clearNotice = nullptr;  // the title a request in clear is printed with; none: not printed
  bool requestsOnly = false;          // messages of another type than Request are ignored
};

// One component's open session.
struct ComponentSession {
  wComSession* session;  // none while not open
  wComSession* core;     // the session it was spawned on
  const ComponentSession_Table* table;
  void* user;
};

// The core's session, which components open theirs on; none before the core has one.
wComSession* ComponentSession_Core();

// Spawns the session on core with the table's identity and type and makes the helper its
// handler, with user handed to the methods: 0; 1 open already; -1 no core session; -2 the
// identity text does not parse; otherwise the spawn's code. Nothing is kept on failure.
int ComponentSession_Open(ComponentSession* record, wComSession* core, const ComponentSession_Table* table, void* user);
// Gives the session back to the core session it came from, when that is still the core's
// (else it went with it); nothing when not open.
void ComponentSession_Close(ComponentSession* record);

// The checks above, then the method's handler.
int ComponentSession_Answer(const ComponentSession_Table* table, void* user, ComMessage* message, json_t* body,
                            json_t** reply, uint64_t now);
// The session's JSON handler (user: the ComponentSession record).
int ComponentSession_Received(void* record, ComMessage* message, json_t* body, json_t** reply, uint64_t now);
