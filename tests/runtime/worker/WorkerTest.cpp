#include "Libs/Platform.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/TCP/Socket.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

namespace {

std::vector<std::string> s_calls;

// Each task records its name (owner) when called.
void Record(StateMachineTask* task, uint64_t) { s_calls.push_back(static_cast<const char*>(task->owner)); }

class WorkerTest : public testing::Test {
protected:
  void SetUp() override
  {
    s_calls.clear();
    ASSERT_EQ(StateMachineWorker_Initialize(), 0);
  }
  void TearDown() override { StateMachineWorker_Dispose(); }

  // One pass at the manual clock's monotonic time.
  uint64_t Pass()
  {
    const uint64_t now = static_cast<uint64_t>(Platform_MonotonicMS());
    return StateMachineWorker_Work(&now);
  }
  void Passes(int n)
  {
    for (int i = 0; i < n; ++i)
      Pass();
  }
  StateMachineTask* Task(const char* name)
  {
    return StateMachineWorker_CreateTask(const_cast<char*>(name), Record, name, nullptr);
  }

  vorn_test::ManualClock clock_{1767225600000, 1000000};
  StateMachineWorker& w_ = g_StateMachineWorker;
};

}  // namespace

TEST_F(WorkerTest, EveryPassRunsAllPriorityTasksAndOneOrdinaryTaskInTurn)
{
  StateMachineWorker_CreatePrio(const_cast<char*>("P1"), Record);
  Task("a");
  Task("b");
  StateMachineWorker_CreatePrio(const_cast<char*>("P2"), Record);
  Task("c");
  Passes(4);
  EXPECT_EQ(s_calls, (std::vector<std::string>{"P1", "P2", "a", "P1", "P2", "b", "P1", "P2", "c", "P1", "P2", "a"}));
}

TEST_F(WorkerTest, NamesAndIds)
{
  StateMachineTask* a = StateMachineWorker_CreateTask(nullptr, Record, "Spotprice", "Polling");
  StateMachineTask* p = StateMachineWorker_CreatePrio(nullptr, Record);
  StateMachineTask* b = StateMachineWorker_CreateTask(nullptr, Record, "Services", "");
  ASSERT_TRUE(a && p && b);
  EXPECT_STREQ(a->name.text, "Spotprice/Polling");
  EXPECT_STREQ(p->name.text, "");
  EXPECT_STREQ(b->name.text, "Services");
  EXPECT_EQ(a->id, 0);
  EXPECT_EQ(p->id, 1);
  EXPECT_EQ(b->id, 2);
  EXPECT_EQ(a->owner_copy, a->owner);
}

TEST_F(WorkerTest, WithNoOrdinaryTaskAPassRunsThePriorityTasksWithoutSleeping)
{
  StateMachineWorker_CreatePrio(const_cast<char*>("P"), Record);
  StateMachineWorker_SetThrottle(1, 50, 5, 10, 1000);
  w_.delay = 1000000;  // a sleep would take a second
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Pass(), 1000000u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(s_calls, std::vector<std::string>{"P"});
}

