#include "Features/Bundles.h"

#include "Features/FeatureModule.h"

namespace {
FeatureModule s_Bundles{};
}  // namespace

int Bundles_Initialize() { return FeatureModule_Create(&s_Bundles); }
