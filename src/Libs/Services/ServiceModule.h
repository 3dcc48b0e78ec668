// ServiceModule: the one way a module declares its service. A module describes its service
// in one constant table (identity, default state, the callbacks, the open message type
// and the line logged when registration fails); the module's record keeps the Service
// pointer in its first field and is the callbacks' context.
//
// ServiceModule_Create is the one start guard (an existing record answers 1) and
// ServiceModule_Destroy the one stop guard and teardown: the module's stop, the slots
// cleared, the service unregistered, the record freed. The framework may keep the service
// past the unregistration (during its own teardown), so it never meets a freed record.
#pragma once

#include <cstdint>
#include <new>

#include "Libs/Services/Service.h"

struct ServiceModuleTable {
  const char* uuid;
  const char* name;
  const char* icon;
  uint8_t enabled;  // by default
  const char* tag;
  const char* registerFailed;  // the ERR line when registration fails, given its code; none: no line
  Service_StartFn start;
  Service_ConfigureFn configure;
  Service_ReceivedFn received;
  Service_WorkFn work;
  Service_StopFn stop;
  const char* openMessageType;
  Service_DueFn due = nullptr;
};

// A start or stop callback that does nothing and succeeds.
int ServiceModule_Nothing(void* context);

// Registers the service of module (its first field receives the Service pointer) and fills
// its slots and context from the table: 0; the registration's code (logged) when it failed.
int ServiceModule_Register(const ServiceModuleTable& table, void* module);
// The module's stop, then the slots cleared and the service unregistered; nothing without
// a service.
void ServiceModule_Unregister(const ServiceModuleTable& table, void* module);

// Creates *global: 1 when it exists already; 0 registered; -1 out of memory; -2 registration
// failed (the record is freed). prepare(record) runs before the registration.
template <typename Record, typename Prepare>
int ServiceModule_Create(Record** global, const ServiceModuleTable& table, Prepare prepare)
{
  if (*global) return 1;
  auto* record = new (std::nothrow) Record{};
  if (!record) return -1;
  prepare(record);
  if (ServiceModule_Register(table, record) != 0) {
    delete record;
    return -2;
  }
  *global = record;
  return 0;
}

template <typename Record>
int ServiceModule_Create(Record** global, const ServiceModuleTable& table)
{
  return ServiceModule_Create(global, table, [](Record*) {});
}

// Tears *global down and frees it; nothing when there is none. release(record) runs after
// the unregistration, while *global still names the record.
template <typename Record, typename Release>
void ServiceModule_Destroy(Record** global, const ServiceModuleTable& table, Release release)
{
  Record* record = *global;
  if (!record) return;
  ServiceModule_Unregister(table, record);
  release(record);
  *global = nullptr;
  delete record;
}

template <typename Record>
void ServiceModule_Destroy(Record** global, const ServiceModuleTable& table)
{
  ServiceModule_Destroy(global, table, [](Record*) {});
}
