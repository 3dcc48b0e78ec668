#include "Features/NotificationService.h"

#include "Features/FeatureService.h"

namespace {
FeatureService* g_NotificationService = nullptr;
} // namespace

int NotificationService_Initialize()
{
  return FeatureService_Register(&g_NotificationService, NotificationService_UUID, "Notification", "0000000", 0);
}

void NotificationService_Dispose() { FeatureService_Dispose(&g_NotificationService); }
