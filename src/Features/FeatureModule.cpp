#include "Features/FeatureModule.h"

int FeatureModule_Create(FeatureModule* module)
{
  if (module->exists) return 1;
  module->exists = true;
  return 0;
}

void FeatureModule_Dispose(FeatureModule* module) { module->exists = false; }
