// NotificationService: the service "Notification" as the controller starts it. Only its declaration exists
// yet: registered under its fixed UUID so that it is listed, enabled and disabled like every
// service, with no methods of its own.
#pragma once

inline constexpr const char* NotificationService_UUID = "6eb71068-c92a-44ee-84c8-47803afdd9ab";

// 1 when it exists already; 0 registered; -1 out of memory; -2 registration failed.
int NotificationService_Initialize();
// Unregisters the service and frees it; nothing when it does not exist.
void NotificationService_Dispose();
