// NotificationService: the feature service "Notification". It registers with the service
// framework (disabled by default); while it runs, the notification engine holds the
// definitions, runs them from the service's task on every turn and answers the methods
// "list", "get", "create", "update" and "delete". The framework gates every method (scope 0)
// and answers "read_config" and "write_config" itself. Log tag "NotificationService".
#pragma once

struct NotificationEngine;
struct Service;

inline constexpr const char* NotificationService_UUID = "6eb71068-c92a-44ee-84c8-47803afdd9ab";
inline constexpr const char* NotificationService_NAME = "Notification";
inline constexpr const char* NotificationService_ICON = "0000000";

// The context record; the framework stores the service in the first field.
struct NotificationService {
  Service* service;
  NotificationEngine* engine;  // while the service runs
};

extern NotificationService* g_NotificationService;

// Registers the service: 0; 1 it exists; -1 out of memory; -2 registration failed (logged).
int NotificationService_Initialize();
// Runs the stop callback, unregisters the service and frees the context.
void NotificationService_Dispose();
