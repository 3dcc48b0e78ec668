// Mdns_Browser: finds services on the local link by multicast DNS (RFC 6762, 6763).
//
// The owner embeds the record and drives it from its own task: Query sends a PTR question
// for a service type to 224.0.0.251 and ff02::fb port 5353, Poll reads every waiting
// datagram and keeps what the answers tell in 16 slots (instance, host, port, TXT,
// addresses), Tick ages them by the records' TTLs. It never answers questions, and
// never blocks. Socket errors are silent: a socket that cannot be opened stays closed.
#pragma once

#include <cstdint>

constexpr int MDNS_BROWSER_SLOTS = 16;
constexpr int MDNS_NAME_SIZE = 256;
constexpr int MDNS_TXT_SIZE = 256;
constexpr int MDNS_MAX_INTERFACES = 8;
constexpr int MDNS_DATAGRAM_SIZE = 1232;
constexpr uint16_t MDNS_PORT = 5353;
constexpr const char* MDNS_GROUP_IPV4 = "224.0.0.251";
constexpr const char* MDNS_GROUP_IPV6 = "ff02::fb";
constexpr uint32_t MDNS_INTERFACE_REFRESH_S = 10;

struct Mdns_BrowserSlot {
  char name[MDNS_NAME_SIZE];  // service instance name (the slot's key)
  char host[MDNS_NAME_SIZE];  // SRV target; empty until one arrived
  uint16_t port;
  uint8_t hasIPv4;
  uint8_t ipv4[4];  // network order
  uint8_t hasIPv6;
  uint8_t ipv6[16];
  uint8_t txt[MDNS_TXT_SIZE];  // raw TXT data, cut to 256 bytes
  uint32_t txtLength;
  uint32_t expiry;  // browser seconds at which the slot dies; 0 = free
};

struct Mdns_Browser {
  Mdns_BrowserSlot slots[MDNS_BROWSER_SLOTS];
  uint32_t now;  // browser time in seconds, from Mdns_Browser_Tick
  int socket4;   // -1 when closed
  int socket6;
  uint8_t open;
  uint32_t interfaces[MDNS_MAX_INTERFACES];  // usable IPv4 interface addresses (network order)
  int interfaceCount;
  uint32_t interfaceRefresh;  // browser time of the last refresh
};

// Clears the record; both sockets -1; not open. NULL allowed.
void Mdns_Browser_Init(Mdns_Browser* browser);
// 0 when at least one socket is open (also when already open); -3 neither; -1 NULL.
int Mdns_Browser_OpenSocket(Mdns_Browser* browser);
// Datagrams sent; 0 not open; -2 no memory or the question cannot be built; -1 NULL.
int Mdns_Browser_Query(Mdns_Browser* browser, const char* service);
// Datagrams read and processed; -1 NULL or not open.
int Mdns_Browser_Poll(Mdns_Browser* browser);
// Stores now and frees every live slot whose expiry is not after it.
void Mdns_Browser_Tick(Mdns_Browser* browser, uint32_t now);
int Mdns_Browser_Count(const Mdns_Browser* browser);
// The index-th live slot in slot order, or NULL.
const Mdns_BrowserSlot* Mdns_Browser_Get(const Mdns_Browser* browser, int index);
// Closes both sockets; the slots stay. NULL allowed.
void Mdns_Browser_CloseSocket(Mdns_Browser* browser);
// Handles one datagram as Poll does; the number of PTR, SRV and TXT records used.
int Mdns_Browser_Process(Mdns_Browser* browser, const uint8_t* datagram, uint32_t length);
