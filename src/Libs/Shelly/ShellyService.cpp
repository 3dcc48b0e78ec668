#include "Libs/Shelly/ShellyService.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/Platform.h"
#include "Libs/Services/ServiceModule.h"
#include "Libs/Settings.h"
#include "Libs/Shelly/ShellyDevice.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"

ShellyService* g_ShellyService = nullptr;

namespace {

constexpr const char* kTag = "ShellyService";

template <typename Fn>
void ForEachShellyDevice(Fn&& fn)
{
  if (!g_VirtualManager) return;
  for (LinkedListNode* n = g_VirtualManager->devices.first; n;) {
    auto* device = static_cast<VirtualDevice*>(n->item);
    n = n->next;
    if (device->model && std::strcmp(device->model->typeName, Shelly_TYPE_NAME) == 0) fn(device);
  }
}

void Query(ShellyService* service)
{
  if (!service->mdnsOpen || !Settings_ShellyDiscovery()) return;
  Mdns_Browser_Query(&service->browser, ShellyService_MDNS_SHELLY);
  Mdns_Browser_Query(&service->browser, ShellyService_MDNS_HTTP);
}

bool Private(uint32_t address)
{
  return (address >> 24) == 10 || (address >> 20) == ((172u << 4) | 1u) || (address >> 16) == ((192u << 8) | 168u);
}

void CollectMdns(ShellyService* service)
{
  for (int i = 0; i < Mdns_Browser_Count(&service->browser); ++i) {
    const Mdns_BrowserSlot* slot = Mdns_Browser_Get(&service->browser, i);
    if (!slot || !slot->hasIPv4) continue;
    std::string name(slot->name), host(slot->host);
    for (std::string* text : {&name, &host})
      for (char& c : *text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    if (name.find("shelly") == std::string::npos && host.find("shelly") == std::string::npos) continue;
    char address[ShellyService_ADDRESS_MAX + 1];
    std::snprintf(address, sizeof address, "%u.%u.%u.%u", slot->ipv4[0], slot->ipv4[1], slot->ipv4[2], slot->ipv4[3]);
    ShellyService_QueueTarget(service, address);
  }
}

// The next probe target: the queue first, then the subnet walk.
bool NextTarget(ShellyService* service, char* out, size_t size)
{
  if (service->targetRead < service->targetCount) {
    std::snprintf(out, size, "%s", service->targets[service->targetRead++]);
    return true;
  }
  while (service->subnetIndex < service->subnetCount) {
    ShellySubnet& subnet = service->subnets[service->subnetIndex];
    if (subnet.next > subnet.last) {
      service->subnetIndex++;
      continue;
    }
    const uint32_t host = subnet.next++;
    if (host == subnet.own) continue;
    std::snprintf(out, size, "%s%u", subnet.prefix, host);
    return true;
  }
  return false;
}

void StartProbes(ShellyService* service)
{
  while (service->probesInFlight < ShellyService_PROBES) {
    int slot = 0;
    while (slot < ShellyService_PROBES && service->probes[slot].inUse)
      ++slot;
    if (slot == ShellyService_PROBES) return;
    char address[ShellyService_ADDRESS_MAX + 1];
    if (!NextTarget(service, address, sizeof address)) return;
    ShellyProbe& probe = service->probes[slot];
    std::snprintf(probe.address, sizeof probe.address, "%s", address);
    SimpleHTTPClient_Config config{};
    std::snprintf(config.url, sizeof config.url, "http://%s/shelly", address);
    config.user = &probe;
    config.callback = ShellyService_OnIdentify;
    config.timeout = ShellyService_PROBE_TIMEOUT_MS;
    config.quiet = 1;
    if (SimpleHTTPClient_GETEx(&config, &probe.client) != 0) continue;
    probe.inUse = 1;
    service->probesInFlight++;
  }
}

bool Walked(const ShellyService* service) { return service->subnetIndex >= service->subnetCount; }

json_t* FoundJSON(const ShellyFound& found)
{
  const ShellyIdentity& id = found.identity;
  const char* model = id.gen == 1 ? id.type : (id.app[0] ? id.app : id.model);
  return json_pack("{s:s,s:i,s:s,s:s,s:s,s:s,s:s,s:s,s:s,s:s,s:b}", "mac", id.mac, "gen", id.gen, "model", model,
                   "type", id.type, "app", id.app, "profile", id.profile, "name", found.name, "image", found.image,
                   "ip", found.address, "vendor", "SHELLY", "auth", id.auth);
}

int Start(void* context)
{
  auto* service = static_cast<ShellyService*>(context);
  if (ShellyDescriptor_Load() != 0)
    VLOG(VLOG_LEVEL_ERR, kTag, "ShellyDescriptor_Load failed (continuing with empty catalog)");
  Shelly_Register();
  if (VirtualModel* model = VirtualManager_GetModel(Shelly_TYPE_NAME)) {
    model->owner = service;
    model->scan = ShellyService_ModelScan;
  }
  Mdns_Browser_Init(&service->browser);
  service->mdnsOpen = 0;
  if (Settings_ShellyDiscovery()) {
    if (Mdns_Browser_OpenSocket(&service->browser) == 0)
      service->mdnsOpen = 1;
    else
      VLOG(VLOG_LEVEL_ERR, kTag, "Mdns_Browser_OpenSocket failed");
  }
  return 0;
}

int Stop(void* context)
{
  auto* service = static_cast<ShellyService*>(context);
  if (service->mdnsOpen) Mdns_Browser_CloseSocket(&service->browser);
  service->mdnsOpen = 0;
  ShellyDescriptor_Dispose();
  return 0;
}

constexpr ServiceModuleTable kTable{ShellyService_UUID,
                                    ShellyService_NAME,
                                    ShellyService_ICON,
                                    1,
                                    kTag,
                                    "Services_Register failed: %d",
                                    Start,
                                    nullptr,
                                    nullptr,
                                    ShellyService_Work,
                                    Stop,
                                    nullptr};

}  // namespace

int ShellyService_Initialize()
{
  return ServiceModule_Create(&g_ShellyService, kTable,
                              [](ShellyService* service) { Mdns_Browser_Init(&service->browser); });
}

void ShellyService_Dispose()
{
  ServiceModule_Destroy(&g_ShellyService, kTable, [](ShellyService* service) {
    for (ShellyProbe& probe : service->probes)
      if (probe.inUse && probe.client) SimpleHTTPClient_Abort(probe.client);
    // The point bus outlives the service: its devices drop their drivers now.
    ForEachShellyDevice([](VirtualDevice* device) { Shelly_Destroy(nullptr, device->id.text); });
    if (VirtualModel* model = VirtualManager_GetModel(Shelly_TYPE_NAME); model && model->owner == service) {
      model->owner = nullptr;
      model->scan = nullptr;
    }
    Mdns_Browser_CloseSocket(&service->browser);
  });
}

int ShellyService_QueueTarget(ShellyService* service, const char* address)
{
  if (!Shelly_IsIPv4(address) || service->targetCount == ShellyService_TARGETS) return 0;
  for (int i = 0; i < service->targetCount; ++i)
    if (std::strcmp(service->targets[i], address) == 0) return 0;
  std::snprintf(service->targets[service->targetCount++], ShellyService_ADDRESS_MAX + 1, "%s", address);
  return 1;
}

int ShellyService_DetectSubnets(ShellyService* service)
{
  service->subnetCount = 0;
  service->subnetIndex = 0;
  if (!Settings_ShellyDiscovery()) return 0;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  for (const ifaddrs* i = list; i && service->subnetCount < ShellyService_SUBNETS; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_netmask) continue;
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & (IFF_LOOPBACK | IFF_POINTOPOINT))) continue;
    const uint32_t address = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    const uint32_t mask = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
    if (!Private(address)) continue;
    char prefix[ShellyService_ADDRESS_MAX + 1];
    std::snprintf(prefix, sizeof prefix, "%u.%u.%u.", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF);
    bool known = false;
    for (int s = 0; s < service->subnetCount; ++s)
      known = known || std::strcmp(service->subnets[s].prefix, prefix) == 0;
    if (known) continue;
    ShellySubnet subnet{};
    std::snprintf(subnet.prefix, sizeof subnet.prefix, "%s", prefix);
    subnet.own = address & 0xFF;
    if ((mask >> 8) == 0xFFFFFF) {
      const uint32_t network = address & mask, broadcast = network | ~mask;
      subnet.next = (network & 0xFF) + 1;
      subnet.last = (broadcast & 0xFF) - 1;
      if ((broadcast & 0xFF) == 0 || subnet.next > subnet.last) continue;
    } else {
      subnet.next = 1;
      subnet.last = 254;
    }
    service->subnets[service->subnetCount++] = subnet;
  }
  freeifaddrs(list);
  return service->subnetCount;
}

