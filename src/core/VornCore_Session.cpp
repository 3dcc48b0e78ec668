// The core session ("Discover", "Hardware", "Read", "Write", "GetRights", "SetRights") and
// the home network with its "Network" method; the alert mail list of the central data.
#include "core/VornCoreRuntime.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "Libs/Auth/Auth_Client.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/JSON/JSON.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Authorize.h"
#include "Libs/OwnerTrust/OwnerTrust_CloudSync.h"
#include "Libs/OwnerTrust/OwnerTrust_Module.h"
#include "Libs/OwnerTrust/OwnerTrust_Rights.h"
#include "Libs/OwnerTrust/OwnerTrust_Share.h"
#include "Libs/Services/Services.h"
#include "Libs/VLog/VLog.h"
#include "Libs/ota.h"
#include "Libs/wCom/Client/CloudClient.h"
#include "Libs/wCom/Client/CloudClientNetwork.h"
#include "Libs/wCom/Client/CloudClientSession.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComSession.h"

namespace {

constexpr const char* kTag = "VornCore";
constexpr uint64_t k_homeReplyTimeout = 2000;
constexpr int k_homeReplyRetries = 1;

const char* Method(const ComMessage* message)
{
  return message->method.type == ComValue_Type_STRING ? reinterpret_cast<const char*>(message->method.data) : nullptr;
}

const char* StateText(int state)
{
  return state == OwnerTrust_State_VERIFIED ? "verified" : state == OwnerTrust_State_PENDING ? "pending" : "unowned";
}

json_t* Ownership()
{
  uuid owner{};
  const bool hasOwner = OwnerTrust_GetOwnerId(&owner) == 0;
  json_t* owners = json_array();
  for (int i = 0; i < OwnerTrust_OwnerCount(); ++i) {
    OwnerTrustOwnerInfo info{};
    if (OwnerTrust_GetOwner(i, &info) != 0) continue;
    json_array_append_new(owners, json_pack("{s:s, s:s, s:i, s:s}", "uuid", info.id.text, "mail", info.mail, "keyType",
                                            int(info.keyType), "state", StateText(info.state)));
  }
  const int caps = OwnerTrust_Module_Capabilities();
  json_t* capabilities = json_pack(
      "{s:i, s:b, s:b, s:b, s:b}", "v", 1, "multiOwner", (caps & OwnerTrust_Cap_MULTI_OWNER) != 0,
      "ownerAddOverSession", (caps & OwnerTrust_Cap_OWNER_ADD_OVER_SESSION) != 0, "resetRequiredForNewOwner",
      (caps & OwnerTrust_Cap_RESET_REQUIRED_FOR_NEW_OWNER) != 0, "transfer", (caps & OwnerTrust_Cap_TRANSFER) != 0);
  return json_pack("{s:s, s:s, s:i, s:o, s:o}", "state", StateText(OwnerTrust_GetState()), "owner",
                   hasOwner ? owner.text : "", "deniedCerts", OwnerTrust_CloudSync_GetDeniedCerts(), "owners", owners,
                   "capabilities", capabilities);
}

json_t* Discover()
{
  const json_t* config = g_VornCore.config;
  const json_t* location = json_object_get(config, "location");
  return json_pack("{s:s, s:s, s:o}", "name", JSON_getString(config, "name", "No name", nullptr), "location",
                   json_is_string(location) ? json_string_value(location) : "", "ownership", Ownership());
}

// Online with the cloud: the authentication client's encrypted session to its server is
// established.
bool CloudOnline() { return g_AuthClient != nullptr && g_AuthClient->encryptedSession != nullptr; }

json_t* Hardware()
{
  const json_t* config = g_VornCore.config;
  return json_pack("{s:s, s:{s:s, s:i, s:b}, s:{s:i, s:b, s:s, s:s}, s:{s:b, s:b}}", "name",
                   JSON_getString(config, "name", "Vorn Device", nullptr), "hardware", "type", ComID_DeviceTypeUUID,
                   "revision", 1, "pro", 0, "software", "version", VornCore_SOFTWARE_VERSION, "ota", g_OTA ? 1 : 0,
                   "channel", JSON_getString(config, "software/channel", "stable", nullptr), "tree", "software",
                   "connection", "cloud", CloudOnline() ? 1 : 0, "wifi", 0);
}

json_t* Read(const ComMessage* message)
{
  json_t* reply = json_copy(g_VornCore.config ? g_VornCore.config : json_object());
  json_t* services = json_array();
  // Owner-only services' settings go to owners only.
  const bool owner = OwnerTrust_AuthorizeMessage(message, OwnerTrust_Scope_OWNER) == 1;
  if (LinkedList* list = Services_GetList()) {
    for (LinkedListNode* node = list->first; node; node = node->next) {
      auto* service = static_cast<Service*>(node->item);
      if (service->ownerOnly && !owner) continue;
      if (!json_is_object(json_object_get(service->configuration, "app"))) continue;
      // What the service lets apps read: a secret it keeps (a client key) stays in its file.
      if (json_t* shown = Service_PublicConfig(service); json_is_object(shown))
        json_array_append_new(services, json_pack("{s:s, s:o}", "type", service->identity.text, "config", shown));
      else
        json_decref(shown);
    }
  }
  json_object_set_new(reply, "services_data", services);
  return reply;
}

json_t* Rights()
{
  const char* text = nullptr;
  uint16_t length = 0;
  OwnerTrust_GetRights(&text, &length);
  const bool usable = text && length != 0 && text[length - 1] == '\0';
  return json_pack("{s:i, s:s}", "result", 0, "rights", usable ? text : "");
}

int Write(const ComMessage* message, json_t* request, json_t** reply)
{
  if (OwnerTrust_AuthorizeMessage(message, OwnerTrust_Scope_USER) != 1) return -403;
  // A key the program reads, given another type, would break its readers: nothing is stored.
  if (const char* path = nullptr; VornCore_CheckConfigTypes(request, &path) != 0) {
    VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "Write: refused \"%s\" of the wrong type", path);
    return -1;
  }
  const json_t* tz = JSON_getObject(request, "timezone/TZ");
  if (json_is_string(tz) && !VornCore_IsValidTZ(json_string_value(tz))) {
    VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "Write: refused time zone \"%s\" — not a POSIX TZ rule", json_string_value(tz));
    return -1;
  }
  const bool owner = OwnerTrust_AuthorizeMessage(message, OwnerTrust_Scope_OWNER) == 1;
  if (json_t* list = json_object_get(request, "services_data"); json_is_array(list)) {
    for (size_t i = 0; i < json_array_size(list); ++i) {
      const json_t* element = json_array_get(list, i);
      const char* type = json_string_value(json_object_get(element, "type"));
      json_t* config = json_object_get(element, "config");
      Service* service = nullptr;
      if (!type || !json_is_object(config) || Services_Get(type, &service) != 0) continue;
      if (service->ownerOnly && !owner) {
        VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "Write: refused config for owner-gated service %s", type);
        continue;
      }
      if (char why[Service_REFUSAL_MAX] = ""; Service_CheckConfig(service, config, why, sizeof why) != 0) {
        VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "Write: refused config for service %s: %s", type, why);
        continue;
      }
      if (const int result = Service_SetConfig(service, json_incref(config)); result < 0)
        VLOG(VLOG_LEVEL_ERR, kTag, "Failed to set config for service %s: %i", type, result);
    }
  }
  json_object_del(request, "services_data");
  for (const char* key : {"users", "owner", "rights"})
    json_object_del(request, key);
  // The device's network and software are the owners' to change.
  if (!owner) {
    for (const char* key : {"network", "software"}) {
      if (json_object_get(request, key)) {
        VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "Write: refused \"%s\" from a sender that is not an owner", key);
        json_object_del(request, key);
      }
    }
  }
  if (const int stored = VornCore_UpdateConfig(request); stored != 0) {
    *reply = json_string("VornCore_WriteConfig failed");
    return stored;
  }
  if (json_is_string(tz)) VornCore_ApplyTimeZone(json_string_value(tz));
  *reply = json_incref(g_VornCore.config);
  return 0;
}