TEST_F(WorkerTest, SuspendAndResumeByMonotonicAndWallClock)
{
  StateMachineTask* t = Task("t");
  struct Case {
    const char* what;
    void (*suspend)(StateMachineTask*);
    int64_t advance;  // ms before the next turn
    bool runs;
  };
  const Case cases[] = {
      {"0 ms: until resumed", [](StateMachineTask* x) { StateMachineWorker_SuspendTask(x, 0); }, 1000000, false},
      {"resume time reached exactly", [](StateMachineTask* x) { StateMachineWorker_SuspendTask(x, 500); }, 500, true},
      {"resume time not reached", [](StateMachineTask* x) { StateMachineWorker_SuspendTask(x, 500); }, 499, false},
      {"wall time in the past", [](StateMachineTask* x) { StateMachineWorker_SuspendTaskUntil(x, 1767225599000); }, 0,
       true},
      {"wall time equal to now", [](StateMachineTask* x) { StateMachineWorker_SuspendTaskUntil(x, 1767225600000); }, 0,
       false},
      {"wall time 0: until resumed", [](StateMachineTask* x) { StateMachineWorker_SuspendTaskUntil(x, 0); }, 1000000,
       false},
  };
  for (const auto& c : cases) {
    vorn_test::ManualClock clock(1767225600000, 1000000);
    StateMachineWorker_ResumeTask(t);
    c.suspend(t);
    clock.advance(c.advance);
    s_calls.clear();
    Pass();
    EXPECT_EQ(s_calls.size(), c.runs ? 1u : 0u) << c.what;
  }
  // A task suspended until resumed runs at its next turn after ResumeTask.
  s_calls.clear();
  StateMachineWorker_ResumeTask(t);
  Pass();
  EXPECT_EQ(s_calls.size(), 1u);
  EXPECT_EQ(t->resume_ms, 0u);
  EXPECT_EQ(t->resume_wall_ms, 0u);
}

TEST_F(WorkerTest, AWallResumeTimeWakesATaskSuspendedForATime)
{
  StateMachineTask* t = Task("t");
  StateMachineWorker_SuspendTask(t, 60000);
  t->resume_wall_ms = 1767225600000 + 1000;
  clock_.advance(1001);
  Pass();
  EXPECT_EQ(s_calls.size(), 1u);
}

TEST_F(WorkerTest, DeletedTasksAreFreedAtTheirTurnAndNeverCalledAgain)
{
  // A task that deletes itself, one that deletes another, and a priority task deleted.
  static StateMachineTask* s_victim;
  StateMachineTask* self = StateMachineWorker_CreateTask(
      const_cast<char*>("self"),
      [](StateMachineTask* t, uint64_t) {
        s_calls.push_back("self");
        StateMachineWorker_DeleteTask(t);
      },
      "self", nullptr);
  StateMachineWorker_CreateTask(
      const_cast<char*>("killer"),
      [](StateMachineTask*, uint64_t) {
        s_calls.push_back("killer");
        StateMachineWorker_DeleteTask(s_victim);
        s_victim = nullptr;  // gone for its owner from now on
      },
      "killer", nullptr);
  s_victim = Task("victim");
  StateMachineTask* prio = StateMachineWorker_CreatePrio(const_cast<char*>("P"), Record);
  ASSERT_TRUE(self);

  Passes(3);
  StateMachineWorker_Abort(prio);
  Passes(3);
  // Pass 3 frees the victim, pass 4 the priority task and the self-deleted task.
  EXPECT_EQ(s_calls, (std::vector<std::string>{"P", "self", "P", "killer", "P", "killer", "killer"}));
  EXPECT_EQ(w_.tasks.count, 1);
  EXPECT_EQ(w_.prio_tasks.count, 0);
}

TEST_F(WorkerTest, ATaskCreatedDuringAPassRunsInTheCurrentCycle)
{
  StateMachineWorker_CreateTask(
      const_cast<char*>("maker"),
      [](StateMachineTask* t, uint64_t) {
        s_calls.push_back("maker");
        if (t->id == 0) StateMachineWorker_CreateTask(const_cast<char*>("made"), Record, "made", nullptr);
      },
      "maker", nullptr);
  Task("b");
  Passes(4);
  EXPECT_EQ(s_calls, (std::vector<std::string>{"maker", "b", "made", "maker"}));
}

// Runs cycles complete cycles of the task list, the last one at the evaluation time.
void RunCyclesToEvaluation(int cycles, int tasks, uint64_t start, uint64_t period)
{
  for (int c = 0; c < cycles; ++c)
    for (int t = 0; t < tasks; ++t) {
      const uint64_t now = c == cycles - 1 ? start + period : start;
      StateMachineWorker_Work(&now);
    }
}

