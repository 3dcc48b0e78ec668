// Socket: one POSIX socket descriptor in non-blocking mode.
//
// Read and write follow one rule: the number of bytes moved (> 0), 0 when nothing can
// move now (EAGAIN, or a peer that closed in order: recv gave 0), -1 on error. Reads
// keep that rule for every user; the orderly close is recorded in `peerClosed` so that
// a user who must know (an HTTP body delimited by the close) can see it.
//
// Every open descriptor is watched by the worker's wait (Libs/Platform.h): readable input,
// and room to write while a connect or a write waits, wake the worker. A read or write that
// moved bytes or would block lets the wait watch the descriptor again; an error or the
// peer's close does not, so a dead socket cannot keep the worker awake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

#include "Libs/Carrier.h"  // CARRIER_CONNECT_*: the connect results

// Socket states.
enum {
  SOCKET_STATE_CLOSED = 0,      // created, or closed again
  SOCKET_STATE_CONNECTING = 1,  // connect started
  SOCKET_STATE_IN_USE = 2,      // connected or in use (after the first read, or adopted)
  SOCKET_STATE_FAILED = -1,     // a read or write failed
};

constexpr uint32_t SOCKET_ADDRESS_SIZE = 128;

struct Socket {
  int descriptor;                        // -1 when closed
  int state;                             // SOCKET_STATE_*
  uint8_t address[SOCKET_ADDRESS_SIZE];  // peer socket address given at creation
  uint32_t addressLength;                // 0 when none
  uint8_t peerClosed;                    // 1 once recv reported the peer's orderly close
  uint8_t writeWaiting;                  // a connect or a write waits for room to write
};

// Sets O_NONBLOCK, keeping the other status flags; 0, or -1 on failure.
int Socket_SetNonBlocking(int descriptor);

// With an existing descriptor (>= 0): adopts it (state 2, no address); 0. Otherwise
// creates a socket (-1 on failure), copies an address of 1..128 bytes, sets non-blocking
// mode and starts the connect when an address is present (state 1); 0.
int Socket_InitializeAddr(Socket* socket, int family, int type, int protocol, const void* address,
                          uint32_t addressLength, int descriptor = -1);
// Allocates and initialises; 0, -1 out of memory, -2 initialisation failed.
int Socket_InitializeAddrPtr(int family, int type, int protocol, const void* address, uint32_t addressLength,
                             int descriptor, Socket** out);
// IPv4 form: address as a host-order number, port in host order.
int Socket_Initialize(Socket* socket, int type, int protocol, uint32_t ipv4, uint16_t port, int descriptor = -1);
int Socket_InitializePtr(int type, int protocol, uint32_t ipv4, uint16_t port, int descriptor, Socket** out);

// One recv: bytes (> 0), 0 (nothing now, or the peer closed: see peerClosed), -1 error.
int Socket_Read(Socket* socket, void* buffer, size_t size);
// One send with MSG_NOSIGNAL: bytes, 0 (would block), -1 error.
int Socket_Write(Socket* socket, const void* bytes, size_t length);
// Closes the descriptor; state 0; 1.
int Socket_Disconnect(Socket* socket);
// Disconnects, frees and clears the caller's pointer; nothing for NULL.
void Socket_DisposePtr(Socket** socket);

// Resolves host through Vorn_DNSClient and, with an address, replaces *socket by a new
// IPv4 socket of that type and protocol whose connect has started: CARRIER_CONNECT_*.
int Socket_OpenResolved(const char* host, uint16_t port, int type, int protocol, Socket** socket);

// Zero-time test of a started connect: 0 connected, 1 not yet, -1 failed.
int Socket_ConnectTest(Socket* socket);

// The same for owners that keep a bare descriptor (the UDP links): a new non-blocking,
// close-on-exec descriptor that the wait watches for input (-1 on failure); one recv with
// recv's own result, after which the wait watches the descriptor again unless it failed;
// unwatch and close (nothing for -1).
int Socket_OpenDescriptor(int family, int type, int protocol);
long Socket_Receive(int descriptor, void* buffer, size_t size);
void Socket_CloseDescriptor(int descriptor);
