// gtest entry shared by every test program. The clock setter is replaced before any
// test runs: tests run as root and must never set the machine's clock. The core's DNS
// resolver is pointed at loopback, so that a test starting the core without a router of
// its own (the built-in router and NTP host names) sends no query off the machine.
#include <netinet/in.h>

#include "Libs/Platform.h"
#include "Libs/Settings.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
  vorn_test::InstallTestClockSetter();
  g_Settings.dnsServer = INADDR_LOOPBACK;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
