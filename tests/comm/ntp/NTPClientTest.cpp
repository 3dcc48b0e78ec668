// NTPClient against chronyd on 127.0.0.1 and against a scripted responder socket.
#include "Libs/NTPClient.h"

#include "Libs/Platform.h"
#include "Libs/Settings.h"
#include "Libs/StateMachineWorker.h"

#include "NetPeers.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <fstream>
#include <vector>
#include "Peers.h"

namespace {

struct Result {
  std::vector<int> statuses;
  uint64_t time = 0;
};

void OnTime(NTPClient*, uint64_t, int status, void* user, uint64_t timeMS)
{
  auto* r = static_cast<Result*>(user);
  r->statuses.push_back(status);
  r->time = timeMS;
}

// A UDP socket on 127.0.0.1 that answers the client's request with a scripted packet.
struct Responder {
  uint16_t port = 0;
  int fd = net_test::BindLoopback(SOCK_DGRAM, &port);
  sockaddr_in client{};
  ~Responder() { close(fd); }
  bool Request(std::vector<uint8_t>* request)
  {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) != 1) return false;
    request->resize(100);
    socklen_t length = sizeof(client);
    ssize_t n = recvfrom(fd, request->data(), request->size(), 0, reinterpret_cast<sockaddr*>(&client), &length);
    request->resize(n > 0 ? size_t(n) : 0);
    return n > 0;
  }
  void Reply(uint8_t byte0, uint8_t stratum, uint32_t seconds, size_t size = 48)
  {
    std::vector<uint8_t> p(size, 0);
    p[0] = byte0;
    if (size > 1) p[1] = stratum;
    if (size >= 44) {
      p[40] = uint8_t(seconds >> 24);
      p[41] = uint8_t(seconds >> 16);
      p[42] = uint8_t(seconds >> 8);
      p[43] = uint8_t(seconds);
    }
    sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&client), sizeof(client));
  }
};

constexpr uint8_t SERVER = 0x24;  // leap 0, version 4, mode 4

struct NTPClientTest : ::testing::Test {
  vorn_test::ManualClock clock;
  Responder responder;
  Result result;
  const Settings saved = g_Settings;
  void SetUp() override
  {
    StateMachineWorker_Initialize();
    g_Settings.ntpServer = "127.0.0.1";
    g_Settings.ntpPort = responder.port;
    ASSERT_EQ(0, NTPClient_InitializeGlobal());
    EXPECT_EQ(1, NTPClient_InitializeGlobal());
  }
  void TearDown() override
  {
    NTPClient_DisposeGlobal();
    StateMachineWorker_Dispose();
    g_Settings = saved;
  }
  void Turns(int n, int64_t step = 10)
  {
    for (int i = 0; i < n; i++) {
      clock.advance(step);
      StateMachineWorker_Work(nullptr);
    }
  }
  // Starts a request and turns until the responder holds it.
  void Start()
  {
    ASSERT_EQ(0, NTPClient_Get(nullptr, &result, OnTime));
    Turns(3);
    std::vector<uint8_t> request;
    ASSERT_TRUE(responder.Request(&request));
    ASSERT_EQ(48u, request.size());
    EXPECT_EQ(0x1B, request[0]);
  }
};

TEST_F(NTPClientTest, TransmitSecondsBecomeUnixMilliseconds)
{
  struct Case {
    uint32_t seconds;
    uint64_t ms;
  } cases[] = {{3913056000u, 1704067200000ull}, {0, 2085978496000ull}};
  for (const auto& c : cases) {
    result = {};
    Start();
    responder.Reply(SERVER, 2, c.seconds);
    Turns(3);
    ASSERT_EQ(std::vector<int>{NTPCLIENT_STATUS_SUCCESS}, result.statuses);
    EXPECT_EQ(c.ms, result.time);
    Turns(2);
    EXPECT_EQ(NTPCLIENT_STATE_IDLE, g_NTPClient->state);
  }
}

TEST_F(NTPClientTest, SecondGetWhileRunningIsRefused)
{
  Start();
  Result other;
  EXPECT_EQ(1, NTPClient_Get(nullptr, &other, OnTime));
  responder.Reply(SERVER, 2, 3913056000u);
  Turns(3);
  EXPECT_EQ(1u, result.statuses.size());
  EXPECT_TRUE(other.statuses.empty());
}

