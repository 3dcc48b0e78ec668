// The one record behind UDPMulticast and UDPBroadcast: a link of the message stack whose
// every datagram carries exactly one data frame (marker 0xFF) with one message.
//
// States: 1 start, 2 open the receive socket, 3 open the send socket, 4 receive one
// datagram, 5 send one message, 6 report the error, 7 wait for the retry, 8 close both
// sockets. Error codes: 1 send socket, 3 joining the group, 4 binding the receive socket,
// 5 its option (SO_REUSEADDR / SO_BROADCAST), 6 opening it (no errno recorded).
#pragma once

#include <cstdint>
#include <netinet/in.h>

#include "Libs/wCom/wComLink.h"
#include "Libs/wCom/wComNetwork.h"

struct StateMachineTask;

enum {
  UDPLINK_STATE_START = 1,
  UDPLINK_STATE_OPEN_RECEIVE = 2,
  UDPLINK_STATE_OPEN_SEND = 3,
  UDPLINK_STATE_RECEIVE = 4,
  UDPLINK_STATE_SEND = 5,
  UDPLINK_STATE_ERROR = 6,
  UDPLINK_STATE_WAIT = 7,
  UDPLINK_STATE_CLOSE = 8,
};

enum {
  UDPLINK_ERROR_SEND_SOCKET = 1,
  UDPLINK_ERROR_JOIN = 3,
  UDPLINK_ERROR_BIND = 4,
  UDPLINK_ERROR_OPTION = 5,
  UDPLINK_ERROR_RECEIVE_SOCKET = 6,
};

constexpr int UDPLINK_DATAGRAM_SIZE = 507;
constexpr int UDPLINK_DEFAULT_MAX_SIZE = 200;
constexpr uint64_t UDPMULTICAST_RETRY_MS = 4000;
constexpr uint64_t UDPBROADCAST_RETRY_MS = 1000;

struct UDPLink {
  StateMachineTask* task;
  int state;
  char* address;  // the address text given at set-up
  uint16_t port;
  uint8_t broadcast;  // 1: UDPBroadcast, 0: UDPMulticast
  int error;          // code of the last failed step
  int errorNumber;    // errno that came with it
  uint64_t retryAt;
  int receiveSocket;  // -1 when closed
  sockaddr_in receiveAddress;
  int sendSocket;
  sockaddr_in sendAddress;
  wCom_UpperSlots upper;
  wCom_LowerSlots lower;
  wComLinkBuffer frame;
};

// One step of the link's state machine.
void UDPLink_Work(UDPLink* link, uint64_t now);
int UDPLink_GetMaxSize(void* link, ComMessage* message);
void UDPLink_HandlePacket(UDPLink* link, const uint8_t* body, uint32_t length, uint64_t now);
void UDPLink_Dispose(UDPLink* link);
// Allocates a link with its worker task (named by the kind, empty instance) and closed
// sockets; 0, -1 no memory, -2 a multicast group that is not dotted IPv4.
int UDPLink_InitializePtr(const char* address, uint16_t port, uint8_t broadcast, UDPLink** out);
void UDPLink_DisposePtr(UDPLink** link);
