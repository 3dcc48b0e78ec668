// ShellyService: the service "Shelly" as the controller starts it. Only its declaration exists
// yet: registered under its fixed UUID so that it is listed, enabled and disabled like every
// service, with no methods of its own.
#pragma once

inline constexpr const char* ShellyService_UUID = "b6d2e7a1-9c34-4f81-bf2a-7e1c5d3a9088";

// 1 when it exists already; 0 registered; -1 out of memory; -2 registration failed.
int ShellyService_Initialize();
// Unregisters the service and frees it; nothing when it does not exist.
void ShellyService_Dispose();
