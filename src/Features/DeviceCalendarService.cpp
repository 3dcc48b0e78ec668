#include "Features/DeviceCalendarService.h"

#include "Libs/Services/ServiceModule.h"

namespace {
constexpr ServiceModuleTable kTable = FeatureService_Table(DeviceCalendarService_UUID, "Calendar", "0000000", 1);
FeatureService* s_DeviceCalendarService = nullptr;
}  // namespace

int DeviceCalendarService_Initialize() { return ServiceModule_Create(&s_DeviceCalendarService, kTable); }

void DeviceCalendarService_Dispose() { ServiceModule_Destroy(&s_DeviceCalendarService, kTable); }
