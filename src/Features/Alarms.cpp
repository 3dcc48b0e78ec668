#include "Features/Alarms.h"

#include "Features/FeatureService.h"

namespace {
FeatureModule s_Alarms{};
}  // namespace

int Alarms_Initialize() { return FeatureModule_Create(&s_Alarms); }

void Alarms_Dispose() { FeatureModule_Dispose(&s_Alarms); }
