#include "Features/MetricsService.h"

#include "Features/FeatureService.h"

namespace {
FeatureService* g_MetricsService = nullptr;
} // namespace

int MetricsService_Initialize()
{
  return FeatureService_Register(&g_MetricsService, MetricsService_UUID, "Metrics", "0000000", 0);
}

void MetricsService_Dispose() { FeatureService_Dispose(&g_MetricsService); }
