// Cloud session: a wComSession on a cloud network's device.
//
// Results: 0 done; -1 failed.
#pragma once

#include "Libs/Communication/ComMessage.h"
#include "Libs/wCom/wComSession.h"

struct CloudClientNetwork;

struct CloudClientSession {
  uint8_t initialized;
  CloudClientNetwork* network;
  wComSession* session;
};

// Creates the wComSession (no type UUID). 0; -1 failure.
int CloudClientSession_Initialize(CloudClientSession* session, CloudClientNetwork* network, const ComValue* identity,
                                  const ComValue* channel, const ComValue* remote);
// 0; -1 out of memory; -2 failure.
int CloudClientSession_InitializePtr(CloudClientNetwork* network, const ComValue* identity, const ComValue* channel,
                                     const ComValue* remote, CloudClientSession** out);
// Does nothing: the session's own work is the device's. 0.
int CloudClientSession_Work(CloudClientSession* session);
// A message to the session's remote. 0; -1.
int CloudClientSession_CreateMessage(CloudClientSession* session, uint32_t type, const char* method, int bodySize,
                                     ComMessage** out);
// 0 queued; -1 refused by the session.
int CloudClientSession_SendMessage(CloudClientSession* session, ComMessage* message, uint64_t timeout, int retries,
                                   ComMessage_EventCallbackFn callback, void* user);
// Parses a UUID text into the session's type UUID; 0, -1 not a UUID.
int CloudClientSession_SetUtilizer(CloudClientSession* session, const char* typeUuid);
// Installs a user and a JSON handler.
void CloudClientSession_OnMessage(CloudClientSession* session, void* user, wComSession_JSONHandlerFn handler);
// Destroys the wComSession through the network's device.
void CloudClientSession_Dispose(CloudClientSession* session);
void CloudClientSession_DisposePtr(CloudClientSession** session);
