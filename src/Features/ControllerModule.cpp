#include "Features/ControllerModule.h"

#include "Libs/uuid.h"

#include <cstdio>

namespace {

int g_reset_allowed = 1;
OwnerTrust_ModuleRecord g_record{};
bool g_registered = false;
bool g_reset_in_progress = false;

int ResetAllowed(void*) { return g_reset_allowed; }

} // namespace

int ControllerModule_Register()
{
  uuid parsed{};
  if (uuid_Parse(&parsed, ControllerModule_DEVICE_TYPE) != 0)
    return -1;
  g_record = {};
  std::snprintf(g_record.deviceType, sizeof g_record.deviceType, "%s", ControllerModule_DEVICE_TYPE);
  g_record.resetAllowed = ResetAllowed;
  g_record.persistent = 1;
  g_registered = true;
  return 0;
}

OwnerTrust_ModuleRecord* OwnerTrust_GetModule() { return g_registered ? &g_record : nullptr; }

void ControllerModule_SetResetAllowed(int answer) { g_reset_allowed = answer; }

void ControllerModule_Unregister() { g_registered = false; }

int ControllerEnroll_Initialize()
{
  g_reset_in_progress = false;
  return 0;
}

void ControllerEnroll_Work(uint64_t) {}

void ControllerEnroll_SetResetInProgress() { g_reset_in_progress = true; }

int ControllerEnroll_ResetInProgress() { return g_reset_in_progress ? 1 : 0; }

void ControllerEnroll_Dispose() { g_reset_in_progress = false; }
