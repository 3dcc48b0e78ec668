#include "Libs/Platform.h"

#include "Libs/Settings.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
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

// The test switch's record of one set: a line "<kind> <ms>" appended to the file it names.
// 1 when the switch is on (recorded or not), else 0.
int RecordedSet(const char* kind, int64_t epochMS)
{
  const char* path = Settings_TestClockSets();
  if (path == nullptr) return 0;
  char line[48];
  const int length = std::snprintf(line, sizeof line, "%s %lld\n", kind, static_cast<long long>(epochMS));
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    if (::write(fd, line, static_cast<size_t>(length)) != length) {
      // the record is the test's evidence; a short write shows as a missing line there
    }
    ::close(fd);
  }
  return 1;
}

int SystemSetWallMS(int64_t epochMS)
{
  if (RecordedSet("machine", epochMS)) return 0;
  // A time_t of 32 bits cannot hold a time after 2038-01-19: refused rather than wrapped.
  const int64_t seconds = epochMS / 1000;
  if (static_cast<int64_t>(static_cast<time_t>(seconds)) != seconds) return -1;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(seconds);
  tv.tv_usec = static_cast<suseconds_t>((epochMS % 1000) * 1000);
  return settimeofday(&tv, nullptr) == 0 ? 0 : -1;
}

Platform_ClockFn s_wall = SystemWallMS;
Platform_ClockFn s_monotonic = SystemMonotonicMS;
Platform_ClockSetterFn s_setter = SystemSetWallMS;

int64_t s_manualWall = 0;
int64_t s_ownWallOffset = 0;
int64_t s_manualMonotonic = 0;
bool s_machineKept = false;  // Platform_KeepMachineClock: the own wall clock stands in for the system's

// One watched descriptor: armed while it takes part in the waits, ready once a wait
// reported it and until Platform_DescriptorReady was asked, polled once a wait has looked at it.
struct Watched {
  int fd;
  uint8_t writable;
  uint8_t armed;
  uint8_t ready;
  uint8_t polled;
};
std::array<Watched, Platform_WATCH_MAX> s_watched{};
int s_watchedCount = 0;
Platform_WaitFn s_wait = nullptr;
int64_t s_lastWaitMS = 0;  // monotonic end of the last poll

Watched* FindWatched(int fd)
{
  auto end = s_watched.begin() + s_watchedCount;
  auto found = std::find_if(s_watched.begin(), end, [fd](const Watched& w) { return w.fd == fd; });
  return found == end ? nullptr : &*found;
}

// One poll() over the armed descriptors; those reported leave the waits until used again.
int PollWatched(int timeoutMS)
{
  std::array<pollfd, Platform_WATCH_MAX> fds;
  std::array<Watched*, Platform_WATCH_MAX> owners;
  nfds_t count = 0;
  for (int i = 0; i < s_watchedCount; ++i) {
    Watched& w = s_watched[i];
    if (!w.armed) continue;
    fds[count] = {w.fd, static_cast<short>(POLLIN | (w.writable ? POLLOUT : 0)), 0};
    owners[count++] = &w;
  }
  const int result = poll(fds.data(), count, timeoutMS);
  if (result < 0) return -1;  // a signal came: nothing is ready
  s_lastWaitMS = s_monotonic();
  for (nfds_t i = 0; i < count; ++i)
    owners[i]->polled = 1;
  if (result == 0) return 0;
  for (nfds_t i = 0; i < count; ++i) {
    if (fds[i].revents == 0) continue;
    owners[i]->armed = 0;
    owners[i]->ready = 1;
  }
  return result;
}

int64_t ManualWallMS() { return s_manualWall; }
int64_t ManualMonotonicMS() { return s_manualMonotonic; }
int ManualSetWallMS(int64_t epochMS)
{
  s_manualWall = epochMS;
  return 0;
}

int64_t OwnWallMS() { return SystemWallMS() + s_ownWallOffset; }
int OwnSetWallMS(int64_t epochMS)
{
  RecordedSet("own", epochMS);
  s_ownWallOffset = epochMS - SystemWallMS();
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

void Platform_SetWallClock(Platform_ClockFn fn) { s_wall = fn ? fn : s_machineKept ? OwnWallMS : SystemWallMS; }
void Platform_SetMonotonicClock(Platform_ClockFn fn) { s_monotonic = fn ? fn : SystemMonotonicMS; }
void Platform_SetClockSetter(Platform_ClockSetterFn fn)
{
  s_setter = fn ? fn : s_machineKept ? OwnSetWallMS : SystemSetWallMS;
}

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

void Platform_UseOwnWallClock()
{
  s_ownWallOffset = 0;
  s_wall = OwnWallMS;
  s_setter = OwnSetWallMS;
}

void Platform_KeepMachineClock()
{
  s_machineKept = true;
  Platform_UseOwnWallClock();
}

void Platform_UseSystemClock()
{
  s_monotonic = SystemMonotonicMS;
  if (s_machineKept) {
    Platform_UseOwnWallClock();
    return;
  }
  s_wall = SystemWallMS;
  s_setter = SystemSetWallMS;
}

int Platform_WatchDescriptor(int fd, uint8_t writable)
{
  if (fd < 0) return -1;
  Watched* w = FindWatched(fd);
  if (!w) {
    if (s_watchedCount == Platform_WATCH_MAX) return -1;
    w = &s_watched[s_watchedCount++];
  }
  *w = {fd, writable, 1, 0, 0};
  return 0;
}

void Platform_UnwatchDescriptor(int fd)
{
  Watched* w = FindWatched(fd);
  if (!w) return;
  *w = s_watched[--s_watchedCount];
}

void Platform_DescriptorUsed(int fd, uint8_t writable)
{
  if (Watched* w = FindWatched(fd)) {
    w->armed = 1;
    w->writable = writable;
  }
}

int Platform_DescriptorReady(int fd)
{
  Watched* w = FindWatched(fd);
  if (!w || !w->ready) return 0;
  w->ready = 0;
  return 1;
}

int Platform_DescriptorPending(int fd)
{
  Watched* w = FindWatched(fd);
  if (!w) return 1;
  const bool reported = w->ready;
  w->ready = 0;
  if (reported || !w->polled || !w->armed) return 1;
  // A process that stopped waiting polls its descriptors again.
  return s_monotonic() - s_lastWaitMS > Platform_WAIT_CURRENT_MS ? 1 : 0;
}

int Platform_Wait(int64_t timeoutMS)
{
  timeoutMS = std::clamp<int64_t>(timeoutMS, 0, INT_MAX);
  if (s_wait) return s_wait(timeoutMS);
  if (s_monotonic == SystemMonotonicMS) return PollWatched(static_cast<int>(timeoutMS));
  // A driven clock: never block in real time.
  const int ready = PollWatched(0);
  if (ready == 0 && s_monotonic == ManualMonotonicMS) Platform_AdvanceManualClock(timeoutMS);
  return ready;
}

void Platform_SetWait(Platform_WaitFn fn) { s_wait = fn; }
