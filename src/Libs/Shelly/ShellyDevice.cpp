#include "Libs/Shelly/ShellyDevice.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "Libs/DNS/Vorn_MDNS_Browser.h"
#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/Shelly/ShellyDescriptor.h"
#include "Libs/Shelly/ShellyService.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"

namespace {

constexpr const char* kTag = "ShellyDevice";

void Copy(char* out, size_t size, const char* text) { std::snprintf(out, size, "%s", text ? text : ""); }

const char* Text(const json_t* object, const char* key)
{
  const char* text = json_string_value(json_object_get(object, key));
  return text ? text : "";
}

bool Contains(const std::string& haystack, const std::string& needle)
{
  return !needle.empty() && haystack.find(needle) != std::string::npos;
}

std::string Lower(const char* text)
{
  std::string out(text ? text : "");
  for (char& c : out)
    c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void StoreAddress(ShellyDevice* driver, const char* address, uint64_t now)
{
  const bool changed = std::strcmp(driver->address, address) != 0;
  Copy(driver->address, sizeof driver->address, address);
  driver->addressValidUntil = now + ShellyDevice_ADDRESS_VALID_MS;
  if (!changed) return;
  driver->nextVerification = now + ShellyDevice_VERIFY_MS;
  driver->failures = 0;
  if (json_t* data = json_object_get(driver->device->json, "data")) {
    json_object_set_new(data, "ip", json_string(driver->address));
    VirtualDevice_SaveFile(driver->device, VirtualDevice_URGENCY_SETTINGS);
  }
}

void Failed(ShellyDevice* driver)
{
  driver->addressValidUntil = 0;
  driver->failures++;
}

void OnAnswer(void* user, int status, SimpleHTTPClient* client)
{
  if (status == SIMPLEHTTP_STATUS_PROGRESS) return;
  auto* request = static_cast<ShellyRequest*>(user);
  ShellyDevice* driver = request->driver;
  std::erase(driver->inFlight, client);
  driver->answering = 1;
  if (driver->device) {
    const char* body =
        client->response.unread > 0 ? reinterpret_cast<const char*>(client->response.readCursor) : nullptr;
    if (status != SIMPLEHTTP_STATUS_SUCCESS) {
      Failed(driver);
    } else if (request->kind == ShellyRequest_VERIFY) {
      ShellyIdentity identity;
      ShellyIdentity_Parse(body, &identity);
      if (driver->mac[0] && strcasecmp(identity.mac, driver->mac) != 0) {
        VLOG(VLOG_LEVEL_WRN, kTag, "%s now answers for mac=%s, expected mac=%s — dropping address and rescanning",
             driver->address, identity.mac, driver->mac);
        driver->address[0] = '\0';
        driver->addressValidUntil = 0;
      } else {
        driver->failures = 0;
      }
    } else {
      driver->failures = 0;
      if (request->kind == ShellyRequest_POLL && body) {
        const ShellyLeg& leg = driver->legs[request->leg];
        json_t* json = json_loads(body, JSON_DECODE_ANY, nullptr);
        ComValue value;
        ComValue_Clear(&value);
        if (json && ShellyDescriptor_ExtractValue(json, leg.jsonPath, leg.type, &value) == 0)
          VirtualPoint_SetValue(leg.point, &value);
        json_decref(json);
      }
    }
  }
  driver->answering = 0;
  if (!driver->device) delete driver;  // destroyed while this answer was handled
}

void Fetch(ShellyDevice* driver, const char* path, ShellyRequest* request)
{
  SimpleHTTPClient_Config config{};
  std::snprintf(config.url, ShellyDevice_URL_SIZE, "http://%s%s", driver->address, path);
  config.user = request;
  config.callback = OnAnswer;
  config.timeout = ShellyDevice_REQUEST_TIMEOUT_MS;
  if (driver->user[0]) {
    config.authType = SIMPLEHTTP_AUTH_AUTO;
    Copy(config.username, sizeof config.username, driver->user);
    Copy(config.password, sizeof config.password, driver->password);
  }
  SimpleHTTPClient* client = nullptr;
  const int started = SimpleHTTPClient_GETEx(&config, &client);
  std::memset(config.password, 0, sizeof config.password);
  if (started != 0 || !client) {
    Failed(driver);
    return;
  }
  driver->inFlight.push_back(client);
}

// The first mDNS record whose instance or host name holds the MAC or its last 6 characters.
bool FromMdns(const ShellyDevice* driver, const Mdns_Browser* browser, char* out, size_t size)
{
  if (!browser || !driver->mac[0]) return false;
  const std::string mac = Lower(driver->mac);
  const std::string tail = mac.size() > 6 ? mac.substr(mac.size() - 6) : mac;
  for (int i = 0; i < Mdns_Browser_Count(browser); ++i) {
    const Mdns_BrowserSlot* slot = Mdns_Browser_Get(browser, i);
    if (!slot || !slot->hasIPv4) continue;
    const std::string name = Lower(slot->name), host = Lower(slot->host);
    if (!Contains(name, mac) && !Contains(name, tail) && !Contains(host, mac) && !Contains(host, tail)) continue;
    std::snprintf(out, size, "%u.%u.%u.%u", slot->ipv4[0], slot->ipv4[1], slot->ipv4[2], slot->ipv4[3]);
    return true;
  }
  return false;
}

VirtualPoint* MakePoint(VirtualDevice* device, const std::string& name, int direction, int type)
{
  VirtualPoint* point = nullptr;
  if (VirtualDevice_GetPoint(device, name.c_str(), &point) == 0) return point;
  json_t* json = json_pack("{s:s,s:i,s:i}", "name", name.c_str(), "direction", direction, "type", type);
  if (!json || VirtualDevice_CreatePoint(device, json, &point) != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Shelly_Create: CreatePoint(%s) failed", name.c_str());
    return nullptr;
  }
  return point;
}

int TypeOf(const json_t* side)
{
  const json_t* type = json_object_get(side, "type");
  return json_is_integer(type) ? int(json_integer_value(type)) : ShellyDescriptor_DEFAULT_TYPE;
}

}  // namespace

int Shelly_IsIPv4(const char* text)
{
  in_addr address{};
  return text && *text && std::strlen(text) <= ShellyDevice_ADDRESS_MAX && inet_pton(AF_INET, text, &address) == 1 ? 1
                                                                                                                   : 0;
}

int Shelly_Register()
{
  if (VirtualManager_GetModel(Shelly_TYPE_NAME)) return 0;
  VirtualModel* model = VirtualManager_RegisterModel(nullptr, "device", Shelly_TYPE_NAME, Shelly_DESCRIPTION);
  if (!model) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Shelly_Register: RegisterModel failed");
    return -1;
  }
  model->privateData = 1;
  model->create = Shelly_Create;
  model->destroy = Shelly_Destroy;
  return 0;
}

