#include "Libs/Platform.h"
#include "Libs/Settings.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

TEST(Platform, DevicePathsArePrefixedWithTheRootRelativeOnesAreNot)
{
  vorn_test::TempRoot root;
  struct Case {
    const char* path;
    std::string expected;
  };
  const Case cases[] = {
      {"/etc/vorn/config", root.root() + "/etc/vorn/config"},
      {"/tmp", root.root() + "/tmp"},
      {"apps/x/config.json", "apps/x/config.json"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Platform_Path(c.path), c.expected) << c.path;
}

TEST(Platform, EmptyRootLeavesDevicePathsUnchanged)
{
  vorn_test::TempRoot root;
  setenv("VORN_ROOT", "", 1);
  EXPECT_EQ(Platform_Path("/etc/wrap.key"), "/etc/wrap.key");
}

TEST(Platform, ManualClockDrivesBothClocksAndTheSetter)
{
  vorn_test::ManualClock clock(5000, 70);
  EXPECT_EQ(Platform_WallClockMS(), 5000);
  EXPECT_EQ(Platform_MonotonicMS(), 70);
  clock.advance(30);
  EXPECT_EQ(Platform_WallClockMS(), 5030);
  EXPECT_EQ(Platform_MonotonicMS(), 100);
  EXPECT_EQ(Platform_SetWallClockMS(99000), 0);
  EXPECT_EQ(Platform_WallClockMS(), 99000);
  EXPECT_EQ(Platform_MonotonicMS(), 100);
}

TEST(Platform, TestProgramsNeverSetTheMachineClock)
{
  const int64_t before = Platform_WallClockMS();
  EXPECT_EQ(Platform_SetWallClockMS(1000), 0);
  EXPECT_EQ(vorn_test::LastSetClockMS(), 1000);
  EXPECT_GE(Platform_WallClockMS(), before);
}

// The process's own wall clock moves by the setter; the machine's clock does not.
TEST(Platform, TheOwnWallClockMovesAnOffsetNotTheMachineClock)
{
  const auto machineMS = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const int64_t recorded = vorn_test::LastSetClockMS();
  Platform_UseOwnWallClock();
  const int64_t machine = machineMS();
  EXPECT_LE(std::abs(Platform_WallClockMS() - machine), 1000);
  constexpr int64_t kAhead = 40LL * 24 * 3600 * 1000;
  EXPECT_EQ(Platform_SetWallClockMS(machine + kAhead), 0);
  EXPECT_LE(std::abs(Platform_WallClockMS() - (machineMS() + kAhead)), 1000);
  EXPECT_LE(std::abs(machineMS() - machine), 60000);  // the machine's clock stayed
  EXPECT_EQ(vorn_test::LastSetClockMS(), recorded);   // nor the test program's setter
  // Back to the system's clocks, with the test program's setter again.
  Platform_UseSystemClock();
  vorn_test::InstallTestClockSetter();
  EXPECT_LE(std::abs(Platform_WallClockMS() - machineMS()), 1000);
}

namespace {

int64_t MachineMS()
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

constexpr int64_t kFar = 2222424000000;

// In the child of the test below: one set through the system's setter, then the machine's
// clock kept and a set after each way back to the system's clocks. The exit status says
// whether each set was taken and read back by the wall clock.
[[noreturn]] void SetThroughEveryWayBack(const std::string& sets)
{
  setenv(Settings_TEST_CLOCK_SETS_ENV, sets.c_str(), 1);
  Platform_UseSystemClock();
  bool ok = Platform_SetWallClockMS(kFar) == 0 && std::abs(Platform_WallClockMS() - MachineMS()) < 1000;
  Platform_KeepMachineClock();
  const std::function<void()> returns[] = {
      [] { Platform_UseSystemClock(); },
      [] { Platform_SetClockSetter(nullptr); },
      [] {
        Platform_UseManualClock(1000, 1000);
        Platform_UseSystemClock();
      },
      [] {
        Platform_SetWallClock(nullptr);
        Platform_SetClockSetter(nullptr);
      },
  };
  for (size_t i = 0; i < std::size(returns); ++i) {
    returns[i]();
    const int64_t to = kFar + int64_t(i);
    ok = ok && Platform_SetWallClockMS(to) == 0 && std::abs(Platform_WallClockMS() - to) < 1000;
  }
  std::_Exit(ok ? 0 : 1);
}

}  // namespace

// Under the test switch a set of the machine's clock is only recorded. Once the machine's clock
// is kept, no way back to the system's clocks sets it again: each set moves the own clock.
// In a child process, as keeping is for good.
TEST(PlatformDeathTest, AKeptMachineClockStaysKept)
{
  vorn_test::TempRoot root;
  const std::string sets = root.base() + "/sets";
  EXPECT_EXIT(SetThroughEveryWayBack(sets), testing::ExitedWithCode(0), "");
  EXPECT_EQ(vorn_test::ReadFile(sets),
            "machine 2222424000000\nown 2222424000000\nown 2222424000001\n"
            "own 2222424000002\nown 2222424000003\n");
}

namespace {

// Both ends of a connected local stream; closed at the end.
struct Pair {
  int fd[2] = {-1, -1};
  Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd), 0); }
  ~Pair()
  {
    for (int f : fd) {
      Platform_UnwatchDescriptor(f);
      close(f);
    }
  }
  void Send(const char* text) { ASSERT_GT(write(fd[1], text, std::strlen(text)), 0); }
};

}  // namespace

