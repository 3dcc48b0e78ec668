// Vorn_DNSClient against a scripted resolver socket of the test (with a hand-driven clock)
// and against dnsmasq on 127.0.0.1.
#include "Libs/Vorn_DNSClient.h"

#include "Libs/StateMachineWorker.h"
#include "Libs/TCP/TCPClient.h"
#include "Libs/UDP/UDPClient.h"

#include "LogCapture.h"
#include "NetPeers.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <vector>
#include "Peers.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A UDP socket on 127.0.0.1 that plays the resolver.
struct FakeResolver {
  uint16_t port = 0;
  int fd = net_test::BindLoopback(SOCK_DGRAM, &port);
  sockaddr_in client{};
  ~FakeResolver() { close(fd); }
  // The next query, or an empty vector when none arrives within ms.
  Bytes Receive(int ms = 200)
  {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return {};
    Bytes b(2048);
    socklen_t length = sizeof(client);
    ssize_t n = recvfrom(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&client), &length);
    b.resize(n > 0 ? size_t(n) : 0);
    return b;
  }
  void Send(const Bytes& reply, int from = -1)
  {
    sendto(from >= 0 ? from : fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&client), sizeof(client));
  }
};

uint16_t QueryId(const Bytes& query) { return uint16_t(query[0] << 8 | query[1]); }

void Name(Bytes& b, const std::string& name)
{
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    b.push_back(uint8_t(dot - start));
    b.insert(b.end(), name.begin() + long(start), name.begin() + long(dot));
    start = dot + 1;
  }
  b.push_back(0);
}

struct Answer {
  uint16_t type;
  uint32_t ttl;
  Bytes data;
};

// A reply with the given id, question name and answers (owner names compressed to the question).
Bytes Reply(uint16_t id, const std::string& question, const std::vector<Answer>& answers)
{
  Bytes b = {uint8_t(id >> 8), uint8_t(id), 0x81, 0x80, 0, 1, 0, uint8_t(answers.size()), 0, 0, 0, 0};
  Name(b, question);
  b.insert(b.end(), {0, 1, 0, 1});
  for (const auto& a : answers) {
    b.insert(b.end(),
             {0xC0, 12, uint8_t(a.type >> 8), uint8_t(a.type), 0, 1, uint8_t(a.ttl >> 24), uint8_t(a.ttl >> 16),
              uint8_t(a.ttl >> 8), uint8_t(a.ttl), uint8_t(a.data.size() >> 8), uint8_t(a.data.size())});
    b.insert(b.end(), a.data.begin(), a.data.end());
  }
  return b;
}

Bytes CnameData(const std::string& target)
{
  Bytes b;
  Name(b, target);
  return b;
}

struct DNSClientTest : ::testing::Test {
  vorn_test::LogCapture log;
  vorn_test::ManualClock clock;
  FakeResolver resolver;
  void SetUp() override
  {
    StateMachineWorker_Initialize();
    ASSERT_EQ(0, Vorn_DNSClient_Initialize(0x7F000001, resolver.port));
  }
  void TearDown() override
  {
    Vorn_DNSClient_Dispose();
    StateMachineWorker_Dispose();
  }
  // Advances the clock by ms and gives the resolver's task a few turns.
  void Turn(int64_t ms = 100)
  {
    clock.advance(ms);
    for (int i = 0; i < 4; i++)
      StateMachineWorker_Work(nullptr);
  }
  // Turns until the answer sent was read (the socket is local: it is there at once).
  uint32_t ResolveAfterReply(const char* host, int* result)
  {
    uint32_t address = 0;
    Turn();
    *result = Vorn_DNSClient_Resolve(host, &address);
    return address;
  }
};

TEST_F(DNSClientTest, LiteralHostsNeedNoQuery)
{
  uint32_t address = 0;
  EXPECT_EQ(VORN_DNS_RESOLVED, Vorn_DNSClient_Resolve("localhost", &address));
  EXPECT_EQ(0x7F000001u, address);
  EXPECT_EQ(VORN_DNS_RESOLVED, Vorn_DNSClient_Resolve("10.20.30.40", &address));
  EXPECT_EQ(0x0A141E28u, address);
  EXPECT_TRUE(resolver.Receive(50).empty());
}

