// A simulated clock shared between processes: a small file of counters (wall and monotonic
// milliseconds) that one program moves (the building harness) and others follow (the cloud
// stand-ins it starts), named to the followers by the environment variable VORN_SIM_CLOCK.
// Nobody sets the machine's clock: a follower's clock setter refuses.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Libs/Platform.h"

namespace sim {

// The file's layout: the counters at the start, in this order.
struct SharedClock {
  std::atomic<int64_t> wall;
  std::atomic<int64_t> monotonic;
  std::atomic<int64_t> horizon;  // the harness's: up to where its controller moves the clock itself
};
static_assert(std::atomic<int64_t>::is_always_lock_free);

inline constexpr const char* kSharedClockVariable = "VORN_SIM_CLOCK";

// Maps the clock file; with create it is made (or emptied) first. Null on failure.
inline SharedClock* MapSharedClock(const std::string& path, bool create)
{
  const int fd = ::open(path.c_str(), create ? O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC : O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  if (create && ::ftruncate(fd, sizeof(SharedClock)) != 0) {
    ::close(fd);
    return nullptr;
  }
  void* mapped = ::mmap(nullptr, sizeof(SharedClock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  return mapped == MAP_FAILED ? nullptr : static_cast<SharedClock*>(mapped);
}

namespace followed {
inline SharedClock* g_clock = nullptr;
inline int64_t Wall() { return g_clock->wall.load(std::memory_order_acquire); }
inline int64_t Monotonic() { return g_clock->monotonic.load(std::memory_order_acquire); }
inline int RefuseSet(int64_t) { return -1; }
// Under a replaced monotonic clock the library's wait never blocks; a follower waits on its
// watched descriptors in real time instead, at most a millisecond, since the followed clock
// may move far in that time.
inline int Wait(int64_t timeoutMS)
{
  Platform_SetWait(nullptr);
  Platform_SetMonotonicClock(nullptr);
  const int ready = Platform_Wait(std::min<int64_t>(timeoutMS, 1));
  Platform_SetMonotonicClock(Monotonic);
  Platform_SetWait(Wait);
  return ready;
}
}  // namespace followed

// When VORN_SIM_CLOCK names a clock file, this process's clocks, setter and wait follow it from
// now on: true. False when the variable is not set or the file cannot be mapped (the clocks stay).
inline bool FollowSharedClock()
{
  const char* path = std::getenv(kSharedClockVariable);
  if (path == nullptr || *path == '\0' || (followed::g_clock = MapSharedClock(path, false)) == nullptr) return false;
  Platform_SetWallClock(followed::Wall);
  Platform_SetMonotonicClock(followed::Monotonic);
  Platform_SetClockSetter(followed::RefuseSet);
  Platform_SetWait(followed::Wait);
  return true;
}

}  // namespace sim
