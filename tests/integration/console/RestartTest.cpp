// Restart by re-execution. The restart flag belongs to the core, so this test drives the
// entry point's restart step directly: the entry point's source is compiled in here with its
// main renamed.
#define main VornController_EntryForTest
#include "main.cpp"
#undef main

#include "ChildProcess.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

struct Outcome {
  int status;
  std::string output;
};

// Runs the restart step in a child with the given argument vector; returns its exit status
// and what it printed.
Outcome RestartWith(std::vector<std::string> args, bool logFirst = false)
{
  vorn_test::ChildProcess child;
  vorn_test::ChildProcess::Options options;
  options.in = vorn_test::ChildProcess::kInherit;
  EXPECT_TRUE(child.Fork(
      [&]() -> int {
        std::vector<char*> argv;
        for (auto& a : args)
          argv.push_back(a.data());
        argv.push_back(nullptr);
        Args_Init(static_cast<int>(args.size()), argv.data());
        LogInit();
        if (logFirst) VLOG(VLOG_LEVEL_ERR, "test", "opens the log file");
        Restart(argv.data());
      },
      options));
  const int status = child.Wait();
  return {status, child.Output()};
}

}  // namespace

TEST(Restart, ReExecutesTheProgramFileWithTheSameArguments)
{
  vorn_test::TempRoot root;
  // A program file in the working folder that prints how it was started.
  vorn_test::WriteFile(root.work() + "/VornController", "#!/bin/sh\nprintf '[%s]' \"$0\" \"$@\"\n");
  chmod("VornController", 0755);
  const Outcome o = RestartWith({"./VornController", "rp-router=host:8080", "level:WRN", "daemon"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.output, "[./VornController][rp-router=host:8080][level:WRN][daemon]");
}

TEST(Restart, TheNewProcessImageDoesNotInheritTheLogFile)
{
  vorn_test::TempRoot root;
  vorn_test::WriteFile(root.work() + "/VornController",
                       "#!/bin/sh\nfor fd in /proc/$$/fd/*; do readlink \"$fd\"; done | grep -c V_cur.log\n");
  chmod("VornController", 0755);
  const Outcome o = RestartWith({"./VornController"}, true);
  EXPECT_NE(o.output.find("{ERR}{test} opens the log file"), std::string::npos);
  EXPECT_EQ(o.output.substr(o.output.size() - 2), "0\n") << o.output;
  EXPECT_NE(vorn_test::ReadFile("V_cur.log").find("opens the log file"), std::string::npos);
}

TEST(Restart, AFailedReExecutionIsLoggedAndExitsWithStatus1)
{
  vorn_test::TempRoot root;
  const Outcome o = RestartWith({"./VornController", "daemon"});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.output.find("}{ERR}{main} execv failed, falling back to exit (main:"), std::string::npos) << o.output;
  EXPECT_NE(vorn_test::ReadFile("V_cur.log").find("{ERR}{main} execv failed, falling back to exit"), std::string::npos)
      << "flushed to the log file before the exit";
}
