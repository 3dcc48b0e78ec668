#include "Libs/UDP/UDPClient.h"

#include <cstdlib>
#include <cstring>
#include <netinet/in.h>

int UDPClient_InitializePtr(const char* host, uint16_t port, UDPClient** out)
{
  auto* client = static_cast<UDPClient*>(std::calloc(1, sizeof(UDPClient)));
  if (client == nullptr) return -1;
  if (wString_Initialize(&client->host, UDPCLIENT_HOST_CAPACITY) != 0 ||
      (host != nullptr && wString_Set(&client->host, host) != 0)) {
    wString_Dispose(&client->host);
    std::free(client);
    return -2;
  }
  client->port = port;
  *out = client;
  return 0;
}

int UDPClient_Connect(UDPClient* client)
{
  if (client->state == UDPCLIENT_STATE_CONNECTED) return CARRIER_CONNECT_READY;
  int r = Socket_OpenResolved(client->host.text, client->port, SOCK_DGRAM, IPPROTO_UDP, &client->socket);
  if (r != CARRIER_CONNECT_READY) return r;
  client->state = UDPCLIENT_STATE_CONNECTED;
  return CARRIER_CONNECT_READY;
}

int UDPClient_Read(UDPClient* client, void* buffer, size_t size)
{
  return client->socket ? Socket_Read(client->socket, buffer, size) : -1;
}

int UDPClient_Write(UDPClient* client, const void* bytes, size_t length)
{
  return client->socket ? Socket_Write(client->socket, bytes, length) : -1;
}

int UDPClient_Disconnect(UDPClient* client)
{
  Socket_DisposePtr(&client->socket);
  client->state = UDPCLIENT_STATE_DISCONNECTED;
  return 1;
}

void UDPClient_Dispose(UDPClient* client)
{
  UDPClient_Disconnect(client);
  wString_Dispose(&client->host);
}

void UDPClient_DisposePtr(UDPClient** client)
{
  if (client == nullptr || *client == nullptr) return;
  UDPClient_Dispose(*client);
  std::free(*client);
  *client = nullptr;
}

namespace {

int CarrierOpen(void* user) { return UDPClient_Connect(static_cast<UDPClient*>(user)); }
int CarrierRead(void* user, uint8_t* buffer, int size)
{
  return UDPClient_Read(static_cast<UDPClient*>(user), buffer, static_cast<size_t>(size));
}
int CarrierWrite(void* user, const uint8_t* bytes, int count)
{
  return UDPClient_Write(static_cast<UDPClient*>(user), bytes, static_cast<size_t>(count));
}
int CarrierClose(void* user) { return UDPClient_Disconnect(static_cast<UDPClient*>(user)); }

}  // namespace

Carrier UDPClient_Carrier(UDPClient* client)
{
  return Carrier{client, CarrierOpen, CarrierRead, CarrierWrite, CarrierClose, nullptr, nullptr};
}