TEST(PlatformWait, AReadyDescriptorWakesOneWaitAndAgainOnlyAfterItsOwnerUsedIt)
{
  Pair pair;
  ASSERT_EQ(Platform_WatchDescriptor(pair.fd[0], 0), 0);
  EXPECT_EQ(Platform_Wait(0), 0) << "nothing to read, and room to write is not asked for";
  pair.Send("x");
  EXPECT_EQ(Platform_Wait(0), 1);
  EXPECT_EQ(Platform_DescriptorReady(pair.fd[0]), 1);
  EXPECT_EQ(Platform_DescriptorReady(pair.fd[0]), 0) << "asking clears it";
  EXPECT_EQ(Platform_Wait(0), 0) << "still readable, but its owner has not used it yet";
  Platform_DescriptorUsed(pair.fd[0], 0);
  EXPECT_EQ(Platform_Wait(0), 1) << "used without reading: reported again";
  Platform_DescriptorUsed(pair.fd[0], 1);
  char byte;
  ASSERT_EQ(read(pair.fd[0], &byte, 1), 1);
  EXPECT_EQ(Platform_Wait(0), 1) << "room to write, asked for";
  Platform_DescriptorUsed(pair.fd[0], 0);
  EXPECT_EQ(Platform_Wait(0), 0);
  Platform_UnwatchDescriptor(pair.fd[0]);
  pair.Send("y");
  EXPECT_EQ(Platform_Wait(0), 0) << "no longer watched";
  EXPECT_EQ(Platform_DescriptorReady(pair.fd[0]), 0);
}

TEST(PlatformWait, TheTableHoldsAFixedNumberOfDescriptors)
{
  EXPECT_EQ(Platform_WatchDescriptor(-1, 0), -1);
  std::vector<int> fds;
  for (int i = 0; i < Platform_WATCH_MAX; ++i) {
    fds.push_back(dup(STDERR_FILENO));
    ASSERT_EQ(Platform_WatchDescriptor(fds.back(), 0), 0) << i;
  }
  EXPECT_EQ(Platform_WatchDescriptor(fds.front(), 1), 0) << "watching again updates the entry";
  const int extra = dup(STDERR_FILENO);
  EXPECT_EQ(Platform_WatchDescriptor(extra, 0), -1);
  Platform_UnwatchDescriptor(fds.back());
  EXPECT_EQ(Platform_WatchDescriptor(extra, 0), 0);
  fds.back() = extra;
  for (int f : fds) {
    Platform_UnwatchDescriptor(f);
    close(f);
  }
}

TEST(PlatformWait, UnderTheManualClockTheWaitNeverBlocksAndMovesTheClockOn)
{
  vorn_test::ManualClock clock(5000, 70);
  Pair pair;
  ASSERT_EQ(Platform_WatchDescriptor(pair.fd[0], 0), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Platform_Wait(60000), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(Platform_MonotonicMS(), 60070);
  EXPECT_EQ(Platform_WallClockMS(), 65000);
  pair.Send("x");
  EXPECT_EQ(Platform_Wait(60000), 1) << "ready at once: the clock stays";
  EXPECT_EQ(Platform_MonotonicMS(), 60070);

  // A wait of the test's own replaces both.
  static int64_t s_asked;
  Platform_SetWait([](int64_t ms) {
    s_asked = ms;
    return 7;
  });
  EXPECT_EQ(Platform_Wait(-5), 7);
  EXPECT_EQ(s_asked, 0) << "a time already passed waits 0";
  Platform_SetWait(nullptr);
  EXPECT_EQ(Platform_Wait(10), 0);
  EXPECT_EQ(Platform_MonotonicMS(), 60080);
}