TEST_F(DNSClientTest, QueryAnswerAndTTLFloor)
{
  uint32_t address = 0;
  EXPECT_EQ(VORN_DNS_IN_PROGRESS, Vorn_DNSClient_Resolve("dev.test", &address));
  Bytes query = resolver.Receive();
  ASSERT_EQ(12u + 10 + 4, query.size());
  EXPECT_EQ(0x01, query[2]);  // recursion desired
  EXPECT_EQ(0x00, query[3]);
  EXPECT_EQ(VORN_DNS_IN_PROGRESS, Vorn_DNSClient_Resolve("dev.test", &address));
  EXPECT_TRUE(resolver.Receive(50).empty()) << "a waiting query is not sent again";

  resolver.Send(Reply(QueryId(query), "dev.test", {{1, 0, {10, 1, 2, 3}}}));
  int r = 0;
  address = ResolveAfterReply("dev.test", &r);
  EXPECT_EQ(VORN_DNS_RESOLVED, r);
  EXPECT_EQ(0x0A010203u, address);
  // TTL 0 is kept for 10 s.
  clock.advance(9800);
  EXPECT_EQ(VORN_DNS_RESOLVED, Vorn_DNSClient_Resolve("dev.test", &address));
  clock.advance(300);
  EXPECT_EQ(VORN_DNS_IN_PROGRESS, Vorn_DNSClient_Resolve("dev.test", &address));
  EXPECT_FALSE(resolver.Receive().empty()) << "the expired entry is refreshed";
}

// The carriers' connect answers 2 while their host is being resolved, then opens one socket
// towards the answer; a further call answers 0 at once and keeps that socket.
TEST_F(DNSClientTest, CarriersConnectOnceTheNameIsResolved)
{
  UDPClient* udp = nullptr;
  TCPClient* tcp = nullptr;
  ASSERT_EQ(0, UDPClient_InitializePtr("peer.test", resolver.port, &udp));
  ASSERT_EQ(0, TCPClient_InitializePtr("peer.test", net_test::FreePort(SOCK_STREAM), &tcp));
  EXPECT_EQ(CARRIER_CONNECT_PENDING, UDPClient_Connect(udp));
  EXPECT_EQ(CARRIER_CONNECT_PENDING, TCPClient_Connect(tcp));
  EXPECT_EQ(nullptr, udp->socket);
  EXPECT_EQ(nullptr, tcp->socket);
  EXPECT_EQ(-1, UDPClient_Write(udp, "x", 1));

  Bytes query = resolver.Receive();
  ASSERT_FALSE(query.empty());
  EXPECT_TRUE(resolver.Receive(50).empty()) << "both carriers wait for the one query";
  resolver.Send(Reply(QueryId(query), "peer.test", {{1, 60, {127, 0, 0, 1}}}));
  Turn();
  EXPECT_EQ(CARRIER_CONNECT_READY, UDPClient_Connect(udp));
  EXPECT_EQ(CARRIER_CONNECT_READY, TCPClient_Connect(tcp));
  Socket* udpSocket = udp->socket;
  Socket* tcpSocket = tcp->socket;
  ASSERT_NE(nullptr, udpSocket);
  ASSERT_NE(nullptr, tcpSocket);
  EXPECT_EQ(CARRIER_CONNECT_READY, UDPClient_Connect(udp));
  EXPECT_EQ(CARRIER_CONNECT_READY, TCPClient_Connect(tcp));
  EXPECT_EQ(udpSocket, udp->socket);
  EXPECT_EQ(tcpSocket, tcp->socket);

  // The UDP socket is connected to the answer: a write reaches the resolver's port.
  EXPECT_EQ(4, UDPClient_Write(udp, "ping", 4));
  EXPECT_EQ(Bytes({'p', 'i', 'n', 'g'}), resolver.Receive());
  UDPClient_DisposePtr(&udp);
  TCPClient_DisposePtr(&tcp);
  EXPECT_EQ(nullptr, udp);
}

TEST_F(DNSClientTest, CnameChainResolvesToTheFirstARecord)
{
  uint32_t address = 0;
  ASSERT_EQ(VORN_DNS_IN_PROGRESS, Vorn_DNSClient_Resolve("alias.test", &address));
  Bytes query = resolver.Receive();
  ASSERT_FALSE(query.empty());
  resolver.Send(Reply(QueryId(query), "alias.test",
                      {{5, 300, CnameData("dev.test")}, {1, 300, {10, 1, 2, 4}}, {1, 300, {10, 9, 9, 9}}}));
  int r = 0;
  address = ResolveAfterReply("alias.test", &r);
  EXPECT_EQ(VORN_DNS_RESOLVED, r);
  EXPECT_EQ(0x0A010204u, address);
}

