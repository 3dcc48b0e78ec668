#include "Libs/wCom/Client/CloudClient.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Libs/Bridge/BridgeHandler.h"
#include "Libs/Bridge/BridgeInterface.h"
#include "Libs/MD5.h"
#include "Libs/SystemClock.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/TCP/TCPClient.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/wCom/Client/CloudClientNetwork.h"
#include "Libs/wCom/Client/CloudClientSession.h"
#include "Libs/wCom/DataLink.h"
#include "Libs/wCom/wComNetwork.h"

CloudClient* g_CloudClient = nullptr;

namespace {

constexpr const char* kTag = "CloudClient";
constexpr const char* kNetworkTag = "CloudClientNetwork";  // the core network's log lines

CloudClient* Resolve(CloudClient* client) { return client != nullptr ? client : g_CloudClient; }

ComValue Parsed(const char* text)
{
  ComValue value;
  ComValue_Clear(&value);
  ComValue_Parse(text, &value);
  return value;
}

// Each step runs only when the one before it succeeded.
void BuildRoad(CloudClient* client, const char* host, uint16_t port)
{
  // Without a router address there is no road at all.
  if (host == nullptr || *host == '\0' || port == 0 || TCPClient_InitializePtr(host, port, &client->tcp) != 0) {
    client->tcp = nullptr;
    return;
  }
  if (DataLink_InitializePtr(&client->link) != 0) {
    client->link = nullptr;
    return;
  }
  const Carrier carrier = TCPClient_Carrier(client->tcp);
  DataLink_Setup(client->link, &carrier);
  if (wComNetwork_InitializePtr(&client->network) != 0) {
    client->network = nullptr;
    return;
  }
  client->link->upper.user = client->network;
  client->link->upper.next_message = wComNetwork_NextMessage;
  client->link->upper.message_received = wComNetwork_MessageReceived;
  client->network->lower.lower = client->link;
  client->network->lower.max_size = DataLink_GetMaxSize;
  // The router is the one link whose "UTC" sets the clock.
  client->network->setSystemTime = 1;
  if (BridgeHandler_Initialize() < 0 || g_BridgeHandler->defaultBus == nullptr) return;
  if (Bridge_CreateInterface(g_BridgeHandler->defaultBus, CloudClient_INTERFACE_NAME, 0, &client->interface) != 0) {
    client->interface = nullptr;
    return;
  }
  client->network->upper.user = client->interface;
  client->network->upper.next_message = BridgeInterface_NextMessage;
  client->network->upper.message_received = BridgeInterface_MessageReceived;
  client->interface->maxSizeUser = client->network;
  client->interface->maxSize = wComNetwork_GetMaxSize;
}

bool RoadComplete(const CloudClient* client)
{
  return client->tcp != nullptr && client->link != nullptr && client->network != nullptr &&
         client->interface != nullptr && client->task != nullptr && client->centralData != nullptr &&
         client->centralSession != nullptr;
}

// The central data as text, or null (free with free()).
char* CentralText(CloudClient* client)
{
  return client->centralData != nullptr ? json_dumps(client->centralData, 0) : nullptr;
}

void SendData(CloudClient* client)
{
  char* text = CentralText(client);
  if (text == nullptr) return;
  size_t length = std::strlen(text);
  ComMessage* message = nullptr;
  int bodySize = static_cast<int>(1 + CloudClient_DIGEST_SIZE + length + 1);
  if (CloudClientSession_CreateMessage(client->centralSession, ComMessage_Type_Ack, "Data", bodySize, &message) == 0) {
    Buffer_AddUInt8(&message->body, CloudClient_CENTRAL_VERSION);
    Buffer_AddBuffer(&message->body, client->centralDigest, CloudClient_DIGEST_SIZE);
    Buffer_AddBuffer(&message->body, text, static_cast<uint32_t>(length + 1));
    if (CloudClientSession_SendMessage(client->centralSession, message, CloudClient_DATA_TIMEOUT_MS, 1, nullptr,
                                       nullptr) == 0)
      client->dataRequested = 0;
    else
      wComSession_DestroyMessage(client->centralSession->session, message);
  }
  std::free(text);
}

void SendHeartbeat(CloudClient* client)
{
  if (client->centralSession == nullptr) return;
  ComMessage* message = nullptr;
  if (CloudClientSession_CreateMessage(client->centralSession, ComMessage_Type_Request, "Heartbeat",
                                       CloudClient_HEARTBEAT_BODY, &message) != 0)
    return;
  Buffer_AddUInt8(&message->body, CloudClient_CENTRAL_VERSION);
  Buffer_AddBuffer(&message->body, client->centralDigest, CloudClient_DIGEST_SIZE);
  if (CloudClientSession_SendMessage(client->centralSession, message, CloudClient_HEARTBEAT_TIMEOUT_MS, 1,
                                     VornCentralHeartbeat_Callback, client) != 0)
    wComSession_DestroyMessage(client->centralSession->session, message);
}

}  // namespace

