// OledService: the service "Oled" as the controller starts it. Only its declaration exists
// yet: registered under its fixed UUID so that it is listed, enabled and disabled like every
// service, with no methods of its own.
#pragma once

inline constexpr const char* OledService_UUID = "5e7c1a04-3f2b-49d6-bd11-7a0c8e2f4b93";

// 1 when it exists already; 0 registered; -1 out of memory; -2 registration failed.
int OledService_Initialize();
// Unregisters the service and frees it; nothing when it does not exist.
void OledService_Dispose();
