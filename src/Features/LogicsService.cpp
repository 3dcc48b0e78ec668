#include "Features/LogicsService.h"

#include "Features/FeatureService.h"

namespace {
FeatureService* s_LogicsService = nullptr;
}  // namespace

int LogicsService_Initialize()
{
  return FeatureService_Register(&s_LogicsService, LogicsService_UUID, "Logics", "3132438", 1);
}

void LogicsService_Dispose() { FeatureService_Dispose(&s_LogicsService); }
