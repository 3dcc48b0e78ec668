#include "Libs/DNS/Vorn_MDNS_Browser.h"

#include "Libs/DNS/Vorn_MDNS_Record.h"
#include "Libs/Platform.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <ifaddrs.h>
#include <memory>
#include <net/if.h>
#include <new>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

void Mdns_Browser_Init(Mdns_Browser* browser)
{
  if (browser == nullptr) return;
  std::memset(browser, 0, sizeof(*browser));
  browser->socket4 = -1;
  browser->socket6 = -1;
}

// Refreshes the usable interface list (up, not loopback, multicast, IPv4 not 0), at most
// every 10 s while it is not empty. True when the list changed.
static bool Mdns_RefreshInterfaces(Mdns_Browser* browser)
{
  if (browser->interfaceCount > 0 && browser->now - browser->interfaceRefresh < MDNS_INTERFACE_REFRESH_S) return false;
  browser->interfaceRefresh = browser->now;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  uint32_t found[MDNS_MAX_INTERFACES];
  int count = 0;
  for (ifaddrs* entry = list; entry != nullptr && count < MDNS_MAX_INTERFACES; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    unsigned flags = entry->ifa_flags;
    if (!(flags & IFF_UP) || (flags & IFF_LOOPBACK) || !(flags & IFF_MULTICAST)) continue;
    uint32_t address = reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
    if (address == 0 || std::find(found, found + count, address) != found + count) continue;
    found[count++] = address;
  }
  freeifaddrs(list);
  bool changed = count != browser->interfaceCount || !std::equal(found, found + count, browser->interfaces);
  if (changed) {
    std::copy(found, found + count, browser->interfaces);
    browser->interfaceCount = count;
  }
  return changed;
}

static void Mdns_JoinInterfaces(Mdns_Browser* browser)
{
  for (int i = 0; i < browser->interfaceCount; i++) {
    ip_mreq request{};
    inet_pton(AF_INET, MDNS_GROUP_IPV4, &request.imr_multiaddr);
    request.imr_interface.s_addr = browser->interfaces[i];
    (void)setsockopt(browser->socket4, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request));
  }
}

static int Mdns_ReusableSocket(int family)
{
  int fd = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
  return fd;
}

int Mdns_Browser_OpenSocket(Mdns_Browser* browser)
{
  if (browser == nullptr) return -1;
  if (browser->open) return 0;

  int fd = Mdns_ReusableSocket(AF_INET);
  if (fd >= 0) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(MDNS_PORT);
    ip_mreq request{};
    inet_pton(AF_INET, MDNS_GROUP_IPV4, &request.imr_multiaddr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request)) != 0) {
      close(fd);
    } else {
      browser->socket4 = fd;
      Platform_WatchDescriptor(fd, 0);
      Mdns_RefreshInterfaces(browser);
      Mdns_JoinInterfaces(browser);
    }
  }

  fd = Mdns_ReusableSocket(AF_INET6);
  if (fd >= 0) {
    int one = 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(MDNS_PORT);
    ipv6_mreq request{};
    inet_pton(AF_INET6, MDNS_GROUP_IPV6, &request.ipv6mr_multiaddr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &request, sizeof(request)) != 0) {
      close(fd);
    } else {
      browser->socket6 = fd;
      Platform_WatchDescriptor(fd, 0);
    }
  }
  browser->open = browser->socket4 >= 0 || browser->socket6 >= 0;
  return browser->open ? 0 : -3;
}

void Mdns_Browser_CloseSocket(Mdns_Browser* browser)
{
  if (browser == nullptr) return;
  for (int fd : {browser->socket4, browser->socket6}) {
    if (fd < 0) continue;
    Platform_UnwatchDescriptor(fd);
    close(fd);
  }
  browser->socket4 = browser->socket6 = -1;
  browser->open = 0;
}

int Mdns_Browser_Query(Mdns_Browser* browser, const char* service)
{
  if (browser == nullptr || service == nullptr) return -1;
  if (!browser->open) return 0;
  std::unique_ptr<uint8_t[]> message(new (std::nothrow) uint8_t[MDNS_DATAGRAM_SIZE]);
  std::unique_ptr<DNS_Builder> builder(new (std::nothrow) DNS_Builder);
  if (!message || !builder) return -2;
  if (DNS_Builder_BeginQuery(builder.get(), message.get(), MDNS_DATAGRAM_SIZE, 0) != 0 ||
      DNS_AppendQuestion(builder.get(), service, DNS_TYPE_PTR, DNS_CLASS_IN, 0) != 0)
    return -2;
  int length = DNS_Builder_Finish(builder.get());
  if (length < 0) return -2;

  int sent = 0;
  if (browser->socket4 >= 0 && length > 0) {
    if (Mdns_RefreshInterfaces(browser)) Mdns_JoinInterfaces(browser);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(MDNS_PORT);
    inet_pton(AF_INET, MDNS_GROUP_IPV4, &group.sin_addr);
    auto send = [&] {
      return sendto(browser->socket4, message.get(), size_t(length), 0, reinterpret_cast<sockaddr*>(&group),
                    sizeof(group)) > 0;
    };
    if (browser->interfaceCount == 0) {
      sent += send();
    } else {
      for (int i = 0; i < browser->interfaceCount; i++) {
        in_addr interface {
          browser->interfaces[i]
        };
        if (setsockopt(browser->socket4, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof(interface)) == 0)
          sent += send();
      }
    }
  }
  if (browser->socket6 >= 0) {
    sockaddr_in6 group{};
    group.sin6_family = AF_INET6;
    group.sin6_port = htons(MDNS_PORT);
    inet_pton(AF_INET6, MDNS_GROUP_IPV6, &group.sin6_addr);
    sent += sendto(browser->socket6, message.get(), size_t(length), 0, reinterpret_cast<sockaddr*>(&group),
                   sizeof(group)) > 0;
  }
  return sent;
}