TEST_F(WorkerTest, ThrottleMovesTheDelayOneStepOutsideTheTolerance)
{
  for (int i = 0; i < 5; ++i)
    Task("t");
  struct Case {
    int rate;
    uint32_t delay;
  };
  // With 5 tasks and target 50 the worker aims at 250 passes a second.
  for (const Case& c : {Case{52, 100}, Case{55, 100}, Case{56, 110}, Case{44, 90}, Case{45, 100}, Case{50, 100}}) {
    StateMachineWorker_SetThrottle(1, 50, 5, 10, 1000);
    ASSERT_EQ(w_.delay, 100u);
    RunCyclesToEvaluation(c.rate, 5, 1000000, 1000);
    EXPECT_EQ(w_.delay, c.delay) << c.rate << " cycles a second";
  }
}

TEST_F(WorkerTest, ThrottleNeverGoesBelowItsFloorNorWraps)
{
  Task("t");
  struct Case {
    uint32_t step;
    std::vector<uint32_t> delays;
  };
  const Case cases[] = {
      {10, {90, 80, 70, 60, 50, 40, 30, 20, 10, 10, 10}},
      // A step that does not divide the start delay stops above the floor instead of wrapping.
      {40, {60, 20, 20}},
      {30, {70, 40, 10, 10}},
  };
  for (const auto& c : cases) {
    StateMachineWorker_SetThrottle(1, 50, 5, c.step, 1000);
    std::vector<uint32_t> seen;
    uint64_t start = 1000000;
    for (size_t i = 0; i < c.delays.size(); ++i) {
      RunCyclesToEvaluation(1, 1, start, 1000);  // one cycle a second: always too slow
      seen.push_back(w_.delay);
      start += 1000;
    }
    EXPECT_EQ(seen, c.delays) << "step " << c.step;
  }
}

TEST_F(WorkerTest, ThrottleOffAndIdleFunction)
{
  static int s_idle;
  s_idle = 0;
  Task("a");
  Task("b");
  StateMachineWorker_SetThrottle(1, 50, 5, 10, 1000);
  StateMachineWorker_SetThrottle(0, 50, 5, 10, 1000);
  EXPECT_EQ(w_.throttle_on, 0);
  EXPECT_EQ(w_.delay, 0u);
  StateMachineWorker_SetIdleFunc([](uint64_t) { s_idle++; });
  Passes(4);
  EXPECT_EQ(s_idle, 2) << "called once per cycle";
}

// The worker as the core runs it: throttled to 50 cycles a second, waiting between cycles.
class WaitingWorkerTest : public WorkerTest {
protected:
  void SetUp() override
  {
    WorkerTest::SetUp();
    StateMachineWorker_SetThrottle(1, 50, 5, 10, 1000);
    StateMachineWorker_SetIdleFunc(StateMachineWorker_WaitForCycle);
  }
  void TearDown() override
  {
    Platform_SetWait(nullptr);
    WorkerTest::TearDown();
  }
  int64_t Now() { return Platform_MonotonicMS(); }
};

// The calls of a priority task, with the monotonic time of each.
std::vector<int64_t> s_prioAt;
void RecordPrio(StateMachineTask*, uint64_t now) { s_prioAt.push_back(static_cast<int64_t>(now)); }

