#include "Libs/wCom/Client/CloudClientSession.h"

#include <cstring>

#include "Libs/WAllocator.h"
#include "Libs/uuid.h"
#include "Libs/wCom/Client/CloudClient_Record.h"

int CloudClientSession_Initialize(CloudClientSession* session, CloudClientNetwork* network, const ComValue* identity,
                                  const ComValue* channel, const ComValue* remote)
{
  std::memset(session, 0, sizeof(*session));
  session->network = network;
  if (network == nullptr || network->device == nullptr) return -1;
  if (wComDevice_CreateSession(network->device, nullptr, identity, channel, remote, &session->session) != 0) {
    session->session = nullptr;
    return -1;
  }
  session->initialized = 1;
  return 0;
}

int CloudClientSession_InitializePtr(CloudClientNetwork* network, const ComValue* identity, const ComValue* channel,
                                     const ComValue* remote, CloudClientSession** out)
{
  auto* session = static_cast<CloudClientSession*>(WAllocator_Calloc(sizeof(CloudClientSession)));
  if (session == nullptr) return -1;
  if (CloudClientSession_Initialize(session, network, identity, channel, remote) != 0) {
    WAllocator_Free(session);
    return -2;
  }
  *out = session;
  return 0;
}

int CloudClientSession_Work(CloudClientSession*) { return 0; }

int CloudClientSession_CreateMessage(CloudClientSession* session, uint32_t type, const char* method, int bodySize,
                                     ComMessage** out)
{
  if (session == nullptr || session->session == nullptr) return -1;
  return wComSession_CreateMessage(session->session, nullptr, type, method, bodySize, out) == 0 ? 0 : -1;
}

int CloudClientSession_SendMessage(CloudClientSession* session, ComMessage* message, uint64_t timeout, int retries,
                                   ComMessage_EventCallbackFn callback, void* user)
{
  if (session == nullptr || session->session == nullptr) return -1;
  return wComSession_SendMessage(session->session, message, timeout, retries, callback, user) == 0 ? 0 : -1;
}

int CloudClientSession_SetUtilizer(CloudClientSession* session, const char* typeUuid)
{
  if (session == nullptr || session->session == nullptr || typeUuid == nullptr) return -1;
  uuid parsed;
  if (uuid_Parse(&parsed, typeUuid) != 0) return -1;
  session->session->type = parsed;
  return 0;
}

void CloudClientSession_OnMessage(CloudClientSession* session, void* user, wComSession_JSONHandlerFn handler)
{
  if (session == nullptr || session->session == nullptr) return;
  session->session->user = user;
  session->session->jsonHandler = handler;
}

void CloudClientSession_Dispose(CloudClientSession* session)
{
  if (session == nullptr) return;
  if (session->session != nullptr && session->network != nullptr && session->network->device != nullptr)
    wComDevice_DestroySession(session->network->device, session->session);
  session->session = nullptr;
  session->initialized = 0;
}

void CloudClientSession_DisposePtr(CloudClientSession** session)
{
  if (session == nullptr || *session == nullptr) return;
  CloudClientSession_Dispose(*session);
  WAllocator_Free(*session);
  *session = nullptr;
}
