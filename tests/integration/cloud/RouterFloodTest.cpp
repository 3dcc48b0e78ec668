// The stand-in router's flood over raw connections: every data frame reaches every other
// connection once and in its sender's order, whichever connection spoke last, also when a
// burst arrives in one write and takes several reads.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/crc.h"
#include "Libs/wCom/wComLink.h"
#include "Libs/wCom/wComNetwork.h"
#include "NetPeers.h"
#include "TestSupport.h"

namespace {

using vorn_test::ChildProcess;

// A link frame of a request on the network whose body is the one byte `tag`.
std::string Frame(uint8_t tag)
{
  ComMessage message, built;
  ComMessage_Initialize(&message, ComMessage_Type_Request, 8);
  ComMessage_Initialize(&built, ComMessage_Type_Request, 256);
  ComValue_Parse("UUID(5eb0c0de-0000-4000-8000-0000000000f1)", &message.network);
  message.proto = ComMessage_ProtoType_WCOM;
  Buffer_AddUInt8(&message.body, tag);
  wComNetwork network;
  wComNetwork_Initialize(&network);
  EXPECT_EQ(wComNetwork_BuildMessage(&network, &built, &message), 0);
  const uint16_t length = static_cast<uint16_t>(built.body.written);
  std::string frame(LinkFrame_HEADER_SIZE, '\0');
  LinkFrame_WriteHeader(reinterpret_cast<uint8_t*>(frame.data()), LinkFrame_MARKER_DATA, length);
  frame.append(reinterpret_cast<const char*>(built.body.start), length);
  const uint16_t crc = crc16(LinkFrame_CRC_SEED, built.body.start, length);
  frame += static_cast<char>(crc >> 8);
  frame += static_cast<char>(crc & 0xFF);
  ComMessage_Dispose(&built);
  ComMessage_Dispose(&message);
  return frame;
}

// A raw connection to the router; the tags of the data frames it received, in order.
struct Peer {
  int fd = -1;
  LinkFrame_Reader reader{};
  wComLinkBuffer buffer{};
  std::vector<uint8_t> tags;

  explicit Peer(uint16_t port)
  {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~Peer() { ::close(fd); }
  void Send(const std::string& bytes) { EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size())); }
  // Takes in what has arrived within the wait.
  void Take(int waitMs)
  {
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, waitMs) == 1) {
      uint8_t bytes[4096];
      const ssize_t got = ::recv(fd, bytes, sizeof bytes, 0);
      if (got <= 0) return;
      for (ssize_t i = 0; i < got; ++i)
        if (LinkFrame_ReadByte(&reader, &buffer, bytes[i], ComMessage_MAX_SIZE) == LinkFrame_Read_FRAME &&
            buffer.marker == LinkFrame_MARKER_DATA && buffer.length > 0)
          tags.push_back(buffer.data[LinkFrame_HEADER_SIZE + buffer.length - 1]);
      waitMs = 0;
    }
  }
};

TEST(RouterFlood, EveryFrameReachesEveryOtherConnectionOnceInOrder)
{
  const uint16_t port = net_test::FreePort(SOCK_STREAM);
  ChildProcess router;
  ASSERT_TRUE(router.Start({vorn_test::BinaryPath("sim/cloud-router"), std::to_string(port)}));
  ASSERT_TRUE(router.WaitFor("listening", 20000));
  // The bystander connects first, as the key server does.
  Peer bystander(port), a(port), b(port);
  ASSERT_TRUE(router.WaitFor("connected 3", 20000));

  // A conversation that changes who spoke last, then a burst far larger than one read.
  std::map<Peer*, std::vector<uint8_t>> sent;
  const std::vector<std::pair<Peer*, int>> turns = {{&a, 1}, {&b, 1}, {&a, 2}, {&b, 3}, {&a, 1}, {&b, 200}};
  uint8_t tag = 0;
  for (const auto& [from, count] : turns) {
    std::string bytes;
    for (int i = 0; i < count; ++i) {
      bytes += Frame(++tag);
      sent[from].push_back(tag);
    }
    from->Send(bytes);
    // Each turn is delivered before the next one speaks.
    Peer* to = from == &a ? &b : &a;
    const size_t want = sent[from].size();
    ASSERT_TRUE(vorn_test::WaitUntil([&] { return to->tags.size() >= want; }, 20000, [&] { to->Take(1); }))
        << "turn ending with tag " << int(tag);
  }
  std::vector<uint8_t> all(tag);
  for (uint8_t i = 0; i < tag; ++i)
    all[i] = uint8_t(i + 1);
  ASSERT_TRUE(
      vorn_test::WaitUntil([&] { return bystander.tags.size() >= all.size(); }, 20000, [&] { bystander.Take(1); }));
  a.Take(50);
  b.Take(50);
  bystander.Take(50);
  EXPECT_EQ(a.tags, sent[&b]);
  EXPECT_EQ(b.tags, sent[&a]);
  EXPECT_EQ(bystander.tags, all);
  EXPECT_EQ(router.Count("dropped"), 0u);
}

}  // namespace
