// MetricsService: the service "Metrics". While enabled (it is disabled by default) its
// engine runs every metric on each pass of the main loop and answers the service's methods.
#pragma once

#include <cstdint>

#include "Libs/Services/Service.h"

struct MetricsEngine;

inline constexpr const char* MetricsService_UUID = "d6e86843-9806-4f5d-8dca-a9db067be64d";
inline constexpr const char* MetricsService_NAME = "Metrics";
inline constexpr const char* MetricsService_ICON = "0000000";

struct MetricsService {
  Service* service;       // first field, as for every service module
  MetricsEngine* engine;  // while started
};

extern MetricsService* g_MetricsService;

// Declares the service: 0; 1 it exists already; -1 out of memory; -2 registration failed
// (logged).
int MetricsService_Initialize();
// Stops the engine, unregisters the service and frees the module.
void MetricsService_Dispose();
int MetricsService_Start(void* context);
int MetricsService_Stop(void* context);
int MetricsService_Work(void* context, uint64_t now);
int MetricsService_Received(void* context, ComMessage* message, json_t* body, json_t** reply, uint64_t now);
