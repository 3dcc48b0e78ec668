// wComStream: the part every push session shares (log lines, progress).
//
// A stream is a component session (ComponentSession) spawned from the core session plus a
// task that pushes data to one app. The owner's session table takes only encrypted requests
// (-1 in clear), ignores messages that are not requests and admits its methods with scope 0;
// its handlers of "read"/"load", "stop" and "status" hand the request to wComStream_Heard:
// "read" or "load" makes the requester's source address the destination and starts the
// stream, "stop" ends it, "status" changes nothing; every such request counts as contact, and
// the stream ends by itself wComStream_IDLE_MS after the last one. Pushes are UnAck
// messages sent with a time-out of wComStream_PUSH_TIMEOUT_MS and wComStream_PUSH_RETRIES
// retry, without result callback.
//
// The owning module keeps one wComStream record, answers its own methods and builds its
// own state object and push bodies.
#pragma once

#include <jansson.h>

#include <cstdint>

#include "Libs/Communication/ComValue.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/wCom/wComSession.h"
#include "core/ComponentSession.h"

inline constexpr uint64_t wComStream_IDLE_MS = 30000;
inline constexpr uint64_t wComStream_PUSH_TIMEOUT_MS = 1000;
inline constexpr int wComStream_PUSH_RETRIES = 1;

struct wComStream {
  ComponentSession session;  // spawned from the core session; not open before the start
  StateMachineTask* task;    // the pump
  uint8_t streaming;
  ComValue destination;  // the source address of the app that asked
  uint64_t lastHeard;    // monotonic ms of the last accepted request
  uint64_t nextPump;     // monotonic ms
};

// What a request asked of the shared methods.
enum {
  wComStream_Method_READ = 1,    // "read" or "load": destination set, streaming on
  wComStream_Method_STOP = 2,    // "stop": streaming off
  wComStream_Method_STATUS = 3,  // "status": nothing changed
};

// Stream settings of one owner.
struct wComStream_Config {
  const ComponentSession_Table* session;  // identity, type, checks and methods
  const char* taskName;
  StateMachineTaskFn taskFn;
};

// Empties the record: no session, no task, not streaming, no destination, times 0.
void wComStream_Reset(wComStream* stream);
// Opens the session on the core's with the table (no user data) and creates the ordinary
// task (no owner). 0; 1 when the session exists; -1 not spawned (*spawnResult: the spawn's code),
// in which case no task is created.
int wComStream_Start(wComStream* stream, const wComStream_Config* config, int* spawnResult);
// Deletes the task, gives the session back, stops streaming and clears the destination.
void wComStream_Dispose(wComStream* stream);

// A request the session admitted to one of the shared methods: notes now as the last
// contact and applies "read"/"load" (wComStream_Method_READ) or "stop"; "status" changes
// nothing else.
void wComStream_Heard(wComStream* stream, const ComMessage* message, uint64_t now, int method);

// The pump's gate on each turn: 1 when a push round is due now (the next one then follows
// `period` ms later); 0 without session or stream, before the next pump time, or when the
// app has not been heard from for more than wComStream_IDLE_MS (the stream then stops).
int wComStream_Due(wComStream* stream, uint64_t now, uint64_t period);

// For a pump with nothing else to do: its task sleeps until the next push round, or until a
// "read" or "load" starts the stream again.
void wComStream_SuspendUntilDue(wComStream* stream, uint64_t now);

// Sends body (borrowed) to the destination as an UnAck message of that method.
// 0 sent; -1 the message could not be created; -2 the body could not be set into it;
// -3 it could not be sent (the message is destroyed).
int wComStream_Push(wComStream* stream, const char* method, json_t* body);
