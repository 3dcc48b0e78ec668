#include "Features/Bash.h"

#include "Features/FeatureService.h"

namespace {
FeatureModule g_Bash{};
} // namespace

int Bash_Init() { return FeatureModule_Create(&g_Bash); }

void Bash_Dispose() { FeatureModule_Dispose(&g_Bash); }