TEST_F(DNSClientTest, TTLIsClampedIn64Bits)
{
  uint32_t address = 0;
  ASSERT_EQ(VORN_DNS_IN_PROGRESS, Vorn_DNSClient_Resolve("far.test", &address));
  Bytes query = resolver.Receive();
  // A TTL with the top bit set is a large number, clamped to one day (not a negative one floored to 10 s).
  resolver.Send(Reply(QueryId(query), "far.test", {{1, 0xFFFFFFF0u, {1, 2, 3, 4}}}));
  int r = 0;
  ResolveAfterReply("far.test", &r);
  ASSERT_EQ(VORN_DNS_RESOLVED, r);
  clock.advance(3600 * 1000);
  EXPECT_EQ(VORN_DNS_RESOLVED, Vorn_DNSClient_Resolve("far.test", &address));
  clock.advance(86400 * 1000 - 3600 * 1000);
  EXPECT_EQ(VORN_DNS_IN_PROGRESS, Vorn_DNSClient_Resolve("far.test", &address));
}

TEST_F(DNSClientTest, ForeignAndMismatchedRepliesAreDropped)
{
  uint32_t address = 0;
  ASSERT_EQ(VORN_DNS_IN_PROGRESS, Vorn_DNSClient_Resolve("dev.test", &address));
  Bytes query = resolver.Receive();
  ASSERT_FALSE(query.empty());
  uint16_t id = QueryId(query);
  FakeResolver other;  // another port on the same address
  other.client = resolver.client;
  struct Case {
    const char* what;
    Bytes reply;
    int from;
  } cases[] = {
      {"from another port", Reply(id, "dev.test", {{1, 60, {6, 6, 6, 6}}}), other.fd},
      {"question names another host", Reply(id, "evil.test", {{1, 60, {6, 6, 6, 6}}}), -1},
      {"another id", Reply(uint16_t(id + 1), "dev.test", {{1, 60, {6, 6, 6, 6}}}), -1},
      {"truncated", Bytes{uint8_t(id >> 8), uint8_t(id), 0x81}, -1},
      {"no A record", Reply(id, "dev.test", {{5, 60, CnameData("x.test")}}), -1},
  };
  for (const auto& c : cases) {
    resolver.Send(c.reply, c.from);
    Turn();
    EXPECT_EQ(VORN_DNS_IN_PROGRESS, Vorn_DNSClient_Resolve("dev.test", &address)) << c.what;
  }
  // The right answer is still taken; the question's name compares without case.
  resolver.Send(Reply(id, "DEV.test", {{1, 60, {7, 7, 7, 7}}}));
  int r = 0;
  address = ResolveAfterReply("dev.test", &r);
  EXPECT_EQ(VORN_DNS_RESOLVED, r);
  EXPECT_EQ(0x07070707u, address);
}

TEST_F(DNSClientTest, WrongALengthIsLogged)
{
  uint32_t address = 0;
  ASSERT_EQ(VORN_DNS_IN_PROGRESS, Vorn_DNSClient_Resolve("dev.test", &address));
  Bytes query = resolver.Receive();
  resolver.Send(Reply(QueryId(query), "dev.test", {{1, 60, {1, 2, 3, 4, 5, 6}}}));
  Turn();
  EXPECT_TRUE(log.has("Warning! Wrong A type answer data length! > 6"));
  EXPECT_EQ(VORN_DNS_IN_PROGRESS, Vorn_DNSClient_Resolve("dev.test", &address));
}

TEST_F(DNSClientTest, TimeoutsFailOrKeepTheOldAddress)
{
  uint32_t address = 0;
  // No answer: after 10 s the entry fails and the next Resolve asks again.
  ASSERT_EQ(VORN_DNS_IN_PROGRESS, Vorn_DNSClient_Resolve("gone.test", &address));
  ASSERT_FALSE(resolver.Receive().empty());
  Turn(10000);
  EXPECT_EQ(VORN_DNS_IN_PROGRESS, Vorn_DNSClient_Resolve("gone.test", &address));
  EXPECT_FALSE(resolver.Receive().empty());

  // Resolved with TTL 10; the refresh gets no answer: the old address stays usable (3).
  ASSERT_EQ(VORN_DNS_IN_PROGRESS, Vorn_DNSClient_Resolve("kept.test", &address));
  Bytes query = resolver.Receive();
  resolver.Send(Reply(QueryId(query), "kept.test", {{1, 10, {9, 8, 7, 6}}}));
  int r = 0;
  ResolveAfterReply("kept.test", &r);
  ASSERT_EQ(VORN_DNS_RESOLVED, r);
  clock.advance(10000);
  EXPECT_EQ(VORN_DNS_IN_PROGRESS, Vorn_DNSClient_Resolve("kept.test", &address));
  ASSERT_FALSE(resolver.Receive().empty());
  Turn(10000);
  address = 0;
  EXPECT_EQ(VORN_DNS_STALE, Vorn_DNSClient_Resolve("kept.test", &address));
  EXPECT_EQ(0x09080706u, address);
  EXPECT_FALSE(resolver.Receive().empty()) << "each call sends a new query";
}

