// The timers: one-shot and repeating entries on both clocks, alignment to period
// boundaries, driven through the worker with the clocks under the test's hand.
#include <gtest/gtest.h>

#include <vector>

#include "Libs/Platform.h"
#include "Libs/Scheduler.h"
#include "Libs/StateMachineWorker.h"
#include "LogCapture.h"
#include "TestSupport.h"

namespace {

struct Call {
  void* identity;
  uint64_t monotonicMS;
  uint64_t wallMS;
  uint64_t nextDueMS;
};
std::vector<Call> s_calls;

void Record(void* identity, uint64_t monotonicMS, uint64_t wallMS, uint64_t nextDueMS)
{
  s_calls.push_back({identity, monotonicMS, wallMS, nextDueMS});
}

constexpr uint64_t kHour = 3600000;

// A worker with the scheduler as its only ordinary task: every pass runs it.
class SchedulerTest : public ::testing::Test {
protected:
  vorn_test::ManualClock clock;
  int a = 0, b = 0;

  void SetUp() override
  {
    s_calls.clear();
    ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    ASSERT_EQ(Scheduler_Initialize(), 0);
  }
  void TearDown() override
  {
    Scheduler_Dispose();
    StateMachineWorker_Dispose();
  }
  void Pass() { StateMachineWorker_Work(nullptr); }
  size_t Fired(void* identity)
  {
    size_t n = 0;
    for (const Call& c : s_calls)
      n += c.identity == identity;
    return n;
  }
};

TEST_F(SchedulerTest, OneShotFiresOnceAfterItsPeriod)
{
  EXPECT_EQ(Scheduler_Initialize(), 1);
  const uint64_t start = Platform_MonotonicMS();
  ASSERT_NE(Scheduler_New(&a, Record, 1000, 0), nullptr);
  clock.advance(999);
  Pass();
  EXPECT_TRUE(s_calls.empty());
  clock.advance(1);
  Pass();
  ASSERT_EQ(s_calls.size(), 1u);
  EXPECT_EQ(s_calls[0].identity, &a);
  EXPECT_EQ(s_calls[0].monotonicMS, start + 1000);
  EXPECT_EQ(s_calls[0].wallMS, uint64_t(Platform_WallClockMS()));
  EXPECT_EQ(s_calls[0].nextDueMS, 0u);
  EXPECT_EQ(Scheduler_Get(&a), nullptr);
  clock.advance(5000);
  Pass();
  EXPECT_EQ(s_calls.size(), 1u);
}

TEST_F(SchedulerTest, OneFinishedEntryIsRemovedPerPass)
{
  Scheduler_New(&a, Record, 1000, 0);
  Scheduler_New(&b, Record, 1000, 0);
  clock.advance(1000);
  Pass();
  EXPECT_EQ(Fired(&a), 1u);
  EXPECT_EQ(Fired(&b), 0u);
  Pass();
  EXPECT_EQ(Fired(&a), 1u);
  EXPECT_EQ(Fired(&b), 1u);
  EXPECT_EQ(Scheduler_Get(&b), nullptr);
}

TEST_F(SchedulerTest, RepeatingEntryCatchesUpOncePerPass)
{
  const uint64_t start = Platform_MonotonicMS();
  Scheduler_New(&a, Record, kHour, Scheduler_Flag_Repeat);
  clock.advance(kHour + kHour * 5 / 2);  // the pass comes 2.5 periods late
  for (int i = 0; i < 4; ++i)
    Pass();
  ASSERT_EQ(s_calls.size(), 3u);
  EXPECT_EQ(s_calls[0].nextDueMS, start + 2 * kHour);
  EXPECT_EQ(s_calls[2].nextDueMS, start + 4 * kHour);
  clock.advance(kHour / 2);
  Pass();
  Pass();
  EXPECT_EQ(s_calls.size(), 4u);
  clock.advance(kHour);
  Pass();
  EXPECT_EQ(s_calls.size(), 5u);
}

TEST_F(SchedulerTest, AlignedWallClockEntryFiresAtEveryMinute)
{
  clock.advance(37000);  // 00:00:37 UTC
  const uint64_t minute = uint64_t(Platform_WallClockMS()) - 37000;
  Scheduler_New(&a, Record, 60000, Scheduler_Flag_WallClock | Scheduler_Flag_Repeat | Scheduler_Flag_Align);
  EXPECT_EQ(Scheduler_Get(&a)->due, minute + 60000);
  clock.advance(22999);
  Pass();
  EXPECT_TRUE(s_calls.empty());
  for (int m = 1; m <= 3; ++m) {
    clock.advance(m == 1 ? 1 : 60000);
    Pass();
    ASSERT_EQ(s_calls.size(), size_t(m));
    EXPECT_EQ(s_calls.back().wallMS, minute + 60000 * m);
    EXPECT_EQ(s_calls.back().nextDueMS, minute + 60000 * (m + 1));
  }
}

// Between its entries the scheduler's task sleeps until the earliest one; a wall clock set
// forward or back while it sleeps neither strands an entry nor fires one before its time.
TEST_F(SchedulerTest, WallClockEntriesFollowAClockSetWhileTheTaskSleeps)
{
  struct Case {
    const char* what;
    int64_t jumpMS;     // the wall clock set by this much 10 s after the entry was made
    int64_t firesAtMS;  // monotonic ms after the start when it first fires
  };
  const Case cases[] = {
      {"no jump", 0, 60000},
      {"set forward past the minute", 120000, 10000},
      {"set back 30 s", -30000, 90000},
  };
  for (const auto& c : cases) {
    vorn_test::ManualClock driven(1767225600000, 1000000);
    s_calls.clear();
    const uint64_t start = Platform_MonotonicMS();
    Scheduler_New(&a, Record, 60000, Scheduler_Flag_WallClock | Scheduler_Flag_Align);
    Scheduler_New(&b, Record, 3 * kHour, 0);  // a later monotonic entry
    Pass();
    EXPECT_NE(Scheduler_Get(&a)->due, 0u);
    driven.advance(10000);
    Platform_UseManualClock(Platform_WallClockMS() + c.jumpMS, Platform_MonotonicMS());
    while (Fired(&a) == 0 && Platform_MonotonicMS() < int64_t(start) + 200000) {
      Pass();
      if (Fired(&a) == 0) driven.advance(1000);
    }
    EXPECT_EQ(Platform_MonotonicMS() - int64_t(start), c.firesAtMS) << c.what;
    EXPECT_EQ(Fired(&b), 0u) << c.what;
    Scheduler_Remove(&b);
  }
}

TEST_F(SchedulerTest, AnEntryMadeWhileTheTaskSleepsFiresOnTime)
{
  const uint64_t start = Platform_MonotonicMS();
  Scheduler_New(&a, Record, kHour, 0);
  Pass();  // nothing due: the task sleeps until the hour
  clock.advance(100);
  Scheduler_New(&b, Record, 400, 0);
  clock.advance(400);
  Pass();
  ASSERT_EQ(s_calls.size(), 1u);
  EXPECT_EQ(s_calls[0].identity, &b);
  EXPECT_EQ(s_calls[0].monotonicMS, start + 500);
}

TEST_F(SchedulerTest, UnalignablePeriodsFireOnceAtOnce)
{
  const uint64_t fortyDays = 40ull * 86400000;
  Scheduler_New(&a, Record, fortyDays, Scheduler_Flag_Repeat | Scheduler_Flag_Align);
  Scheduler_New(&b, Record, 0, Scheduler_Flag_WallClock | Scheduler_Flag_Repeat | Scheduler_Flag_Align);
  Pass();
  Pass();
  Pass();
  EXPECT_EQ(Fired(&a), 1u);
  EXPECT_EQ(Fired(&b), 1u);
  EXPECT_EQ(s_calls[0].nextDueMS, 0u);
  EXPECT_EQ(Scheduler_Get(&a), nullptr);
  EXPECT_EQ(Scheduler_Get(&b), nullptr);
}

void Again(void* identity, uint64_t monotonicMS, uint64_t wallMS, uint64_t nextDueMS)
{
  Record(identity, monotonicMS, wallMS, nextDueMS);
  if (s_calls.size() < 3) Scheduler_New(identity, Again, 500, 0);
}

TEST_F(SchedulerTest, OneShotMayRegisterItselfAgain)
{
  Scheduler_New(&a, Again, 500, 0);
  for (int i = 0; i < 5; ++i) {
    clock.advance(500);
    Pass();
  }
  EXPECT_EQ(Fired(&a), 3u);
  EXPECT_EQ(Scheduler_Get(&a), nullptr);
}

TEST_F(SchedulerTest, RemoveAndWrongTaskContext)
{
  EXPECT_EQ(Scheduler_Remove(&a), 1);
  Scheduler_New(&a, Record, 100, Scheduler_Flag_Repeat);
  Scheduler_New(&b, Record, 100, Scheduler_Flag_Repeat);
  EXPECT_EQ(Scheduler_Remove(&a), 0);
  EXPECT_EQ(Scheduler_Get(&a), nullptr);
  EXPECT_NE(Scheduler_Get(&b), nullptr);

  StateMachineTask stranger{};
  clock.advance(100);
  {
    vorn_test::LogCapture log;
    Scheduler_Work(&stranger, uint64_t(Platform_MonotonicMS()));
    ASSERT_EQ(log.all().size(), 1u);
    EXPECT_EQ(log.all()[0].level, VLOG_LEVEL_ERR);
    EXPECT_EQ(log.all()[0].tag, "Scheduler");
    EXPECT_EQ(log.all()[0].text, "Scheduler_Work: Invalid StateMachineTask context!");
  }
  EXPECT_TRUE(s_calls.empty());
  Pass();
  EXPECT_EQ(Fired(&b), 1u);
}

TEST(SchedulerAlign, BoundariesWithinEachWindow)
{
  struct Case {
    uint64_t now, period, aligned;
  } cases[] = {
      {37000, 15000, 45000},  // second 37 of a minute -> second 45
      {57000, 7000, 60000},   // 63 s is beyond the window: the next full minute
      {0, 1000, 1000},
      {1500, 1000, 2000},
      {1999, 250, 2000},
      {3599999, 60000, 3600000},
      {86400000 + 5, 3600000, 86400000 + 3600000},
      {10, 2592000000, 2592000000},
      {10, 0, 0},  // no boundaries to align to
      {10, 2592000001, 0},
      {10, 1ull << 32, 0},
      {10, 40ull * 86400000, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Scheduler_Align(c.now, c.period), c.aligned) << c.now << " / " << c.period;
}

}  // namespace