int SetRights(const ComMessage* message, const json_t* request, json_t** reply)
{
  if (OwnerTrust_AuthorizeMessage(message, OwnerTrust_Scope_OWNER) != 1) return -403;
  const int result = OwnerTrust_Rights_SetString(JSON_getString(request, "rights", "", nullptr));
  if (result == 0) {
    *reply = Rights();
    return 0;
  }
  VLOG(VLOG_LEVEL_WRN, kTag, "SetRights: %i", result);
  *reply = json_pack("{s:i, s:s}", "result", result, "error",
                     result == -1   ? "malformed"
                     : result == -2 ? "too_large"
                                    : "persist_failed");
  return 0;
}

}  // namespace

int VornCore_JSONMessageReceived(void*, ComMessage* message, json_t* request, json_t** reply, uint64_t)
{
  const char* method = message ? Method(message) : nullptr;
  if (!method) return -1;
  if (std::strcmp(method, "Discover") == 0) {
    *reply = Discover();
    return 0;
  }
  if (std::strcmp(method, "Hardware") == 0) {
    *reply = Hardware();
    return 0;
  }
  if (std::strcmp(method, "Read") == 0) {
    if (OwnerTrust_AuthorizeMessage(message, OwnerTrust_Scope_USER) != 1) return -403;
    *reply = Read(message);
    return 0;
  }
  if (std::strcmp(method, "Write") == 0) return Write(message, json_is_object(request) ? request : nullptr, reply);
  if (std::strcmp(method, "GetRights") == 0) {
    if (OwnerTrust_AuthorizeMessage(message, OwnerTrust_Scope_OWNER) != 1) return -403;
    *reply = Rights();
    return 0;
  }
  if (std::strcmp(method, "SetRights") == 0) return SetRights(message, request, reply);
  *reply = json_string("Unknown method");
  return -1;
}