TEST_F(DNSClientTest, CacheLimitAndLongNames)
{
  uint32_t address = 0;
  for (int i = 0; i < VORN_DNS_ENTRIES; i++)
    EXPECT_EQ(VORN_DNS_IN_PROGRESS, Vorn_DNSClient_Resolve(("h" + std::to_string(i) + ".test").c_str(), &address));
  EXPECT_EQ(VORN_DNS_FAILED, Vorn_DNSClient_Resolve("h16.test", &address));
  Vorn_DNSClient_Dispose();
  ASSERT_EQ(0, Vorn_DNSClient_Initialize(0x7F000001, resolver.port));
  std::string tooLong;
  while (tooLong.size() < 255)
    tooLong += "abcdefghi.";
  tooLong.resize(255);
  EXPECT_EQ(VORN_DNS_FAILED, Vorn_DNSClient_Resolve(tooLong.c_str(), &address));
  EXPECT_EQ(VORN_DNS_FAILED, Vorn_DNSClient_Resolve((std::string(64, 'x') + ".test").c_str(), &address));
}

TEST_F(DNSClientTest, QueryIdsAreRandom)
{
  std::vector<uint16_t> ids;
  uint32_t address = 0;
  for (int i = 0; i < 8; i++) {
    Vorn_DNSClient_Resolve(("r" + std::to_string(i) + ".test").c_str(), &address);
    Bytes query = resolver.Receive();
    ASSERT_FALSE(query.empty());
    ids.push_back(QueryId(query));
  }
  int sequential = 0;
  for (size_t i = 1; i < ids.size(); i++)
    sequential += ids[i] == uint16_t(ids[i - 1] + 1);
  EXPECT_LT(sequential, 7) << "ids must not be a counter";
  EXPECT_EQ(ids.size(), std::set<uint16_t>(ids.begin(), ids.end()).size());
}

TEST(DNSClientDnsmasqTest, HostAndCnameResolveThroughDnsmasq)
{
  VORN_REQUIRE_PEER(vorn_test::HasProgram("/usr/sbin/dnsmasq"), "dnsmasq (scripts/deps)");
  // dnsmasq also listens on TCP at its port, which a parallel test may hold though UDP is free:
  // it then exits at once, and another port is tried.
  uint16_t port = 0;
  std::unique_ptr<net_test::Peer> dnsmasq;
  bool ready = false;
  for (int attempt = 0; attempt < 5 && !ready; attempt++) {
    port = net_test::FreePort(SOCK_DGRAM);
    dnsmasq = std::make_unique<net_test::Peer>();
    ASSERT_TRUE(dnsmasq->Start({"/usr/sbin/dnsmasq", "--no-daemon", "--port=" + std::to_string(port),
                                "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv", "--no-hosts",
                                "--conf-file=/dev/null", "--pid-file=", "--host-record=dev.test,10.1.2.3",
                                "--cname=alias.test,dev.test"}));
    // Ready once it answers a probe.
    FakeResolver probe;
    probe.client.sin_family = AF_INET;
    probe.client.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    probe.client.sin_port = htons(port);
    Bytes question = Reply(1, "dev.test", {});
    question[2] = 0x01;
    question[3] = 0;
    for (int i = 0; i < 100 && !ready && dnsmasq->Running(); i++) {
      probe.Send(question);
      ready = !probe.Receive(100).empty();
    }
  }
  ASSERT_TRUE(ready) << "dnsmasq did not answer";
  StateMachineWorker_Initialize();
  ASSERT_EQ(0, Vorn_DNSClient_Initialize(0x7F000001, port));
  for (const char* host : {"dev.test", "alias.test"}) {
    SCOPED_TRACE(host);
    uint32_t address = 0;
    int r = VORN_DNS_IN_PROGRESS;
    EXPECT_TRUE(
        net_test::Pump([&] { return (r = Vorn_DNSClient_Resolve(host, &address)) == VORN_DNS_RESOLVED; }, 5000));
    EXPECT_EQ(0x0A010203u, address);
  }
  Vorn_DNSClient_Dispose();
  StateMachineWorker_Dispose();
}

}  // namespace
