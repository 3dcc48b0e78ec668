// The stand-ins' pass (sim::Pass): while work waits for the next pass it follows at once,
// without any sleep; only a pass that leaves nothing due waits, and then on the descriptors.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include "../sim/SimSupport.h"
#include "Libs/StateMachineWorker.h"

namespace {

int s_sleeps = 0;
int s_runs = 0;

}  // namespace

// Counts the program's zero or short sleeps (the worker's own yield goes through here) and
// still sleeps, so the other tests of the program behave as before.
extern "C" int usleep(useconds_t us)
{
  ++s_sleeps;
  const timespec span{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
  return nanosleep(&span, nullptr);
}

namespace {

TEST(StandInPass, PassesWithWorkWaitingFollowEachOtherWithoutSleeping)
{
  ASSERT_EQ(StateMachineWorker_Initialize(), 0);
  s_runs = 0;
  // A priority task that has more to do for its first 50 runs, as a segmented exchange does.
  ASSERT_NE(StateMachineWorker_CreatePrio(nullptr,
                                          [](StateMachineTask*, uint64_t now) {
                                            if (++s_runs < 50) StateMachineWorker_WakeAt(now);
                                          }),
            nullptr);
  // An ordinary task too, as every stand-in has (its scheduler, its cloud client).
  ASSERT_NE(StateMachineWorker_CreateTask(
                nullptr, [](StateMachineTask*, uint64_t) {}, "Idle", nullptr),
            nullptr);
  const int before = s_sleeps;
  for (int i = 0; i < 50; ++i)
    sim::Pass();
  EXPECT_EQ(s_runs, 50);
  EXPECT_EQ(s_sleeps - before, 0) << "a pass ended in a sleep";
  // Nothing was due after the last run: that pass waited for input, at most its rest.
  EXPECT_EQ(g_StateMachineWorker.wake_at, 0u);
  StateMachineWorker_Dispose();
}

}  // namespace