int Shelly_Create(VirtualModel*, void*, json_t* data, VirtualDevice* device)
{
  auto* driver = new (std::nothrow) ShellyDevice{};
  if (!driver) return -1;
  driver->device = device;
  Copy(driver->mac, sizeof driver->mac, Text(data, "mac"));
  for (char* c = driver->mac; *c; ++c)
    *c = char(std::toupper(static_cast<unsigned char>(*c)));
  const json_t* gen = json_object_get(data, "gen");
  driver->gen = json_is_integer(gen) ? int32_t(json_integer_value(gen)) : 1;
  if (Shelly_IsIPv4(Text(data, "ip"))) Copy(driver->address, sizeof driver->address, Text(data, "ip"));
  Copy(driver->user, sizeof driver->user, Text(data, "auth_user"));
  Copy(driver->password, sizeof driver->password, Text(data, "auth_pass"));
  driver->auth = driver->user[0] ? 1 : 0;
  driver->verify = {driver, ShellyRequest_VERIFY, -1};

  ShellyIdentity identity{};
  identity.gen = driver->gen;
  Copy(identity.type, sizeof identity.type, Text(data, "type"));
  Copy(identity.app, sizeof identity.app, Text(data, "app"));
  Copy(identity.model, sizeof identity.model, Text(data, "model"));
  Copy(identity.profile, sizeof identity.profile, Text(data, "profile"));
  const json_t* entry = ShellyDescriptor_Match(&identity);
  if (const char* image = json_string_value(json_object_get(entry, "image")); image && data)
    json_object_set_new(data, "image", json_string(image));

  size_t i;
  const json_t* item;
  json_array_foreach(json_object_get(entry, "points"), i, item)
  {
    const char* name = json_string_value(json_object_get(item, "name"));
    if (!name) continue;
    const json_t* out = json_object_get(item, "out");
    const json_t* in = json_object_get(item, "in");
    const struct {
      const json_t* side;
      bool output;
    } sides[] = {{out, true}, {in, false}};
    for (const auto& side : sides) {
      if (!side.side || driver->legCount == ShellyDevice_LEGS) continue;
      const std::string pointName = !side.output && out ? std::string(name) + "_state" : std::string(name);
      const int type = TypeOf(side.side);
      VirtualPoint* point = MakePoint(device, pointName, side.output ? VirtualPoint_INPUT : VirtualPoint_OUTPUT, type);
      if (!point) continue;
      const int index = driver->legCount++;
      ShellyLeg& leg = driver->legs[index];
      leg.device = driver;
      leg.point = point;
      leg.isOutput = side.output ? 1 : 0;
      leg.type = uint8_t(type);
      Copy(leg.setTemplate, sizeof leg.setTemplate, Text(side.side, "set"));
      Copy(leg.pollPath, sizeof leg.pollPath, Text(side.side, "poll"));
      Copy(leg.jsonPath, sizeof leg.jsonPath, Text(side.side, "path"));
      const json_t* interval = json_object_get(side.side, "interval");
      leg.interval =
          json_is_integer(interval) ? uint32_t(json_integer_value(interval)) : ShellyDescriptor_DEFAULT_INTERVAL_MS;
      leg.request = {driver, leg.isOutput ? ShellyRequest_COMMAND : ShellyRequest_POLL, index};
    }
  }
  device->modelData = driver;
  return 0;
}

