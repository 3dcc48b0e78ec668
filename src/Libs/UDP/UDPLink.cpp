#include "Libs/UDP/UDPLink.h"

#include "Libs/Communication/ComMessage.h"
#include "Libs/Memory.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/TCP/Socket.h"
#include "Libs/VLog/VLog.h"
#include "Libs/crc.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <sys/socket.h>

static const char* UDPLink_Tag(const UDPLink* link) { return link->broadcast ? "UDPBroadcast" : "UDPMulticast"; }

static void UDPLink_Fail(UDPLink* link, int error, bool withErrno = true)
{
  link->error = error;
  link->errorNumber = withErrno ? errno : 0;
  link->state = UDPLINK_STATE_ERROR;
}

static int UDPLink_Socket() { return Socket_OpenDescriptor(AF_INET, SOCK_DGRAM, 0); }

static void UDPLink_OpenReceive(UDPLink* link)
{
  if (link->receiveSocket >= 0) {
    link->state = UDPLINK_STATE_CLOSE;
    return;
  }
  link->receiveSocket = UDPLink_Socket();
  if (link->receiveSocket < 0) {
    UDPLink_Fail(link, UDPLINK_ERROR_RECEIVE_SOCKET, false);
    return;
  }
  int one = 1;
  int option = link->broadcast ? SO_BROADCAST : SO_REUSEADDR;
  if (setsockopt(link->receiveSocket, SOL_SOCKET, option, &one, sizeof(one)) != 0) {
    UDPLink_Fail(link, UDPLINK_ERROR_OPTION);
    return;
  }
  if (bind(link->receiveSocket, reinterpret_cast<sockaddr*>(&link->receiveAddress), sizeof(link->receiveAddress)) !=
      0) {
    UDPLink_Fail(link, UDPLINK_ERROR_BIND);
    return;
  }
  if (!link->broadcast) {
    ip_mreq request{};
    request.imr_multiaddr = link->sendAddress.sin_addr;
    request.imr_interface.s_addr = htonl(INADDR_ANY);
    if (setsockopt(link->receiveSocket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request)) != 0) {
      UDPLink_Fail(link, UDPLINK_ERROR_JOIN);
      return;
    }
  }
  link->state = UDPLINK_STATE_OPEN_SEND;
}

static void UDPLink_OpenSend(UDPLink* link)
{
  if (link->sendSocket >= 0) {
    link->state = UDPLINK_STATE_CLOSE;
    return;
  }
  link->sendSocket = UDPLink_Socket();
  if (link->sendSocket < 0) {
    UDPLink_Fail(link, UDPLINK_ERROR_SEND_SOCKET);
    return;
  }
  int one = 1;
  if (link->broadcast) {
    if (setsockopt(link->sendSocket, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one)) != 0) {
      UDPLink_Fail(link, UDPLINK_ERROR_SEND_SOCKET);
      return;
    }
  } else {
    (void)setsockopt(link->sendSocket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  }
  link->state = UDPLINK_STATE_RECEIVE;
}

// One datagram, checked as a data frame; a good body goes up.
static void UDPLink_Receive(UDPLink* link, uint64_t now)
{
  uint8_t datagram[UDPLINK_DATAGRAM_SIZE];
  ssize_t n = Socket_Receive(link->receiveSocket, datagram, sizeof(datagram));
  link->state = UDPLINK_STATE_SEND;
  if (n < 0 || (n == 0 && link->broadcast)) return;
  const char* tag = UDPLink_Tag(link);
  if (n < ssize_t(LinkFrame_HEADER_SIZE)) {
    VLOG_LIMITED(VLOG_LEVEL_ERR, tag, "Read size error (%i)!", int(n));
    return;
  }
  if (datagram[0] != LinkFrame_MARKER_DATA) {
    VLOG_LIMITED(VLOG_LEVEL_ERR, tag, "Preamble error!");
    return;
  }
  uint16_t length = 0, stored = 0;
  Memory_ParseUInt16(datagram + 1, &length);
  Memory_ParseUInt16(datagram + 3, &stored);
  if (stored != crc16(LinkFrame_CRC_SEED, datagram, 3)) {
    VLOG_LIMITED(VLOG_LEVEL_ERR, tag, "CRC_HEADER ERROR!");
    return;
  }
  bool empty = n == ssize_t(LinkFrame_HEADER_SIZE);
  if (!empty && n != ssize_t(length) + ssize_t(LinkFrame_HEADER_SIZE + LinkFrame_CRC_SIZE)) {
    VLOG_LIMITED(VLOG_LEVEL_ERR, tag, "Size error!");
    return;
  }
  if (!empty) {
    Memory_ParseUInt16(datagram + LinkFrame_HEADER_SIZE + length, &stored);
    if (stored != crc16(LinkFrame_CRC_SEED, datagram + LinkFrame_HEADER_SIZE, length)) {
      VLOG_LIMITED(VLOG_LEVEL_ERR, tag, "CRC_BODY ERROR!");
      return;
    }
  }
  UDPLink_HandlePacket(link, datagram + LinkFrame_HEADER_SIZE, empty ? 0 : length, now);
}

