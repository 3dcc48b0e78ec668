// WeatherService: the service "Weather", off by default. While it runs it is a user of the
// weather forecast cache, so the forecast is polled even without a weather block; it has no
// methods of its own (the framework answers "read_config" and "write_config").
#pragma once

#include <cstdint>

#include "Libs/Services/Service.h"

inline constexpr const char* WeatherService_UUID = "db065994-2082-4904-9381-ffdc428d8324";

struct WeatherService {
  Service* service;  // first field, as for every service module
};

extern WeatherService* g_WeatherService;

// 1 when it exists already; 0 registered; -1 out of memory; -2 registration failed (logged).
int WeatherService_Initialize();
// Joins the cache: 0; -1 no record; -2 the cache could not be joined (logged).
int WeatherService_Start(void* context);
// Leaves the cache: 0; -1 no record.
int WeatherService_Stop(void* context);
// 1: all polling happens on the cache's task.
int WeatherService_Work(void* context, uint64_t now);
// Stops, unregisters the service and frees the record.
void WeatherService_Dispose();