int Shelly_Destroy(void*, const char* deviceId)
{
  VirtualDevice* device = nullptr;
  if (VirtualManager_GetDeviceByID(deviceId, &device) != 0) return -1;
  auto* driver = static_cast<ShellyDevice*>(device->modelData);
  device->modelData = nullptr;
  if (!driver) return 0;
  std::memset(driver->password, 0, sizeof driver->password);
  for (SimpleHTTPClient* client : driver->inFlight)
    SimpleHTTPClient_Abort(client);
  driver->inFlight.clear();
  driver->device = nullptr;
  if (!driver->answering) delete driver;
  return 0;
}

void ShellyDevice_Work(ShellyDevice* driver, const Mdns_Browser* browser, uint64_t now)
{
  if (!driver->device) return;
  if (!driver->address[0] || now >= driver->addressValidUntil) {
    char found[ShellyDevice_ADDRESS_MAX + 1] = "";
    if (FromMdns(driver, browser, found, sizeof found) || ShellyService_LookupIP(driver->mac, found, sizeof found))
      StoreAddress(driver, found, now);
  }
  if (!driver->address[0]) {
    if (now >= driver->nextNoAddressWarning) {
      driver->nextNoAddressWarning = now + ShellyDevice_NO_ADDRESS_WARNING_MS;
      VLOG(VLOG_LEVEL_WRN, kTag,
           "mac=%s has no known IP (mDNS miss, no scan result) — commands and polls are being skipped", driver->mac);
    }
    return;
  }
  if (now >= driver->nextVerification) {
    driver->nextVerification = now + ShellyDevice_VERIFY_MS;
    Fetch(driver, "/shelly", &driver->verify);
  }
  for (int i = 0; i < driver->legCount && driver->address[0]; ++i) {
    ShellyLeg& leg = driver->legs[i];
    if (!leg.isOutput) {
      if (now < leg.nextPoll) continue;
      leg.nextPoll = now + leg.interval;
      Fetch(driver, leg.pollPath, &leg.request);
      continue;
    }
    if (!leg.setTemplate[0]) continue;
    ComValue value;
    if (VirtualPoint_GetValue(leg.point, &value) != 0) continue;
    char command[ShellyDevice_COMMAND_SIZE];
    ShellyDescriptor_FormatURL(command, sizeof command, leg.setTemplate, &value);
    Fetch(driver, command, &leg.request);
  }
}

int ShellyDevice_IsUnresolved(const ShellyDevice* driver)
{
  return !driver->address[0] || driver->failures > ShellyDevice_FAILURES_UNRESOLVED ? 1 : 0;
}
