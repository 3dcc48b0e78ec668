#include "Features/Alarms.h"

#include "Features/FeatureService.h"

namespace {
FeatureModule g_Alarms{};
} // namespace

int Alarms_Initialize() { return FeatureModule_Create(&g_Alarms); }

void Alarms_Dispose() { FeatureModule_Dispose(&g_Alarms); }