static void UDPLink_Send(UDPLink* link, uint64_t now)
{
  link->state = UDPLINK_STATE_RECEIVE;
  if (link->upper.next_message == nullptr) return;
  wComLink_ResetBuffer(&link->frame);
  ComMessage message;
  ComMessage_Clear(&message);
  Buffer_Set(&message.body, link->frame.data + LinkFrame_HEADER_SIZE, ComMessage_MAX_SIZE);
  message.proto = ComMessage_ProtoType_WCOM;
  if (link->upper.next_message(link->upper.user, &message, now) != 1) return;
  link->frame.length = uint16_t(message.body.written);
  wComLink_PrepareBuffer(&link->frame, LinkFrame_MARKER_DATA);
  ssize_t sent = sendto(link->sendSocket, link->frame.data, link->frame.length, 0,
                        reinterpret_cast<sockaddr*>(&link->sendAddress), sizeof(link->sendAddress));
  if (sent >= 0 && sent < ssize_t(link->frame.length)) UDPLink_Fail(link, link->error);
  // A send error loses the message; the link goes on.
}

static void UDPLink_Close(UDPLink* link)
{
  for (int* fd : {&link->receiveSocket, &link->sendSocket}) {
    if (*fd < 0) continue;
    shutdown(*fd, SHUT_RDWR);
    Socket_CloseDescriptor(*fd);
    *fd = -1;
  }
}

void UDPLink_Work(UDPLink* link, uint64_t now)
{
  switch (link->state) {
    case UDPLINK_STATE_START: link->state = UDPLINK_STATE_OPEN_RECEIVE; break;
    case UDPLINK_STATE_OPEN_RECEIVE: UDPLink_OpenReceive(link); break;
    case UDPLINK_STATE_OPEN_SEND: UDPLink_OpenSend(link); break;
    case UDPLINK_STATE_RECEIVE: UDPLink_Receive(link, now); break;
    case UDPLINK_STATE_SEND: UDPLink_Send(link, now); break;
    case UDPLINK_STATE_ERROR:
      VLOG(VLOG_LEVEL_ERR, UDPLink_Tag(link), "%s_State_Error: %i (%s)", UDPLink_Tag(link), link->error,
           strerror(link->errorNumber));
      link->retryAt = now + (link->broadcast ? UDPBROADCAST_RETRY_MS : UDPMULTICAST_RETRY_MS);
      link->state = UDPLINK_STATE_WAIT;
      break;
    case UDPLINK_STATE_WAIT:
      if (now >= link->retryAt) link->state = UDPLINK_STATE_CLOSE;
      break;
    case UDPLINK_STATE_CLOSE:
      UDPLink_Close(link);
      link->state = UDPLINK_STATE_START;
      break;
    default: link->state = UDPLINK_STATE_ERROR; break;
  }
}

int UDPLink_GetMaxSize(void* object, ComMessage* message)
{
  auto* link = static_cast<UDPLink*>(object);
  if (link->lower.max_size != nullptr) return link->lower.max_size(link->lower.lower, message);
  return UDPLINK_DEFAULT_MAX_SIZE;
}

void UDPLink_HandlePacket(UDPLink* link, const uint8_t* body, uint32_t length, uint64_t now)
{
  if (link->upper.message_received == nullptr) return;
  ComMessage message;
  ComMessage_Clear(&message);
  Buffer_Set(&message.body, const_cast<uint8_t*>(body), length);
  Buffer_ForwardWrite(&message.body, length);
  link->upper.message_received(link->upper.user, &message, now);
}

void UDPLink_Dispose(UDPLink* link)
{
  UDPLink_Close(link);
  if (link->task != nullptr) StateMachineWorker_DeleteTask(link->task);
  link->task = nullptr;
  std::free(link->address);
  link->address = nullptr;
}

static void UDPLink_WorkTask(StateMachineTask* task, uint64_t now)
{
  UDPLink_Work(static_cast<UDPLink*>(task->owner), now);
}

int UDPLink_InitializePtr(const char* address, uint16_t port, uint8_t broadcast, UDPLink** out)
{
  in_addr group{};
  if (!broadcast && (address == nullptr || inet_pton(AF_INET, address, &group) != 1)) return -2;
  auto* link = static_cast<UDPLink*>(std::calloc(1, sizeof(UDPLink)));
  if (link == nullptr) return -1;
  link->address = strdup(address ? address : "");
  link->port = port;
  link->broadcast = broadcast;
  link->state = UDPLINK_STATE_START;
  link->receiveSocket = link->sendSocket = -1;
  link->receiveAddress.sin_family = link->sendAddress.sin_family = AF_INET;
  link->receiveAddress.sin_port = link->sendAddress.sin_port = htons(port);
  link->receiveAddress.sin_addr.s_addr = broadcast ? htonl(INADDR_BROADCAST) : htonl(INADDR_ANY);
  link->sendAddress.sin_addr.s_addr = broadcast ? htonl(INADDR_BROADCAST) : group.s_addr;
  if (link->address != nullptr)
    link->task = StateMachineWorker_CreateTask(link, UDPLink_WorkTask, UDPLink_Tag(link), "");
  if (link->address == nullptr || link->task == nullptr) {
    std::free(link->address);
    std::free(link);
    return -1;
  }
  *out = link;
  return 0;
}

void UDPLink_DisposePtr(UDPLink** link)
{
  if (link == nullptr || *link == nullptr) return;
  UDPLink_Dispose(*link);
  std::free(*link);
  *link = nullptr;
}
