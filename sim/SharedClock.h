// A simulated clock shared between processes: a small file of counters (wall and monotonic
// milliseconds) that one program moves (the building harness) and others follow (the cloud
// stand-ins it starts), named to the followers by the environment variable VORN_SIM_CLOCK.
// Nobody sets the machine's clock: a follower's clock setter refuses.
//
// The file also tells the mover what the followers do, so that nothing they do depends on how
// fast they run in real time: the cloud's traffic (bytes written and read on the links between
// the controller, the router and the key server, and the followers still at work on what came
// to them), and when each follower next has timed work. The mover moves the clock only while
// the cloud is quiet (nothing on its way, nobody at work, nobody's timed work due), never past
// a follower's timed work, and wakes the followers there (VORN_SIM_WAKE, a descriptor each
// follower watches), so that a follower's timers fire at their own time, not at whatever time
// its next pass comes.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Libs/Platform.h"

namespace sim {

inline constexpr int kMaxFollowers = 8;

// The file's layout: the counters at the start, in this order.
struct SharedClock {
  std::atomic<int64_t> wall;
  std::atomic<int64_t> monotonic;
  std::atomic<int64_t> horizon;  // the harness's: up to where its controller moves the clock itself
  // The cloud's traffic: a writer counts its bytes before it writes them (and takes back what
  // was not written), a reader after it read them, so that a byte on its way always shows as
  // written and not read; `working` counts the followers woken by input that have not yet come
  // back to a wait with nothing to do.
  std::atomic<uint64_t> written;
  std::atomic<uint64_t> read;
  std::atomic<int64_t> working;
  // The followers, each in a slot: the monotonic time of its next timed work, published when it
  // waits with nothing to do (INT64_MAX: none).
  std::atomic<int32_t> followers;
  std::atomic<int64_t> dueAt[kMaxFollowers];
};
static_assert(std::atomic<int64_t>::is_always_lock_free);
static_assert(std::atomic<uint64_t>::is_always_lock_free);

inline constexpr const char* kSharedClockVariable = "VORN_SIM_CLOCK";
// The descriptor a follower watches: the mover writes to it when the clock reached a
// follower's timed work.
inline constexpr const char* kSharedClockWakeVariable = "VORN_SIM_WAKE";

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

// The cloud's traffic on a clock (none: nothing counted).
class Traffic {
public:
  explicit Traffic(SharedClock* clock = nullptr) : clock_(clock) {}
  // A follower's traffic also tells that it works: from each byte it moves until its passes
  // are still again.
  void Attach(SharedClock* clock, bool follower = false)
  {
    clock_ = clock;
    follower_ = follower;
  }
  bool Attached() const { return clock_ != nullptr; }

  // Before writing `count` bytes, then with what the write returned.
  void Writing(size_t count)
  {
    Moved();
    if (clock_) clock_->written.fetch_add(count);
  }
  void Wrote(size_t count, ssize_t written) const
  {
    const size_t taken = written > 0 ? size_t(written) : 0;
    if (clock_ && taken < count) clock_->written.fetch_sub(count - taken);
  }
  // After a read that returned `read`.
  void Read(ssize_t read)
  {
    if (read <= 0) return;
    Moved();
    if (clock_) clock_->read.fetch_add(uint64_t(read));
  }
  // This process works (woken by input or its timed work) or waits with nothing to do.
  void Working(bool working)
  {
    if (!clock_ || working == working_) return;
    working_ = working;
    clock_->working.fetch_add(working ? 1 : -1);
  }
  // A pass that found nothing to read: true once `passes` came in a row with no byte moved
  // (enough for every task of a worker to have had its turn, so that what came in was answered).
  bool Still(int passes) { return ++stillPasses_ >= passes; }
  // Woken for timed work: its passes count again from none.
  void Stir() { stillPasses_ = 0; }

private:
  void Moved()
  {
    stillPasses_ = 0;
    if (follower_) Working(true);
  }

