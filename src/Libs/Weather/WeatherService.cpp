#include "Libs/Weather/WeatherService.h"

#include "Libs/Services/ServiceModule.h"
#include "Libs/VLog/VLog.h"
#include "Libs/Weather/Weather.h"

WeatherService* g_WeatherService = nullptr;

namespace {

constexpr const char* kTag = "WeatherService";

constexpr ServiceModuleTable kTable{WeatherService_UUID,
                                    "Weather",
                                    "0000000",
                                    0,
                                    kTag,
                                    "WeatherService: Services_Register failed: %i",
                                    WeatherService_Start,
                                    nullptr,
                                    nullptr,
                                    WeatherService_Work,
                                    WeatherService_Stop,
                                    nullptr};

}  // namespace

int WeatherService_Initialize() { return ServiceModule_Create(&g_WeatherService, kTable); }

int WeatherService_Start(void* context)
{
  auto* module = static_cast<WeatherService*>(context);
  if (!module) return -1;
  const int joined = Weather_InitializeGlobal(module);
  if (joined != 0 || !g_Weather) {
    VLOG(VLOG_LEVEL_ERR, kTag, "WeatherService: Weather_InitializeGlobal failed: %i", joined);
    return -2;
  }
  return 0;
}

int WeatherService_Stop(void* context)
{
  auto* module = static_cast<WeatherService*>(context);
  if (!module) return -1;
  Weather_DisposeGlobal(module);
  return 0;
}

int WeatherService_Work(void*, uint64_t) { return 1; }

void WeatherService_Dispose() { ServiceModule_Destroy(&g_WeatherService, kTable); }