int VornCore_HomeNetwork_Gate(const ComMessage* message)
{
  if (!message) return 1;
  ComValue device{};
  ComID_ToComValue(&g_VornCore.deviceId, &device);
  if (message->network.type != ComValue_Type_UUID || ComValue_Compare(&message->network, &device) != 0) return 1;
  if (!message->cryptography.AES_Decrypted) return 1;
  if (OwnerTrust_AuthorizeMessage(message, OwnerTrust_Scope_USER) != 1) return 2;
  const char* method = Method(message);
  if (!method || std::strcmp(method, "Network") != 0) return 3;
  return 0;
}

void VornCore_HomeNetwork_Reply(wComSession* home, ComMessage* message, int code, json_t* reply)
{
  if (!home || !message || message->type != ComMessage_Type_Request || !message->cryptography.AES_Decrypted) {
    json_decref(reply);
    return;
  }
  wComSession* child = nullptr;
  // The request came through one of the home session's encrypted children: the reply goes
  // back through it.
  for (LinkedListNode* node = home->encryptedChildren.first; node && !child; node = node->next) {
    auto* candidate = static_cast<wComSession*>(node->item);
    if (!candidate->disposePending && candidate->encryptionState == wComSession_Crypt_ENCRYPTED &&
        ComValue_Compare(&candidate->identity, &message->function) == 0 &&
        ComValue_Compare(&candidate->remote, &message->src) == 0)
      child = candidate;
  }
  if (!child) {
    VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "Home network: no live encrypted spawn for %s — reply not sent",
                 ComValue_ToString(&message->src));
    json_decref(reply);
    return;
  }
  json_t* body = json_pack("{s:i}", "code", code);
  if (reply) json_object_set_new(body, "data", reply);
  ComMessage* response = nullptr;
  const int created = wComSession_CreateReponseJSONMessage(child, body, message, &response);
  json_decref(body);
  if (created != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Home network: failed to create the reply: %i", created);
    return;
  }
  if (const int sent =
          wComSession_SendMessage(child, response, k_homeReplyTimeout, k_homeReplyRetries, nullptr, nullptr);
      sent != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Home network: failed to send the reply: %i", sent);
    wComSession_DestroyMessage(child, response);
  }
}

