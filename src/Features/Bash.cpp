#include "Features/Bash.h"

#include "Features/FeatureModule.h"

namespace {
FeatureModule s_Bash{};
}  // namespace

int Bash_Init() { return FeatureModule_Create(&s_Bash); }

void Bash_Dispose() { FeatureModule_Dispose(&s_Bash); }
