// Outside datagrams into their handlers. Input: [road][datagram...], road modulo 3:
//   0  the NTP client's reply check and time decode: the datagram answers its request on loopback
//   1  the mDNS browser's record handling
//   2  a UDP link's received body, up through the network header layer into a whole stack
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "Libs/DNS/Vorn_MDNS_Browser.h"
#include "Libs/NTPClient.h"
#include "Libs/Platform.h"
#include "Libs/Settings.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/UDP/UDPLink.h"
#include "StackHarness.h"

namespace {

void Turn()
{
  Platform_AdvanceManualClock(10);
  const uint64_t now = static_cast<uint64_t>(Platform_MonotonicMS());
  StateMachineWorker_Work(&now);
}

void OnTime(NTPClient*, uint64_t, int, void* user, uint64_t timeMS) { *static_cast<uint64_t*>(user) = timeMS + 1; }

void Ntp(const uint8_t* data, size_t size)
{
  static int server = -1;
  if (server < 0) {
    server = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(server, reinterpret_cast<sockaddr*>(&address), &length);
    g_Settings.ntpServer = "127.0.0.1";
    g_Settings.ntpPort = ntohs(address.sin_port);
  }
  StateMachineWorker_Initialize();
  // Passes run back to back: the worker's idle sleep only slows the fuzzer.
  StateMachineWorker_SetIdleFunc([](uint64_t) {});
  if (NTPClient_InitializeGlobal() < 0) return;
  uint64_t reported = 0;
  if (NTPClient_Get(nullptr, &reported, OnTime) == 0) {
    uint8_t request[64];
    sockaddr_in from{};
    socklen_t fromLength = 0;
    ssize_t got = -1;
    for (int i = 0; i < 10 && got < 0; ++i) {
      Turn();
      pollfd p{server, POLLIN, 0};
      fromLength = sizeof from;
      if (poll(&p, 1, 0) == 1)
        got = recvfrom(server, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    }
    if (got > 0) {
      sendto(server, data, size, 0, reinterpret_cast<sockaddr*>(&from), fromLength);
      for (int i = 0; i < 5 && reported == 0; ++i)
        Turn();
    }
    // A request that took nothing ends at its time-out.
    Platform_AdvanceManualClock(static_cast<int64_t>(NTPCLIENT_TIMEOUT_MS));
    for (int i = 0; i < 4; ++i)
      Turn();
  }
  NTPClient_DisposeGlobal();
  StateMachineWorker_Dispose();
}

void Mdns(const uint8_t* data, size_t size)
{
  static Mdns_Browser browser;
  Mdns_Browser_Init(&browser);
  Mdns_Browser_Tick(&browser, 100);
  Mdns_Browser_Process(&browser, data, static_cast<uint32_t>(size));
  for (int i = 0; i < Mdns_Browser_Count(&browser); ++i)
    Mdns_Browser_Get(&browser, i);
  Mdns_Browser_Tick(&browser, 100000);
}

void Link(const uint8_t* data, size_t size)
{
  StateMachineWorker_Initialize();
  {
    fuzz_stack::Harness harness(fuzz_stack::Route::Bus);
    UDPLink* link = nullptr;
    if (UDPLink_InitializePtr("239.1.2.3", 1, 0, &link) == 0) {
      link->upper.user = &harness.in;
      link->upper.message_received = wComNetwork_MessageReceived;
      uint8_t body[UDPLINK_DATAGRAM_SIZE];
      const size_t n = size < sizeof body ? size : sizeof body;
      std::memcpy(body, data, n);
      UDPLink_HandlePacket(link, body, static_cast<uint32_t>(n), harness.Now());
      harness.Drain();
      UDPLink_DisposePtr(&link);
    }
  }
  // The link's task is only marked deleted: disposing the worker frees it with the rest.
  StateMachineWorker_Dispose();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  fuzz_stack::Once();
  if (size == 0) return 0;
  switch (data[0] % 3) {
    case 0: Ntp(data + 1, size - 1); break;
    case 1: Mdns(data + 1, size - 1); break;
    default: Link(data + 1, size - 1); break;
  }
  return 0;
}
