// TCPClient and Socket against listening sockets of the test on 127.0.0.1.
#include "Libs/Platform.h"
#include "Libs/TCP/Socket.h"
#include "Libs/TCP/TCPClient.h"

#include "NetPeers.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace {

// A listening socket on 127.0.0.1 and a free port.
struct Listener {
  uint16_t port = 0;
  int fd = net_test::BindLoopback(SOCK_STREAM, &port);
  Listener() { listen(fd, 4); }
  ~Listener() { close(fd); }
  int Accept()
  {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) != 1) return -1;
    return accept(fd, nullptr, nullptr);
  }
};

// Reads until count bytes arrived or the time is up.
std::string ReadSome(TCPClient* client, size_t count, int ms = 2000)
{
  std::string got;
  char buffer[256];
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (got.size() < count && std::chrono::steady_clock::now() < end) {
    int n = TCPClient_Read(client, buffer, sizeof(buffer));
    if (n > 0)
      got.append(buffer, size_t(n));
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return got;
}

struct TCPClientTest : ::testing::Test {
  TCPClient* client = nullptr;
  void TearDown() override { TCPClient_DisposePtr(&client); }
};

TEST_F(TCPClientTest, ReadAndWriteBeforeConnectFail)
{
  ASSERT_EQ(0, TCPClient_InitializePtr("127.0.0.1", 9, &client));
  char byte = 0;
  EXPECT_EQ(-1, TCPClient_Read(client, &byte, 1));
  EXPECT_EQ(-1, TCPClient_Write(client, &byte, 1));
  EXPECT_EQ(TCPCLIENT_STATE_NEW, client->state);
}

TEST_F(TCPClientTest, LocalhostAndDottedAddressConnectAndExchangeBytes)
{
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    Listener listener;
    ASSERT_EQ(0, TCPClient_InitializePtr(host, listener.port, &client));
    ASSERT_EQ(CARRIER_CONNECT_READY, TCPClient_Connect(client));
    Socket* first = client->socket;
    ASSERT_NE(nullptr, first);
    // A second connect does nothing and keeps the one socket.
    EXPECT_EQ(CARRIER_CONNECT_READY, TCPClient_Connect(client));
    EXPECT_EQ(first, client->socket);
    int peer = listener.Accept();
    ASSERT_GE(peer, 0);
    EXPECT_EQ(5, TCPClient_Write(client, "hello", 5));
    char buffer[16] = {};
    pollfd p{peer, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 2000));
    EXPECT_EQ(5, read(peer, buffer, sizeof(buffer)));
    EXPECT_STREQ("hello", buffer);
    // Nothing waiting reads as 0, not as an error.
    EXPECT_EQ(0, TCPClient_Read(client, buffer, sizeof(buffer)));
    EXPECT_EQ(0, TCPClient_PeerClosed(client));
    ASSERT_EQ(3, write(peer, "abc", 3));
    EXPECT_EQ("abc", ReadSome(client, 3));
    close(peer);
    TCPClient_DisposePtr(&client);
  }
}

TEST_F(TCPClientTest, OrderlyCloseReadsZeroAndIsRecorded)
{
  Listener listener;
  ASSERT_EQ(0, TCPClient_InitializePtr("127.0.0.1", listener.port, &client));
  ASSERT_EQ(CARRIER_CONNECT_READY, TCPClient_Connect(client));
  int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  ASSERT_EQ(4, write(peer, "last", 4));
  close(peer);
  EXPECT_EQ("last", ReadSome(client, 4));
  char buffer[8];
  int n = -2;
  vorn_test::WaitUntil([&] { return TCPClient_PeerClosed(client) != 0; }, 5000,
                       [&] { n = TCPClient_Read(client, buffer, sizeof(buffer)); });
  EXPECT_EQ(0, n);
  EXPECT_EQ(1, TCPClient_PeerClosed(client));
}