int CloudClient_InitializeGlobal(const char* host, uint16_t port, const ComValue* deviceId)
{
  if (g_CloudClient != nullptr) return 1;
  auto* client = static_cast<CloudClient*>(WAllocator_Calloc(sizeof(CloudClient)));
  if (client == nullptr) return -1;
  g_CloudClient = client;
  CloudClient_Initialize(client, host, port, deviceId);
  if (!RoadComplete(client)) {
    VLOG(VLOG_LEVEL_ERR, kTag, "CloudClient_InitializeGlobal: the link to the router %s:%u could not be built",
         host != nullptr ? host : "-", port);
    CloudClient_DisposeGlobal();
    return -1;
  }
  return 0;
}

int CloudClient_Initialize(CloudClient* client, const char* host, uint16_t port, const ComValue* deviceId)
{
  std::memset(client, 0, sizeof(*client));
  LinkedList_Initialize(&client->networks);
  if (deviceId != nullptr) client->deviceId = *deviceId;
  BuildRoad(client, host, port);
  client->task = StateMachineWorker_CreatePrio(client, CloudClient_Work);
  client->centralData = json_object();
  ComValue centralNetwork = Parsed(CloudClient_CENTRAL_NETWORK);
  if (CloudClient_NewNetwork(client, &centralNetwork, &client->centralNetwork) == 0) {
    ComValue identity = Parsed(CloudClient_CENTRAL_IDENTITY);
    ComValue channel = Parsed(CloudClient_CENTRAL_CHANNEL);
    ComValue service = Parsed(CloudClient_CENTRAL_SERVICE);
    if (CloudClientNetwork_OpenSession(client->centralNetwork, &identity, &channel, &service,
                                       &client->centralSession) != 0)
      client->centralSession = nullptr;
  } else {
    client->centralNetwork = nullptr;
  }
  client->backoff = CloudClient_BACKOFF_START_MS;
  client->initialized = 1;
  return 0;
}

namespace {

void Work(CloudClient* client, uint64_t now)
{
  DataLink_Work(client->link, now);
  if (client->link != nullptr &&
      (client->link->state == DataLink_State_Connected || client->link->state == DataLink_State_NothingToDo)) {
    if (client->linkUpTime == 0) client->linkUpTime = now;
  } else {
    client->linkUpTime = 0;
  }
  if (now < client->nextStep) return;
  client->nextStep = now + CloudClient_STEP_MS;
  CloudClient_WorkNetworks(client);
  if (client->dataRequested) {
    if (client->centralSession != nullptr) SendData(client);
    return;
  }
  if (now < client->nextHeartbeat) return;
  if (client->nextHeartbeat == 0) {
    client->nextHeartbeat = now + CloudClient_FIRST_HEARTBEAT_MS;
    return;
  }
  client->nextHeartbeat = now + CloudClient_HEARTBEAT_PERIOD_MS;
  SendHeartbeat(client);
}

}  // namespace

void CloudClient_Work(StateMachineTask* task, uint64_t now)
{
  CloudClient* client = Resolve(task != nullptr ? static_cast<CloudClient*>(task->owner) : nullptr);
  if (client == nullptr || !client->initialized) return;
  Work(client, now);
  // Told on every run: the worker wakes the task for it while cycles are slept through.
  if (task != nullptr && task == client->task) StateMachineWorker_TellNextWork(task, CloudClient_NextDue(client, now));
}

uint64_t CloudClient_NextDue(CloudClient* client, uint64_t now)
{
  client = Resolve(client);
  if (client == nullptr || !client->initialized) return UINT64_MAX;
  uint64_t due = DataLink_NextDue(client->link, now);
  // The step's work: the central data while asked for, else the first heartbeat's scheduling or
  // the next heartbeat, at the first step from its time on.
  const uint64_t work = client->dataRequested || client->nextHeartbeat == 0
                            ? client->nextStep
                            : std::max(client->nextStep, client->nextHeartbeat);
  return std::min(due, work);
}

int VornCentralHeartbeat_Callback(void* user, int event, ComMessage*, ComMessage* response, uint64_t now)
{
  auto* client = static_cast<CloudClient*>(user);
  if (event != ComMessage_Event_RESPONSE || client == nullptr) return ComMessage_EventResult_PASS;
  client->lastHeartbeatReply = now;
  if (response == nullptr) return ComMessage_EventResult_PASS;
  // A short answer asks for nothing it cannot spell out.
  const Buffer& body = response->body;
  if (body.unread < CloudClient_HEARTBEAT_REPLY_SIZE) return ComMessage_EventResult_PASS;
  const uint8_t* bytes = body.readCursor;
  if (bytes[0] == CloudClient_CENTRAL_VERSION && bytes[2] == 1) client->dataRequested = 1;
  return ComMessage_EventResult_PASS;
}

