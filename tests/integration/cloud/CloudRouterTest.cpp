// A process on our stack against the stand-in router: connection over link frames,
// heartbeats and "Data", the router's clock message, reconnection after the router
// restarts or closes the connection, and the forced reconnect when the link stays up but
// nothing answers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "ChildProcess.h"
#include "NetPeers.h"
#include "Libs/Bridge/BridgeHandler.h"
#include "Libs/DateTimeMS.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/TCP/TCPClient.h"
#include "Libs/wCom/Client/CloudClient.h"
#include "Libs/wCom/DataLink.h"
#include "TestSupport.h"

namespace {

using vorn_test::ChildProcess;

class CloudRouterTest : public ::testing::Test {
protected:
  vorn_test::TempRoot root_;
  uint16_t port_ = net_test::FreePort(SOCK_STREAM);
  ChildProcess router_;

  void SetUp() override
  {
    StartRouter();
    StateMachineWorker_Initialize();
    ComValue id;
    ComValue_Clear(&id);
    ComValue_Parse("UUID(aaaaaaaa-0000-4000-8000-000000000001)", &id);
    ASSERT_EQ(CloudClient_InitializeGlobal("127.0.0.1", port_, &id), 0);
    json_object_set_new(g_CloudClient->centralData, "name", json_string("Test controller"));
    ASSERT_EQ(CloudClient_CentralData_Updated(nullptr), 0);
  }
  void TearDown() override
  {
    CloudClient_DisposeGlobal();
    StateMachineWorker_Dispose();
  }
  void StartRouter()
  {
    ASSERT_TRUE(router_.Start({vorn_test::BinaryPath("sim/cloud-router"), std::to_string(port_)}));
    ASSERT_TRUE(router_.WaitFor("listening", 20000));
  }
  void Pump()
  {
    uint64_t now = SystemMonotonicMS(nullptr);
    StateMachineWorker_Work(&now);
  }
  std::function<void()> Pumper()
  {
    return [this] { Pump(); };
  }
  // The link's socket sends small writes at once (a frame goes out in 200-byte pieces).
  static int NoDelay()
  {
    int value = 0;
    socklen_t length = sizeof(value);
    if (g_CloudClient->tcp->socket == nullptr ||
        getsockopt(g_CloudClient->tcp->socket->descriptor, IPPROTO_TCP, TCP_NODELAY, &value, &length) != 0)
      return -1;
    return value != 0 ? 1 : 0;
  }
};

TEST_F(CloudRouterTest, HeartbeatDataClockAndReconnect)
{
  ASSERT_TRUE(router_.WaitFor("connected 1", 5000, Pumper()));
  EXPECT_EQ(NoDelay(), 1);
  ASSERT_TRUE(router_.WaitFor("heartbeat", 4000, Pumper()));
  // The answer comes back and is recorded.
  vorn_test::WaitUntil([] { return g_CloudClient->lastHeartbeatReply != 0; }, 5000, Pumper());
  EXPECT_NE(g_CloudClient->lastHeartbeatReply, 0u);

  // The router's clock message sets the clock through the trusted link.
  router_.Send("utc 1800000000000");
  vorn_test::WaitUntil([] { return vorn_test::LastSetClockMS() == 1800000000000; }, 5000, Pumper());
  EXPECT_EQ(vorn_test::LastSetClockMS(), 1800000000000);

  // The service asks for the data: the next heartbeat's answer brings "Data".
  router_.Send("flag 1");
  ASSERT_TRUE(router_.WaitFor("data {\"name\": \"Test controller\"}", 12000, Pumper()));

  // Router restart: the data link notices the silence, reconnects, heartbeats go on.
  router_.Stop();
  StartRouter();
  ASSERT_TRUE(router_.WaitFor("connected 1", 12000, Pumper()));
  ASSERT_TRUE(router_.WaitFor("heartbeat", 12000, Pumper()));
  EXPECT_EQ(NoDelay(), 1);  // the new connection's socket too
}

TEST_F(CloudRouterTest, SilentRouterForcesReconnectsWithBackoff)
{
  ASSERT_TRUE(router_.WaitFor("connected 1", 5000, Pumper()));
  router_.Send("silent 1");
  ASSERT_TRUE(router_.WaitFor("ok silent", 2000, Pumper()));
  // Let the link run on keepalives alone, then age the client's reference times by 31 s
  // instead of waiting: up 31 s, no answer for 31 s, auth offline for 31 s.
  auto age = [this] {
    const uint64_t until = vorn_test::RealMS() + 300;
    vorn_test::WaitUntil([until] { return vorn_test::RealMS() >= until && g_CloudClient->linkUpTime != 0; }, 10000,
                         Pumper());
    uint64_t now = SystemMonotonicMS(nullptr);
    g_CloudClient->linkUpTime = now - 31000;
    g_CloudClient->lastHeartbeatReply = 0;
    g_CloudClient->authOfflineSince = now - 31000;
    return now;
  };
  uint64_t now = age();
  CloudClient_CheckLink(nullptr, 0, now);
  EXPECT_EQ(g_CloudClient->reconnectCount, 1u);
  EXPECT_EQ(g_CloudClient->backoff, 60000u);
  ASSERT_TRUE(router_.WaitFor("closed 1", 5000, Pumper()));
  ASSERT_TRUE(router_.WaitFor("connected 2", 5000, Pumper()));
  // Back up and still silent: the back-off holds the next forced reconnect 30 s away.
  now = age();
  CloudClient_CheckLink(nullptr, 0, now);
  EXPECT_EQ(g_CloudClient->reconnectCount, 1u);
  EXPECT_EQ(router_.Count("closed"), 1u);
}

// The router closes the connection: the link notices at once (Error, not the silence
// time-out) and connects again.
TEST_F(CloudRouterTest, AClosedConnectionIsNoticedAtOnce)
{
  ASSERT_TRUE(router_.WaitFor("connected 1", 5000, Pumper()));
  router_.Send("drop");
  const uint64_t droppedAt = vorn_test::RealMS();
  while (g_CloudClient->link->state == DataLink_State_Connected && vorn_test::RealMS() < droppedAt + 10000)
    Pump();
  EXPECT_EQ(g_CloudClient->link->state, DataLink_State_Error) << DataLink_StateToString(g_CloudClient->link->state);
  EXPECT_LT(vorn_test::RealMS() - droppedAt, DataLink_ALIVE_MS);
  ASSERT_TRUE(router_.WaitFor("connected 2", 10000, Pumper()));
}

// Port 0: the router takes a free port and names it, and a connection there reaches it.
TEST(CloudRouterPort, ZeroTakesAFreePortAndNamesIt)
{
  ChildProcess router;
  ASSERT_TRUE(router.Start({vorn_test::BinaryPath("sim/cloud-router"), "0"}));
  ASSERT_TRUE(router.WaitFor("listening ", 20000)) << router.Output();
  const std::string& output = router.Output();
  const int port = std::atoi(output.c_str() + output.find("listening ") + std::strlen("listening "));
  ASSERT_GT(port, 0) << output;
  EXPECT_TRUE(net_test::WaitForTcp(static_cast<uint16_t>(port), 5000));
  EXPECT_TRUE(router.WaitFor("connected 1", 5000)) << router.Output();
}

}  // namespace
