#include "Features/DeviceCalendarService.h"

#include "Features/FeatureService.h"

namespace {
FeatureService* s_DeviceCalendarService = nullptr;
}  // namespace

int DeviceCalendarService_Initialize()
{
  return FeatureService_Register(&s_DeviceCalendarService, DeviceCalendarService_UUID, "Calendar", "0000000", 1);
}

void DeviceCalendarService_Dispose() { FeatureService_Dispose(&s_DeviceCalendarService); }
