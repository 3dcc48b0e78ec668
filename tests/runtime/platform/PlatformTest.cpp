#include "Libs/Platform.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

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
