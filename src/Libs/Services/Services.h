// Services: the registry of declared services, its task "Services" that brings every
// service to its enabled state once a second, and its session "STRING(Services)" with the
// methods "Discover", "list", "enable" and "disable".
#pragma once

#include <jansson.h>

#include <cstdint>

#include "Libs/LinkedList.h"
#include "Libs/Services/Service.h"

inline constexpr const char* Services_SESSION_CHANNEL = "STRING(Services)";
inline constexpr const char* Services_SESSION_TYPE = "ad12608c-d1be-4e02-bdfc-3ba71151f3c6";
inline constexpr const char* Services_APPS_FOLDER = "apps";
inline constexpr uint64_t Services_PERIOD_MS = 1000;
struct Services {
  StateMachineTask* task;
  wComSession* session;
  LinkedList services;  // Service pointers in registration order
  uint8_t tearingDown;
  uint8_t working;  // the pass over the services is running
};

extern Services* g_Services;

// 1 exists; 0 created; -1 out of memory; -2 no task. A failed spawn leaves no session.
int Services_InitializeGlobal();
// 0, the Service pointer stored in the module record's first field; -1 failed.
int Services_Register(const char* uuidText, const char* name, const char* icon, uint8_t enabled, void* module);
// 0 and the service with exactly that UUID text; 1 none.
int Services_Get(const char* uuidText, Service** out);
// The registry's list, or none.
LinkedList* Services_GetList();
// Removes and disposes the service (its session is closed first); 0. During the registry's
// pass (from a callback of any service) the service is only marked and leaves at the pass's
// end, so the pass never meets a freed service. During Services_DisposeGlobal the record
// stays for the teardown to free, but its callbacks are cleared: a module disposed by another
// service's stop is never called again.
int Services_Unregister(Service* service);
void Services_DisposeGlobal();
// Brings every service to its enabled state; then rests Services_PERIOD_MS while a start or stop
// failed (it is tried again), else until a service is registered.
void Services_Work(StateMachineTask* task, uint64_t now);
int Services_JSONMessageReceived(void* registry, ComMessage* message, json_t* body, json_t** reply, uint64_t now);
