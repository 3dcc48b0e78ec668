// The real VornController in daemon mode: the supervisor "VornCoreHealth" and the worker
// "VornCore", with a short heartbeat timeout. The test process is a child subreaper, so the
// detached supervisor stays its child and can be found, reaped and stopped.
#include "ChildProcess.h"
#include "Daemon.h"
#include "Libs/Settings.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using vorn_test::ChildNamed;
using vorn_test::Proc;
using vorn_test::Processes;
using vorn_test::WaitExit;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int k_timeout_ms = 3000;

bool Gone(pid_t pid) { return kill(pid, 0) != 0; }

// The pid the check finds within ms, or 0.
pid_t WaitFor(const std::function<pid_t()>& check, int ms)
{
  pid_t pid = 0;
  vorn_test::WaitUntil([&] { return (pid = check()) != 0; }, ms);
  return pid;
}

class DaemonMode : public testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    setenv(Settings_HEARTBEAT_TIMEOUT_ENV, std::to_string(k_timeout_ms).c_str(), 1);
    // The daemon keeps the test's standard streams, as it would keep a shell's.
    vorn_test::ChildProcess starter;
    vorn_test::ChildProcess::Options options;
    options.in = options.out = vorn_test::ChildProcess::kInherit;
    ASSERT_TRUE(starter.Start({vorn_test::BinaryPath("VornController"), "daemon", "rp-router=127.0.0.1",
                               "rp-router-port=1", "mac-interface=lo"},
                              options));
    ASSERT_EQ(starter.WaitExit(20000), 0) << "the starter exits at once";
    FindProcesses();
  }

  void TearDown() override
  {
    unsetenv(Settings_HEARTBEAT_TIMEOUT_ENV);
    // A supervisor leads a session of its own with its workers: the whole group goes at once,
    // a worker it is forking right now included. A worker left behind would go on sending its
    // heartbeat to a process id that another process may get next.
    for (const pid_t group : groups_) {
      kill(-group, SIGKILL);
      WaitExit(group, 5000);
    }
    for (const Proc& p : Processes())
      if ((p.ppid == getpid() || (supervisor_ && p.ppid == supervisor_)) &&
          (p.name == "VornCoreHealth" || p.name == "VornCore"))
        kill(p.pid, SIGKILL);
    while (WaitExit(-1, 0) != -1) {}
  }

  void FindProcesses()
  {
    supervisor_ = WaitFor([] { return ChildNamed(getpid(), "VornCoreHealth"); }, 20000);
    ASSERT_GT(supervisor_, 0) << "the supervisor is named VornCoreHealth";
    groups_.push_back(supervisor_);
    const pid_t supervisor = supervisor_;
    worker_ = WaitFor([supervisor] { return ChildNamed(supervisor, "VornCore"); }, 20000);
    ASSERT_GT(worker_, 0) << "the worker is named VornCore";
  }

  vorn_test::TempRoot root_;
  pid_t supervisor_ = 0;
  pid_t worker_ = 0;
  std::vector<pid_t> groups_;  // every supervisor's process group
};

}  // namespace

TEST_F(DaemonMode, AHealthyWorkerIsKeptAndSigtermOrSighupChangeNothing)
{
  kill(supervisor_, SIGTERM);
  kill(worker_, SIGTERM);
  kill(supervisor_, SIGHUP);
  kill(worker_, SIGHUP);
  // Past the timeout nothing changed: the supervisor runs, its worker is the same.
  EXPECT_EQ(WaitExit(supervisor_, k_timeout_ms + 2000), -1);
  EXPECT_EQ(ChildNamed(supervisor_, "VornCore"), worker_) << "beats every second: never killed";
}

// A worker that stops beating, and one the supervisor is told to take for dead, are killed
// and replaced; the supervisor itself stays.
TEST_F(DaemonMode, ASilentOrStoppedWorkerIsKilledAndForkedAgain)
{
  struct Case {
    const char* what;
    bool toWorker;
    int signo;
    int limitMS;
  };
  const Case cases[] = {
      {"SIGSTOP to the worker: silent until the timeout", true, SIGSTOP, k_timeout_ms + 3000},
      {"SIGRTMIN+2 to the supervisor: replaced in the next turn", false, SIGRTMIN + 2, 2500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const pid_t old = worker_;
    const auto sent = Clock::now();
    kill(c.toWorker ? old : supervisor_, c.signo);
    const pid_t supervisor = supervisor_;
    const pid_t fresh = WaitFor(
        [supervisor, old] {
          const pid_t pid = ChildNamed(supervisor, "VornCore");
          return pid != old ? pid : 0;
        },
        c.limitMS);
    ASSERT_GT(fresh, 0);
    if (c.toWorker) {
      EXPECT_GE(Clock::now() - sent, milliseconds(k_timeout_ms - 1100)) << "not before the timeout";
    }
    EXPECT_TRUE(Gone(old)) << "the old worker was reaped";
    EXPECT_EQ(WaitExit(supervisor_, 0), -1);
    worker_ = fresh;
  }
}

TEST_F(DaemonMode, SigrtminRestartsTheProgramByReExecution)
{
  const pid_t oldSupervisor = supervisor_, oldWorker = worker_;
  kill(supervisor_, SIGRTMIN);
  // The supervisor stops its worker, returns and re-executes the program file, which starts
  // a new starter (the same process), supervisor and worker.
  EXPECT_EQ(WaitExit(oldSupervisor, 10000), 0);
  EXPECT_TRUE(Gone(oldWorker));
  FindProcesses();
  EXPECT_NE(supervisor_, oldSupervisor);
}

TEST_F(DaemonMode, SigrtminPlusOneStopsSupervisorAndWorker)
{
  kill(supervisor_, SIGRTMIN + 1);
  EXPECT_EQ(WaitExit(supervisor_, 10000), 0);
  EXPECT_TRUE(Gone(worker_));
  EXPECT_EQ(WaitFor([] { return ChildNamed(getpid(), "VornCoreHealth"); }, 500), 0) << "nothing started again";
  supervisor_ = 0;
}

// A worker whose supervisor died stops by itself instead of beating at a pid that another
// process may get next.
TEST_F(DaemonMode, AnOrphanedWorkerStops)
{
  kill(supervisor_, SIGKILL);
  ASSERT_NE(WaitExit(supervisor_, 5000), -1);
  // The worker is ours now (the test is the subreaper) and ends within a heartbeat period.
  EXPECT_EQ(WaitExit(worker_, 5000), 0) << "the worker exits cleanly";
}
