#include "Features/ControllerModule.h"

#include "Libs/uuid.h"

#include <cstdio>

namespace {

int s_reset_allowed = 1;
OwnerTrust_ModuleRecord s_record{};
bool s_registered = false;
bool s_reset_in_progress = false;

int ResetAllowed(void*) { return s_reset_allowed; }

}  // namespace

int ControllerModule_Register()
{
  uuid parsed{};
  if (uuid_Parse(&parsed, ControllerModule_DEVICE_TYPE) != 0) return -1;
  s_record = {};
  std::snprintf(s_record.deviceType, sizeof s_record.deviceType, "%s", ControllerModule_DEVICE_TYPE);
  s_record.resetAllowed = ResetAllowed;
  s_record.persistent = 1;
  s_registered = true;
  return 0;
}

OwnerTrust_ModuleRecord* OwnerTrust_GetModule() { return s_registered ? &s_record : nullptr; }

void ControllerModule_SetResetAllowed(int answer) { s_reset_allowed = answer; }

void ControllerModule_Unregister() { s_registered = false; }

int ControllerEnroll_Initialize()
{
  s_reset_in_progress = false;
  return 0;
}

void ControllerEnroll_Work(uint64_t) {}

void ControllerEnroll_SetResetInProgress() { s_reset_in_progress = true; }

int ControllerEnroll_ResetInProgress() { return s_reset_in_progress ? 1 : 0; }

void ControllerEnroll_Dispose() { s_reset_in_progress = false; }
