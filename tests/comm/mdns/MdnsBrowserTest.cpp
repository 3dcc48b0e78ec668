// Mdns_Browser: answer handling from datagrams, and a real exchange with a scripted
// responder inside a network namespace that the test makes for itself.
#include "Libs/DNS/Vorn_MDNS_Browser.h"

#include "NetPeers.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

void Name(Bytes& b, const std::string& text)
{
  size_t start = 0;
  while (start < text.size()) {
    size_t dot = std::min(text.find('.', start), text.size());
    b.push_back(uint8_t(dot - start));
    b.insert(b.end(), text.begin() + long(start), text.begin() + long(dot));
    start = dot + 1;
  }
  b.push_back(0);
}

struct Rec {
  std::string owner;
  uint16_t type;
  uint32_t ttl;
  Bytes data;
};

Bytes Answer(const std::vector<Rec>& records)
{
  Bytes b = {0, 0, 0x84, 0, 0, 0, 0, uint8_t(records.size()), 0, 0, 0, 0};
  for (const auto& r : records) {
    Name(b, r.owner);
    b.insert(b.end(), {uint8_t(r.type >> 8), uint8_t(r.type), 0x80, 1, uint8_t(r.ttl >> 24), uint8_t(r.ttl >> 16),
                       uint8_t(r.ttl >> 8), uint8_t(r.ttl), uint8_t(r.data.size() >> 8), uint8_t(r.data.size())});
    b.insert(b.end(), r.data.begin(), r.data.end());
  }
  return b;
}

Bytes NameData(const std::string& text)
{
  Bytes b;
  Name(b, text);
  return b;
}
Bytes Srv(uint16_t port, const std::string& target)
{
  Bytes b = {0, 0, 0, 0, uint8_t(port >> 8), uint8_t(port)};
  Name(b, target);
  return b;
}

const std::string kService = "_shelly._tcp.local";

struct MdnsBrowserTest : ::testing::Test {
  Mdns_Browser browser;
  void SetUp() override { Mdns_Browser_Init(&browser); }
  void Feed(const Bytes& datagram) { Mdns_Browser_Process(&browser, datagram.data(), uint32_t(datagram.size())); }
};

TEST_F(MdnsBrowserTest, AnswerFillsOneSlotWhateverTheRecordOrder)
{
  Feed(Answer({{"plug.local", 1, 120, {192, 168, 1, 9}},
               {kService, 12, 120, NameData("plug._shelly._tcp.local")},
               {"plug._shelly._tcp.local", 33, 120, Srv(80, "plug.local")},
               {"other.local", 1, 120, {1, 1, 1, 1}}}));
  ASSERT_EQ(1, Mdns_Browser_Count(&browser));
  const Mdns_BrowserSlot* slot = Mdns_Browser_Get(&browser, 0);
  EXPECT_STREQ("plug._shelly._tcp.local", slot->name);
  EXPECT_STREQ("plug.local", slot->host);
  EXPECT_EQ(80, slot->port);
  EXPECT_EQ(1, slot->hasIPv4);
  EXPECT_EQ(0, std::memcmp(slot->ipv4, "\xC0\xA8\x01\x09", 4));
  EXPECT_EQ(nullptr, Mdns_Browser_Get(&browser, 1));
  EXPECT_EQ(nullptr, Mdns_Browser_Get(&browser, -1));
}

TEST_F(MdnsBrowserTest, TxtIsCutTo256Bytes)
{
  Feed(Answer({{"t._http._tcp.local", 16, 60, Bytes(300, 'x')}}));
  ASSERT_EQ(1, Mdns_Browser_Count(&browser));
  EXPECT_EQ(256u, Mdns_Browser_Get(&browser, 0)->txtLength);
}

