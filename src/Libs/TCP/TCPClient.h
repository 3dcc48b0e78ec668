// TCPClient: a non-blocking byte-stream carrier to a host name and port.
//
// Connect resolves the name through Vorn_DNSClient and starts a non-blocking connect.
// Results: connect 0 ready, 2 in progress (call again), 3 failed; read and write the bytes
// moved (> 0), 0 when nothing can move now, -1 on error (also before any connect);
// disconnect 1. A peer's orderly close reads as 0, as no data does; TCPClient_PeerClosed
// tells the two apart for users that must (an HTTP body ended by the close).
#pragma once

#include <cstddef>
#include <cstdint>

#include "Libs/TCP/Socket.h"
#include "Libs/wString.h"

enum {
  TCPCLIENT_STATE_NEW = 0,
  TCPCLIENT_STATE_CONNECTED = 2,  // socket created and connect started
  TCPCLIENT_STATE_DISCONNECTED = 3,
};

constexpr uint32_t TCPCLIENT_HOST_CAPACITY = 8;

struct TCPClient {
  wString host;  // host name or dotted IPv4 text
  uint16_t port;
  int state;       // TCPCLIENT_STATE_*
  Socket* socket;  // NULL until the first successful connect
};

// 0, or -1 when the host text cannot be allocated. host may be NULL.
int TCPClient_Initialize(TCPClient* client, const char* host, uint16_t port);
// Allocates and initialises; 0, -1 out of memory, -2 initialisation failed.
int TCPClient_InitializePtr(const char* host, uint16_t port, TCPClient** out);
int TCPClient_Connect(TCPClient* client);
int TCPClient_Read(TCPClient* client, void* buffer, size_t size);
int TCPClient_Write(TCPClient* client, const void* bytes, size_t length);
int TCPClient_Disconnect(TCPClient* client);
void TCPClient_Dispose(TCPClient* client);
void TCPClient_DisposePtr(TCPClient** client);
// 1 once a read saw the peer's orderly close, else 0.
int TCPClient_PeerClosed(const TCPClient* client);
// The client as a framed link's carrier. Open is TCPClient_Connect and sends each write at
// once (no Nagle delay: a frame's pieces would wait for the peer's delayed acknowledgement);
// an orderly close by the peer reads as a failure (-1), so that the link reconnects at once.
Carrier TCPClient_Carrier(TCPClient* client);