void ShellyService_StartSweep(ShellyService* service, uint64_t now, int automatic)
{
  if (service->probesInFlight == 0) {
    // Results a scan request has not collected yet stay: the sweep adds to them.
    if (!service->resultsReady) service->foundCount = 0;
    service->targetCount = 0;
    service->targetRead = 0;
  }
  service->sweeping = 1;
  service->automatic = automatic ? 1 : 0;
  service->earliestEnd = now + ShellyService_SWEEP_MIN_MS;
  ShellyService_DetectSubnets(service);
  Query(service);
  service->lastSweepQuery = now;
}

void ShellyService_ModelScan(void* owner, json_t* request, json_t* devices, uint8_t* done)
{
  auto* service = static_cast<ShellyService*>(owner ? owner : g_ShellyService);
  if (!service) return;
  if (!service->sweeping && !service->resultsReady)
    ShellyService_StartSweep(service, uint64_t(Platform_MonotonicMS()), 0);
  size_t i;
  const json_t* ip;
  json_array_foreach(json_object_get(request, "ips"), i, ip)
  {
    const char* text = json_string_value(ip);
    if (text && *text) ShellyService_QueueTarget(service, text);
  }
  for (int f = 0; f < service->foundCount; ++f)
    json_array_append_new(devices, FoundJSON(service->found[f]));
  if (done) *done = service->sweeping ? 0 : 1;
  if (!service->sweeping) service->resultsReady = 0;
}