// The slot of an instance name: the live one of that name, else a new one (the first free,
// or the one dying first). Its life is only ever extended.
static Mdns_BrowserSlot* Mdns_Touch(Mdns_Browser* browser, const char* name, uint32_t ttl)
{
  Mdns_BrowserSlot* slot = nullptr;
  for (auto& candidate : browser->slots)
    if (candidate.expiry != 0 && strcasecmp(candidate.name, name) == 0) slot = &candidate;
  if (slot == nullptr) {
    for (auto& candidate : browser->slots)
      if (candidate.expiry == 0) {
        slot = &candidate;
        break;
      }
    if (slot == nullptr) {
      slot = &browser->slots[0];
      for (auto& candidate : browser->slots)
        if (candidate.expiry < slot->expiry) slot = &candidate;
    }
    std::memset(slot, 0, sizeof(*slot));
    if (std::strlen(name) < MDNS_NAME_SIZE) std::strcpy(slot->name, name);
  }
  uint64_t expiry = uint64_t(browser->now) + ttl;
  uint32_t wanted = expiry > UINT32_MAX ? UINT32_MAX : uint32_t(expiry);
  if (wanted > slot->expiry) slot->expiry = wanted;
  if (slot->expiry == 0) slot->expiry = 1;
  return slot;
}

int Mdns_Browser_Process(Mdns_Browser* browser, const uint8_t* datagram, uint32_t length)
{
  DNS_Reader reader;
  if (browser == nullptr || DNS_Query_Begin(&reader, datagram, length) != 0) return 0;
  auto record = std::make_unique<DNS_Record>();
  int handled = 0;
  while (DNS_Reader_NextRecord(&reader, record.get()) == 1) {
    const DNS_Record& r = *record;
    if (r.type == DNS_TYPE_PTR) {
      Mdns_Touch(browser, r.data.ptr, r.ttl);
    } else if (r.type == DNS_TYPE_SRV) {
      Mdns_BrowserSlot* slot = Mdns_Touch(browser, r.name, r.ttl);
      if (std::strlen(r.data.srv.target) < MDNS_NAME_SIZE) std::strcpy(slot->host, r.data.srv.target);
      slot->port = r.data.srv.port;
    } else if (r.type == DNS_TYPE_TXT) {
      Mdns_BrowserSlot* slot = Mdns_Touch(browser, r.name, r.ttl);
      slot->txtLength = std::min<uint32_t>(r.data.txt.length, MDNS_TXT_SIZE);
      std::memcpy(slot->txt, r.data.txt.data, slot->txtLength);
    } else {
      continue;
    }
    handled++;
  }
  // Addresses second: they belong to hosts that SRV records named, in any order.
  DNS_Query_Begin(&reader, datagram, length);
  while (DNS_Reader_NextRecord(&reader, record.get()) == 1) {
    const DNS_Record& r = *record;
    if (r.type != DNS_TYPE_A && r.type != DNS_TYPE_AAAA) continue;
    for (auto& slot : browser->slots) {
      if (slot.expiry == 0 || slot.host[0] == '\0' || strcasecmp(slot.host, r.name) != 0) continue;
      if (r.type == DNS_TYPE_A) {
        std::memcpy(slot.ipv4, r.data.a, 4);
        slot.hasIPv4 = 1;
      } else {
        std::memcpy(slot.ipv6, r.data.aaaa, 16);
        slot.hasIPv6 = 1;
      }
    }
  }
  return handled;
}

int Mdns_Browser_Poll(Mdns_Browser* browser)
{
  if (browser == nullptr || !browser->open) return -1;
  auto datagram = std::make_unique<uint8_t[]>(MDNS_DATAGRAM_SIZE);
  int read = 0;
  for (int fd : {browser->socket4, browser->socket6}) {
    // Read only what the worker's wait reported: no empty reads on a quiet network.
    if (fd < 0 || !Platform_DescriptorPending(fd)) continue;
    ssize_t n;
    while ((n = recv(fd, datagram.get(), MDNS_DATAGRAM_SIZE, 0)) >= 0) {
      read++;
      Mdns_Browser_Process(browser, datagram.get(), uint32_t(n));
    }
    Platform_DescriptorUsed(fd, 0);
  }
  return read;
}

void Mdns_Browser_Tick(Mdns_Browser* browser, uint32_t now)
{
  if (browser == nullptr) return;
  browser->now = now;
  for (auto& slot : browser->slots)
    if (slot.expiry != 0 && slot.expiry <= now) std::memset(&slot, 0, sizeof(slot));
}

int Mdns_Browser_Count(const Mdns_Browser* browser)
{
  if (browser == nullptr) return 0;
  int count = 0;
  for (const auto& slot : browser->slots)
    count += slot.expiry != 0;
  return count;
}

const Mdns_BrowserSlot* Mdns_Browser_Get(const Mdns_Browser* browser, int index)
{
  if (browser == nullptr || index < 0) return nullptr;
  for (const auto& slot : browser->slots)
    if (slot.expiry != 0 && index-- == 0) return &slot;
  return nullptr;
}
