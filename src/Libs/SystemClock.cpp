#include "Libs/SystemClock.h"

#include "Libs/Platform.h"

uint8_t g_SystemTimeMS_IsSet = 0;

namespace {

// The last values the readers returned, each with a flag noting a step backwards.
uint64_t s_lastWallMS = 0;
uint8_t s_wallWentBack = 0;
uint64_t s_lastMonotonicMS = 0;
uint8_t s_monotonicWentBack = 0;

uint64_t Read(int64_t value, uint64_t& last, uint8_t& wentBack, uint64_t* out)
{
  const uint64_t now = value < 0 ? 0 : static_cast<uint64_t>(value);
  if (now < last) wentBack = 1;
  last = now;
  if (out) *out = now;
  return now;
}

}  // namespace

uint64_t SystemTimeMS(uint64_t* out) { return Read(Platform_WallClockMS(), s_lastWallMS, s_wallWentBack, out); }

uint64_t SystemTime() { return SystemTimeMS(nullptr) / 1000; }

uint64_t SystemMonotonicMS(uint64_t* out)
{
  return Read(Platform_MonotonicMS(), s_lastMonotonicMS, s_monotonicWentBack, out);
}

uint64_t SystemMonotonic() { return SystemMonotonicMS(nullptr) / 1000; }

int SetSystemTimeMS(const uint64_t* ms)
{
  const uint64_t value = ms ? *ms : 0;
  const uint64_t now = SystemTimeMS(nullptr);
  const uint64_t distance = now > value ? now - value : value - now;
  int result;
  if (distance < kSetSystemTimeToleranceMS)
    result = 1;
  else
    result = Platform_SetWallClockMS(static_cast<int64_t>(value)) == 0 ? 0 : -1;
  if (result >= 0 && value != 0) g_SystemTimeMS_IsSet = 1;
  return result;
}
