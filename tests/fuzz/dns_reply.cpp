// Feeds an outside datagram to the resolver as a reply from its server.
#include "Libs/StateMachineWorker.h"
#include "Libs/Vorn_DNSClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static int server = -1;
  static sockaddr_in serverAddress{};
  if (server < 0) {
    StateMachineWorker_Initialize();
    server = socket(AF_INET, SOCK_DGRAM, 0);
    serverAddress.sin_family = AF_INET;
    serverAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(server, reinterpret_cast<sockaddr*>(&serverAddress), sizeof(serverAddress));
    socklen_t length = sizeof(serverAddress);
    getsockname(server, reinterpret_cast<sockaddr*>(&serverAddress), &length);
  }
  Vorn_DNSClient_Initialize(INADDR_LOOPBACK, ntohs(serverAddress.sin_port));
  uint32_t address = 0;
  Vorn_DNSClient_Resolve("dev.test", &address);
  uint8_t query[1024];
  sockaddr_in from{};
  socklen_t fromLength = sizeof(from);
  if (recvfrom(server, query, sizeof(query), 0, reinterpret_cast<sockaddr*>(&from), &fromLength) >= 2 && size >= 2) {
    uint8_t reply[2048];
    size_t n = size < sizeof(reply) ? size : sizeof(reply);
    for (size_t i = 0; i < n; i++)
      reply[i] = data[i];
    reply[0] = query[0];  // the id the resolver waits for
    reply[1] = query[1];
    sendto(server, reply, n, 0, reinterpret_cast<sockaddr*>(&from), fromLength);
    uint64_t now = 1000000;
    for (int i = 0; i < 3; i++, now += 200)
      StateMachineWorker_Work(&now);
  }
  Vorn_DNSClient_Resolve("dev.test", &address);
  Vorn_DNSClient_Dispose();
  return 0;
}
