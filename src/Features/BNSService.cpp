#include "Features/BNSService.h"

#include "Features/FeatureService.h"

namespace {
FeatureService* g_BNSService = nullptr;
}  // namespace

int BNSService_Initialize() { return FeatureService_Register(&g_BNSService, BNSService_UUID, "BNS", "0000000", 1); }

void BNSService_Dispose() { FeatureService_Dispose(&g_BNSService); }