int CloudClient_CentralData_Updated(CloudClient* client)
{
  client = Resolve(client);
  if (client == nullptr) return -1;
  char* text = CentralText(client);
  if (text == nullptr) return -1;
  MD5Context context;
  MD5_Init(&context);
  MD5_Update(&context, text, std::strlen(text));
  MD5_Final(client->centralDigest, &context);
  std::free(text);
  return 0;
}

uint64_t CloudClient_ServerSilentFor(CloudClient* client, uint64_t now)
{
  client = Resolve(client);
  if (client == nullptr || client->linkUpTime == 0) return 0;
  uint64_t reference = std::max(client->linkUpTime, client->lastHeartbeatReply);
  return reference > now ? 0 : now - reference;
}

void CloudClient_CheckLink(CloudClient* client, uint8_t online, uint64_t now)
{
  client = Resolve(client);
  if (client == nullptr || client->link == nullptr) return;
  if (online == 1)
    client->authOfflineSince = 0;
  else if (client->authOfflineSince == 0)
    client->authOfflineSince = now;
  if (client->linkUpTime == 0) return;
  uint64_t silence = CloudClient_ServerSilentFor(client, now);
  uint64_t offline = 0;
  if (online != 1) {
    uint64_t since = std::max(client->authOfflineSince, client->linkUpTime);
    offline = since > now ? 0 : now - since;
  }
  uint64_t upFor = now - client->linkUpTime;
  if (upFor < CloudClient_SILENCE_MS || silence < CloudClient_SILENCE_MS) {
    if (online == 1 && silence < CloudClient_SILENCE_MS && client->backoff > CloudClient_BACKOFF_START_MS &&
        now - client->lastReconnect >= CloudClient_BACKOFF_RESET_AFTER_MS)
      client->backoff = CloudClient_BACKOFF_START_MS;
    return;
  }
  if (offline < CloudClient_SILENCE_MS) return;
  CloudClient_Reconnect(client, "no server reply end to end on a live link", now);
}

uint64_t CloudClient_LinkDue(CloudClient* client, uint8_t online, uint64_t now)
{
  client = Resolve(client);
  if (client == nullptr || client->link == nullptr) return UINT64_MAX;
  if ((online == 1) == (client->authOfflineSince != 0)) return now;  // the offline time is taken
  if (client->linkUpTime == 0) return UINT64_MAX;
  const uint64_t reference = std::max(client->linkUpTime, client->lastHeartbeatReply);
  const uint64_t offlineSince = std::max(client->authOfflineSince, client->linkUpTime);
  const bool backoffHigh = online == 1 && client->backoff > CloudClient_BACKOFF_START_MS;
  uint64_t due = UINT64_MAX;
  for (const uint64_t limit :
       {client->linkUpTime + CloudClient_SILENCE_MS, reference + CloudClient_SILENCE_MS,
        online != 1 ? offlineSince + CloudClient_SILENCE_MS : UINT64_MAX,
        backoffHigh ? client->lastReconnect + CloudClient_BACKOFF_RESET_AFTER_MS : UINT64_MAX, client->nextReconnect})
    if (limit > now) due = std::min(due, limit);
  // Every limit passed that the check would act on.
  const bool silent = now >= client->linkUpTime + CloudClient_SILENCE_MS && now >= reference + CloudClient_SILENCE_MS;
  if (!silent && backoffHigh && now < reference + CloudClient_SILENCE_MS &&
      now - client->lastReconnect >= CloudClient_BACKOFF_RESET_AFTER_MS)
    return now;
  if (silent && online != 1 && now >= offlineSince + CloudClient_SILENCE_MS && now >= client->nextReconnect) return now;
  return due;
}

int CloudClient_Reconnect(CloudClient* client, const char* reason, uint64_t now)
{
  client = Resolve(client);
  if (client == nullptr || client->link == nullptr) return -1;
  if (now < client->nextReconnect) return 1;
  client->backoff = std::max(client->backoff, CloudClient_BACKOFF_START_MS);
  ++client->reconnectCount;
  VLOG(VLOG_LEVEL_WRN, kTag, "Forcing router reconnect #%u: %s (next forced reconnect earliest in %u s)",
       client->reconnectCount, reason != nullptr ? reason : "-", static_cast<unsigned>(client->backoff / 1000));
  DataLink_Reconnect(client->link);
  // The link is taken down in the task's next run, not at its next told time.
  StateMachineWorker_WakeAt(SystemMonotonicMS(nullptr));
  client->linkUpTime = 0;
  client->lastReconnect = now;
  client->nextReconnect = now + client->backoff;
  client->backoff = std::min(client->backoff * 2, CloudClient_BACKOFF_MAX_MS);
  return 0;
}

