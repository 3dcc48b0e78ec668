// gtest entry shared by every test program. The clock setter is replaced before any
// test runs: tests run as root and must never set the machine's clock.
#include "Libs/Platform.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

namespace {
int64_t s_lastSetClock = 0;
int RecordingClockSetter(int64_t epochMS)
{
  s_lastSetClock = epochMS;
  return 0;
}
} // namespace

namespace vorn_test {
void InstallTestClockSetter() { Platform_SetClockSetter(RecordingClockSetter); }
int64_t LastSetClockMS() { return s_lastSetClock; }
} // namespace vorn_test

int main(int argc, char** argv)
{
  vorn_test::InstallTestClockSetter();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
