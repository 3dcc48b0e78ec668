#include "Features/LogicsService.h"

#include "Features/FeatureService.h"

namespace {
FeatureService* g_LogicsService = nullptr;
} // namespace

int LogicsService_Initialize()
{
  return FeatureService_Register(&g_LogicsService, LogicsService_UUID, "Logics", "3132438", 1);
}

void LogicsService_Dispose() { FeatureService_Dispose(&g_LogicsService); }
