// UDPMulticast and UDPBroadcast inside a network namespace that each test makes for
// itself (loopback with multicast and a default route): no datagram leaves it.
#include "Libs/UDP/UDPBroadcast.h"
#include "Libs/UDP/UDPMulticast.h"

#include "Libs/Communication/ComMessage.h"
#include "Libs/Memory.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/crc.h"

#include "LogCapture.h"
#include "NetPeers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The upper layer of a link: hands out queued bodies and keeps received ones.
struct Upper {
  std::vector<std::string> outgoing;
  std::vector<std::string> received;
  static int Next(void* user, ComMessage* message, uint64_t)
  {
    auto* u = static_cast<Upper*>(user);
    if (u->outgoing.empty()) return 0;
    Buffer_AddBuffer(&message->body, u->outgoing.front().data(), uint32_t(u->outgoing.front().size()));
    u->outgoing.erase(u->outgoing.begin());
    return 1;
  }
  static int Received(void* user, ComMessage* message, uint64_t)
  {
    static_cast<Upper*>(user)->received.emplace_back(reinterpret_cast<const char*>(message->body.readCursor),
                                                     message->body.unread);
    return 1;
  }
  void Attach(UDPLink* link) { link->upper = {this, Next, Received}; }
};

Bytes Frame(uint8_t marker, const std::string& body)
{
  Bytes f(5);
  f[0] = marker;
  uint16_t length = uint16_t(body.size());
  Memory_UInt16ToBuffer(&length, f.data() + 1);
  uint16_t crc = crc16(CRC16_SEED_LINK, f.data(), 3);
  Memory_UInt16ToBuffer(&crc, f.data() + 3);
  if (!body.empty()) {
    f.insert(f.end(), body.begin(), body.end());
    crc = crc16(CRC16_SEED_LINK, reinterpret_cast<const uint8_t*>(body.data()), body.size());
    f.resize(f.size() + 2);
    Memory_UInt16ToBuffer(&crc, f.data() + f.size() - 2);
  }
  return f;
}

struct UDPLinkTest : ::testing::Test {
  vorn_test::LogCapture log;
  uint16_t port = 0;
  void SetUp() override
  {
    if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace can be made here (needs root)";
    ASSERT_EQ(0, net_test::Run("ip link set lo up && ip link set lo multicast on && "
                               "ip route add 224.0.0.0/4 dev lo && ip route add default dev lo"));
    port = net_test::FreePort(SOCK_DGRAM);
    StateMachineWorker_Initialize();
  }
  void TearDown() override { StateMachineWorker_Dispose(); }
  void SendRaw(const char* to, const Bytes& datagram)
  {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, to, &address.sin_addr);
    sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    close(fd);
  }
};

TEST_F(UDPLinkTest, MulticastLinksExchangeMessagesAndDropBadFrames)
{
  UDPMulticast* a = nullptr;
  UDPMulticast* b = nullptr;
  ASSERT_EQ(0, UDPMulticast_InitializePtr("239.1.2.3", port, &a));
  ASSERT_EQ(0, UDPMulticast_InitializePtr("239.1.2.3", port, &b));
  Upper upperA, upperB;
  upperA.Attach(a);
  upperB.Attach(b);
  EXPECT_EQ(UDPLINK_DEFAULT_MAX_SIZE, UDPMulticast_GetMaxSize(a, nullptr));
  upperA.outgoing = {"hello from a"};
  ASSERT_TRUE(net_test::Pump([&] { return !upperB.received.empty(); }, 3000));
  EXPECT_EQ("hello from a", upperB.received.front());
  EXPECT_EQ(UDPLINK_STATE_RECEIVE <= b->state && b->state <= UDPLINK_STATE_SEND, true);

  struct Case {
    Bytes datagram;
    const char* line;
  } cases[] = {
      {{0xFF, 0, 1}, "Read size error (3)!"},
      {Frame(0xAA, ""), "Preamble error!"},
      {[] {
         Bytes f = Frame(0xFF, "abcd");
         f[3] ^= 1;
         return f;
       }(),
       "CRC_HEADER ERROR!"},
      {[] {
         Bytes f = Frame(0xFF, "abcd");
         f.resize(12);
         return f;
       }(),
       "Size error!"},
      {[] {
         Bytes f = Frame(0xFF, "abcd");
         f[6] ^= 1;
         return f;
       }(),
       "CRC_BODY ERROR!"},
  };
  upperB.received.clear();
  for (const auto& c : cases) {
    SendRaw("239.1.2.3", c.datagram);
    // Both links drop it; the log takes one line a second from each site, so the first says it.
    EXPECT_TRUE(net_test::Pump([&] { return log.count(c.line) >= 1; }, 2000)) << c.line;
  }
  SendRaw("239.1.2.3", Frame(0xFF, "good"));
  ASSERT_TRUE(net_test::Pump([&] { return !upperB.received.empty(); }, 2000));
  EXPECT_EQ(std::vector<std::string>{"good"}, upperB.received);
  UDPMulticast_DisposePtr(&a);
  UDPMulticast_DisposePtr(&b);
  EXPECT_EQ(nullptr, a);
}

