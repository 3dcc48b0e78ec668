// SpotpriceService: the service "Spotprice" as the controller starts it. Only its declaration exists
// yet: registered under its fixed UUID so that it is listed, enabled and disabled like every
// service, with no methods of its own.
#pragma once

inline constexpr const char* SpotpriceService_UUID = "562a23a1-c255-4bc3-9736-7579831030db";

// 1 when it exists already; 0 registered; -1 out of memory; -2 registration failed.
int SpotpriceService_Initialize();
// Unregisters the service and frees it; nothing when it does not exist.
void SpotpriceService_Dispose();
