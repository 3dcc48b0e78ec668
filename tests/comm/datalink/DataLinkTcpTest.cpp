// The data link over a real TCP connection on loopback, reconnecting after a silent peer and
// at once after a peer that closes the connection.
#include "Libs/TCP/TCPClient.h"
#include "Libs/wCom/DataLink.h"

#include "../LinkTestSupport.h"
#include "NetPeers.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

using link_test::Bytes;
using link_test::Frame;
using link_test::Upper;

struct Listener {
  uint16_t port = 0;
  int fd = net_test::BindLoopback(SOCK_STREAM | SOCK_NONBLOCK, &port);
  Listener()
  {
    if (fd < 0 || listen(fd, 4) != 0) port = 0;
  }
  ~Listener() { close(fd); }
  int Accept() { return accept4(fd, nullptr, nullptr, SOCK_NONBLOCK); }
};

struct Received {
  std::vector<Bytes> bodies;
  static int Take(void* u, ComMessage* m, uint64_t)
  {
    static_cast<Received*>(u)->bodies.emplace_back(m->body.readCursor, m->body.readCursor + m->body.unread);
    return 1;
  }
};

TEST(DataLinkTcp, KeepsALoopbackConnectionAndReconnectsAfterSilence)
{
  Listener server;
  ASSERT_NE(server.port, 0);
  TCPClient* client = nullptr;
  ASSERT_EQ(TCPClient_InitializePtr("127.0.0.1", server.port, &client), 0);
  DataLink link;
  DataLink_Initialize(&link);
  Received received;
  link.upper = {&received, nullptr, Received::Take};
  // The cloud client's carrier: an orderly close by the peer is a failed read.
  const Carrier carrier = TCPClient_Carrier(client);
  ASSERT_EQ(DataLink_Setup(&link, &carrier), 0);

  uint64_t now = 5000000;
  int peer = -1;
  LinkFrame_Reader reader{};
  wComLinkBuffer parse{};
  std::vector<uint8_t> markers;
  auto pass = [&] {
    now += 10;
    DataLink_Work(&link, now);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (peer < 0) peer = server.Accept();
    uint8_t chunk[1024];
    ssize_t n;
    while (peer >= 0 && (n = recv(peer, chunk, sizeof(chunk), 0)) > 0)
      for (ssize_t i = 0; i < n; ++i)
        if (LinkFrame_ReadByte(&reader, &parse, chunk[i], 500) == LinkFrame_Read_FRAME) markers.push_back(parse.marker);
  };

  for (int i = 0; i < 300 && markers.empty(); ++i)
    pass();
  ASSERT_GE(peer, 0);
  ASSERT_FALSE(markers.empty());
  EXPECT_EQ(markers[0], 0xAA);
  EXPECT_EQ(link.state, DataLink_State_Connected);

  const Bytes data = Frame(0xFF, {0x01, 0x02, 0x00, 0x01, 0x05, 0x01, 0x00, 0x00, 0x42});
  ASSERT_EQ(send(peer, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
  for (int i = 0; i < 300 && received.bodies.empty(); ++i)
    pass();
  ASSERT_EQ(received.bodies.size(), 1u);
  EXPECT_EQ(received.bodies[0].back(), 0x42);

  // The peer goes silent (the connection stays open): the link drops after 6 s and connects
  // anew after its delay.
  const uint64_t silentFrom = now;
  const int silent = peer;
  peer = -1;
  while (link.state != DataLink_State_Timeout && now < silentFrom + 7000)
    pass();
  EXPECT_EQ(link.state, DataLink_State_Timeout);
  EXPECT_GE(now - silentFrom, 6000u - 10);
  for (int i = 0; i < 600 && peer < 0; ++i)
    pass();
  close(silent);
  EXPECT_GE(peer, 0) << "no new connection";
  EXPECT_GE(now - silentFrom, 6000u + 100 + 1000);
  for (int i = 0; i < 50; ++i)
    pass();
  ASSERT_EQ(link.state, DataLink_State_Connected);

  // The peer closes the connection: the link notices at once and connects anew.
  const uint64_t closedAt = now;
  close(peer);
  peer = -1;
  while (link.state == DataLink_State_Connected && now < closedAt + 7000)
    pass();
  EXPECT_EQ(link.state, DataLink_State_Error) << DataLink_StateToString(link.state);
  EXPECT_LT(now - closedAt, 1000u);
  for (int i = 0; i < 600 && peer < 0; ++i)
    pass();
  EXPECT_GE(peer, 0) << "no new connection";
  EXPECT_LT(now - closedAt, 2000u);
  if (peer >= 0) close(peer);
  DataLink_Dispose(&link);
  TCPClient_DisposePtr(&client);
}

}  // namespace
