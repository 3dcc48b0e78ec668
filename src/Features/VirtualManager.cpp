#include "Features/VirtualManager.h"

#include "Features/FeatureService.h"

namespace {
FeatureModule g_VirtualManager{};
}  // namespace

int VirtualManager_Initialize() { return FeatureModule_Create(&g_VirtualManager); }

void VirtualManager_Dispose() { FeatureModule_Dispose(&g_VirtualManager); }