int ShellyService_LookupIP(const char* mac, char* out, size_t size)
{
  const ShellyService* service = g_ShellyService;
  if (!service || !mac || !*mac || !out || size == 0) return 0;
  for (int f = 0; f < service->foundCount; ++f) {
    const ShellyFound& found = service->found[f];
    if (found.address[0] && strcasecmp(found.identity.mac, mac) == 0) {
      std::snprintf(out, size, "%s", found.address);
      return 1;
    }
  }
  return 0;
}

void ShellyService_OnIdentify(void* slot, int status, SimpleHTTPClient* client)
{
  if (status == SIMPLEHTTP_STATUS_PROGRESS) return;
  auto* probe = static_cast<ShellyProbe*>(slot);
  ShellyService* service = g_ShellyService;
  if (service && status == SIMPLEHTTP_STATUS_SUCCESS && client->response.unread > 0) {
    ShellyIdentity identity;
    if (ShellyIdentity_Parse(reinterpret_cast<const char*>(client->response.readCursor), &identity) == 0 &&
        identity.mac[0]) {
      int index = 0;
      while (index < service->foundCount && std::strcmp(service->found[index].identity.mac, identity.mac) != 0)
        ++index;
      if (index < ShellyService_FOUND) {
        if (index == service->foundCount) service->foundCount++;
        ShellyFound& found = service->found[index];
        std::snprintf(found.address, sizeof found.address, "%s", probe->address);
        found.identity = identity;
        const json_t* entry = ShellyDescriptor_Match(&identity);
        const char* name = json_string_value(json_object_get(entry, "name"));
        const char* image = json_string_value(json_object_get(entry, "image"));
        std::snprintf(found.name, sizeof found.name, "%s", name ? name : "Shelly");
        std::snprintf(found.image, sizeof found.image, "%s", image ? image : "shelly_generic");
      }
    }
  }
  probe->inUse = 0;
  probe->client = nullptr;
  if (service) service->probesInFlight--;
}

int ShellyService_Work(void* context, uint64_t now)
{
  auto* service = static_cast<ShellyService*>(context);
  const bool mdns = service->mdnsOpen && Settings_ShellyDiscovery();
  if (mdns) {
    Mdns_Browser_Poll(&service->browser);
    Mdns_Browser_Tick(&service->browser, uint32_t(now / 1000));
    if (!service->sweeping &&
        (!service->backgroundQueried || now - service->lastBackgroundQuery >= ShellyService_BACKGROUND_QUERY_MS)) {
      Query(service);
      service->lastBackgroundQuery = now;
      service->backgroundQueried = 1;
    }
  }
  if (service->sweeping) {
    if (now - service->lastSweepQuery >= ShellyService_SWEEP_QUERY_MS) {
      Query(service);
      service->lastSweepQuery = now;
    }
    if (mdns) CollectMdns(service);
    StartProbes(service);
    if (now >= service->earliestEnd && service->probesInFlight == 0 && service->targetRead >= service->targetCount &&
        Walked(service)) {
      service->sweeping = 0;
      if (!service->automatic) service->resultsReady = 1;
      service->automatic = 0;
    }
  }
  bool anyDevice = false, unresolved = false;
  const Mdns_Browser* browser = &service->browser;
  ForEachShellyDevice([&](VirtualDevice* device) {
    anyDevice = true;
    auto* driver = static_cast<ShellyDevice*>(device->modelData);
    if (!driver) return;
    ShellyDevice_Work(driver, browser, now);
    unresolved = unresolved || ShellyDevice_IsUnresolved(driver);
  });
  if (unresolved && !service->sweeping && now >= service->nextAutoSweep) {
    ShellyService_StartSweep(service, now, 1);
    service->nextAutoSweep = now + ShellyService_AUTO_SWEEP_MS;
  }
  return !service->sweeping && !anyDevice ? 1 : 0;
}