TEST_F(WaitingWorkerTest, AnIdleWorkerSleepsUntilTheDeadlineOrTheEarliestDueTime)
{
  static std::vector<int64_t> s_waits;
  s_waits.clear();
  s_prioAt.clear();
  // The wait of the driven clock, recorded.
  Platform_SetWait([](int64_t ms) {
    s_waits.push_back(ms);
    Platform_AdvanceManualClock(ms);
    return 0;
  });
  Task("a");
  Task("b");
  StateMachineWorker_CreatePrio(nullptr, RecordPrio);
  const int64_t start = Now();
  Passes(2);  // one cycle, then the wait to its deadline
  EXPECT_EQ(s_waits, std::vector<int64_t>{20});
  EXPECT_EQ(Now(), start + 20);

  // A due time inside the next cycle ends the wait early for the priority tasks only.
  s_waits.clear();
  s_prioAt.clear();
  Pass();
  clock_.advance(3);  // the cycle's passes took 3 ms
  StateMachineWorker_WakeAt(static_cast<uint64_t>(start + 28));
  Pass();
  EXPECT_EQ(s_waits, (std::vector<int64_t>{5, 12}));
  EXPECT_EQ(s_prioAt, (std::vector<int64_t>{start + 20, start + 23, start + 28}));
  EXPECT_EQ(s_calls, (std::vector<std::string>{"a", "b", "a", "b"}));
  EXPECT_EQ(w_.wake_at, 0u);

  // A due time already reached runs them again before the wait sleeps; a cycle that ran past
  // its deadline does not wait at all.
  s_waits.clear();
  s_prioAt.clear();
  Pass();
  StateMachineWorker_WakeAt(1);
  Pass();
  EXPECT_EQ(s_waits, std::vector<int64_t>{20});
  EXPECT_EQ(s_prioAt, (std::vector<int64_t>{start + 40, start + 40, start + 40}));
  s_waits.clear();
  Pass();
  clock_.advance(25);
  Pass();
  EXPECT_TRUE(s_waits.empty());
  // The next cycle, begun 5 ms after its due time, keeps the rate: it ends 20 ms after that.
  Passes(2);
  EXPECT_EQ(s_waits, std::vector<int64_t>{15});
  EXPECT_EQ(Now(), start + 100);
}

TEST_F(WaitingWorkerTest, APriorityTaskRunsWhenDataArrivesOnASocket)
{
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  static Socket* s_socket;
  static std::vector<std::pair<int64_t, std::string>> s_read;
  static int s_peer;
  s_socket = nullptr;
  s_read.clear();
  s_peer = fds[1];
  ASSERT_EQ(Socket_InitializeAddrPtr(AF_UNIX, SOCK_STREAM, 0, nullptr, 0, fds[0], &s_socket), 0);
  StateMachineWorker_CreatePrio(nullptr, [](StateMachineTask*, uint64_t now) {
    char bytes[16];
    const int n = Socket_Read(s_socket, bytes, sizeof(bytes));
    if (n > 0) s_read.emplace_back(static_cast<int64_t>(now), std::string(bytes, static_cast<size_t>(n)));
  });
  Task("a");
  // The last ordinary task of the cycle: the bytes arrive after this pass's priority tasks ran.
  StateMachineWorker_CreateTask(
      nullptr,
      [](StateMachineTask*, uint64_t) {
        s_calls.push_back("b");
        if (s_calls.size() == 2) {
          ASSERT_EQ(write(s_peer, "hello", 5), 5);
        }
      },
      "b", nullptr);
  const int64_t start = Now();
  Passes(2);
  // Read in the wait, before the deadline, with no further ordinary turn.
  ASSERT_EQ(s_read.size(), 1u);
  EXPECT_EQ(s_read[0], std::make_pair(start, std::string("hello")));
  EXPECT_EQ(s_calls, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Now(), start + 20) << "then the wait went on to the deadline";
  Socket_DisposePtr(&s_socket);
  close(fds[1]);
}

TEST_F(WaitingWorkerTest, OrdinaryTasksKeepOneTurnPerCycleUnderAFloodOfReadiness)
{
  // Something is ready every millisecond.
  Platform_SetWait([](int64_t ms) {
    Platform_AdvanceManualClock(std::min<int64_t>(ms, 1));
    return 1;
  });
  static int s_prio;
  s_prio = 0;
  StateMachineWorker_CreatePrio(nullptr, [](StateMachineTask*, uint64_t) { ++s_prio; });
  Task("a");
  Task("b");
  Task("c");
  const int64_t start = Now();
  while (Now() < start + 1000)
    Pass();
  EXPECT_EQ(std::count(s_calls.begin(), s_calls.end(), "a"), 50);
  EXPECT_EQ(std::count(s_calls.begin(), s_calls.end(), "c"), 50);
  // In every pass, and in every millisecond of the waits but the deadline's.
  EXPECT_EQ(s_prio, 50 * 3 + 50 * 19);
}

