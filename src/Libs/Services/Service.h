// Service: one feature module as the system declares it.
//
// A service has a fixed UUID and name, a stored configuration "apps/<uuid>/config.json"
// ({"version":1,"enabled":<bool>,"app":{...}}), a session of its own spawned from the core
// session (channel: its UUID value) and five callbacks its module fills in right after
// Services_Register. The framework starts it while enabled, gives it a task of its own,
// answers "read_config" and "write_config" on its session and hands every other request to
// its received callback, once the request arrived encrypted and its sender passed the gate;
// without a received callback every other request is answered -1 "Unknown method".
// A module may name one open message type: requests of that method skip the gate (the
// callback checks its callers itself) but still have to arrive encrypted.
//
// The module record keeps the Service pointer in its first field; every callback gets the
// module record (the context) as first argument.
#pragma once

#include <jansson.h>

#include <cstddef>
#include <cstdint>

#include "Libs/uuid.h"

struct ComMessage;
struct StateMachineTask;
struct wComSession;

inline constexpr int Service_NAME_MAX = 64;
inline constexpr int Service_ICON_MAX = 16;
inline constexpr int Service_CONFIG_VERSION = 1;
// Room for the reason a service gives when it refuses a written configuration.
inline constexpr size_t Service_REFUSAL_MAX = 128;
inline constexpr uint64_t Service_IDLE_MS = 1000;
inline constexpr const char* Service_SESSION_TYPE = "2e52ee94-b3e4-409e-9985-c25f4537de63";
// The answer's data to a method nobody serves (code -1), on the registry's and the
// services' sessions alike.
inline constexpr const char* Services_UNKNOWN_METHOD = "Unknown method";

// 0 started, anything else failed.
using Service_StartFn = int (*)(void* context);
// Takes the proposed "app" object (the reference passes), returns a new reference to the
// normalised one, or none on failure.
using Service_ConfigureFn = json_t* (*)(void* context, json_t* app);
// Handles a request of the service's own methods; may set *reply to a new reference.
using Service_ReceivedFn = int (*)(void* context, ComMessage* message, json_t* body, json_t** reply, uint64_t now);
// 1 nothing to do (rest 1000 ms); anything else: run again on the next turn, or with a due
// callback at its time.
using Service_WorkFn = int (*)(void* context, uint64_t now);
// After a work call that did not rest: the monotonic ms at which work next has something to do
// (now or earlier: the next turn). The task rests until then, at most Service_IDLE_MS; whatever
// brings work sooner wakes it (Service_Wake).
using Service_DueFn = uint64_t (*)(void* context, uint64_t now);
// 0 stopped, anything else failed.
using Service_StopFn = int (*)(void* context);

struct Service {
  uuid identity;
  char name[Service_NAME_MAX + 1];
  char icon[Service_ICON_MAX + 1];
  json_t* configuration;  // the whole file
  wComSession* session;
  uint8_t enabled;
  uint8_t started;
  uint8_t ownerOnly;            // requests and enabling/disabling need the owner scope
  const char* openMessageType;  // method handed on without the gate; none unless the owner sets it
  void* context;
  Service_StartFn start;
  Service_ConfigureFn configure;
  Service_ReceivedFn received;
  Service_WorkFn work;
  Service_StopFn stop;
  Service_DueFn due;  // none: work runs on every turn until it rests
  StateMachineTask* task;
  StateMachineTask* registryTask;  // woken when the service is left out of its enabled state
  uint8_t removed;                 // unregistered during the registry's pass: skipped, disposed at its end
  // What "read_config" and "write_config" answer in place of the stored "app" (a new
  // reference); none: the stored "app" itself.
  json_t* (*configReply)(const json_t* app);
  // What a write from outside ("write_config", the core's "Write") may store: 0 the "app"
  // object may go to configure; -1 refused, with the reason in why. None: every object may.
  int (*checkConfig)(const json_t* app, char* why, size_t size);
  int configFileMode;  // the configuration file's mode when it holds secrets; 0: the usual one
};

// 0; -1 the UUID does not parse; -2 the folder or the file cannot be made.
int Service_Initialize(Service* service, const char* uuidText, const char* name, const char* icon, uint8_t enabled);
// 0; -1 out of memory; -2 Service_Initialize failed.
int Service_InitializePtr(const char* uuidText, const char* name, const char* icon, uint8_t enabled, Service** out);
// 0 loaded; 1 loaded without a usable "enabled"; -1 unreadable or not a JSON object;
// -2 unknown version. A file without "app" gets {} as its "app".
int Service_LoadConfig(Service* service);
// 0 or -2. Reset (or no configuration) writes the fresh default document.
int Service_SaveConfig(Service* service, uint8_t reset);
// A new reference to the stored "app" object, or none.
json_t* Service_GetConfig(Service* service);
// 0 saved; 1 unchanged; -1 no configure; -2 old "app" not dumped; -3 configure failed;
// -4 new "app" not dumped; -5 not written. Consumes app.
int Service_SetConfig(Service* service, json_t* app);
// The stored "app" as apps may read it (through configReply): a new reference, or none.
json_t* Service_PublicConfig(Service* service);
// The service's check of an "app" object written from outside: 0 it may be stored; -1
// refused, with the reason in why.
int Service_CheckConfig(const Service* service, const json_t* app, char* why, size_t size);
// Deep merge of partial into the stored "app", then Service_SetConfig; -1 no object;
// -2 / -3 the current or incoming settings could not be copied. partial stays the caller's.
int Service_UpdateConfig(Service* service, json_t* partial);
// The handler of every service session.
int Service_MessageReceived(void* service, ComMessage* message, json_t* body, json_t** reply, uint64_t now);
// 1 already started; 0 started; -1 start callback failed; -2 no task.
int Service_Start(Service* service);
// 1 not started; 0 stopped; -1 stop callback failed (the service stays started).
int Service_Stop(Service* service);
// Brings the service to its enabled state.
void Service_Work(Service* service);
// 0; -1 no service; -2 the file could not be written (the flag stays changed in memory).
int Service_Enable(Service* service);
int Service_Disable(Service* service);
// Runs work as the work and due callbacks tell; a service without work sleeps until woken.
void Service_TaskFunc(StateMachineTask* task, uint64_t now);
// The service's work runs at its task's next turn; nothing while it has no task.
void Service_Wake(Service* service);
// Closes the session, deletes the task, stops the service; the configuration is dropped
// when the stop succeeded.
void Service_Dispose(Service* service);
void Service_DisposePtr(Service** service);