// The client as a framed link's carrier: writes go out at once and the peer's orderly close
// is a failed read, so the link reconnects instead of waiting for silence.
TEST_F(TCPClientTest, AsACarrierWritesAreNotDelayedAndThePeersCloseFailsTheRead)
{
  Listener listener;
  ASSERT_EQ(0, TCPClient_InitializePtr("127.0.0.1", listener.port, &client));
  const Carrier carrier = TCPClient_Carrier(client);
  ASSERT_EQ(CARRIER_CONNECT_READY, carrier.open(carrier.user));
  int noDelay = 0;
  socklen_t size = sizeof(noDelay);
  ASSERT_EQ(0, getsockopt(client->socket->descriptor, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size));
  EXPECT_NE(0, noDelay);
  int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  uint8_t buffer[8];
  EXPECT_EQ(0, carrier.read(carrier.user, buffer, sizeof(buffer)));  // nothing yet: not a failure
  ASSERT_EQ(2, write(peer, "ok", 2));
  close(peer);
  std::string got;
  int n = 0;
  vorn_test::WaitUntil([&] { return n < 0; }, 5000,
                       [&] {
                         n = carrier.read(carrier.user, buffer, sizeof(buffer));
                         if (n > 0) got.append(reinterpret_cast<char*>(buffer), size_t(n));
                       });
  EXPECT_EQ("ok", got);
  EXPECT_EQ(-1, n);
  EXPECT_EQ(1, carrier.close(carrier.user));
  EXPECT_EQ(nullptr, client->socket);
}

// The link asks the carrier before reading: once the worker's wait watches the socket, input
// is pending only when a wait reported it.
TEST_F(TCPClientTest, AsACarrierInputIsPendingOnlyWhenTheWaitReportsIt)
{
  vorn_test::ManualClock clock;  // the waits stay current however slow the machine
  Listener listener;
  ASSERT_EQ(0, TCPClient_InitializePtr("127.0.0.1", listener.port, &client));
  const Carrier carrier = TCPClient_Carrier(client);
  ASSERT_NE(nullptr, carrier.pending);
  EXPECT_EQ(1, carrier.pending(carrier.user)) << "no socket: the read reports the failure";
  ASSERT_EQ(CARRIER_CONNECT_READY, carrier.open(carrier.user));
  EXPECT_EQ(1, carrier.pending(carrier.user)) << "no wait has looked at the new socket yet";
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  ASSERT_EQ(2, carrier.write(carrier.user, reinterpret_cast<const uint8_t*>("hi"), 2));
  EXPECT_EQ(0, Platform_Wait(0));
  EXPECT_EQ(0, carrier.pending(carrier.user));
  ASSERT_EQ(2, write(peer, "ok", 2));
  EXPECT_TRUE(vorn_test::WaitUntil([] { return Platform_Wait(0) == 1; }, 5000));
  EXPECT_EQ(1, carrier.pending(carrier.user));
  uint8_t buffer[8];
  EXPECT_EQ(2, carrier.read(carrier.user, buffer, sizeof(buffer)));
  EXPECT_EQ(0, carrier.pending(carrier.user)) << "read: pending again only when a wait reports more";
  close(peer);
  EXPECT_TRUE(vorn_test::WaitUntil([] { return Platform_Wait(0) == 1; }, 5000));
  EXPECT_EQ(1, carrier.pending(carrier.user)) << "the peer's close is input";
  EXPECT_EQ(-1, carrier.read(carrier.user, buffer, sizeof(buffer)));
}

TEST_F(TCPClientTest, WriteToResetPeerFailsWithoutSigpipe)
{
  // SIGPIPE keeps its default action: a write without MSG_NOSIGNAL would end the test program.
  ASSERT_EQ(SIG_DFL, signal(SIGPIPE, SIG_DFL));
  Listener listener;
  ASSERT_EQ(0, TCPClient_InitializePtr("127.0.0.1", listener.port, &client));
  ASSERT_EQ(CARRIER_CONNECT_READY, TCPClient_Connect(client));
  int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  linger reset{1, 0};
  setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
  close(peer);
  std::string chunk(4096, 'x');
  int n = 0;
  vorn_test::WaitUntil([&] { return n < 0; }, 5000, [&] { n = TCPClient_Write(client, chunk.data(), chunk.size()); });
  EXPECT_EQ(-1, n);
  EXPECT_EQ(SOCKET_STATE_FAILED, client->socket->state);
}