// Suspended tasks in the waiting worker: their turns cost no pass, and they run when their time
// comes, when their event resumes them or when the wall clock they wait for is reached.
TEST_F(WaitingWorkerTest, ATaskSuspendedUntilATimeTakesNoPassAndRunsAtThatTime)
{
  static int s_prio;
  s_prio = 0;
  StateMachineWorker_CreatePrio(nullptr, [](StateMachineTask*, uint64_t) { ++s_prio; });
  Task("a");
  StateMachineTask* b = Task("b");
  Task("c");
  const int64_t start = Now();
  StateMachineWorker_SuspendTask(b, 100);
  // Cycles of two passes (a, c) every 20 ms; b's turn is passed over until its time.
  while (Now() < start + 100) {
    ASSERT_NE(Pass(), 0u);
    if (Now() < start + 100) {
      EXPECT_EQ(std::count(s_calls.begin(), s_calls.end(), "b"), 0) << Now() - start;
    }
  }
  EXPECT_EQ(std::count(s_calls.begin(), s_calls.end(), "a"), 5);
  EXPECT_EQ(s_prio, 10) << "one pass per due task";
  s_calls.clear();
  Passes(3);
  EXPECT_EQ(s_calls, (std::vector<std::string>{"a", "b", "c"})) << "at its time it runs in turn";
  EXPECT_EQ(Now(), start + 120);

  // With every task suspended a cycle is one pass, and it still waits for its deadline.
  for (LinkedListNode* node = w_.tasks.first; node; node = node->next)
    StateMachineWorker_SuspendTask(static_cast<StateMachineTask*>(node->item), 0);
  s_calls.clear();
  s_prio = 0;
  Pass();
  EXPECT_TRUE(s_calls.empty());
  EXPECT_EQ(s_prio, 1);
  EXPECT_EQ(Now(), start + 140);
}

TEST_F(WaitingWorkerTest, ASuspendedTaskIsWokenEarlyByItsEvent)
{
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  static int s_fd;
  static StateMachineTask* s_consumer;
  s_fd = fds[0];
  ASSERT_EQ(Platform_WatchDescriptor(s_fd, 0), 0);
  // The reader hands what arrives to a task that sleeps for an hour when it has nothing to do.
  StateMachineWorker_CreatePrio(nullptr, [](StateMachineTask*, uint64_t) {
    char byte;
    if (!Platform_DescriptorReady(s_fd)) return;
    if (read(s_fd, &byte, 1) == 1) StateMachineWorker_ResumeTask(s_consumer);
    Platform_DescriptorUsed(s_fd, 0);
  });
  s_consumer = Task("consumer");
  Task("other");
  StateMachineWorker_SuspendTask(s_consumer, 3600000);
  const int64_t start = Now();
  Passes(2);  // a cycle is the one pass of the other task
  EXPECT_EQ(s_calls, (std::vector<std::string>{"other", "other"}));
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  Passes(3);  // the byte is read in this cycle's wait; the next cycle gives the consumer its turn
  EXPECT_EQ(s_calls, (std::vector<std::string>{"other", "other", "other", "consumer", "other"}));
  EXPECT_LT(Now(), start + 100);
  Platform_UnwatchDescriptor(s_fd);
  close(fds[0]);
  close(fds[1]);
}

