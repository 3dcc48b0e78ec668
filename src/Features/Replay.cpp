#include "Features/Replay.h"

#include "Features/FeatureService.h"

namespace {
FeatureModule s_Replay{};
}  // namespace

int Replay_Initialize() { return FeatureModule_Create(&s_Replay); }
