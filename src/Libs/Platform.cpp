#include "Libs/Platform.h"

#include "Libs/Settings.h"

#include <sys/time.h>

#include <ctime>

namespace {

int64_t SystemClockMS(clockid_t id)
{
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t SystemWallMS() { return SystemClockMS(CLOCK_REALTIME); }
int64_t SystemMonotonicMS() { return SystemClockMS(CLOCK_MONOTONIC); }

int SystemSetWallMS(int64_t epochMS)
{
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(epochMS / 1000);
  tv.tv_usec = static_cast<suseconds_t>((epochMS % 1000) * 1000);
  return settimeofday(&tv, nullptr) == 0 ? 0 : -1;
}

Platform_ClockFn s_wall = SystemWallMS;
Platform_ClockFn s_monotonic = SystemMonotonicMS;
Platform_ClockSetterFn s_setter = SystemSetWallMS;

int64_t s_manualWall = 0;
int64_t s_manualMonotonic = 0;

int64_t ManualWallMS() { return s_manualWall; }
int64_t ManualMonotonicMS() { return s_manualMonotonic; }
int ManualSetWallMS(int64_t epochMS)
{
  s_manualWall = epochMS;
  return 0;
}

}  // namespace

std::string Platform_Root() { return Settings_Root(); }

std::string Platform_Path(std::string_view devicePath)
{
  if (devicePath.empty() || devicePath.front() != '/') return std::string(devicePath);
  std::string root = Platform_Root();
  while (!root.empty() && root.back() == '/')
    root.pop_back();
  return root + std::string(devicePath);
}

int64_t Platform_WallClockMS() { return s_wall(); }
int64_t Platform_MonotonicMS() { return s_monotonic(); }
int Platform_SetWallClockMS(int64_t epochMS) { return s_setter(epochMS); }

void Platform_SetWallClock(Platform_ClockFn fn) { s_wall = fn ? fn : SystemWallMS; }
void Platform_SetMonotonicClock(Platform_ClockFn fn) { s_monotonic = fn ? fn : SystemMonotonicMS; }
void Platform_SetClockSetter(Platform_ClockSetterFn fn) { s_setter = fn ? fn : SystemSetWallMS; }

void Platform_UseManualClock(int64_t wallMS, int64_t monotonicMS)
{
  s_manualWall = wallMS;
  s_manualMonotonic = monotonicMS;
  s_wall = ManualWallMS;
  s_monotonic = ManualMonotonicMS;
  s_setter = ManualSetWallMS;
}

void Platform_AdvanceManualClock(int64_t deltaMS)
{
  s_manualWall += deltaMS;
  s_manualMonotonic += deltaMS;
}

void Platform_UseSystemClock()
{
  s_wall = SystemWallMS;
  s_monotonic = SystemMonotonicMS;
  s_setter = SystemSetWallMS;
}
