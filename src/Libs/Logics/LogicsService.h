// LogicsService: the service "Logics" and the bundle manager's entry to the logic engine.
// The engine is created with the service, before the service starts, so bundles can
// register their logics while it starts; stopping the service (disabling it) disposes the
// engine with every application, and a later start creates a new one. Applications come
// back when their bundles register them again.
#pragma once

#include <jansson.h>

#include "Libs/Services/Service.h"

struct Logics;

inline constexpr const char* LogicsService_UUID = "b999e320-d113-4907-9ba5-3da944334b15";
inline constexpr const char* LogicsService_NAME = "Logics";
inline constexpr const char* LogicsService_ICON = "3132438";

struct LogicsService {
  Service* service;  // first field, as for every service module
  Logics* engine;    // none before it is created and after it is disposed
};

extern LogicsService* g_LogicsService;

// LogicsService_Initialize results.
enum {
  LogicsService_OK = 0,
  LogicsService_EXISTS = 1,
  LogicsService_NO_MEMORY = -1,
  LogicsService_NOT_REGISTERED = -2,  // logged
  LogicsService_NO_ENGINE = -3,       // logged; the service stays registered
};
int LogicsService_Initialize();
// 0 (creating the engine when there is none); -1 no service record or the engine failed.
int LogicsService_Start(void* context);
// Disposes the engine and its applications: 0; -1 no service record.
int LogicsService_Stop(void* context);
// Stops, unregisters the service and frees the record.
void LogicsService_Dispose();

// LogicsService_RegisterLogic results.
enum {
  LogicsService_REGISTERED = 0,
  LogicsService_MISSING_ARGUMENT = -1,
  LogicsService_NO_DEVICE_OBJECT = -2,
  LogicsService_NO_MEMBER = -3,
  LogicsService_NOT_CREATED = -4,  // logged: the device exists already or its logic failed
};
// Starts a bundle's logic application as a "LOGIC" device {"id", "name", "data": document};
// the document stays the caller's.
int LogicsService_RegisterLogic(const char* id, const char* name, json_t* document);

// LogicsService_UnregisterLogic results.
enum {
  LogicsService_UNREGISTERED = 0,
  LogicsService_NO_ID = -1,
  LogicsService_NO_SUCH_DEVICE = -2,
  LogicsService_NOT_DESTROYED = -3,  // logged
};
// Disposes the application (its model's destroy handler) and removes its device; the
// device file stays, so its stored point values come back with the next registration.
int LogicsService_UnregisterLogic(const char* id);