TEST_F(TCPClientTest, RefusedConnectShowsOnLaterRead)
{
  uint16_t port = net_test::FreePort(SOCK_STREAM);  // nobody listens there
  ASSERT_EQ(0, TCPClient_InitializePtr("127.0.0.1", port, &client));
  ASSERT_EQ(CARRIER_CONNECT_READY, TCPClient_Connect(client));
  char byte;
  int n = 0;
  vorn_test::WaitUntil([&] { return n != 0; }, 5000, [&] { n = TCPClient_Read(client, &byte, 1); });
  EXPECT_EQ(-1, n);
  // Disconnect and connect again start a new socket.
  EXPECT_EQ(1, TCPClient_Disconnect(client));
  EXPECT_EQ(TCPCLIENT_STATE_DISCONNECTED, client->state);
  EXPECT_EQ(nullptr, client->socket);
  EXPECT_EQ(-1, TCPClient_Read(client, &byte, 1));
  EXPECT_EQ(CARRIER_CONNECT_READY, TCPClient_Connect(client));
  EXPECT_NE(nullptr, client->socket);
}

TEST_F(TCPClientTest, UnresolvableHostFailsWithoutResolver)
{
  // No resolver exists in this program: a name that is neither localhost nor dotted fails.
  ASSERT_EQ(0, TCPClient_InitializePtr("example.invalid", 80, &client));
  EXPECT_EQ(CARRIER_CONNECT_FAILED, TCPClient_Connect(client));
  EXPECT_EQ(nullptr, client->socket);
}

TEST(SocketTest, AdoptsDescriptorAndSetsNonBlocking)
{
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  Socket* socket = nullptr;
  ASSERT_EQ(0, Socket_InitializeAddrPtr(AF_UNIX, SOCK_STREAM, 0, nullptr, 0, fds[0], &socket));
  EXPECT_EQ(SOCKET_STATE_IN_USE, socket->state);
  EXPECT_EQ(0u, socket->addressLength);
  ASSERT_EQ(0, Socket_SetNonBlocking(fds[0]));
  char byte;
  EXPECT_EQ(0, Socket_Read(socket, &byte, 1));  // EAGAIN
  Socket_DisposePtr(&socket);
  EXPECT_EQ(nullptr, socket);
  Socket_DisposePtr(&socket);  // nothing for NULL
  close(fds[1]);
  Socket closed{};
  closed.descriptor = -1;
  EXPECT_EQ(-1, Socket_Read(&closed, &byte, 1));
  EXPECT_EQ(-1, Socket_Write(&closed, &byte, 1));
}

TEST(SocketTest, AnOpenSocketWakesTheWaitUntilItsPeerHasClosed)
{
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds));
  Socket* socket = nullptr;
  ASSERT_EQ(0, Socket_InitializeAddrPtr(AF_UNIX, SOCK_STREAM, 0, nullptr, 0, fds[0], &socket));
  char buffer[8];
  EXPECT_EQ(0, Platform_Wait(0));
  ASSERT_EQ(1, write(fds[1], "a", 1));
  EXPECT_EQ(1, Platform_Wait(2000));
  EXPECT_EQ(0, Platform_Wait(0)) << "quiet until read";
  EXPECT_EQ(1, Socket_Read(socket, buffer, sizeof(buffer)));
  ASSERT_EQ(1, write(fds[1], "b", 1));
  EXPECT_EQ(1, Platform_Wait(2000)) << "watched again after the read";
  EXPECT_EQ(1, Socket_Read(socket, buffer, sizeof(buffer)));
  close(fds[1]);
  EXPECT_EQ(1, Platform_Wait(2000)) << "the close is news once";
  EXPECT_EQ(0, Socket_Read(socket, buffer, sizeof(buffer)));
  EXPECT_EQ(1, socket->peerClosed);
  EXPECT_EQ(0, Platform_Wait(0)) << "a closed peer cannot keep the worker awake";
  Socket_DisposePtr(&socket);
}

TEST(SocketTest, AConnectInProgressWakesTheWaitWhenItCompletes)
{
  Listener listener;
  Socket* socket = nullptr;
  ASSERT_EQ(0, Socket_InitializePtr(SOCK_STREAM, IPPROTO_TCP, INADDR_LOOPBACK, listener.port, -1, &socket));
  EXPECT_EQ(1, socket->writeWaiting);
  EXPECT_EQ(1, Platform_Wait(2000));
  EXPECT_EQ(0, Socket_ConnectTest(socket));
  EXPECT_EQ(0, socket->writeWaiting);
  EXPECT_EQ(0, Platform_Wait(0)) << "connected and nothing to read: room to write is not news";
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  ASSERT_EQ(1, write(peer, "x", 1));
  EXPECT_EQ(1, Platform_Wait(2000));
  close(peer);
  Socket_DisposePtr(&socket);
  EXPECT_EQ(0, Platform_Wait(0)) << "a disposed socket is not watched";
}

}  // namespace