  SharedClock* clock_;
  bool follower_ = false;
  bool working_ = false;
  int stillPasses_ = 0;
};

// The earliest timed work of any follower (INT64_MAX: none).
inline int64_t EarliestDue(const SharedClock& clock)
{
  int64_t due = INT64_MAX;
  const int count = std::min(clock.followers.load(), kMaxFollowers);
  for (int i = 0; i < count; ++i)
    due = std::min(due, clock.dueAt[i].load());
  return due;
}

// Nobody works, and of the bytes written exactly `waiting()` are not read (those waiting for the
// mover's own side to read them). The counters are looked at in the one order that a follower's
// work cannot slip between unseen: `read` first (a reader counts itself working before it
// counts what it read), then `working`, then `written` (a writer counts what it writes before it
// stops working), then what waits. In another order a follower that reads between two looks
// shows as neither at work nor with anything left to read.
template <typename Waiting>
bool Settled(const SharedClock& clock, Waiting waiting)
{
  const uint64_t read = clock.read.load();
  if (clock.working.load() != 0) return false;
  const uint64_t written = clock.written.load();
  return written - read == waiting();
}

// Every byte written was read, nobody works on what came to it, and nobody's timed work is due.
inline bool Quiet(const SharedClock& clock)
{
  return Settled(clock, [] { return uint64_t{0}; }) && EarliestDue(clock) > clock.monotonic.load();
}

namespace followed {
inline SharedClock* g_clock = nullptr;
inline Traffic g_traffic;
inline int g_slot = -1;
inline int g_wake = -1;  // the mover's wake-ups, or -1
// The passes in a row without traffic after which the follower has answered all that came to
// it and done the work due now, and the monotonic time of its next timed work after now
// (INT64_MAX: none); its program sets both (from its worker's tasks, say).
inline int (*g_stillPasses)() = [] { return 3; };
inline int64_t (*g_nextDue)() = [] { return INT64_MAX; };
inline int64_t Wall() { return g_clock->wall.load(std::memory_order_acquire); }
inline int64_t Monotonic() { return g_clock->monotonic.load(std::memory_order_acquire); }
inline int RefuseSet(int64_t) { return -1; }

// What the mover's wake-ups left, read; true when there was any.
inline bool TakeWake()
{
  if (g_wake < 0) return false;
  char bytes[64];
  bool woken = false;
  while (::read(g_wake, bytes, sizeof bytes) > 0)
    woken = true;
  return woken;
}

// The follower waits with nothing to do: its next timed work for the mover to see.
inline void Idle()
{
  if (g_slot >= 0) g_clock->dueAt[g_slot].store(g_nextDue());
  g_traffic.Working(false);
}

// Under a replaced monotonic clock the library's wait never blocks; a follower waits on its
// watched descriptors (the mover's wake-ups among them) instead. Only once its passes have been
// still for a while (Traffic::Still: all its work due now has had its turn) does it wait at all,
// and works no more; until then its passes come at once. It then waits until input or the mover
// wakes it, never for a span of real time: a pass at whatever time the clock shows then would
// set its timers from that time.
inline int Wait(int64_t timeoutMS)
{
  Platform_SetWait(nullptr);
  Platform_SetMonotonicClock(nullptr);
  int ready = Platform_Wait(0);
  if (ready == 0 && timeoutMS > 0 && g_traffic.Still(g_stillPasses())) {
    // Its next timed work on the followed clock, not on the machine's, which the blocking wait
    // needs in place.
    Platform_SetMonotonicClock(Monotonic);
    Idle();
    Platform_SetMonotonicClock(nullptr);
    ready = Platform_Wait(INT_MAX);
  }
  if (ready != 0) {
    g_traffic.Working(true);
    if (TakeWake()) {
      g_traffic.Stir();
      Platform_DescriptorUsed(g_wake, 0);
    }
  }
  Platform_SetMonotonicClock(Monotonic);
  Platform_SetWait(Wait);
  return ready;
}
}  // namespace followed

// When VORN_SIM_CLOCK names a clock file, this process's clocks, setter and wait follow it from
// now on, it takes a follower's slot and counts as working until its first empty wait, and it
// watches the descriptor VORN_SIM_WAKE names: true. False when the variable is not set or the
// file cannot be mapped (the clocks stay).
inline bool FollowSharedClock()
{
  const char* path = std::getenv(kSharedClockVariable);
  if (path == nullptr || *path == '\0' || (followed::g_clock = MapSharedClock(path, false)) == nullptr) return false;
  followed::g_traffic.Attach(followed::g_clock, true);
  followed::g_traffic.Working(true);
  if (const int slot = followed::g_clock->followers.fetch_add(1); slot < kMaxFollowers) {
    followed::g_slot = slot;
    followed::g_clock->dueAt[slot].store(INT64_MAX);
  }
  if (const char* wake = std::getenv(kSharedClockWakeVariable); wake != nullptr && *wake != '\0') {
    followed::g_wake = std::atoi(wake);
    fcntl(followed::g_wake, F_SETFL, fcntl(followed::g_wake, F_GETFL) | O_NONBLOCK);
    fcntl(followed::g_wake, F_SETFD, FD_CLOEXEC);
    Platform_WatchDescriptor(followed::g_wake, 0);
  }
  Platform_SetWallClock(followed::Wall);
  Platform_SetMonotonicClock(followed::Monotonic);
  Platform_SetClockSetter(followed::RefuseSet);
  Platform_SetWait(followed::Wait);
  return true;
}

}  // namespace sim
