// The real VornController in the console: keys on a pseudo-terminal, standard input from a
// pipe or /dev/null.
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// The interface whose MAC makes the device id in the tests: loopback exists everywhere.
constexpr const char* k_mac_interface = "mac-interface=lo";

// Starts the program with the given descriptors as its standard input and output.
pid_t Start(int in, int out, bool controllingTerminal, const char* macInterface = k_mac_interface)
{
  const std::string path = vorn_test::BinaryPath("VornController");
  const pid_t pid = fork();
  if (pid == 0) {
    if (controllingTerminal) {
      setsid();
      ioctl(in, TIOCSCTTY, 0);
    }
    setenv("TERM", "xterm", 1);  // so that "clear" knows the terminal
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    execl(path.c_str(), path.c_str(), "rp-router=127.0.0.1", "rp-router-port=1", macInterface, nullptr);
    _exit(127);
  }
  return pid;
}

// Exit status, or -1 when the process has not ended within the time.
int WaitExit(pid_t pid, std::chrono::milliseconds limit)
{
  const auto end = Clock::now() + limit;
  int status = 0;
  while (Clock::now() < end) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    usleep(10000);
  }
  return -1;
}

void Stop(pid_t pid)
{
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

class ConsoleOnPty : public testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(tcgetattr(slave_, &before_), 0);
    pid_ = Start(slave_, slave_, true);
    ASSERT_GT(pid_, 0);
  }
  void TearDown() override
  {
    if (pid_ > 0 && WaitExit(pid_, std::chrono::milliseconds(0)) == -1) Stop(pid_);
    close(master_);
    close(slave_);
  }

  void Type(const char* key) { ASSERT_EQ(write(master_, key, 1), 1); }

  // Reads the terminal until the text appears; true when it did within the time.
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
  {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (screen_.find(text, seen_) != std::string::npos) {
        seen_ = screen_.find(text, seen_) + text.size();
        return true;
      }
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) {
        char buf[4096];
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n > 0) screen_.append(buf, static_cast<size_t>(n));
      }
    }
    return false;
  }

  vorn_test::TempRoot root_;
  int master_ = -1, slave_ = -1;
  termios before_{};
  pid_t pid_ = -1;
  std::string screen_;
  size_t seen_ = 0;
};

}  // namespace

TEST_F(ConsoleOnPty, KeysToggleStatisticsClearAndQuitRestoringTheTerminal)
{
  usleep(300000);
  Type("s");
  ASSERT_TRUE(WaitFor("Main: ")) << screen_;
  ASSERT_TRUE(WaitFor("Throttling: 50 (")) << screen_;
  ASSERT_TRUE(WaitFor("ID\tACT\tAVG (60s)\tMAX (60s)\tNAME")) << screen_;
  // The controller's own service runs as a task of its own.
  ASSERT_TRUE(WaitFor("\tService/VornController")) << screen_;
  ASSERT_TRUE(WaitFor(std::string(46, '-'))) << screen_;

  Type("s");  // off: no more screens
  usleep(300000);
  WaitFor("\x01", std::chrono::milliseconds(200));  // drain
  const size_t quietFrom = screen_.size();
  usleep(1500000);
  WaitFor("\x01", std::chrono::milliseconds(200));
  EXPECT_EQ(screen_.find("Main: ", quietFrom), std::string::npos);

  Type("c");
  EXPECT_TRUE(WaitFor("\x1b[2J")) << "cleared";
  Type("Q");  // capital Q is not quit
  usleep(300000);
  EXPECT_EQ(WaitExit(pid_, std::chrono::milliseconds(0)), -1);

  Type("q");
  EXPECT_EQ(WaitExit(pid_, std::chrono::milliseconds(5000)), 0);
  pid_ = -1;
  termios after{};
  ASSERT_EQ(tcgetattr(slave_, &after), 0);
  EXPECT_EQ(after.c_lflag, before_.c_lflag);
  EXPECT_EQ(after.c_iflag, before_.c_iflag);
  EXPECT_EQ(fcntl(slave_, F_GETFL) & O_NONBLOCK, 0);
}

TEST(Console, KeysFromAPipeWorkWithoutATerminal)
{
  vorn_test::TempRoot root;
  int in[2];
  ASSERT_EQ(pipe(in), 0);
  const int out = open("console.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const pid_t pid = Start(in[0], out, false);
  close(in[0]);
  close(out);
  usleep(200000);
  EXPECT_EQ(WaitExit(pid, std::chrono::milliseconds(0)), -1) << "still running";
  ASSERT_EQ(write(in[1], "xq", 2), 2);
  EXPECT_EQ(WaitExit(pid, std::chrono::milliseconds(5000)), 0);
  close(in[1]);
}

TEST(Console, RunsWithStandardInputFromDevNull)
{
  vorn_test::TempRoot root;
  const int in = open("/dev/null", O_RDONLY);
  const int out = open("console.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const pid_t pid = Start(in, out, false);
  close(in);
  close(out);
  EXPECT_EQ(WaitExit(pid, std::chrono::milliseconds(1500)), -1) << vorn_test::ReadFile("console.out");
  Stop(pid);
}

TEST(Console, ExitsWithStatus1WhenTheMacCannotBeRead)
{
  vorn_test::TempRoot root;
  const int in = open("/dev/null", O_RDONLY);
  const int out = open("console.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const pid_t pid = Start(in, out, false, "mac-interface=vorn-none0");
  close(in);
  close(out);
  EXPECT_EQ(WaitExit(pid, std::chrono::milliseconds(5000)), 1);
  EXPECT_NE(vorn_test::ReadFile("console.out").find("{ERR}{VornController} Failed to get MAC from vorn-none0."),
            std::string::npos)
      << vorn_test::ReadFile("console.out");
}
