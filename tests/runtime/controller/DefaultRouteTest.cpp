// The default-route interface read from "/proc/net/route": the header line is skipped, lines
// without a name and a hexadecimal destination are skipped, the first destination 0 wins.
#include "VornController.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr const char* kHeader = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

struct RouteCase {
  const char* what;
  const char* file;  // nullptr: no file at all
  int result;
  const char* name;  // when found
};

const RouteCase kCases[] = {
    {"default on the second line",
     "br-lan\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
     "eth1\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
     0, "eth1"},
    {"the first default wins",
     "wan\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
     "eth1\t00000000\t0102A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
     0, "wan"},
    {"unparsable lines are skipped",
     "\n"
     "lonely\n"
     "eth2\tzz\n"
     "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
     0, "eth0"},
    {"header only", "", -1, nullptr},
    {"no default route", "br-lan\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", -1, nullptr},
    {"no file", nullptr, -1, nullptr},
};

TEST(DefaultRoute, FindsTheFirstDefaultRouteAfterTheHeader)
{
  for (const RouteCase& c : kCases) {
    SCOPED_TRACE(c.what);
    vorn_test::TempRoot root;
    if (c.file) vorn_test::WriteFile(root.device("/proc/net/route"), std::string(kHeader) + c.file);
    char name[16] = "unchanged";
    ASSERT_EQ(get_default_route_interface(name), c.result);
    EXPECT_STREQ(name, c.result == 0 ? c.name : "unchanged");
  }
}

}  // namespace