TEST_F(NTPClientTest, UntrustworthyRepliesAreIgnoredUntilTheTimeOut)
{
  Start();
  responder.Reply(SERVER, 2, 1, 47);  // short datagram
  responder.Reply(0x23, 2, 1);        // mode 3: a client, not a server
  responder.Reply(0xE4, 2, 1);        // leap indicator 3: unsynchronised
  responder.Reply(SERVER, 0, 1);      // stratum 0: kiss-o'-death
  responder.Reply(SERVER, 16, 1);     // stratum 16: unsynchronised
  Turns(10);
  EXPECT_TRUE(result.statuses.empty());
  EXPECT_EQ(NTPCLIENT_STATE_WAITING, g_NTPClient->state);
  Turns(1, int64_t(NTPCLIENT_TIMEOUT_MS));
  EXPECT_EQ(std::vector<int>{NTPCLIENT_STATUS_FAILURE}, result.statuses);
  EXPECT_EQ(0u, result.time);
  Turns(2);
  EXPECT_EQ(NTPCLIENT_STATE_IDLE, g_NTPClient->state);
  // Idle again: a new request may start.
  result = {};
  Start();
}

TEST_F(NTPClientTest, FailedResolutionReportsOnceAndReturnsToIdle)
{
  g_Settings.ntpServer = "ntp.invalid";  // no resolver in this program
  ASSERT_EQ(0, NTPClient_Get(nullptr, &result, OnTime));
  Turns(5);
  EXPECT_EQ(std::vector<int>{NTPCLIENT_STATUS_FAILURE}, result.statuses);
  EXPECT_EQ(NTPCLIENT_STATE_IDLE, g_NTPClient->state);
}

TEST(NTPClientChronyTest, ChronydServesTheTime)
{
  VORN_REQUIRE_PEER(vorn_test::HasProgram("/usr/sbin/chronyd"), "chronyd (scripts/deps)");
  vorn_test::TempRoot root;
  uint16_t port = net_test::FreePort(SOCK_DGRAM);
  std::ofstream(root.work() + "/chrony.conf")
      << "port " << port << "\nbindaddress 127.0.0.1\nlocal stratum 10\nallow 127.0.0.1\ncmdport 0\n"
      << "pidfile " << root.work() << "/chronyd.pid\ndriftfile " << root.work() << "/drift\n";
  net_test::Peer chronyd;
  // -x: never touch the machine's clock; -d: stay in the foreground.
  ASSERT_TRUE(chronyd.Start({"/usr/sbin/chronyd", "-d", "-x", "-u", "root", "-f", root.work() + "/chrony.conf"},
                            root.work() + "/chronyd.log"));
  // Ready once it answers a probe.
  Responder probe;
  probe.client.sin_family = AF_INET;
  probe.client.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  probe.client.sin_port = htons(port);
  bool ready = false;
  for (int i = 0; i < 100 && !ready; i++) {
    probe.Reply(0x1B, 0, 0);
    std::vector<uint8_t> answer;
    ready = probe.Request(&answer) && answer.size() == 48;
  }
  ASSERT_TRUE(ready) << "chronyd did not answer";
  StateMachineWorker_Initialize();
  const Settings saved = g_Settings;
  g_Settings.ntpServer = "localhost";
  g_Settings.ntpPort = port;
  ASSERT_EQ(0, NTPClient_InitializeGlobal());
  Result result;
  bool answered = net_test::Pump(
      [&] {
        if (g_NTPClient->state == NTPCLIENT_STATE_IDLE) {
          if (!result.statuses.empty() && result.statuses.back() == NTPCLIENT_STATUS_SUCCESS) return true;
          NTPClient_Get(nullptr, &result, OnTime);
        }
        return false;
      },
      12000);
  EXPECT_TRUE(answered);
  int64_t wall = Platform_WallClockMS();
  EXPECT_NEAR(double(wall), double(result.time), 3000.0);
  EXPECT_EQ(0, result.time % 1000);
  NTPClient_DisposeGlobal();
  StateMachineWorker_Dispose();
  g_Settings = saved;
}

}  // namespace