TEST_F(WaitingWorkerTest, AWallClockJumpDoesNotStrandATaskWaitingForAWallTime)
{
  // Suspended until a wall time 10 s ahead, and for the same interval on the monotonic clock.
  struct Case {
    const char* what;
    int64_t jumpMS;    // the wall clock set by this much after the first cycle
    int64_t runsAtMS;  // monotonic ms after the start when the task first runs
  };
  const Case cases[] = {
      {"no jump", 0, 10000},
      {"set forward past the wall time", 3600000, 20},
      {"set back an hour", -3600000, 10000},
  };
  for (const auto& c : cases) {
    vorn_test::ManualClock clock(1767225600000, 1000000);
    StateMachineWorker_Dispose();
    ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    StateMachineWorker_SetThrottle(1, 50, 5, 10, 1000);
    StateMachineWorker_SetIdleFunc(StateMachineWorker_WaitForCycle);
    s_calls.clear();
    StateMachineTask* t = Task(c.what);
    Task("other");
    StateMachineWorker_SuspendTaskUntil(t, 1767225600000 + 10000 - 1);
    StateMachineWorker_SuspendTask(t, 10000);
    const int64_t start = Now();
    Passes(1);
    Platform_UseManualClock(Platform_WallClockMS() + c.jumpMS, Now());
    while (std::count(s_calls.begin(), s_calls.end(), c.what) == 0 && Now() < start + 20000)
      Pass();
    EXPECT_EQ(Now() - start, c.runsAtMS) << c.what;
  }
}

// Sleeping through idle cycles: once the steps between passes tell their due time, a cycle in
// which no ordinary task is due waits until the earliest thing that has work, never later.
uint64_t s_stepsDue;
uint64_t StepsDue(uint64_t) { return s_stepsDue; }

TEST_F(WaitingWorkerTest, AnIdleWorkerSleepsThroughCyclesUntilTheEarliestDueTime)
{
  constexpr int64_t kNone = -1;
  struct Case {
    const char* what;
    bool stepsTell;      // the steps' due function is set
    int64_t stepsDue;    // ms after the start; kNone: nothing due
    int64_t taskResume;  // the task's resume ms after the start; 0 runnable; kNone: until resumed
    int64_t taskWall;    // its wall resume time, ms after the start's wall time; kNone: none
    int64_t limit;       // the sleep limit, ms after the start; kNone: none
    bool prio;           // a priority task exists
    int64_t wakesAt;     // ms after the start when the wait ends
  };
  const Case cases[] = {
      {"the steps are due first", true, 300, 500, kNone, kNone, false, 300},
      {"the task is due first", true, 400, 120, kNone, kNone, false, 120},
      {"the task's wall time comes first", true, kNone, kNone, 700, kNone, false, 701},
      {"the heartbeat's limit comes first", true, 600, 800, kNone, 250, false, 250},
      {"nothing due: the longest sleep", true, kNone, kNone, kNone, kNone, false, 1020},
      {"due within the cycle: its deadline", true, 5, kNone, kNone, kNone, false, 20},
      {"a runnable task: every cycle", true, kNone, 0, kNone, kNone, false, 20},
      {"a priority task keeps its cycles", true, kNone, kNone, kNone, kNone, true, 1020},
      {"the steps do not tell: every cycle", false, kNone, kNone, kNone, kNone, false, 20},
  };
  for (const auto& c : cases) {
    StateMachineWorker_Dispose();
    ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    StateMachineWorker_SetThrottle(1, 50, 5, 10, 1000);
    StateMachineWorker_SetIdleFunc(StateMachineWorker_WaitForCycle);
    s_calls.clear();
    clock_.advance(5000);
    const int64_t start = Now();
    const auto at = [start](int64_t ms) { return static_cast<uint64_t>(start + ms); };
    StateMachineWorker_SetStepsDue(c.stepsTell ? StepsDue : nullptr);
    s_stepsDue = c.stepsDue == kNone ? UINT64_MAX : at(c.stepsDue);
    StateMachineWorker_SetSleepLimit(c.limit == kNone ? 0 : at(c.limit));
    s_prioAt.clear();
    if (c.prio) StateMachineWorker_CreatePrio(nullptr, RecordPrio);
    StateMachineTask* task = Task("task");
    if (c.taskWall != kNone)
      StateMachineWorker_SuspendTaskUntil(task, static_cast<uint64_t>(Platform_WallClockMS() + c.taskWall));
    if (c.taskResume > 0) StateMachineWorker_SuspendTask(task, static_cast<uint64_t>(c.taskResume));
    if (c.taskResume == kNone && c.taskWall == kNone) StateMachineWorker_SuspendTask(task, 0);
    const bool runsFirst = c.taskResume == 0;
    Pass();
    EXPECT_EQ(Now() - start, c.wakesAt) << c.what;
    if (c.prio) {
      // Run in the pass, then at each passed cycle's time within the sleep.
      ASSERT_EQ(s_prioAt.size(), 51u);
      for (size_t i = 0; i < s_prioAt.size(); ++i)
        EXPECT_EQ(s_prioAt[i] - start, int64_t(20 * i)) << i;
    }
    // The task whose time it is runs in the very next pass, not a cycle later.
    if (!runsFirst && (c.wakesAt == c.taskResume || c.wakesAt == c.taskWall + 1)) {
      Pass();
      EXPECT_EQ(s_calls, std::vector<std::string>{"task"}) << c.what;
    }
  }
}

