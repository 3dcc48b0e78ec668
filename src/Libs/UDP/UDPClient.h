// UDPClient: a connected, non-blocking UDP socket with the carrier operations.
//
// Connect: 0 ready (also when already connected), 2 the name is still being resolved
// (call again), 3 failed. Read and write: the count, 0 when nothing, -1 on error (also
// without a socket). Disconnect: 1.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Libs/TCP/Socket.h"
#include "Libs/wString.h"

enum {
  UDPCLIENT_STATE_NEW = 0,
  UDPCLIENT_STATE_CONNECTED = 2,
  UDPCLIENT_STATE_DISCONNECTED = 3,
};

constexpr uint32_t UDPCLIENT_HOST_CAPACITY = 8;

struct UDPClient {
  wString host;
  uint16_t port;
  int state;
  Socket* socket;
};

// 0, -1 no memory, -2 the host text could not be set up.
int UDPClient_InitializePtr(const char* host, uint16_t port, UDPClient** out);
int UDPClient_Connect(UDPClient* client);
int UDPClient_Read(UDPClient* client, void* buffer, size_t size);
int UDPClient_Write(UDPClient* client, const void* bytes, size_t length);
int UDPClient_Disconnect(UDPClient* client);
void UDPClient_Dispose(UDPClient* client);
void UDPClient_DisposePtr(UDPClient** client);
// The client as a link's carrier: open, read, write and close are the client's own.
Carrier UDPClient_Carrier(UDPClient* client);
