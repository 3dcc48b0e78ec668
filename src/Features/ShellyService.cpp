#include "Features/ShellyService.h"

#include "Features/FeatureService.h"

namespace {
FeatureService* g_ShellyService = nullptr;
} // namespace

int ShellyService_Initialize()
{
  return FeatureService_Register(&g_ShellyService, ShellyService_UUID, "Shelly", "0000000", 1);
}

void ShellyService_Dispose() { FeatureService_Dispose(&g_ShellyService); }
