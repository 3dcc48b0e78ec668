// The real VornController in daemon mode: the supervisor "VornCoreHealth" and the worker
// "VornCore", with a short heartbeat timeout. The test process is a child subreaper, so the
// detached supervisor stays its child and can be found, reaped and stopped.
#include "DaemonProcesses.h"
#include "Libs/Settings.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace {

using namespace daemon_test;

constexpr int k_timeout_ms = 3000;

bool Gone(pid_t pid) { return kill(pid, 0) != 0; }

class DaemonMode : public testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    setenv(Settings_HEARTBEAT_TIMEOUT_ENV, std::to_string(k_timeout_ms).c_str(), 1);
    const std::string path = vorn_test::BinaryPath("VornController");
    const pid_t starter = fork();
    if (starter == 0) {
      execl(path.c_str(), path.c_str(), "daemon", "rp-router=127.0.0.1", "rp-router-port=1", "mac-interface=lo",
            nullptr);
      _exit(127);
    }
    ASSERT_EQ(WaitExit(starter, milliseconds(5000)), 0) << "the starter exits at once";
    FindProcesses();
  }

  void TearDown() override
  {
    unsetenv(Settings_HEARTBEAT_TIMEOUT_ENV);
    for (const Proc& p : Processes())
      if ((p.ppid == getpid() || (supervisor_ && p.ppid == supervisor_)) &&
          (p.name == "VornCoreHealth" || p.name == "VornCore"))
        kill(p.pid, SIGKILL);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {}
  }

  void FindProcesses()
  {
    supervisor_ = WaitFor([] { return ChildNamed(getpid(), "VornCoreHealth"); }, milliseconds(5000));
    ASSERT_GT(supervisor_, 0) << "the supervisor is named VornCoreHealth";
    const pid_t supervisor = supervisor_;
    worker_ = WaitFor([supervisor] { return ChildNamed(supervisor, "VornCore"); }, milliseconds(5000));
    ASSERT_GT(worker_, 0) << "the worker is named VornCore";
  }

  vorn_test::TempRoot root_;
  pid_t supervisor_ = 0;
  pid_t worker_ = 0;
};

}  // namespace

TEST_F(DaemonMode, AHealthyWorkerIsKeptAndSigtermOrSighupChangeNothing)
{
  kill(supervisor_, SIGTERM);
  kill(worker_, SIGTERM);
  kill(supervisor_, SIGHUP);
  kill(worker_, SIGHUP);
  usleep((k_timeout_ms + 2000) * 1000);
  EXPECT_EQ(WaitExit(supervisor_, milliseconds(0)), -1);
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
        milliseconds(c.limitMS));
    ASSERT_GT(fresh, 0);
    if (c.toWorker) {
      EXPECT_GE(Clock::now() - sent, milliseconds(k_timeout_ms - 1100)) << "not before the timeout";
    }
    EXPECT_TRUE(Gone(old)) << "the old worker was reaped";
    EXPECT_EQ(WaitExit(supervisor_, milliseconds(0)), -1);
    worker_ = fresh;
  }
}

TEST_F(DaemonMode, SigrtminRestartsTheProgramByReExecution)
{
  const pid_t oldSupervisor = supervisor_, oldWorker = worker_;
  kill(supervisor_, SIGRTMIN);
  // The supervisor stops its worker, returns and re-executes the program file, which starts
  // a new starter (the same process), supervisor and worker.
  EXPECT_EQ(WaitExit(oldSupervisor, milliseconds(10000)), 0);
  EXPECT_TRUE(Gone(oldWorker));
  FindProcesses();
  EXPECT_NE(supervisor_, oldSupervisor);
}

TEST_F(DaemonMode, SigrtminPlusOneStopsSupervisorAndWorker)
{
  kill(supervisor_, SIGRTMIN + 1);
  EXPECT_EQ(WaitExit(supervisor_, milliseconds(10000)), 0);
  EXPECT_TRUE(Gone(worker_));
  usleep(500000);
  EXPECT_EQ(ChildNamed(getpid(), "VornCoreHealth"), 0) << "nothing started again";
  supervisor_ = 0;
}
