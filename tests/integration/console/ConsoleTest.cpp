// The real VornController in the console: keys on a pseudo-terminal, standard input from a
// pipe or /dev/null.
#include "ChildProcess.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>

#include <sstream>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define VORN_TEST_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORN_TEST_LEAK_CHECK 1
#endif
#endif

namespace {

using vorn_test::ChildProcess;

// The interface whose MAC makes the device id in the tests: loopback exists everywhere.
constexpr const char* k_mac_interface = "mac-interface=lo";

// Starts the program with the given streams.
bool Start(ChildProcess& program, ChildProcess::Options options, const char* macInterface = k_mac_interface)
{
  options.err = ChildProcess::kOut;
  options.env.push_back("TERM=xterm");  // so that "clear" knows the terminal
  return program.Start(
      {vorn_test::BinaryPath("VornController"), "rp-router=127.0.0.1", "rp-router-port=1", macInterface}, options);
}

class ConsoleOnPty : public testing::Test {
protected:
  void SetUp() override
  {
    slave_ = program_.OpenTerminal();
    ASSERT_GE(slave_, 0);
    ASSERT_EQ(tcgetattr(slave_, &before_), 0);
    ChildProcess::Options options;
    options.terminal = true;
    ASSERT_TRUE(Start(program_, options));
  }
  void TearDown() override { program_.Stop(SIGKILL); }

  void Type(const char* key) { program_.Type(key); }

  // Reads the terminal until the text appears after what was waited for before; true when
  // it did within the time (the program may take seconds to start on a loaded machine).
  bool WaitFor(const std::string& text, int ms = 20000)
  {
    if (!program_.WaitFor(text, ms, nullptr, seen_)) return false;
    seen_ = program_.Output().find(text, seen_) + text.size();
    return true;
  }
  const std::string& Screen() { return program_.Output(); }

  vorn_test::TempRoot root_;
  ChildProcess program_;
  int slave_ = -1;
  termios before_{};
  size_t seen_ = 0;
};

}  // namespace

TEST_F(ConsoleOnPty, KeysToggleStatisticsClearAndQuitRestoringTheTerminal)
{
  // Keys typed before the program reads the terminal wait in its input queue.
  Type("s");
  ASSERT_TRUE(WaitFor("Main: ")) << Screen();
  ASSERT_TRUE(WaitFor("Throttling: 50 (")) << Screen();
  ASSERT_TRUE(WaitFor("ID\tACT\tAVG (60s)\tMAX (60s)\tNAME")) << Screen();
  // The controller's own service runs as a task of its own.
  ASSERT_TRUE(WaitFor("\tService/VornController")) << Screen();
  ASSERT_TRUE(WaitFor(std::string(46, '-'))) << Screen();

  // Off: no more screens. Every screen begins with a clear of its own and one may still come
  // before "s" is taken; keys are taken in order, so once both the clear of "s" and that of
  // "c" follow the last screen, no screen may come after them.
  Type("s");
  Type("c");
  size_t settled = std::string::npos;
  const auto bothCleared = [&] {
    program_.Poll();
    const std::string& shown = Screen();
    const size_t lastScreen = shown.rfind("Main: ");
    size_t at = lastScreen == std::string::npos || lastScreen < seen_ ? seen_ : lastScreen;
    for (int clears = 0; clears < 2; ++clears) {
      at = shown.find("\x1b[2J", at);
      if (at == std::string::npos) return false;
      at += 4;
    }
    settled = at;
    return true;
  };
  ASSERT_TRUE(vorn_test::WaitUntil(bothCleared, 20000)) << "cleared";
  EXPECT_FALSE(program_.WaitFor("Main: ", 1500, nullptr, settled)) << Screen();

  Type("Q");  // capital Q is not quit
  EXPECT_EQ(program_.WaitExit(300), -1);

  Type("q");
  EXPECT_EQ(program_.WaitExit(20000), 0);
  termios after{};
  ASSERT_EQ(tcgetattr(slave_, &after), 0);
  EXPECT_EQ(after.c_lflag, before_.c_lflag);
  EXPECT_EQ(after.c_iflag, before_.c_iflag);
  EXPECT_EQ(fcntl(slave_, F_GETFL) & O_NONBLOCK, 0);
}