TEST_F(MdnsBrowserTest, SlotsAgeAndTheOldestMakesRoom)
{
  Mdns_Browser_Tick(&browser, 1000);
  for (int i = 0; i < MDNS_BROWSER_SLOTS; i++)
    Feed(Answer({{kService, 12, uint32_t(100 + i), NameData("d" + std::to_string(i) + "._shelly._tcp.local")}}));
  ASSERT_EQ(MDNS_BROWSER_SLOTS, Mdns_Browser_Count(&browser));
  // A 17th instance replaces the one with the smallest expiry (d0).
  Feed(Answer({{kService, 12, 500, NameData("new._shelly._tcp.local")}}));
  EXPECT_EQ(MDNS_BROWSER_SLOTS, Mdns_Browser_Count(&browser));
  EXPECT_STREQ("new._shelly._tcp.local", Mdns_Browser_Get(&browser, 0)->name);
  // A smaller TTL later does not shorten a life.
  Feed(Answer({{kService, 12, 0, NameData("d1._shelly._tcp.local")}}));
  Mdns_Browser_Tick(&browser, 1100);
  EXPECT_EQ(MDNS_BROWSER_SLOTS, Mdns_Browser_Count(&browser));  // d1 keeps its expiry 1101
  Mdns_Browser_Tick(&browser, 1101);
  EXPECT_EQ(MDNS_BROWSER_SLOTS - 1, Mdns_Browser_Count(&browser));
}

TEST_F(MdnsBrowserTest, ClosedBrowserNeitherSendsNorPolls)
{
  EXPECT_EQ(0, Mdns_Browser_Query(&browser, kService.c_str()));
  EXPECT_EQ(-1, Mdns_Browser_Poll(&browser));
  EXPECT_EQ(-1, Mdns_Browser_OpenSocket(nullptr));
  Mdns_Browser_CloseSocket(nullptr);
  Mdns_Browser_Init(nullptr);
}

// Everything below runs in a network namespace of its own: no datagram leaves it.
TEST(MdnsBrowserNamespaceTest, QueryFindsTheScriptedResponder)
{
  if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace can be made here (needs root)";
  ASSERT_EQ(0, net_test::Run("ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo"));
  net_test::Peer responder;
  std::string log = "/tmp/mdns-responder-" + std::to_string(getpid()) + ".log";
  ASSERT_TRUE(responder.Start({"/usr/bin/python3", VORN_SOURCE_DIR "/tests/comm/mdns/mdns_responder.py"}, log));
  Mdns_Browser browser;
  Mdns_Browser_Init(&browser);
  ASSERT_EQ(0, Mdns_Browser_OpenSocket(&browser));
  EXPECT_EQ(0, Mdns_Browser_OpenSocket(&browser));  // already open
  bool found = false;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!found && std::chrono::steady_clock::now() < end) {
    // No usable interface in the namespace: one datagram on the default IPv4 route, and IPv6 when it opened.
    EXPECT_GE(Mdns_Browser_Query(&browser, kService.c_str()), 1);
    for (int i = 0; i < 20 && !found; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_GE(Mdns_Browser_Poll(&browser), 0);
      found = Mdns_Browser_Count(&browser) == 1 && Mdns_Browser_Get(&browser, 0)->hasIPv4;
    }
  }
  ASSERT_TRUE(found);
  const Mdns_BrowserSlot* slot = Mdns_Browser_Get(&browser, 0);
  EXPECT_STREQ("shellyplug-01._shelly._tcp.local", slot->name);
  EXPECT_STREQ("shellyplug-01.local", slot->host);
  EXPECT_EQ(80, slot->port);
  EXPECT_EQ(0, std::memcmp(slot->ipv4, "\x0A\x00\x00\x2A", 4));
  EXPECT_EQ(15u, slot->txtLength);
  Mdns_Browser_CloseSocket(&browser);
  EXPECT_EQ(-1, Mdns_Browser_Poll(&browser));
  EXPECT_EQ(1, Mdns_Browser_Count(&browser)) << "closing keeps the slots";
  unlink(log.c_str());
}

}  // namespace
