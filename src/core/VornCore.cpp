// The core record, start-up, main-loop iteration, restart deadline, component sessions and
// the cloud client's central data.
#include "core/VornCore.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "Libs/Args.h"
#include "Libs/Auth/Auth_Client.h"
#include "Libs/Bridge/BridgeHandler.h"
#include "Libs/Button.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/DateTimeMS.h"
#include "Libs/Folder.h"
#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/JSON/JSON.h"
#include "Libs/NTPClient.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Attest.h"
#include "Libs/OwnerTrust/OwnerTrust_CloudSync.h"
#include "Libs/OwnerTrust/OwnerTrust_Factory.h"
#include "Libs/OwnerTrust/OwnerTrust_Share.h"
#include "Libs/OwnerTrust/OwnerTrust_UM.h"
#include "Libs/Scheduler.h"
#include "Libs/Services/Services.h"
#include "Libs/Settings.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog_Sink_File.h"
#include "Libs/Vorn_DNSClient.h"
#include "Libs/WAllocator.h"
#include "Libs/ota.h"
#include "Libs/wCom/Client/CloudClient.h"
#include "Libs/wCom/Client/CloudClientNetwork.h"
#include "Libs/wCom/Client/CloudClientSession.h"
#include "Libs/wCom/wComSession.h"

VornCore g_VornCore{};

namespace {

constexpr const char* kTag = "VornCore";

void* JsonAlloc(size_t size) { return WAllocator_Alloc(size); }
void JsonFree(void* block) { WAllocator_Free(block); }

// A new spawned session on the core session becomes the core's event 1; 3 rejects it.
int CoreSessionEvent(EventHooks*, int key, EventHook*, void* argument)
{
  if (key != wComSession_Event_NEW_ENCRYPTED_CHILD) return 0;
  return EventHooks_NewEvent(&g_VornCore.events, 1, argument) == 3 ? -1 : 0;
}

// The router port: "rp-router-port" when it is a number from 1 to 65535, else the setting.
uint16_t RouterPort()
{
  const char* text = Args_Read("rp-router-port");
  if (!text || !*text) return g_Settings.routerPort;
  char* end = nullptr;
  const long port = std::strtol(text, &end, 10);
  if (*end != '\0' || port < 1 || port > 65535) {
    VLOG(VLOG_LEVEL_WRN, kTag, "rp-router-port \"%s\" is not a port from 1 to 65535 — using %u", text,
         unsigned(g_Settings.routerPort));
    return g_Settings.routerPort;
  }
  return uint16_t(port);
}

// 1 while the authentication client's encrypted session to its server is up.
uint8_t AuthOnline() { return g_AuthClient != nullptr && g_AuthClient->encryptedSession != nullptr ? 1 : 0; }

void OpenCoreSession()
{
  if (CloudClientNetwork_InitializeGlobal(&g_VornCore.networkId) < 0 || !g_CloudNetwork) return;
  ComValue identity{};
  ComValue_Parse("STRING(Core)", &identity);
  CloudClientSession* session = nullptr;
  if (CloudClientNetwork_OpenSession(g_CloudNetwork, &identity, nullptr, nullptr, &session) != 0 || !session) return;
  g_VornCore.coreSession = session;
  session->session->user = &g_VornCore;
  session->session->jsonHandler = VornCore_JSONMessageReceived;
  EventHooks_Hook(&session->session->hooks, &g_VornCore, CoreSessionEvent);
}

}  // namespace

void VornCore_ResetRecord(const uint8_t* mac)
{
  if (g_VornCore.config) json_decref(g_VornCore.config);
  g_VornCore = VornCore{};
  ComID_FromMac(&g_VornCore.deviceId, mac);
  ComValue_Clear(&g_VornCore.networkId);
  EventHooks_Initialize(&g_VornCore.events, &g_VornCore);
}

int VornCore_Init(const uint8_t* mac, const char*)
{
  VornCore_ResetRecord(mac);
  json_set_alloc_funcs(JsonAlloc, JsonFree);
  VornCore& core = g_VornCore;
  core.cloudDataDue = SystemMonotonicMS(nullptr) + VornCore_CLOUD_DATA_DELAY_MS;

  Folder_Create("tmp");
  StateMachineWorker_Initialize();
  Scheduler_Initialize();
  Vorn_DNSClient_Initialize(g_Settings.dnsServer, VornCore_DNS_PORT);
  NTPClient_InitializeGlobal();
  StateMachineWorker_SetThrottle(1, 50, 5, 10, 1000);
  // Between cycles the worker sleeps on the descriptors of its links instead of after each pass.
  StateMachineWorker_SetIdleFunc(StateMachineWorker_WaitForCycle);
  ComKey_CreateKeyStore();

  VornCore_ReadConfig(nullptr);
  Auth_Client_InitializeGlobal();
  VornCore_InitializeKey();

  OwnerTrust_Initialize();
  OwnerTrust_CloudSync_BootVerify();
  OwnerTrust_Attest_Initialize();
  OwnerTrust_Factory_Initialize();

  BridgeHandler_Initialize();
  const char* host = Args_Read("rp-router");
  if (!host || !*host) host = g_Settings.routerHost;
  ComValue deviceId{};
  ComID_ToComValue(&core.deviceId, &deviceId);
  if (CloudClient_InitializeGlobal(host, RouterPort(), &deviceId) >= 0) {
    OpenCoreSession();
    VornCore_HomeNetwork_Join();
    VornCore_UpdateCloudClientData();
  } else {
    core.cloudDataSent = 1;  // no cloud link: no cloud data update either
  }

  OwnerTrust_Share_Initialize();
  Services_InitializeGlobal();
  OTA_Initialize();
  return 0;
}

