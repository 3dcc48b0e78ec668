// MetricsService: the service "Metrics" as the controller starts it. Only its declaration exists
// yet: registered under its fixed UUID so that it is listed, enabled and disabled like every
// service, with no methods of its own.
#pragma once

inline constexpr const char* MetricsService_UUID = "d6e86843-9806-4f5d-8dca-a9db067be64d";

// 1 when it exists already; 0 registered; -1 out of memory; -2 registration failed.
int MetricsService_Initialize();
// Unregisters the service and frees it; nothing when it does not exist.
void MetricsService_Dispose();
