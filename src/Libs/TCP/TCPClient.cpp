#include "Libs/TCP/TCPClient.h"

#include "Libs/Platform.h"

#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>

int TCPClient_Initialize(TCPClient* client, const char* host, uint16_t port)
{
  std::memset(client, 0, sizeof(*client));
  if (wString_Initialize(&client->host, TCPCLIENT_HOST_CAPACITY) != 0) return -1;
  if (host != nullptr && wString_Set(&client->host, host) != 0) {
    wString_Dispose(&client->host);
    return -1;
  }
  client->port = port;
  client->state = TCPCLIENT_STATE_NEW;
  return 0;
}

int TCPClient_InitializePtr(const char* host, uint16_t port, TCPClient** out)
{
  auto* client = static_cast<TCPClient*>(std::calloc(1, sizeof(TCPClient)));
  if (client == nullptr) return -1;
  if (TCPClient_Initialize(client, host, port) != 0) {
    std::free(client);
    return -2;
  }
  *out = client;
  return 0;
}

int TCPClient_Connect(TCPClient* client)
{
  if (client->state == TCPCLIENT_STATE_CONNECTED) return CARRIER_CONNECT_READY;
  int r = Socket_OpenResolved(client->host.text, client->port, SOCK_STREAM, IPPROTO_TCP, &client->socket);
  if (r != CARRIER_CONNECT_READY) return r;
  client->state = TCPCLIENT_STATE_CONNECTED;
  return CARRIER_CONNECT_READY;
}

int TCPClient_Read(TCPClient* client, void* buffer, size_t size)
{
  if (client->socket == nullptr) return -1;
  return Socket_Read(client->socket, buffer, size);
}

int TCPClient_Write(TCPClient* client, const void* bytes, size_t length)
{
  if (client->socket == nullptr) return -1;
  return Socket_Write(client->socket, bytes, length);
}

int TCPClient_Disconnect(TCPClient* client)
{
  Socket_DisposePtr(&client->socket);
  client->state = TCPCLIENT_STATE_DISCONNECTED;
  return 1;
}

void TCPClient_Dispose(TCPClient* client)
{
  TCPClient_Disconnect(client);
  wString_Dispose(&client->host);
}

void TCPClient_DisposePtr(TCPClient** client)
{
  if (client == nullptr || *client == nullptr) return;
  TCPClient_Dispose(*client);
  std::free(*client);
  *client = nullptr;
}

int TCPClient_PeerClosed(const TCPClient* client)
{
  return client->socket != nullptr && client->socket->peerClosed ? 1 : 0;
}

namespace {

int CarrierOpen(void* user)
{
  auto* tcp = static_cast<TCPClient*>(user);
  const int rc = TCPClient_Connect(tcp);
  if (rc == CARRIER_CONNECT_READY && tcp->socket != nullptr) {
    int one = 1;
    (void)setsockopt(tcp->socket->descriptor, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  }
  return rc;
}
int CarrierRead(void* user, uint8_t* buffer, int size)
{
  auto* tcp = static_cast<TCPClient*>(user);
  const int n = TCPClient_Read(tcp, buffer, static_cast<size_t>(size));
  return n == 0 && TCPClient_PeerClosed(tcp) ? -1 : n;
}
int CarrierWrite(void* user, const uint8_t* bytes, int count)
{
  return TCPClient_Write(static_cast<TCPClient*>(user), bytes, static_cast<size_t>(count));
}
int CarrierClose(void* user) { return TCPClient_Disconnect(static_cast<TCPClient*>(user)); }
int CarrierPending(void* user)
{
  const Socket* socket = static_cast<TCPClient*>(user)->socket;
  return socket == nullptr || Platform_DescriptorPending(socket->descriptor);
}

}  // namespace

Carrier TCPClient_Carrier(TCPClient* client)
{
  return Carrier{client, CarrierOpen, CarrierRead, CarrierWrite, CarrierClose, nullptr, CarrierPending};
}
