// ReportService: the service "Report". While enabled (it is disabled by default) its engine
// runs every report on each pass of the main loop and answers the service's methods.
#pragma once

#include <cstdint>

#include "Libs/Services/Service.h"

struct ReportEngine;

inline constexpr const char* ReportService_UUID = "ae9796d5-a4dd-40d0-aa40-31c2339b97f4";
inline constexpr const char* ReportService_NAME = "Report";
inline constexpr const char* ReportService_ICON = "0000000";

struct ReportService {
  Service* service;      // first field, as for every service module
  ReportEngine* engine;  // while started
};

extern ReportService* g_ReportService;

// Declares the service: 0; 1 it exists already; -1 out of memory; -2 registration failed
// (logged).
int ReportService_Initialize();
// Stops the engine, unregisters the service and frees the module.
void ReportService_Dispose();
int ReportService_Start(void* context);
int ReportService_Stop(void* context);
int ReportService_Work(void* context, uint64_t now);
int ReportService_Received(void* context, ComMessage* message, json_t* body, json_t** reply, uint64_t now);
