// BNSService: the service "BNS" as the controller starts it. Only its declaration exists
// yet: registered under its fixed UUID so that it is listed, enabled and disabled like every
// service, with no methods of its own.
#pragma once

inline constexpr const char* BNSService_UUID = "5aee4368-c611-410b-abf4-4422939b5c0c";

// 1 when it exists already; 0 registered; -1 out of memory; -2 registration failed.
int BNSService_Initialize();
// Unregisters the service and frees it; nothing when it does not exist.
void BNSService_Dispose();