// A priority task that tells its next timed work is run then, and not at every cycle's time; one
// that tells it has none runs again only when the sleep ends.
TEST_F(WaitingWorkerTest, APriorityTaskThatTellsItsNextWorkRunsOnlyThenWhileCyclesAreSleptThrough)
{
  StateMachineWorker_SetStepsDue(StepsDue);
  s_stepsDue = UINT64_MAX;
  s_prioAt.clear();
  StateMachineWorker_CreatePrio(nullptr, [](StateMachineTask* self, uint64_t now) {
    RecordPrio(self, now);
    StateMachineWorker_SuspendTask(self, s_prioAt.size() == 1 ? 300 : 0);
  });
  StateMachineWorker_SuspendTask(Task("idle"), 0);
  const int64_t start = Now();
  Pass();
  EXPECT_EQ(Now() - start, 1020);
  ASSERT_EQ(s_prioAt.size(), 2u);
  EXPECT_EQ(s_prioAt[0] - start, 0);
  EXPECT_EQ(s_prioAt[1] - start, 300);
}

TEST_F(WaitingWorkerTest, AWatchedDescriptorEndsASleepThroughCyclesAtOnce)
{
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  ASSERT_EQ(Platform_WatchDescriptor(fds[0], 0), 0);
  static int s_peer;
  static int s_asked;
  s_peer = fds[1];
  s_asked = 0;
  // The byte arrives once the cycle's deadline has passed and the wait has decided to sleep on.
  StateMachineWorker_SetStepsDue([](uint64_t now) -> uint64_t {
    if (++s_asked == 1) {
      EXPECT_EQ(write(s_peer, "x", 1), 1);
    }
    return now + 900;
  });
  StateMachineWorker_SuspendTask(Task("idle"), 0);
  const int64_t start = Now();
  Pass();
  EXPECT_EQ(Now() - start, 20) << "woken by the byte at the deadline, not 900 ms later";
  EXPECT_TRUE(Platform_DescriptorReady(fds[0]));
  // A signal ends it as well: the daemon's stop request is not kept waiting.
  Platform_SetWait([](int64_t ms) {
    Platform_AdvanceManualClock(std::min<int64_t>(ms, 30));
    return ms > 30 ? -1 : 0;
  });
  const int64_t second = Now();
  Pass();
  EXPECT_EQ(Now() - second, 50);
  Platform_UnwatchDescriptor(fds[0]);
  close(fds[0]);
  close(fds[1]);
}