TEST(Console, KeysFromAPipeWorkWithoutATerminal)
{
  vorn_test::TempRoot root;
  ChildProcess program;
  ChildProcess::Options options;
  options.outFile = "console.out";
  ASSERT_TRUE(Start(program, options));
  EXPECT_EQ(program.WaitExit(200), -1) << "still running";
  program.Type("xq");
  EXPECT_EQ(program.WaitExit(20000), 0);
}

TEST(Console, RunsWithStandardInputFromDevNull)
{
  vorn_test::TempRoot root;
  ChildProcess program;
  ChildProcess::Options options;
  options.in = ChildProcess::kNull;
  options.outFile = "console.out";
  ASSERT_TRUE(Start(program, options));
  EXPECT_EQ(program.WaitExit(1500), -1) << vorn_test::ReadFile("console.out");
  program.Stop(SIGKILL);
}

TEST(Console, ExitsWithStatus1WhenTheMacCannotBeRead)
{
  vorn_test::TempRoot root;
  ChildProcess program;
  ChildProcess::Options options;
  options.in = ChildProcess::kNull;
  options.outFile = "console.out";
  ASSERT_TRUE(Start(program, options, "mac-interface=vorn-none0"));
  EXPECT_EQ(program.WaitExit(20000), 1);
  EXPECT_NE(vorn_test::ReadFile("console.out").find("{ERR}{VornController} Failed to get MAC from vorn-none0."),
            std::string::npos)
      << vorn_test::ReadFile("console.out");
}

// The end of the program flushes the log to standard output before the checks that run at
// exit: a leak report there ends the process without the stream's own flush, and the lines it
// still buffered were lost. The leak check is given no roots here, so it always reports; every
// line of the log file (flushed by the same end) must have reached standard output too.
TEST(Console, TheLogReachesStandardOutputBeforeTheExitChecks)
{
#ifndef VORN_TEST_LEAK_CHECK
  GTEST_SKIP() << "needs the sanitizer build's leak check at exit";
#endif
  vorn_test::TempRoot root;
  ChildProcess program;
  ChildProcess::Options options;
  options.outFile = "console.out";
  options.env.push_back("LSAN_OPTIONS=use_globals=0:use_stacks=0:use_registers=0:use_tls=0:max_leaks=1");
  ASSERT_TRUE(Start(program, options));
  // The controller's own start logs its last error once the services are up.
  ASSERT_TRUE(vorn_test::WaitUntil(
      [] {
        return vorn_test::ReadFile("V_cur.log").find("{VornController} Button_InitiateLinux") != std::string::npos;
      },
      20000));
  program.Type("q");
  EXPECT_NE(program.WaitExit(20000), 0) << "the leak check reported";
  const std::string out = vorn_test::ReadFile("console.out");
  ASSERT_NE(out.find("LeakSanitizer"), std::string::npos) << out;
  std::istringstream file(vorn_test::ReadFile("V_cur.log"));
  int lines = 0;
  for (std::string line; std::getline(file, line); ++lines)
    EXPECT_NE(out.find(line + "\r\n"), std::string::npos) << line;
  EXPECT_GT(lines, 0);
}

// SIGINT and SIGTERM end the program as "q" does: the modules are disposed of and it exits
// with 0, instead of dying of the signal.
TEST(Console, SignalsQuitAsTheKeyQDoes)
{
  for (const int signo : {SIGINT, SIGTERM}) {
    vorn_test::TempRoot root;
    ChildProcess program;
    ChildProcess::Options options;
    options.outFile = "console.out";
    ASSERT_TRUE(Start(program, options));
    // The controller's own start logs its last error once the services are up.
    ASSERT_TRUE(vorn_test::WaitUntil(
        [] {
          return vorn_test::ReadFile("V_cur.log").find("{VornController} Button_InitiateLinux") != std::string::npos;
        },
        20000))
        << signo;
    program.Signal(signo);
    EXPECT_EQ(program.WaitExit(20000), 0) << signo << vorn_test::ReadFile("console.out");
  }
}
