#include "Libs/TCP/Socket.h"

#include "Libs/Platform.h"
#include "Libs/Vorn_DNSClient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

int Socket_SetNonBlocking(int descriptor)
{
  int flags = fcntl(descriptor, F_GETFL, 0);
  if (flags < 0) return -1;
  return fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) < 0 ? -1 : 0;
}

int Socket_InitializeAddr(Socket* socket, int family, int type, int protocol, const void* address,
                          uint32_t addressLength, int descriptor)
{
  if (socket == nullptr) return -1;
  std::memset(socket, 0, sizeof(*socket));
  if (descriptor >= 0) {
    socket->descriptor = descriptor;
    socket->state = SOCKET_STATE_IN_USE;
    Platform_WatchDescriptor(descriptor, 0);
    return 0;
  }
  socket->descriptor = ::socket(family, type, protocol);
  if (socket->descriptor < 0) {
    socket->descriptor = -1;
    return -1;
  }
  socket->state = SOCKET_STATE_CLOSED;
  if (address != nullptr && addressLength >= 1 && addressLength <= SOCKET_ADDRESS_SIZE) {
    std::memcpy(socket->address, address, addressLength);
    socket->addressLength = addressLength;
  }
  Socket_SetNonBlocking(socket->descriptor);
  if (socket->addressLength > 0) {
    // Non-blocking: the connect only starts here; its outcome shows on later calls.
    (void)connect(socket->descriptor, reinterpret_cast<const sockaddr*>(socket->address), socket->addressLength);
    socket->state = SOCKET_STATE_CONNECTING;
    socket->writeWaiting = 1;
  }
  Platform_WatchDescriptor(socket->descriptor, socket->writeWaiting);
  return 0;
}

int Socket_InitializeAddrPtr(int family, int type, int protocol, const void* address, uint32_t addressLength,
                             int descriptor, Socket** out)
{
  auto* socket = static_cast<Socket*>(std::calloc(1, sizeof(Socket)));
  if (socket == nullptr) return -1;
  if (Socket_InitializeAddr(socket, family, type, protocol, address, addressLength, descriptor) != 0) {
    std::free(socket);
    return -2;
  }
  *out = socket;
  return 0;
}

static sockaddr_in Socket_IPv4Address(uint32_t ipv4, uint16_t port)
{
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(ipv4);
  address.sin_port = htons(port);
  return address;
}

int Socket_Initialize(Socket* socket, int type, int protocol, uint32_t ipv4, uint16_t port, int descriptor)
{
  sockaddr_in address = Socket_IPv4Address(ipv4, port);
  return Socket_InitializeAddr(socket, AF_INET, type, protocol, &address, sizeof(address), descriptor);
}

int Socket_InitializePtr(int type, int protocol, uint32_t ipv4, uint16_t port, int descriptor, Socket** out)
{
  sockaddr_in address = Socket_IPv4Address(ipv4, port);
  return Socket_InitializeAddrPtr(AF_INET, type, protocol, &address, sizeof(address), descriptor, out);
}

int Socket_Read(Socket* socket, void* buffer, size_t size)
{
  if (socket == nullptr || socket->descriptor < 0) return -1;
  ssize_t n = recv(socket->descriptor, buffer, size, 0);
  socket->state = SOCKET_STATE_IN_USE;
  if (n > 0 || (n == 0 && size == 0)) {
    Platform_DescriptorUsed(socket->descriptor, socket->writeWaiting);
    return static_cast<int>(n);
  }
  if (n == 0) {
    socket->peerClosed = 1;
    return 0;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    Platform_DescriptorUsed(socket->descriptor, socket->writeWaiting);
    return 0;
  }
  socket->state = SOCKET_STATE_FAILED;
  return -1;
}

int Socket_Write(Socket* socket, const void* bytes, size_t length)
{
  if (socket == nullptr || socket->descriptor < 0) return -1;
  ssize_t n = send(socket->descriptor, bytes, length, MSG_NOSIGNAL);
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    socket->state = SOCKET_STATE_FAILED;
    return -1;
  }
  // A short write waits for room: the wait watches for it.
  socket->writeWaiting = static_cast<size_t>(n > 0 ? n : 0) < length;
  Platform_DescriptorUsed(socket->descriptor, socket->writeWaiting);
  return n > 0 ? static_cast<int>(n) : 0;
}

int Socket_Disconnect(Socket* socket)
{
  if (socket == nullptr) return 1;
  Socket_CloseDescriptor(socket->descriptor);
  socket->descriptor = -1;
  socket->writeWaiting = 0;
  socket->state = SOCKET_STATE_CLOSED;
  return 1;
}

void Socket_DisposePtr(Socket** socket)
{
  if (socket == nullptr || *socket == nullptr) return;
  Socket_Disconnect(*socket);
  std::free(*socket);
  *socket = nullptr;
}

int Socket_ConnectTest(Socket* socket)
{
  if (socket == nullptr || socket->descriptor < 0) return -1;
  // A zero-time poll: same answer as select without its descriptor limit.
  pollfd entry{socket->descriptor, POLLOUT | POLLPRI, 0};
  int ready = poll(&entry, 1, 0);
  if (ready < 0) return -1;
  if (ready > 0) {
    int pending = 0;
    socklen_t length = sizeof(pending);
    if (getsockopt(socket->descriptor, SOL_SOCKET, SO_ERROR, &pending, &length) != 0 || pending != 0) return -1;
  }
  socket->writeWaiting = ready == 0;
  Platform_DescriptorUsed(socket->descriptor, socket->writeWaiting);
  return ready == 0 ? 1 : 0;
}

int Socket_OpenDescriptor(int family, int type, int protocol)
{
  const int descriptor = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (descriptor >= 0) Platform_WatchDescriptor(descriptor, 0);
  return descriptor;
}

long Socket_Receive(int descriptor, void* buffer, size_t size)
{
  const ssize_t n = recv(descriptor, buffer, size, 0);
  if (n >= 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) Platform_DescriptorUsed(descriptor, 0);
  return n;
}

void Socket_CloseDescriptor(int descriptor)
{
  if (descriptor < 0) return;
  Platform_UnwatchDescriptor(descriptor);
  close(descriptor);
}

int Socket_OpenResolved(const char* host, uint16_t port, int type, int protocol, Socket** socket)
{
  uint32_t address = 0;
  int resolved = Vorn_DNSClient_Resolve(host, &address);
  if (resolved == VORN_DNS_IN_PROGRESS) return CARRIER_CONNECT_PENDING;
  if (resolved != VORN_DNS_RESOLVED && resolved != VORN_DNS_STALE) return CARRIER_CONNECT_FAILED;
  Socket_DisposePtr(socket);
  if (Socket_InitializePtr(type, protocol, address, port, -1, socket) != 0) return CARRIER_CONNECT_FAILED;
  return CARRIER_CONNECT_READY;
}
