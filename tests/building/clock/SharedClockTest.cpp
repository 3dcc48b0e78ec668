// A follower of the simulated clock (sim/SharedClock.h), as the building week's cloud stand-ins
// follow the harness's clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "../../../sim/SharedClock.h"
#include "Libs/Platform.h"
#include "TestSupport.h"

namespace {

// The machine's monotonic clock has been running for hours where the simulated one has only
// begun: a follower that waits with nothing to do publishes its next timed work on the
// simulated clock, so that the mover wakes it there.
TEST(SharedClockFollower, PublishesItsNextTimedWorkOnTheSimulatedClock)
{
  vorn_test::TempRoot tree;
  const std::string path = tree.base() + "/clock";
  sim::SharedClock* clock = sim::MapSharedClock(path, true);
  ASSERT_NE(clock, nullptr);
  constexpr int64_t kStart = 1000;  // ms: far behind any machine's uptime
  clock->wall = 1792879200000;
  clock->monotonic = kStart;
  int wake[2];
  ASSERT_EQ(pipe(wake), 0);
  setenv(sim::kSharedClockVariable, path.c_str(), 1);
  setenv(sim::kSharedClockWakeVariable, std::to_string(wake[0]).c_str(), 1);
  ASSERT_TRUE(sim::FollowSharedClock());
  const int slot = sim::followed::g_slot;
  ASSERT_GE(slot, 0);

  // Its timed work is 500 ms after its now; one still pass is enough to wait.
  sim::followed::g_stillPasses = [] { return 1; };
  sim::followed::g_nextDue = [] { return Platform_MonotonicMS() + 500; };
  // The mover wakes it once it has published where its timed work is.
  std::thread mover([&] {
    while (clock->dueAt[slot].load() == INT64_MAX)
      std::this_thread::yield();
    const char byte = 1;
    EXPECT_EQ(write(wake[1], &byte, 1), 1);
  });
  const int ready = Platform_Wait(1000);
  mover.join();

  EXPECT_NE(ready, 0);
  EXPECT_EQ(clock->dueAt[slot].load(), kStart + 500);
  EXPECT_EQ(Platform_MonotonicMS(), kStart) << "the follower's clock is the simulated one again";

  Platform_UnwatchDescriptor(wake[0]);
  sim::followed::g_wake = -1;
  Platform_SetWait(nullptr);
  Platform_SetMonotonicClock(nullptr);
  Platform_SetWallClock(nullptr);
  Platform_SetClockSetter(nullptr);
  unsetenv(sim::kSharedClockVariable);
  unsetenv(sim::kSharedClockWakeVariable);
  close(wake[0]);
  close(wake[1]);
}

// A busy wait's turn, that lets the processor go now and then: the other side may share it.
void Spin()
{
  static thread_local unsigned turns = 0;
  if (++turns % 256 == 0) std::this_thread::yield();
}

// The mover sends a follower a message and waits until the cloud is quiet; the follower reads
// it, answers (here: notes it) and goes back to waiting. The mover must never find the cloud
// quiet while the follower has read the message but not yet finished with it, whatever moment
// its looks at the counters fall on.
TEST(SharedClockMover, NeverFindsTheCloudQuietWhileAFollowerWorksOnWhatItRead)
{
  sim::SharedClock clock{};
  clock.monotonic = 1000;
  clock.dueAt[0] = INT64_MAX;
  clock.followers = 1;
  constexpr int kRounds = 200000;
  std::atomic<int> answered{0};
  std::atomic<bool> stop{false};
  std::thread follower([&] {
    sim::Traffic traffic;
    traffic.Attach(&clock, true);
    uint64_t seen = 0;
    while (!stop.load()) {
      if (clock.written.load() == seen) {
        Spin();
        continue;
      }
      traffic.Read(ssize_t(clock.written.load() - seen));  // at work from here
      seen = clock.read.load();
      answered.fetch_add(1);
      traffic.Working(false);
    }
  });
  sim::Traffic mover(&clock);
  int early = 0;
  for (int round = 1; round <= kRounds; ++round) {
    mover.Writing(1);
    mover.Wrote(1, 1);
    while (!sim::Quiet(clock))
      Spin();
    if (answered.load() != round) {
      ++early;
      while (answered.load() != round)
        Spin();
    }
  }
  stop = true;
  follower.join();
  EXPECT_EQ(early, 0) << "rounds in which the cloud looked quiet while the follower worked";
}

}  // namespace
