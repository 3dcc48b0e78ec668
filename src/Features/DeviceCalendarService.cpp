#include "Features/DeviceCalendarService.h"

#include "Features/FeatureService.h"

namespace {
FeatureService* g_DeviceCalendarService = nullptr;
} // namespace

int DeviceCalendarService_Initialize()
{
  return FeatureService_Register(&g_DeviceCalendarService, DeviceCalendarService_UUID, "Calendar", "0000000", 1);
}

void DeviceCalendarService_Dispose() { FeatureService_Dispose(&g_DeviceCalendarService); }
