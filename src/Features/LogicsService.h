// LogicsService: the service "Logics" as the controller starts it. Only its declaration exists
// yet: registered under its fixed UUID so that it is listed, enabled and disabled like every
// service, with no methods of its own.
#pragma once

inline constexpr const char* LogicsService_UUID = "b999e320-d113-4907-9ba5-3da944334b15";

// 1 when it exists already; 0 registered; -1 out of memory; -2 registration failed.
int LogicsService_Initialize();
// Unregisters the service and frees it; nothing when it does not exist.
void LogicsService_Dispose();
