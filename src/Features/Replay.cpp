#include "Features/Replay.h"

#include "Features/FeatureService.h"

namespace {
FeatureModule g_Replay{};
} // namespace

int Replay_Initialize() { return FeatureModule_Create(&g_Replay); }
