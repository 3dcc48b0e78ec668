#include "Features/ShellyService.h"

#include "Features/FeatureService.h"

namespace {
FeatureService* s_ShellyService = nullptr;
}  // namespace

int ShellyService_Initialize()
{
  return FeatureService_Register(&s_ShellyService, ShellyService_UUID, "Shelly", "0000000", 1);
}

void ShellyService_Dispose() { FeatureService_Dispose(&s_ShellyService); }
