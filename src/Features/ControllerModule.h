// ControllerModule: the controller's ownership module record (device type, whether a
// factory reset is allowed now, persistence) and the enrollment window's connection to the
// controller's LEDs.
//
// The reset-allowed answer is a setting (1 allowed, anything else refused) until the
// ownership subsystem decides it; tests set it with ControllerModule_SetResetAllowed.
#pragma once

#include <cstdint>

inline constexpr const char* ControllerModule_DEVICE_TYPE = "a3d1e733-06cb-4741-8570-15393e262402";

struct OwnerTrust_ModuleRecord {
  char deviceType[37];
  int (*resetAllowed)(void* user);  // 1 when a factory reset is allowed now
  void* user;
  uint8_t persistent;  // the ownership record is stored
};

// Registers the controller's record: 0; -1 the device type is not a UUID.
int ControllerModule_Register();
// The registered record, or none.
OwnerTrust_ModuleRecord* OwnerTrust_GetModule();
// The answer of the record's reset-allowed callback (default 1).
void ControllerModule_SetResetAllowed(int answer);
// Forgets the registered record.
void ControllerModule_Unregister();

// Enrollment window on the controller: 0.
int ControllerEnroll_Initialize();
void ControllerEnroll_Work(uint64_t now);
// Marks a factory reset as running, so that enrollment is no longer offered.
void ControllerEnroll_SetResetInProgress();
// 1 after ControllerEnroll_SetResetInProgress until ControllerEnroll_Dispose.
int ControllerEnroll_ResetInProgress();
void ControllerEnroll_Dispose();