int CloudClient_NewNetwork(CloudClient* client, const ComValue* networkId, CloudClientNetwork** out)
{
  client = Resolve(client);
  if (client == nullptr) return -1;
  CloudClientNetwork* network = nullptr;
  if (CloudClientNetwork_InitializePtr(client, networkId, &network) != 0) return -2;
  if (LinkedList_AddLast(&client->networks, network) != 0) {
    CloudClientNetwork_DisposePtr(&network);
    return -2;
  }
  if (out != nullptr) *out = network;
  return 0;
}

int CloudClient_GetNetwork(CloudClient* client, const ComValue* networkId, CloudClientNetwork** out)
{
  client = Resolve(client);
  if (client == nullptr) return -1;
  for (LinkedListNode* n = client->networks.first; n != nullptr; n = n->next) {
    auto* network = static_cast<CloudClientNetwork*>(n->item);
    if (ComValue_Compare(&network->id, networkId) == 0) {
      if (out != nullptr) *out = network;
      return 0;
    }
  }
  return 1;
}

void CloudClient_RemoveNetwork(CloudClient* client, CloudClientNetwork** network)
{
  client = Resolve(client);
  if (network == nullptr || *network == nullptr) return;
  if (client != nullptr) LinkedList_Remove(&client->networks, *network);
  CloudClientNetwork_DisposePtr(network);
}

int CloudClientNetwork_InitializeGlobal(const ComValue* networkId)
{
  if (g_CloudNetwork != nullptr) return 1;
  if (g_CloudClient == nullptr) return -1;
  int rc = CloudClient_NewNetwork(g_CloudClient, networkId, &g_CloudNetwork);
  if (rc != 0) {
    VLOG(VLOG_LEVEL_ERR, kNetworkTag, "CloudClientNetwork_InitializePtr: %i", rc);
    g_CloudNetwork = nullptr;
    return -2;
  }
  return 0;
}

void CloudClientNetwork_DisposeGlobal()
{
  if (g_CloudNetwork == nullptr) return;
  CloudClientNetwork* network = g_CloudNetwork;
  CloudClient_RemoveNetwork(network->client, &network);
  g_CloudNetwork = nullptr;
}

void CloudClient_WorkNetworks(CloudClient* client)
{
  client = Resolve(client);
  if (client == nullptr) return;
  for (LinkedListNode* n = client->networks.first; n != nullptr; n = n->next)
    CloudClientNetwork_Work(static_cast<CloudClientNetwork*>(n->item));
}

void CloudClient_SetNetworkID(CloudClient* client, const ComValue* networkId)
{
  client = Resolve(client);
  if (client != nullptr && client->interface != nullptr) BridgeInterface_SetNetworkID(client->interface, networkId);
}

void CloudClient_Dispose(CloudClient* client)
{
  client = Resolve(client);
  if (client == nullptr) return;
  if (client->centralNetwork != nullptr) {
    if (client->centralSession != nullptr)
      CloudClientNetwork_CloseSession(client->centralNetwork, client->centralSession);
    client->centralSession = nullptr;
    CloudClient_RemoveNetwork(client, &client->centralNetwork);
  }
  if (client->task != nullptr) StateMachineWorker_DeleteTask(client->task);
  client->task = nullptr;
  while (client->networks.count > 0) {
    auto* network = static_cast<CloudClientNetwork*>(LinkedList_RemoveFirst(&client->networks));
    CloudClientNetwork_DisposePtr(&network);
  }
  LinkedList_Dispose(&client->networks);
  wComNetwork_DisposePtr(&client->network);
  if (client->interface != nullptr && g_BridgeHandler != nullptr && g_BridgeHandler->defaultBus != nullptr)
    Bridge_DestroyInterface(g_BridgeHandler->defaultBus, client->interface);
  client->interface = nullptr;
  DataLink_DisposePtr(&client->link);
  TCPClient_DisposePtr(&client->tcp);
  BridgeHandler_Dispose();
  if (client->centralData != nullptr) json_decref(client->centralData);
  client->centralData = nullptr;
  client->initialized = 0;
}

void CloudClient_DisposePtr(CloudClient** client)
{
  if (client == nullptr || *client == nullptr) return;
  CloudClient_Dispose(*client);
  if (g_CloudClient == *client) g_CloudClient = nullptr;
  WAllocator_Free(*client);
  *client = nullptr;
}

void CloudClient_DisposeGlobal()
{
  CloudClient* client = g_CloudClient;
  CloudClient_DisposePtr(&client);
  g_CloudClient = nullptr;
}
