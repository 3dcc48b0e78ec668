#include "Features/WeatherService.h"

#include "Libs/Services/ServiceModule.h"

namespace {
constexpr ServiceModuleTable kTable = FeatureService_Table(WeatherService_UUID, "Weather", "0000000", 0);
FeatureService* s_WeatherService = nullptr;
}  // namespace

int WeatherService_Initialize() { return ServiceModule_Create(&s_WeatherService, kTable); }

void WeatherService_Dispose() { ServiceModule_Destroy(&s_WeatherService, kTable); }
