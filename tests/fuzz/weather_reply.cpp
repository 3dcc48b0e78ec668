// Feeds outside bytes to the weather cache as a forecast reply, then asks every query of
// every variable and mode at now, at each hour the reply gave and around its ends.
#include <cstddef>
#include <cstdint>

#include "Libs/Platform.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/Weather/Weather.h"

namespace {

int g_user;

void Setup()
{
  Platform_UseManualClock(1767225600000, 1000000);
  StateMachineWorker_Initialize();
  Weather_InitializeGlobal(&g_user);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static const bool ready = (Setup(), true);
  (void)ready;
  Weather* cache = g_Weather;
  Weather_TakeReply(cache, reinterpret_cast<const char*>(data), size);
  uint64_t times[Weather_HOURS + 3] = {0, 1, UINT64_MAX};
  for (int i = 0; i < cache->hourCount; ++i)
    times[3 + i] = cache->hourTimes[i];
  float value = 0.0f;
  for (int t = 0; t < 3 + cache->hourCount; ++t)
    for (uint32_t mode = 0; mode <= 5; ++mode) {
      for (uint32_t type = 0; type <= Weather_TYPES; ++type)
        Weather_GetValueAt(type, mode, times[t], &value);
      Weather_GetProbabilityAt(mode, 0, times[t], &value);
    }
  Weather_IsFresh();
  return 0;
}
