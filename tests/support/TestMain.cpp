// gtest entry shared by every test program. The clock setter is replaced before any
// test runs: tests run as root and must never set the machine's clock. The core's DNS
// resolver is pointed at loopback, so that a test starting the core without a router of
// its own (the built-in router and NTP host names) sends no query off the machine. The Shelly
// discovery is switched off in the environment, for the test program and for every controller
// or tool it starts (they inherit it); only the discovery tests, inside a network namespace
// of their own, switch it on again. Every controller a test starts keeps a wall clock of its own,
// so a clock message from a stand-in router never sets the machine's clock.
#include <netinet/in.h>

#include <cstdlib>

#include "Libs/Platform.h"
#include "Libs/Settings.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
  vorn_test::InstallTestClockSetter();
  g_Settings.dnsServer = INADDR_LOOPBACK;
  setenv(Settings_SHELLY_DISCOVERY_ENV, "0", 1);
  setenv(Settings_OWN_CLOCK_ENV, "1", 1);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
