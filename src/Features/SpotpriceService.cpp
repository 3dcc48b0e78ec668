#include "Features/SpotpriceService.h"

#include "Libs/Services/ServiceModule.h"

namespace {
constexpr ServiceModuleTable kTable = FeatureService_Table(SpotpriceService_UUID, "Spotprice", "0000000", 0);
FeatureService* g_SpotpriceService = nullptr;
}  // namespace

int SpotpriceService_Initialize() { return ServiceModule_Create(&g_SpotpriceService, kTable); }

void SpotpriceService_Dispose() { ServiceModule_Destroy(&g_SpotpriceService, kTable); }
