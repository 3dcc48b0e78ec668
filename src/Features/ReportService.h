// ReportService: the service "Report" as the controller starts it. Only its declaration exists
// yet: registered under its fixed UUID so that it is listed, enabled and disabled like every
// service, with no methods of its own.
#pragma once

inline constexpr const char* ReportService_UUID = "ae9796d5-a4dd-40d0-aa40-31c2339b97f4";

// 1 when it exists already; 0 registered; -1 out of memory; -2 registration failed.
int ReportService_Initialize();
// Unregisters the service and frees it; nothing when it does not exist.
void ReportService_Dispose();
