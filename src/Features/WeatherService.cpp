#include "Features/WeatherService.h"

#include "Features/FeatureService.h"

namespace {
FeatureService* g_WeatherService = nullptr;
} // namespace

int WeatherService_Initialize()
{
  return FeatureService_Register(&g_WeatherService, WeatherService_UUID, "Weather", "0000000", 0);
}

void WeatherService_Dispose() { FeatureService_Dispose(&g_WeatherService); }