TEST_F(UDPLinkTest, MulticastGroupMustBeDottedIPv4)
{
  UDPMulticast* link = nullptr;
  EXPECT_EQ(-2, UDPMulticast_InitializePtr("not-an-address", port, &link));
  EXPECT_EQ(nullptr, link);
}

TEST_F(UDPLinkTest, BindFailureIsReportedAndRetriedAfterTheDelay)
{
  // The port is taken by a socket without SO_REUSEADDR: the link's bind fails.
  int blocker = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ASSERT_EQ(0, bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  UDPMulticast* link = nullptr;
  ASSERT_EQ(0, UDPMulticast_InitializePtr("239.1.2.3", port, &link));
  uint64_t now = 1000;
  for (int i = 0; i < 3; i++)
    UDPMulticast_Work(link, now);  // start, open receive (fails), report
  EXPECT_EQ(UDPLINK_STATE_WAIT, link->state);
  EXPECT_EQ(UDPLINK_ERROR_BIND, link->error);
  EXPECT_EQ(1, log.count("UDPMulticast_State_Error: 4 (Address already in use)"));
  UDPMulticast_Work(link, now + UDPMULTICAST_RETRY_MS - 1);
  EXPECT_EQ(UDPLINK_STATE_WAIT, link->state);
  UDPMulticast_Work(link, now + UDPMULTICAST_RETRY_MS);
  UDPMulticast_Work(link, now + UDPMULTICAST_RETRY_MS);  // closes both sockets
  EXPECT_EQ(UDPLINK_STATE_START, link->state);
  EXPECT_EQ(-1, link->receiveSocket);
  close(blocker);
  for (int i = 0; i < 3; i++)
    UDPMulticast_Work(link, now + UDPMULTICAST_RETRY_MS);
  EXPECT_EQ(UDPLINK_STATE_RECEIVE, link->state) << "the same address binds once it is free";
  UDPMulticast_DisposePtr(&link);
}

TEST_F(UDPLinkTest, BroadcastLinkHearsItsOwnMessages)
{
  UDPBroadcast* link = nullptr;
  ASSERT_EQ(0, UDPBroadcast_InitializePtr("255.255.255.255", port, &link));
  Upper upper;
  upper.Attach(link);
  upper.outgoing = {"to everyone"};
  ASSERT_TRUE(net_test::Pump([&] { return !upper.received.empty(); }, 3000));
  EXPECT_EQ("to everyone", upper.received.front());
  SendRaw("255.255.255.255", {});                    // an empty datagram is ignored without a line
  SendRaw("255.255.255.255", Frame(0xFF, "after"));  // read after it
  ASSERT_TRUE(net_test::Pump([&] { return upper.received.back() == "after"; }, 3000));
  EXPECT_FALSE(log.has("Read size error"));
  UDPBroadcast_DisposePtr(&link);
}

}  // namespace