uint64_t VornCore_Work()
{
  VornCore& core = g_VornCore;
  const uint64_t now = StateMachineWorker_Work(nullptr);
  OwnerTrust_Work(now);
  OwnerTrust_CloudSync_Work(now);
  if (core.button) Button_Work(core.button, now);
  OwnerTrust_UM_Work(now);
  VLog_Sink_File_Work(now);
  if (g_CloudClient && g_AuthClient) CloudClient_CheckLink(g_CloudClient, AuthOnline(), now);
  if (!core.cloudDataSent && now >= core.cloudDataDue) {
    core.cloudDataSent = 1;
    VornCore_UpdateCloudClientData();
  }
  if (core.restartDeadline && now >= core.restartDeadline) core.restart = 1;
  if (!core.timeZoneApplied) {
    const uint64_t wall = SystemTimeMS(nullptr);
    // A clock set by the program that reads no later than the monotonic clock is not yet
    // plausible; wait for the next iteration.
    if (!(g_SystemTimeMS_IsSet && wall <= SystemMonotonicMS(nullptr)))
      VornCore_ApplyTimeZone(JSON_getString(core.config, "timezone/TZ", VornCore_DEFAULT_TZ, nullptr));
  }
  return now;
}

void VornCore_Dispose()
{
  VornCore& core = g_VornCore;
  OwnerTrust_Share_Dispose();
  Services_DisposeGlobal();
  Auth_Client_DisposeGlobal();
  if (core.homeNetwork) {
    if (core.homeSession) {
      core.homeSession->session->jsonHandler = nullptr;
      core.homeSession->session->user = nullptr;
    }
    CloudClient_RemoveNetwork(g_CloudClient, &core.homeNetwork);
    core.homeSession = nullptr;
  }
  CloudClient_DisposeGlobal();
  core.coreSession = nullptr;
  NTPClient_DisposeGlobal();
  Vorn_DNSClient_Dispose();
  Scheduler_Dispose();
  // Requests still running (their owners are gone) would wait for turns that never come.
  SimpleHTTPClient_DisposeAll();
  StateMachineWorker_Dispose();
  EventHooks_Dispose(&core.events);
  if (core.config) {
    json_decref(core.config);
    core.config = nullptr;
  }
}

void VornCore_Reboot(uint64_t delay, int32_t reason)
{
  g_VornCore.restartDeadline = SystemMonotonicMS(nullptr) + delay;
  g_VornCore.restartReason = reason;
}

int VornCore_SpawnSession(const ComValue* channel, const char* sessionType, wComSession** out)
{
  if (!g_VornCore.coreSession || !g_VornCore.coreSession->session) return -1;
  return wComSession_Spawn(g_VornCore.coreSession->session, sessionType, nullptr, channel, nullptr, out);
}

void VornCore_UnSpawnSession(wComSession* session)
{
  if (session && g_VornCore.coreSession && g_VornCore.coreSession->session)
    wComSession_Unspawn(g_VornCore.coreSession->session, session);
}

int VornCore_RegisterButton(Button* button)
{
  if (!button) return -1;
  if (g_VornCore.button) return -2;
  g_VornCore.button = button;
  Button_Attach(button, OwnerTrust_UM_ButtonTrampoline, nullptr);
  return 0;
}

int VornCore_UnregisterButton(Button* button)
{
  if (!button) return -1;
  if (g_VornCore.button != button) return -2;
  Button_Detach(button, OwnerTrust_UM_ButtonTrampoline, nullptr);
  g_VornCore.button = nullptr;
  return 0;
}

void VornCore_GetLocalIPs(char* buffer, size_t size)
{
  if (!buffer || size == 0) return;
  buffer[0] = '\0';
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return;
  std::string joined;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET ||
        (entry->ifa_name && std::strcmp(entry->ifa_name, "lo") == 0))
      continue;
    char text[INET_ADDRSTRLEN];
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (!inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) continue;
    const size_t extra = std::strlen(text) + (joined.empty() ? 0 : 1);
    if (joined.size() + extra >= size) continue;
    if (!joined.empty()) joined += ',';
    joined += text;
  }
  freeifaddrs(list);
  std::memcpy(buffer, joined.c_str(), joined.size() + 1);
}

void VornCore_UpdateCloudClientData()
{
  char localIPs[VornCore_LOCAL_IPS_SIZE];
  VornCore_GetLocalIPs(localIPs, sizeof localIPs);
  if (!g_CloudClient || !g_CloudClient->centralData) return;
  json_t* data = g_CloudClient->centralData;
  const json_t* config = g_VornCore.config;
  json_object_set_new(data, "network", json_string(ComValue_ToString(&g_VornCore.networkId)));
  json_object_set_new(data, "name", json_string(JSON_getString(config, "name", "", nullptr)));
  if (const json_t* location = json_object_get(config, "location"))
    json_object_set_new(data, "location", json_deep_copy(location));
  char mail[VornCore_SHARE_MAIL_LIST_SIZE + 128];
  if (VornCore_GetAlertMailList(mail, sizeof mail) < 0) mail[0] = '\0';
  json_object_set_new(data, "mail", json_string(mail));
  json_object_set_new(data, "software", json_integer(VornCore_SOFTWARE_VERSION));
  if (localIPs[0]) json_object_set_new(data, "localIPs", json_string(localIPs));
  json_object_set_new(data, "publicIP", json_integer(g_VornCore.publicAddress));
  CloudClient_CentralData_Updated(g_CloudClient);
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

void g_VC_PlaceHolder_Function_VOID() {}
char VornCore_DoNothingChar() { return 0; }
int VornCore_DoNothingInt() { return 0; }
