// The router's clock message moves a stand-in's own wall clock, never the machine's: the key
// server, the app client and a stand-in that opens the cloud client itself (not through
// sim::ConnectRouter), started without VORN_OWN_CLOCK, get a time far ahead, and the test
// switch (which only records, so this test can never move the clock) shows each set moved
// its own clock and none reached the machine. Stand-ins that follow a shared simulated
// clock (VORN_SIM_CLOCK) take their time from it: a router on a clock that stands sends no
// keepalive of its own after the first, so what a peer hears back is the answer "--answer"
// asks for.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <memory>
#include <string>

#include "CloudStandIns.h"
#include "Libs/Settings.h"
#include "Libs/wCom/wComLink.h"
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
  const std::string serverSets = root.base() + "/key-server.sets", appSets = root.base() + "/vorn-app.sets",
                    directSets = root.base() + "/direct-cloud-client.sets";
  ASSERT_TRUE(standIns.StartServer(false, options(serverSets)));
  // The app waits for a controller that never comes, connected all the while.
  ChildProcess app, direct;
  ChildProcess::Options appOptions = options(appSets);
  appOptions.err = ChildProcess::kNull;
  const std::string router = std::to_string(standIns.port);
  ASSERT_TRUE(app.Start({vorn_test::BinaryPath("sim/vorn-app"), "--router", "127.0.0.1:" + router, "--device",
                         "aaaaaaaa-0000-4000-8000-0000000000c1", "--network", "aaaaaaaa-0000-4000-8000-0000000000c2",
                         "--keys", root.base() + "/app", "--timeout", "60", "Discover"},
                        appOptions));
  ASSERT_TRUE(
      direct.Start({vorn_test::BinaryPath("tests/direct-cloud-client"), router, "aaaaaaaa-0000-4000-8000-0000000000c3"},
                   options(directSets)));
  // A stand-in's first connection may drop before its link is up: the message goes again
  // until every one has taken it.
  const std::string all[] = {serverSets, appSets, directSets};
  const auto tookAll = [&] {
    return std::all_of(std::begin(all), std::end(all), [](const std::string& sets) {
      return vorn_test::ReadFile(sets).find(kFar) != std::string::npos;
    });
  };
  for (int round = 0; round < 40 && !tookAll(); ++round) {
    standIns.router.Poll();
    const size_t from = standIns.router.Output().size();
    standIns.router.Send(std::string("utc ") + kFar);
    ASSERT_TRUE(standIns.router.WaitFor("ok utc", 10000, nullptr, from));
    vorn_test::WaitUntil(tookAll, 500);
  }
  for (const std::string& sets : all) {
    const std::string record = vorn_test::ReadFile(sets);
    EXPECT_NE(record.find(std::string("own ") + kFar + "\n"), std::string::npos) << sets << ": " << record;
    EXPECT_EQ(record.find("machine"), std::string::npos) << sets << ": " << record;
  }
}

// The keepalive frames that arrive on the socket within ms (data frames are the router's own
// service speaking, not answers).
int KeepalivesArriving(int fd, int ms)
{
  auto frame = std::make_unique<wComLinkBuffer>();
  LinkFrame_Reader reader{};
  int keepalives = 0;
  std::array<uint8_t, 256> chunk{};
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, ms) == 1) {
    const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i)
      if (LinkFrame_ReadByte(&reader, frame.get(), chunk[size_t(i)], ComMessage_MAX_SIZE) == LinkFrame_Read_FRAME &&
          frame->marker == LinkFrame_MARKER_KEEPALIVE)
        ++keepalives;
    ms = 200;  // the rest of a burst
  }
  return keepalives;
}

TEST(StandInClock, OnAStandingClockTheRouterAnswersEachFrameOnlyWithAnswer)
{
  for (const bool answer : {true, false}) {
    SCOPED_TRACE(answer ? "--answer" : "without --answer");
    vorn_test::TempRoot root;
    cloud_test::CloudStandIns standIns{root.base()};
    ChildProcess::Options options;
    options.env = {standIns.StandingClock(std::stoll(kFar))};
    std::vector<std::string> flags;
    if (answer) flags.emplace_back("--answer");
    ASSERT_TRUE(standIns.StartRouter(flags, options));

    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(standIns.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The link's first keepalive, due at once.
    EXPECT_EQ(KeepalivesArriving(fd, 5000), 1);
    std::array<uint8_t, LinkFrame_HEADER_SIZE> keepalive{};
    LinkFrame_WriteHeader(keepalive.data(), LinkFrame_MARKER_KEEPALIVE, 0);
    for (int round = 0; round < 3; ++round) {
      ASSERT_EQ(::send(fd, keepalive.data(), keepalive.size(), MSG_NOSIGNAL), ssize_t(keepalive.size()));
      EXPECT_EQ(KeepalivesArriving(fd, answer ? 5000 : 300), answer ? 1 : 0) << "round " << round;
    }
    ::close(fd);
  }
}

}  // namespace
