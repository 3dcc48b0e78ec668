// Carrier: the byte stream a framed link runs over (a serial line, a TCP connection, a UDP
// socket), as a record of operations on its user. The makers beside each carrier
// (Serial_Carrier, TCPClient_Carrier, UDPClient_Carrier) fill it.
//
//   open   CARRIER_CONNECT_*; any other result counts as FAILED. None: always open.
//   read   bytes read; 0 nothing now; below 0 the stream failed or the peer closed it.
//   write  bytes taken; 0 none now; below 0 the stream failed.
//   close  takes the stream down; the link may open it again.
//   tick   optional; called at the end of each of the link's passes.
//   pending  optional; 0 when a read now would find nothing (the worker's wait watches the
//          stream and has not reported it), else 1. None: the link reads on every pass.
#pragma once

#include <cstdint>

enum {
  CARRIER_CONNECT_READY = 0,
  CARRIER_CONNECT_DISCONNECT = 1,  // the carrier went down: its user disconnects and starts over
  CARRIER_CONNECT_PENDING = 2,     // the name is still being resolved, or the connect runs
  CARRIER_CONNECT_FAILED = 3,
};

struct Carrier {
  void* user;
  int (*open)(void* user);
  int (*read)(void* user, uint8_t* buffer, int size);
  int (*write)(void* user, const uint8_t* bytes, int count);
  int (*close)(void* user);
  void (*tick)(void* user, uint64_t now);
  int (*pending)(void* user);
};
