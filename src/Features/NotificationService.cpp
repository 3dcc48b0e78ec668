#include "Features/NotificationService.h"

#include "Features/FeatureService.h"

namespace {
FeatureService* s_NotificationService = nullptr;
}  // namespace

int NotificationService_Initialize()
{
  return FeatureService_Register(&s_NotificationService, NotificationService_UUID, "Notification", "0000000", 0);
}

void NotificationService_Dispose() { FeatureService_Dispose(&s_NotificationService); }
