#include "Features/BNSService.h"

#include "Libs/Services/ServiceModule.h"

namespace {
constexpr ServiceModuleTable kTable = FeatureService_Table(BNSService_UUID, "BNS", "0000000", 1);
FeatureService* g_BNSService = nullptr;
}  // namespace

int BNSService_Initialize() { return ServiceModule_Create(&g_BNSService, kTable); }

void BNSService_Dispose() { ServiceModule_Destroy(&g_BNSService, kTable); }
