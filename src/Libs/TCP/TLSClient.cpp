#include "Libs/TCP/TLSClient.h"

#include "Libs/Platform.h"
#include "Libs/TCP/TCPClient.h"
#include "Libs/VLog/VLog.h"
#include "Libs/Vorn_DNSClient.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>

#include <mbedtls/error.h>

static const char* const TAG = "TLSClient";
static const unsigned char PERSONALISATION[9] = {'v', 'o', 'r', 'n', '-', 't', 'l', 's', '1'};

int TLSClient_Initialize(TLSClient* client, const char* host, uint16_t port)
{
  std::memset(client, 0, sizeof(*client));
  if (wString_Initialize(&client->host, TLSCLIENT_HOST_CAPACITY) != 0) return -1;
  if (host != nullptr && wString_Set(&client->host, host) != 0) {
    wString_Dispose(&client->host);
    return -1;
  }
  client->port = port;
  client->state = TLSCLIENT_STATE_NEW;
  mbedtls_ssl_init(&client->ssl);
  mbedtls_ssl_config_init(&client->config);
  mbedtls_ctr_drbg_init(&client->drbg);
  mbedtls_entropy_init(&client->entropy);
  mbedtls_x509_crt_init(&client->caChain);
  return 0;
}

int TLSClient_InitializePtr(const char* host, uint16_t port, TLSClient** out)
{
  auto* client = static_cast<TLSClient*>(std::calloc(1, sizeof(TLSClient)));
  if (client == nullptr) return -1;
  if (TLSClient_Initialize(client, host, port) != 0) {
    std::free(client);
    return -1;
  }
  *out = client;
  return 0;
}

void TLSClient_SetCABundle(TLSClient* client, const char* path)
{
  if (path == nullptr) path = "";
  std::strncpy(client->caPath, path, TLSCLIENT_CA_PATH_SIZE - 1);
  client->caPath[TLSCLIENT_CA_PATH_SIZE - 1] = '\0';
}

static int TLSClient_Fail(TLSClient* client)
{
  client->state = TLSCLIENT_STATE_FAILED;
  return CARRIER_CONNECT_FAILED;
}

// Transport callbacks; the context is the Socket.
static int TLSClient_Receive(void* context, unsigned char* buffer, size_t size)
{
  auto* socket = static_cast<Socket*>(context);
  int n = Socket_Read(socket, buffer, size);
  if (n > 0) return n;
  if (n == 0) return MBEDTLS_ERR_SSL_WANT_READ;
  int error = errno;
  if (Socket_ConnectTest(socket) == 1) return MBEDTLS_ERR_SSL_WANT_READ;
  VLOG(VLOG_LEVEL_WRN, TAG, "TLSClient: recv failed, errno %d", error);
  return MBEDTLS_ERR_SSL_INTERNAL_ERROR;
}

static int TLSClient_Send(void* context, const unsigned char* bytes, size_t length)
{
  auto* socket = static_cast<Socket*>(context);
  int n = Socket_Write(socket, bytes, length);
  if (n > 0) return n;
  if (n == 0) return MBEDTLS_ERR_SSL_WANT_WRITE;
  int error = errno;
  if (Socket_ConnectTest(socket) == 1) return MBEDTLS_ERR_SSL_WANT_WRITE;
  VLOG(VLOG_LEVEL_WRN, TAG, "TLSClient: send failed, errno %d", error);
  return MBEDTLS_ERR_SSL_INTERNAL_ERROR;
}

