// Start-up, main-loop iteration, the registered modules' steps, the core session and the
// cloud client's central data.
#include "core/VornCoreRuntime.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "Libs/Args.h"
#include "Libs/Auth/Auth_Client.h"
#include "Libs/Bridge/BridgeHandler.h"
#include "Libs/Button.h"
#include "Libs/DateTimeMS.h"
#include "Libs/Folder.h"
#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/JSON/JSON.h"
#include "Libs/NTPClient.h"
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

namespace {

constexpr const char* kTag = "VornCore";

std::array<const VornCoreSteps*, VornCore_MAX_STEPS> s_steps{};
int s_stepCount = 0;

template <typename Call>
void EachSteps(Call call)
{
  for (int i = 0; i < s_stepCount; ++i)
    call(*s_steps[size_t(i)]);
}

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

int VornCore_RegisterSteps(const VornCoreSteps* steps)
{
  if (!steps) return -1;
  for (int i = 0; i < s_stepCount; ++i)
    if (s_steps[size_t(i)] == steps) return 0;
  if (s_stepCount == VornCore_MAX_STEPS) return -2;
  s_steps[size_t(s_stepCount++)] = steps;
  return 0;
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
  // Between cycles the worker sleeps on the descriptors of its links instead of after each pass,
  // through whole cycles while no task and no step below has work.
  StateMachineWorker_SetIdleFunc(StateMachineWorker_WaitForCycle);
  StateMachineWorker_SetStepsDue(VornCore_NextDue);
  ComKey_CreateKeyStore();

  VornCore_ReadConfig(nullptr);
  Auth_Client_InitializeGlobal();
  VornCore_InitializeKey();

  EachSteps([](const VornCoreSteps& steps) {
    if (steps.start) steps.start();
  });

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

  EachSteps([](const VornCoreSteps& steps) {
    if (steps.linked) steps.linked();
  });
  Services_InitializeGlobal();
  OTA_Initialize();
  return 0;
}

uint64_t VornCore_Work()
{
  VornCore& core = g_VornCore;
  const uint64_t now = StateMachineWorker_Work(nullptr);
  EachSteps([now](const VornCoreSteps& steps) {
    if (steps.work) steps.work(now);
  });
  if (core.button) Button_Work(core.button, now);
  EachSteps([now](const VornCoreSteps& steps) {
    if (steps.workAfterButton) steps.workAfterButton(now);
  });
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

uint64_t VornCore_NextDue(uint64_t now)
{
  const VornCore& core = g_VornCore;
  if (!core.timeZoneApplied || core.restart) return now;
  uint64_t due = UINT64_MAX;
  EachSteps([now, &due](const VornCoreSteps& steps) {
    if (steps.due)
      due = std::min(due, steps.due(now));
    else if (steps.work || steps.workAfterButton)
      due = now;
  });
  if (core.button) due = std::min(due, Button_NextDue(core.button, now));
  due = std::min(due, VLog_Sink_File_NextDue(now));
  if (g_CloudClient && g_AuthClient) due = std::min(due, CloudClient_LinkDue(g_CloudClient, AuthOnline(), now));
  if (!core.cloudDataSent) due = std::min(due, core.cloudDataDue);
  if (core.restartDeadline) due = std::min(due, core.restartDeadline);
  return due < now ? now : due;
}

void VornCore_Dispose()
{
  VornCore& core = g_VornCore;
  EachSteps([](const VornCoreSteps& steps) {
    if (steps.dispose) steps.dispose();
  });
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
  EachSteps([button](const VornCoreSteps& steps) {
    if (steps.button) Button_Attach(button, steps.button, nullptr);
  });
  return 0;
}

int VornCore_UnregisterButton(Button* button)
{
  if (!button) return -1;
  if (g_VornCore.button != button) return -2;
  EachSteps([button](const VornCoreSteps& steps) {
    if (steps.button) Button_Detach(button, steps.button, nullptr);
  });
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
