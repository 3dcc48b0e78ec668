// The router's clock message moves a stand-in's own wall clock, never the machine's: the key
// server and the app client, started without VORN_OWN_CLOCK, get a time far ahead, and the
// test switch (which only records, so this test can never move the clock) shows each set
// moved its own clock and none reached the machine.
#include <gtest/gtest.h>

#include <string>

#include "CloudStandIns.h"
#include "Libs/Settings.h"
#include "TestSupport.h"

namespace {

using vorn_test::ChildProcess;

constexpr const char* kFar = "2222424000000";  // 2040-06-04

TEST(StandInClock, TheRouterClockMessageNeverSetsTheMachineClock)
{
  vorn_test::TempRoot root;
  cloud_test::CloudStandIns standIns{root.base()};
  ASSERT_TRUE(standIns.MakeMaster({}));
  ASSERT_TRUE(standIns.StartRouter());

  const auto options = [&](const std::string& sets) {
    ChildProcess::Options o;
    o.env = {std::string(Settings_TEST_CLOCK_SETS_ENV) + "=" + sets, std::string(Settings_OWN_CLOCK_ENV) + "=0"};
    return o;
  };
  const std::string serverSets = root.base() + "/key-server.sets", appSets = root.base() + "/vorn-app.sets";
  ASSERT_TRUE(standIns.StartServer(false, options(serverSets)));
  // The app waits for a controller that never comes, connected all the while.
  ChildProcess app;
  ChildProcess::Options appOptions = options(appSets);
  appOptions.err = ChildProcess::kNull;
  ASSERT_TRUE(
      app.Start({vorn_test::BinaryPath("sim/vorn-app"), "--router", "127.0.0.1:" + std::to_string(standIns.port),
                 "--device", "aaaaaaaa-0000-4000-8000-0000000000c1", "--network",
                 "aaaaaaaa-0000-4000-8000-0000000000c2", "--keys", root.base() + "/app", "--timeout", "60", "Discover"},
                appOptions));
  // The app's first connection may drop before its link is up: the message goes again until
  // both have taken it.
  const auto took = [](const std::string& sets) { return vorn_test::ReadFile(sets).find(kFar) != std::string::npos; };
  for (int round = 0; round < 40 && !(took(serverSets) && took(appSets)); ++round) {
    standIns.router.Poll();
    const size_t from = standIns.router.Output().size();
    standIns.router.Send(std::string("utc ") + kFar);
    ASSERT_TRUE(standIns.router.WaitFor("ok utc", 10000, nullptr, from));
    vorn_test::WaitUntil([&] { return took(serverSets) && took(appSets); }, 500);
  }
  for (const std::string& sets : {serverSets, appSets}) {
    const std::string record = vorn_test::ReadFile(sets);
    EXPECT_NE(record.find(std::string("own ") + kFar + "\n"), std::string::npos) << sets << ": " << record;
    EXPECT_EQ(record.find("machine"), std::string::npos) << sets << ": " << record;
  }
}

}  // namespace
