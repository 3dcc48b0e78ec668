// FeatureModule: the shared record of a feature module that is not a service and keeps only
// its existence yet (created once, forgotten by Dispose).
#pragma once

struct FeatureModule {
  bool exists;
};

// 1 when the module exists already; 0 created.
int FeatureModule_Create(FeatureModule* module);
// Forgets the module; nothing when it does not exist.
void FeatureModule_Dispose(FeatureModule* module);
