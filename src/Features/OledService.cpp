#include "Features/OledService.h"

#include "Features/FeatureService.h"

namespace {
FeatureService* g_OledService = nullptr;
}  // namespace

int OledService_Initialize() { return FeatureService_Register(&g_OledService, OledService_UUID, "Oled", "3132438", 1); }

void OledService_Dispose() { FeatureService_Dispose(&g_OledService); }
