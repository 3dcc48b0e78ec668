// FeatureService: the shared record of a feature service that is declared but has no
// methods yet. It registers with the service framework under its fixed UUID, so the service
// is listed, configured, enabled and disabled like every other; starting and stopping it
// always succeed.
//
// FeatureModule: the shared record of a feature module that is not a service and keeps only
// its existence yet (created once, forgotten by Dispose).
#pragma once

#include <cstdint>

struct Service;

struct FeatureService {
  Service* service;  // set by Services_Register
};

// Creates *slot and registers it: 1 when *slot exists already; 0 registered; -1 out of
// memory; -2 registration failed (nothing kept).
int FeatureService_Register(FeatureService** slot, const char* uuidText, const char* name, const char* icon,
                            uint8_t enabled);
// Unregisters the service and frees *slot; nothing when *slot is none.
void FeatureService_Dispose(FeatureService** slot);

struct FeatureModule {
  bool exists;
};

// 1 when the module exists already; 0 created.
int FeatureModule_Create(FeatureModule* module);
// Forgets the module; nothing when it does not exist.
void FeatureModule_Dispose(FeatureModule* module);
