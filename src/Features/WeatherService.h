// WeatherService: the service "Weather" as the controller starts it. Only its declaration exists
// yet: registered under its fixed UUID so that it is listed, enabled and disabled like every
// service, with no methods of its own.
#pragma once

inline constexpr const char* WeatherService_UUID = "db065994-2082-4904-9381-ffdc428d8324";

// 1 when it exists already; 0 registered; -1 out of memory; -2 registration failed.
int WeatherService_Initialize();
// Unregisters the service and frees it; nothing when it does not exist.
void WeatherService_Dispose();
