#include "Features/TimeSeriesRegistry.h"

#include "Features/FeatureService.h"

namespace {
FeatureModule g_TimeSeriesRegistry{};
} // namespace

int TimeSeriesRegistry_Initialize() { return FeatureModule_Create(&g_TimeSeriesRegistry); }

void TimeSeriesRegistry_Dispose() { FeatureModule_Dispose(&g_TimeSeriesRegistry); }
