#include "Features/MetricsService.h"

#include "Features/FeatureService.h"

namespace {
FeatureService* s_MetricsService = nullptr;
}  // namespace

int MetricsService_Initialize()
{
  return FeatureService_Register(&s_MetricsService, MetricsService_UUID, "Metrics", "0000000", 0);
}

void MetricsService_Dispose() { FeatureService_Dispose(&s_MetricsService); }