int VornCore_HomeJSONMessageReceived(void* user, ComMessage* message, json_t*, json_t** reply, uint64_t)
{
  if (reply) *reply = nullptr;
  auto* home = static_cast<wComSession*>(user);
  switch (VornCore_HomeNetwork_Gate(message)) {
    case 0: {
      json_t* data = g_VornCore.networkId.type == ComValue_Type_UUID
                         ? json_pack("{s:s}", "network", ComValue_ToString(&g_VornCore.networkId))
                         : json_pack("{s:n}", "network");
      VornCore_HomeNetwork_Reply(home, message, 0, data);
      break;
    }
    case 2: VornCore_HomeNetwork_Reply(home, message, -403, nullptr); break;
    case 3: VornCore_HomeNetwork_Reply(home, message, -1, json_string("Unknown method")); break;
    default: break;
  }
  return 0;
}

int VornCore_HomeSessionEvent(EventHooks*, int, EventHook*, void*) { return 0; }

int VornCore_HomeNetwork_Join()
{
  VornCore& core = g_VornCore;
  int result = 0;
  ComValue device{};
  CloudClientNetwork* network = nullptr;
  CloudClientSession* session = nullptr;
  ComValue identity{};
  if (!g_CloudClient) {
    result = -1;
  } else if (core.homeNetwork) {
    return 0;
  } else if (ComID_ToComValue(&core.deviceId, &device) < 0 || device.type != ComValue_Type_UUID) {
    result = -2;
  } else if (core.networkId.type == ComValue_Type_UUID && ComValue_Compare(&core.networkId, &device) == 0) {
    VLOG(VLOG_LEVEL_WRN, kTag, "Home network: the provisioned network id equals the device id — not joined twice");
    return 0;
  } else if (CloudClient_GetNetwork(g_CloudClient, &device, &network) != 0 &&
             CloudClient_NewNetwork(g_CloudClient, &device, &network) != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Home network: could not join");
    result = -3;
  } else if (ComValue_Parse("STRING(Core)", &identity) < 0 ||
             CloudClientNetwork_OpenSession(network, &identity, nullptr, nullptr, &session) != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Home network: could not open the Core session");
    CloudClient_RemoveNetwork(g_CloudClient, &network);
    result = -4;
  } else {
    if (network->device) network->device->discovery = 0;
    session->session->user = session->session;
    session->session->jsonHandler = VornCore_HomeJSONMessageReceived;
    EventHooks_Hook(&session->session->hooks, session->session, VornCore_HomeSessionEvent);
    core.homeNetwork = network;
    core.homeSession = session;
  }
  if (result != 0) VLOG(VLOG_LEVEL_WRN, kTag, "VornCore_HomeNetwork_Join: %i", result);
  return result;
}

namespace {

// 1 when the list holds the mail as an entry (leading spaces skipped, case ignored, both
// ending at a space or ";").
bool ListHolds(std::string_view list, std::string_view mail)
{
  mail = mail.substr(0, mail.find(' '));
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view entry = list.substr(start, end - start);
    entry.remove_prefix(std::min(entry.find_first_not_of(' '), entry.size()));
    entry = entry.substr(0, entry.find(' '));
    if (entry.size() == mail.size() && strncasecmp(entry.data(), mail.data(), mail.size()) == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

int VornCore_GetAlertMailList(char* buffer, int size)
{
  if (!buffer || size <= 0) return -1;
  buffer[0] = '\0';
  char shares[VornCore_SHARE_MAIL_LIST_SIZE] = "";
  if (OwnerTrust_Share_GetVerifiedMailList(shares, sizeof shares) != 0) shares[0] = '\0';
  std::string owner;
  if (OwnerTrust_GetState() == OwnerTrust_State_VERIFIED) {
    ComPublicKey* cert = nullptr;
    if (OwnerTrust_GetOwnerCert(&cert) == 0) {
      owner = cert->mail;
      ComPublicKey_DisposePtr(&cert);
    }
  }
  std::string result = shares;
  if (result.empty())
    result = owner;
  else if (!owner.empty() && !ListHolds(result, owner))
    result += ";" + owner;
  if (result.size() >= size_t(size)) return -2;
  std::memcpy(buffer, result.c_str(), result.size() + 1);
  if (result.empty()) return 0;
  return 1 + int(std::count(result.begin(), result.end(), ';'));
}
