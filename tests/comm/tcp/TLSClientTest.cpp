// TLSClient against openssl s_server on 127.0.0.1 with certificates made for the test.
#include "Libs/TCP/TLSClient.h"
#include "Libs/TCP/TCPClient.h"

#include "LogCapture.h"
#include "NetPeers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using net_test::Certs;

// Starts s_server with -www (it answers a GET with a status page).
struct TLSServer {
  net_test::Peer peer;
  uint16_t port = net_test::FreePort(SOCK_STREAM);
  TLSServer(const std::string& cert, const std::string& key, bool tls11Only = false)
  {
    std::vector<std::string> argv = {"/usr/bin/openssl",
                                     "s_server",
                                     "-accept",
                                     "127.0.0.1:" + std::to_string(port),
                                     "-cert",
                                     cert,
                                     "-key",
                                     key,
                                     "-www"};
    if (tls11Only) argv.insert(argv.end(), {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
    EXPECT_TRUE(peer.Start(argv));
    EXPECT_TRUE(net_test::WaitForTcp(port));
  }
};

// Connects (the result must be 0) and sends a GET: the first write result that is not 0
// (the handshake runs inside the write), or 0 when nothing happened in time.
int SendRequest(TLSClient* client)
{
  const std::string request = "GET / HTTP/1.0\r\n\r\n";
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int r = CARRIER_CONNECT_PENDING;
  while (r == CARRIER_CONNECT_PENDING && std::chrono::steady_clock::now() < end)
    r = TLSClient_Connect(client);
  EXPECT_EQ(CARRIER_CONNECT_READY, r);
  if (r != CARRIER_CONNECT_READY) return 0;
  while (std::chrono::steady_clock::now() < end) {
    int n = TLSClient_Write(client, request.data(), request.size());
    if (n != 0) return n;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return 0;
}

struct TLSClientTest : ::testing::Test {
  vorn_test::LogCapture log;
  TLSClient* client = nullptr;
  void TearDown() override { TLSClient_DisposePtr(&client); }
  void Open(uint16_t port)
  {
    ASSERT_EQ(0, TLSClient_InitializePtr("localhost", port, &client));
    TLSClient_SetCABundle(client, Certs().caCert.c_str());
  }
};

TEST_F(TLSClientTest, VerifiedServerAnswersAndCloses)
{
  TLSServer server(Certs().goodCert, Certs().goodKey);
  Open(server.port);
  ASSERT_EQ(18, SendRequest(client));
  std::string answer;
  char buffer[512];
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!TLSClient_PeerClosed(client) && std::chrono::steady_clock::now() < end) {
    int n = TLSClient_Read(client, buffer, sizeof(buffer));
    if (n > 0)
      answer.append(buffer, size_t(n));
    else if (n < 0 && n != MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY)
      break;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(0u, answer.rfind("HTTP/1.0 200 ok", 0)) << answer.substr(0, 80);
  // The server ends the page with its close notification: recorded, not an error line.
  EXPECT_EQ(1, TLSClient_PeerClosed(client));
  EXPECT_FALSE(log.has("mbedtls_ssl_read failed"));
  EXPECT_EQ(1, TLSClient_Disconnect(client));
  EXPECT_EQ(TLSCLIENT_STATE_DISCONNECTED, client->state);
}

TEST_F(TLSClientTest, UntrustedServersFailTheFirstWrite)
{
  struct Case {
    const char* name;
    std::string cert, key;
    bool tls11;
  } cases[] = {
      {"foreign CA", Certs().foreignCert, Certs().foreignKey, false},
      {"wrong name", Certs().wrongNameCert, Certs().wrongNameKey, false},
      {"TLS 1.1 only", Certs().goodCert, Certs().goodKey, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TLSServer server(c.cert, c.key, c.tls11);
    if (c.tls11) {
      // The old server is real: openssl itself completes a TLS 1.1 handshake with it.
      EXPECT_EQ(0, net_test::Run("echo | timeout 5 openssl s_client -connect 127.0.0.1:" + std::to_string(server.port) +
                                 " -tls1_1 -cipher DEFAULT@SECLEVEL=0 2>/dev/null | grep -q 'Protocol  : TLSv1.1'"));
    }
    Open(server.port);
    int r = SendRequest(client);
    EXPECT_LT(r, 0);
    TLSClient_DisposePtr(&client);
  }
  EXPECT_TRUE(log.has("TLSClient: mbedtls_ssl_write failed: -0x"));
}

TEST_F(TLSClientTest, CABundleProblemsFailConnect)
{
  ASSERT_EQ(0, TLSClient_InitializePtr("localhost", 1, &client));
  EXPECT_EQ(CARRIER_CONNECT_FAILED, TLSClient_Connect(client));  // empty path: no line
  EXPECT_EQ(TLSCLIENT_STATE_FAILED, client->state);
  EXPECT_TRUE(log.all().empty());
  TLSClient_SetCABundle(client, "/nonexistent/bundle.pem");
  EXPECT_EQ(CARRIER_CONNECT_FAILED, TLSClient_Connect(client));
  EXPECT_TRUE(log.has("TLSClient: mbedtls_x509_crt_parse_file failed: -"));
}

TEST_F(TLSClientTest, UnresolvableHostAndRefusedPortFailConnectWithALine)
{
  uint16_t refused = net_test::FreePort(SOCK_STREAM);
  struct Case {
    const char* host;
    uint16_t port;
    std::string line;
  } cases[] = {
      // No resolver exists in this program: a name that is neither localhost nor dotted fails.
      {"example.invalid", 443, "TLSClient: DNS resolve failed: 4"},
      {"localhost", refused, "TLSClient: TCP connect to localhost:" + std::to_string(refused) + " failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    log.clear();
    ASSERT_EQ(0, TLSClient_InitializePtr(c.host, c.port, &client));
    TLSClient_SetCABundle(client, Certs().caCert.c_str());
    int r = CARRIER_CONNECT_PENDING;
    for (int i = 0; i < 1000 && r == CARRIER_CONNECT_PENDING; i++)
      r = TLSClient_Connect(client);
    EXPECT_EQ(CARRIER_CONNECT_FAILED, r);
    EXPECT_EQ(TLSCLIENT_STATE_FAILED, client->state);
    EXPECT_EQ(nullptr, client->socket);
    EXPECT_EQ(1, log.count(c.line));
    TLSClient_DisposePtr(&client);
  }
}

TEST_F(TLSClientTest, CABundlePathIsCutTo255Characters)
{
  ASSERT_EQ(0, TLSClient_InitializePtr(nullptr, 443, &client));
  std::string path(300, 'p');
  TLSClient_SetCABundle(client, path.c_str());
  EXPECT_EQ(std::string(255, 'p'), client->caPath);
}

TEST_F(TLSClientTest, HandshakeWaitReadsZero)
{
  // A server that accepts but never speaks: the handshake waits, reads and writes give 0.
  net_test::Peer silent;
  uint16_t port = net_test::FreePort(SOCK_STREAM);
  ASSERT_TRUE(
      silent.Start({"/usr/bin/python3", "-c",
                    "import socket,time\ns=socket.socket()\ns.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                    "s.bind(('127.0.0.1'," +
                        std::to_string(port) + "))\ns.listen()\nc=s.accept()\ntime.sleep(30)\n"}));
  ASSERT_TRUE(net_test::WaitForTcp(port));
  Open(port);
  int r = CARRIER_CONNECT_PENDING;
  for (int i = 0; i < 1000 && r == CARRIER_CONNECT_PENDING; i++)
    r = TLSClient_Connect(client);
  ASSERT_EQ(CARRIER_CONNECT_READY, r);
  char buffer[8];
  for (int i = 0; i < 20; i++) {
    EXPECT_EQ(0, TLSClient_Read(client, buffer, sizeof(buffer)));
    EXPECT_EQ(0, TLSClient_Write(client, "x", 1));
  }
}

}  // namespace
