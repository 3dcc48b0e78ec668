#include "Features/TimeSeriesRegistry.h"

#include "Features/FeatureService.h"

namespace {
FeatureModule s_TimeSeriesRegistry{};
}  // namespace

int TimeSeriesRegistry_Initialize() { return FeatureModule_Create(&s_TimeSeriesRegistry); }

void TimeSeriesRegistry_Dispose() { FeatureModule_Dispose(&s_TimeSeriesRegistry); }
