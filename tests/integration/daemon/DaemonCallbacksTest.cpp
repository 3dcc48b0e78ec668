// Daemon_Init with callbacks of the test's own, in a forked child: what the worker's results
// make of the supervisor. The callbacks append one word per call to a file in the working
// folder, so the test sees the order across the processes.
#include "ChildProcess.h"
#include "Daemon.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

using vorn_test::ChildNamed;
using vorn_test::WaitExit;

int s_init_result = 0;
int s_work_result = 0;  // returned from the third call on
int s_work_calls = 0;

void Note(const char* word)
{
  if (FILE* f = std::fopen("trace", "a")) {
    std::fprintf(f, "%s ", word);
    std::fclose(f);
  }
}

int Init(void*)
{
  Note("init");
  return s_init_result;
}

int Work(void*)
{
  usleep(10000);  // a pass of work
  return ++s_work_calls >= 3 ? s_work_result : DAEMON_WORK_CONTINUE;
}

void Dispose(void*) { Note("dispose"); }

// Runs Daemon_Init in a child; returns the supervisor's Daemon_Init result (as its exit
// status) or -1 when the supervisor has not ended within the limit (it is then killed).
int RunSupervisor(int limitMS)
{
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const int starter = vorn_test::RunInChild([] {
    const Daemon daemon{"TestCore", nullptr, nullptr, 2000, Init, Work, Dispose};
    const int result = Daemon_Init(&daemon);
    Daemon_Dispose();
    return result < 0 ? 100 : result;
  });
  EXPECT_EQ(starter, 0) << "the starter exits with 0";
  // The supervisor, detached from the starter, is the test's only child now.
  const int status = WaitExit(-1, limitMS);
  if (status != -1) return status;
  // Still running: stopped the way the program is stopped from outside.
  if (const pid_t supervisor = ChildNamed(getpid(), "TestCoreHealth")) {
    kill(supervisor, SIGRTMIN + 1);
    if (WaitExit(supervisor, 8000) == -1) {
      kill(-supervisor, SIGKILL);  // with its worker: the session it leads
      WaitExit(supervisor, -1);
    }
  }
  return -1;
}

}  // namespace

TEST(DaemonCallbacks, WorkAskingForARestartEndsTheSupervisorWithOneAfterDisposing)
{
  vorn_test::TempRoot root;
  s_work_result = DAEMON_WORK_RESTART;
  EXPECT_EQ(RunSupervisor(8000), DAEMON_RESTART);
  EXPECT_EQ(vorn_test::ReadFile("trace"), "init dispose ");
}

TEST(DaemonCallbacks, AFailedInitDisposesAndTheWorkerIsStartedAgainAfterTheTimeout)
{
  vorn_test::TempRoot root;
  s_init_result = -1;
  EXPECT_EQ(RunSupervisor(6500), -1);
  // With a 2 s timeout, two to four starts in 6.5 s however loaded the machine; each one
  // disposes before the next.
  const std::string trace = vorn_test::ReadFile("trace");
  const std::string pair = "init dispose ";
  size_t pairs = 0;
  while ((pairs + 1) * pair.size() <= trace.size() && trace.compare(pairs * pair.size(), pair.size(), pair) == 0)
    ++pairs;
  EXPECT_EQ(pairs * pair.size(), trace.size()) << trace;
  EXPECT_GE(pairs, 2u) << trace;
  EXPECT_LE(pairs, 4u) << trace;
}
