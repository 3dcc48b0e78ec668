// The device-type module: the one record a device's program registers at start, saying which
// device type the build is, whether admission is permissive, whether several owners are
// allowed, whether the enrollment window stays open, and whether the window may open and a
// factory reset may run now. The module may keep 64 bytes of its own state in the
// ownership record. Registration lines go to standard output.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Libs/uuid.h"

// The module asks for the no-module banner this long after the first window pass.
constexpr uint64_t OwnerTrust_MODULE_BANNER_MS = 10000;

// Capability bits reported by the core's ownership message.
enum : int {
  OwnerTrust_Cap_MULTI_OWNER = 1,
  OwnerTrust_Cap_OWNER_ADD_OVER_SESSION = 2,
  OwnerTrust_Cap_RESET_REQUIRED_FOR_NEW_OWNER = 4,
  OwnerTrust_Cap_TRANSFER = 8,
};

struct OwnerTrustModule {
  uuid deviceType;                  // must equal the build's device type
  uint8_t permissive;               // required by multiOwner
  int (*admit)(void* user);         // the window may open only when 1
  int (*resetAllowed)(void* user);  // 1 allows a factory reset now
  void* user;                       // passed to every callback
  uint8_t multiOwner;               // new owners are added while the device is owned
  uint8_t alwaysOpen;               // the window reopens by itself and never times out; requires multiOwner
};

// Persistence callbacks: save writes at most `capacity` bytes and gives the count; restore
// gets the 64 stored bytes and whether a state had been stored.
using OwnerTrustModuleSave = int (*)(void* user, uint8_t* buffer, int capacity);
using OwnerTrustModuleRestore = void (*)(void* user, const uint8_t* bytes, int present);

// 0; -1 a callback missing; -2 a module is already registered; -3 the build constant is not
// a uuid or the device type differs; -4 multiOwner without permissive; -5 alwaysOpen without
// multiOwner.
int OwnerTrust_RegisterModule(const OwnerTrustModule* module);
// The registered record, or null.
const OwnerTrustModule* OwnerTrust_GetModule();
int OwnerTrust_Module_MultiOwner();
int OwnerTrust_Module_AlwaysOpen();
// 3 (multi-owner, owner add over session) for a multi-owner module, else 4.
int OwnerTrust_Module_Capabilities();
// Stores the callbacks and restores the module state at once: 0; -1 no module or a callback
// missing; -2 the module state could not be read.
int OwnerTrust_Module_SetPersistence(OwnerTrustModuleSave save, OwnerTrustModuleRestore restore);
// Stores what save writes: OwnerTrust_SetModuleState's result; -1 no module or no save
// callback; -2 save reported more than 64 bytes.
int OwnerTrust_Module_StateChanged();
// 1 once the restore callback has been called.
int OwnerTrust_Module_IsRestored();
// Called on every window pass: 10 s after the first, once, the no-module banner.
void OwnerTrust_Module_BootCheck(uint64_t now);
// When OwnerTrust_Module_BootCheck next has something to do: now, the banner's time, or
// UINT64_MAX once it is done.
uint64_t OwnerTrust_Module_BootCheckDue(uint64_t now);
// Forgets the module, its callbacks and the boot check (the end of a run, and tests).
void OwnerTrust_Module_Dispose();
