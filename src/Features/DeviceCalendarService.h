// DeviceCalendarService: the service "Calendar" as the controller starts it. Only its declaration exists
// yet: registered under its fixed UUID so that it is listed, enabled and disabled like every
// service, with no methods of its own.
#pragma once

inline constexpr const char* DeviceCalendarService_UUID = "4d6c7a93-155a-44b1-8d63-6881381473a6";

// 1 when it exists already; 0 registered; -1 out of memory; -2 registration failed.
int DeviceCalendarService_Initialize();
// Unregisters the service and frees it; nothing when it does not exist.
void DeviceCalendarService_Dispose();
