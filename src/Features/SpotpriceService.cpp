#include "Features/SpotpriceService.h"

#include "Features/FeatureService.h"

namespace {
FeatureService* g_SpotpriceService = nullptr;
}  // namespace

int SpotpriceService_Initialize()
{
  return FeatureService_Register(&g_SpotpriceService, SpotpriceService_UUID, "Spotprice", "0000000", 0);
}

void SpotpriceService_Dispose() { FeatureService_Dispose(&g_SpotpriceService); }