TEST_F(WorkerTest, StatisticsScreenShowsTheColumnsAndTheAverageAfter11Seconds)
{
  Task("Services");
  StateMachineWorker_CreateTask(
      nullptr, [](StateMachineTask*, uint64_t) {}, "", nullptr);
  StateMachineWorker_SetThrottle(1, 50, 5, 10, 1000);
  w_.stats_on = 1;  // measured, not drawn
  w_.next_second = 1001;

  auto runSecond = [&] {
    Passes(4);
    clock_.advance(1000);
    Passes(2);
  };
  StateMachineWorker_CreatePrio(nullptr, [](StateMachineTask*, uint64_t) {});
  runSecond();
  const std::string screen = w_.screen.text;
  const std::string expected =
      "Main: 6/s                   \r\n"
      "Avg: ?/s                   \r\n"
      "Throttling: 50 (0.090ms)\r\n"  // one evaluation: too slow
      "---------------- Tasks (3/s) ----------------\r\n"
      "ID\tACT\tAVG (60s)\tMAX (60s)\tNAME\r\n";
  ASSERT_EQ(screen.substr(0, expected.size()), expected) << screen;
  // Task lines: id, share, average, maximum, name; an empty name shows as NoName.
  EXPECT_NE(screen.find("\r\nT000:\t"), std::string::npos);
  EXPECT_NE(screen.find("%\t\tServices\r\n"), std::string::npos);
  EXPECT_NE(screen.find("%\t\tNoName\r\n"), std::string::npos);

  for (int s = 2; s <= 10; ++s)
    runSecond();
  EXPECT_NE(std::string(w_.screen.text).find("Avg: ?/s"), std::string::npos);
  runSecond();
  EXPECT_NE(std::string(w_.screen.text).find("Avg: 6/s"), std::string::npos) << w_.screen.text;

  // Switching the screen off and on keeps the average.
  testing::internal::CaptureStdout();
  StateMachineWorker_ToggleStats();
  StateMachineWorker_ToggleStats();
  EXPECT_EQ(w_.stats_on, 1);
  runSecond();
  const std::string shown = testing::internal::GetCapturedStdout();
  EXPECT_NE(shown.find("Avg: 6/s"), std::string::npos);
  EXPECT_NE(shown.find("\r\n     \t"), std::string::npos) << "totals line";
  EXPECT_NE(shown.find("\r\n" + std::string(46, '-') + "\r\n"), std::string::npos);
}

TEST_F(WorkerTest, ToggleTwiceLeavesStatisticsOff)
{
  testing::internal::CaptureStdout();
  StateMachineWorker_ToggleStats();
  EXPECT_EQ(w_.stats_on, 1);
  EXPECT_EQ(w_.stats_shown, 1);
  StateMachineWorker_ToggleStats();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(w_.stats_on, 0);
  EXPECT_EQ(w_.stats_shown, 0);
}

TEST_F(WorkerTest, TaskSharesAverageOverAWindowOf60Seconds)
{
  StateMachineTask* busy = StateMachineWorker_CreateTask(
      nullptr,
      [](StateMachineTask*, uint64_t) {
        const clock_t start = std::clock();
        while (std::clock() - start < CLOCKS_PER_SEC / 500) {}
      },
      "busy", nullptr);
  StateMachineTask* idle = StateMachineWorker_CreateTask(
      nullptr, [](StateMachineTask*, uint64_t) {}, "idle", nullptr);
  w_.stats_on = 1;
  w_.next_second = 1001;
  for (int s = 0; s < 60; ++s) {
    clock_.advance(1000);
    Passes(2);
  }
  EXPECT_GT(busy->average, 90.0f);
  EXPECT_LT(idle->average, 10.0f);
  EXPECT_NEAR(busy->share + idle->share, 100.0f, 0.01f);
  EXPECT_EQ(busy->window_samples, 0u);
}

TEST_F(WorkerTest, AfterDisposePassesDoNothing)
{
  Task("a");
  StateMachineWorker_Dispose();
  EXPECT_EQ(Pass(), 0u);
  EXPECT_TRUE(s_calls.empty());
  ASSERT_EQ(StateMachineWorker_Initialize(), 0);  // for TearDown
}
