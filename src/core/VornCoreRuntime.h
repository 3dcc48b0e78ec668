// The core runtime: VornCore_Init brings the process up in a fixed order (worker, timers,
// network clients, configuration, device key, the registered modules' start steps, cloud link
// with the core session, home network, the registered modules' linked steps, service
// registry, software update); VornCore_Work is one main-loop iteration. The runtime owns the
// restart deadline, applies the time zone once, fills the cloud client's central data and
// lets other modules open sessions on its cloud session.
//
// Modules above the core (ownership) take part through registered steps, so the core names
// none of them.
#pragma once

#include <jansson.h>

#include <cstddef>
#include <cstdint>

#include "Libs/Button.h"
#include "Libs/EventHooks.h"
#include "core/VornCore.h"

struct ComMessage;

// At most this many step records are registered.
inline constexpr int VornCore_MAX_STEPS = 4;

// A module's steps in the runtime; any slot may be empty. Records run in registration order.
struct VornCoreSteps {
  void (*start)();                        // VornCore_Init: after the device key, before the cloud link
  void (*linked)();                       // VornCore_Init: after the cloud link, before the services
  void (*work)(uint64_t now);             // VornCore_Work: after the worker's pass
  void (*workAfterButton)(uint64_t now);  // VornCore_Work: after the button's pass
  // When work or workAfterButton next has something to do (monotonic ms; now or earlier: at
  // once); none while they have work on every iteration.
  uint64_t (*due)(uint64_t now);
  void (*dispose)();       // VornCore_Dispose: first
  Button_Callback button;  // attached to the registered button
};

// Registers the record (kept by pointer, for the life of the process); registering it again
// is a no-op. 0; -1 none; -2 VornCore_MAX_STEPS records are registered.
int VornCore_RegisterSteps(const VornCoreSteps* steps);

// Start-up; mac may be none (the device-type UUID's last six bytes stand in). 0.
int VornCore_Init(const uint8_t* mac, const char* appName);
// One main-loop iteration; the iteration's monotonic time.
uint64_t VornCore_Work();
// When VornCore_Work's steps after the worker's pass next have something to do (monotonic ms;
// at most now): the worker's wait may sleep through cycles until then.
uint64_t VornCore_NextDue(uint64_t now);
void VornCore_Dispose();
// -1 none, -2 another button is registered; 0.
int VornCore_RegisterButton(Button* button);
// -1 none, -2 not the registered one; 0.
int VornCore_UnregisterButton(Button* button);
void VornCore_UpdateCloudClientData();
// The alert mail list into buffer: the number of entries (0 for none); -1 bad buffer;
// -2 it does not fit (buffer emptied).
int VornCore_GetAlertMailList(char* buffer, int size);
// Comma-joined IPv4 addresses of every interface but "lo", at most size - 1 characters.
void VornCore_GetLocalIPs(char* buffer, size_t size);

// Core session and home network.
int VornCore_JSONMessageReceived(void* user, ComMessage* message, json_t* request, json_t** reply, uint64_t now);
int VornCore_HomeJSONMessageReceived(void* user, ComMessage* message, json_t* request, json_t** reply, uint64_t now);
int VornCore_HomeNetwork_Join();
int VornCore_HomeNetwork_Gate(const ComMessage* message);
void VornCore_HomeNetwork_Reply(wComSession* home, ComMessage* message, int code, json_t* reply);
int VornCore_HomeSessionEvent(EventHooks* hooks, int key, EventHook* hook, void* argument);

// Device key.
int VornCore_InitializeKey();
void VornCore_SetAsideKeyFiles(const char* id);
void VornCore_SetAsideKeyFile(const char* path);
