#include "Libs/wCom/Client/CloudClientNetwork.h"

#include <cstring>

#include "Libs/Bridge/BridgeHandler.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/wCom/Client/CloudClientSession.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComTransport.h"

CloudClientNetwork* g_CloudNetwork = nullptr;

namespace {

constexpr const char* kTag = "CloudClientNetwork";

wComTransport* BusTransport()
{
  if (g_BridgeHandler == nullptr || g_BridgeHandler->defaultBus == nullptr) return nullptr;
  return g_BridgeHandler->defaultBus->transport;
}

}  // namespace

int CloudClientNetwork_Initialize(CloudClientNetwork* network, CloudClient* client, const ComValue* networkId)
{
  std::memset(network, 0, sizeof(*network));
  network->client = client;
  if (networkId != nullptr) network->id = *networkId;
  LinkedList_Initialize(&network->sessions);
  wComTransport* transport = BusTransport();
  int rc = transport == nullptr
               ? -1
               : wComTransport_CreateDevice(transport, &client->deviceId, &network->id, &network->device);
  if (rc != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "wComTransport_CreateDevice: %i", rc);
    network->device = nullptr;
    return -1;
  }
  network->initialized = 1;
  return 0;
}

int CloudClientNetwork_InitializePtr(CloudClient* client, const ComValue* networkId, CloudClientNetwork** out)
{
  auto* network = static_cast<CloudClientNetwork*>(WAllocator_Calloc(sizeof(CloudClientNetwork)));
  if (network == nullptr) return -1;
  int rc = CloudClientNetwork_Initialize(network, client, networkId);
  if (rc != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "CloudClientNetwork_Initialize: %i", rc);
    WAllocator_Free(network);
    return -2;
  }
  *out = network;
  return 0;
}

void CloudClientNetwork_SetID(CloudClientNetwork* network, const ComValue* networkId)
{
  if (network == nullptr || networkId == nullptr) return;
  network->id = *networkId;
  if (network->device != nullptr) wComDevice_SetNetworkID(network->device, networkId);
}

int CloudClientNetwork_OpenSession(CloudClientNetwork* network, const ComValue* identity, const ComValue* channel,
                                   const ComValue* remote, CloudClientSession** out)
{
  CloudClientSession* session = nullptr;
  int rc = network == nullptr ? -1 : CloudClientSession_InitializePtr(network, identity, channel, remote, &session);
  if (rc == 0 && LinkedList_AddLast(&network->sessions, session) != 0) {
    CloudClientSession_DisposePtr(&session);
    rc = -1;
  }
  if (rc != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "CloudClientSession_InitializePtr: %i", rc);
    return -1;
  }
  if (out != nullptr) *out = session;
  return 0;
}

int CloudClientNetwork_GetSession(CloudClientNetwork* network, const ComValue* identity, CloudClientSession** out)
{
  if (network == nullptr) return 1;
  for (LinkedListNode* n = network->sessions.first; n != nullptr; n = n->next) {
    auto* session = static_cast<CloudClientSession*>(n->item);
    if (session->session != nullptr && ComValue_Compare(&session->session->identity, identity) == 0) {
      if (out != nullptr) *out = session;
      return 0;
    }
  }
  return 1;
}

void CloudClientNetwork_RemoveSession(CloudClientNetwork* network, CloudClientSession* session)
{
  if (network != nullptr && session != nullptr) LinkedList_Remove(&network->sessions, session);
}

void CloudClientNetwork_CloseSession(CloudClientNetwork* network, CloudClientSession* session)
{
  if (network == nullptr || session == nullptr) return;
  LinkedList_Remove(&network->sessions, session);
  CloudClientSession_DisposePtr(&session);
}

void CloudClientNetwork_Work(CloudClientNetwork* network)
{
  if (network == nullptr) return;
  for (LinkedListNode* n = network->sessions.first; n != nullptr; n = n->next)
    CloudClientSession_Work(static_cast<CloudClientSession*>(n->item));
}

void CloudClientNetwork_Dispose(CloudClientNetwork* network)
{
  if (network == nullptr) return;
  while (network->sessions.count > 0) {
    auto* session = static_cast<CloudClientSession*>(LinkedList_RemoveFirst(&network->sessions));
    CloudClientSession_DisposePtr(&session);
  }
  LinkedList_Dispose(&network->sessions);
  wComTransport* transport = BusTransport();
  if (network->device != nullptr && transport != nullptr) wComTransport_RemoveDevice(transport, &network->device);
  network->device = nullptr;
  if (g_CloudNetwork == network) g_CloudNetwork = nullptr;
  network->initialized = 0;
}

void CloudClientNetwork_DisposePtr(CloudClientNetwork** network)
{
  if (network == nullptr || *network == nullptr) return;
  CloudClientNetwork_Dispose(*network);
  WAllocator_Free(*network);
  *network = nullptr;
}
