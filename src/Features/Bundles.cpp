#include "Features/Bundles.h"

#include "Features/FeatureService.h"

namespace {
FeatureModule g_Bundles{};
} // namespace

int Bundles_Initialize() { return FeatureModule_Create(&g_Bundles); }