int TLSClient_Connect(TLSClient* client)
{
  if (client->state == TLSCLIENT_STATE_READY) return CARRIER_CONNECT_READY;

  if (!client->drbgSeeded) {
    int r = mbedtls_ctr_drbg_seed(&client->drbg, mbedtls_entropy_func, &client->entropy, PERSONALISATION,
                                  sizeof(PERSONALISATION));
    if (r != 0) {
      VLOG(VLOG_LEVEL_WRN, TAG, "TLSClient: mbedtls_ctr_drbg_seed failed: %d", r);
      return TLSClient_Fail(client);
    }
    client->drbgSeeded = 1;
  }

  if (!client->caLoaded) {
    if (client->caPath[0] == '\0') return TLSClient_Fail(client);
    int r = mbedtls_x509_crt_parse_file(&client->caChain, Platform_Path(client->caPath).c_str());
    if (r < 0) {
      VLOG(VLOG_LEVEL_WRN, TAG, "TLSClient: mbedtls_x509_crt_parse_file failed: %d", r);
      return TLSClient_Fail(client);
    }
    client->caLoaded = 1;
  }

  if (!(client->state == TLSCLIENT_STATE_TCP_CONNECTING && client->socket != nullptr)) {
    uint32_t address = 0;
    int resolved = Vorn_DNSClient_Resolve(client->host.text, &address);
    if (resolved == VORN_DNS_IN_PROGRESS) {
      client->state = TLSCLIENT_STATE_RESOLVING;
      return CARRIER_CONNECT_PENDING;
    }
    if (resolved != VORN_DNS_RESOLVED && resolved != VORN_DNS_STALE) {
      VLOG(VLOG_LEVEL_WRN, TAG, "TLSClient: DNS resolve failed: %i", resolved);
      return TLSClient_Fail(client);
    }
    Socket_DisposePtr(&client->socket);
    int r = Socket_InitializePtr(SOCK_STREAM, IPPROTO_TCP, address, client->port, -1, &client->socket);
    if (r != 0) {
      VLOG(VLOG_LEVEL_WRN, TAG, "TLSClient: Socket_InitializePtr failed: %d", r);
      return TLSClient_Fail(client);
    }
    client->state = TLSCLIENT_STATE_TCP_CONNECTING;
  }

  if (client->socket->descriptor >= 0) {
    int test = Socket_ConnectTest(client->socket);
    if (test == 1) return CARRIER_CONNECT_PENDING;
    if (test < 0) {
      VLOG(VLOG_LEVEL_WRN, TAG, "TLSClient: TCP connect to %s:%u failed", client->host.text, unsigned(client->port));
      Socket_DisposePtr(&client->socket);
      return TLSClient_Fail(client);
    }
  }

  int r = mbedtls_ssl_config_defaults(&client->config, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                      MBEDTLS_SSL_PRESET_DEFAULT);
  if (r != 0) {
    VLOG(VLOG_LEVEL_WRN, TAG, "TLSClient: mbedtls_ssl_config_defaults failed: %d", r);
    return TLSClient_Fail(client);
  }
  mbedtls_ssl_conf_authmode(&client->config, MBEDTLS_SSL_VERIFY_REQUIRED);
  mbedtls_ssl_conf_rng(&client->config, mbedtls_ctr_drbg_random, &client->drbg);
  mbedtls_ssl_conf_ca_chain(&client->config, &client->caChain, nullptr);
  mbedtls_ssl_conf_min_version(&client->config, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
  r = mbedtls_ssl_setup(&client->ssl, &client->config);
  if (r != 0) {
    VLOG(VLOG_LEVEL_WRN, TAG, "TLSClient: mbedtls_ssl_setup failed: %d", r);
    return TLSClient_Fail(client);
  }
  r = mbedtls_ssl_set_hostname(&client->ssl, client->host.text);
  if (r != 0) {
    VLOG(VLOG_LEVEL_WRN, TAG, "TLSClient: mbedtls_ssl_set_hostname failed: %d", r);
    return TLSClient_Fail(client);
  }
  mbedtls_ssl_set_bio(&client->ssl, client->socket, TLSClient_Send, TLSClient_Receive, nullptr);
  client->state = TLSCLIENT_STATE_READY;
  return CARRIER_CONNECT_READY;
}

int TLSClient_Read(TLSClient* client, void* buffer, size_t size)
{
  int r = mbedtls_ssl_read(&client->ssl, static_cast<unsigned char*>(buffer), size);
  if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) return 0;
  if (r == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) {
    client->peerClosed = 1;
  } else if (r < 0) {
    VLOG(VLOG_LEVEL_WRN, TAG, "TLSClient: mbedtls_ssl_read failed: -0x%04X", unsigned(-r));
  }
  return r;
}

int TLSClient_Write(TLSClient* client, const void* bytes, size_t length)
{
  int r = mbedtls_ssl_write(&client->ssl, static_cast<const unsigned char*>(bytes), length);
  if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) return 0;
  if (r < 0) VLOG(VLOG_LEVEL_WRN, TAG, "TLSClient: mbedtls_ssl_write failed: -0x%04X", unsigned(-r));
  return r;
}

int TLSClient_Disconnect(TLSClient* client)
{
  if (client->state == TLSCLIENT_STATE_READY && client->socket != nullptr) (void)mbedtls_ssl_close_notify(&client->ssl);
  Socket_DisposePtr(&client->socket);
  client->state = TLSCLIENT_STATE_DISCONNECTED;
  return 1;
}

void TLSClient_Dispose(TLSClient* client)
{
  TLSClient_Disconnect(client);
  mbedtls_x509_crt_free(&client->caChain);
  mbedtls_ssl_free(&client->ssl);
  mbedtls_ssl_config_free(&client->config);
  mbedtls_ctr_drbg_free(&client->drbg);
  mbedtls_entropy_free(&client->entropy);
  wString_Dispose(&client->host);
  std::memset(client, 0, sizeof(*client));
}

void TLSClient_DisposePtr(TLSClient** client)
{
  if (client == nullptr || *client == nullptr) return;
  TLSClient_Dispose(*client);
  std::free(*client);
  *client = nullptr;
}

int TLSClient_PeerClosed(const TLSClient* client)
{
  if (client->peerClosed) return 1;
  return client->socket != nullptr && client->socket->peerClosed ? 1 : 0;
}
