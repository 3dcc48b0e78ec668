#include "Features/WeatherService.h"

#include "Features/FeatureService.h"

namespace {
FeatureService* s_WeatherService = nullptr;
}  // namespace

int WeatherService_Initialize()
{
  return FeatureService_Register(&s_WeatherService, WeatherService_UUID, "Weather", "0000000", 0);
}

void WeatherService_Dispose() { FeatureService_Dispose(&s_WeatherService); }
