// Cloud network: one remote-device object on the default bus's transport, under the
// controller's device id, for one network id; it owns the cloud sessions opened on it. Its
// record is in CloudClient_Record.h; the core network is made and removed through the client
// (CloudClient.h).
//
// Results: 0 done; 1 nothing found or already there; negative: failed, as listed.
#pragma once

#include "Libs/Communication/ComValue.h"
#include "Libs/LinkedList.h"
#include "Libs/wCom/Client/CloudClient_Record.h"

// The process's core network (the cloud network); its device carries the sessions of
// components that talk to other controllers.
extern CloudClientNetwork* g_CloudNetwork;

// 0; -1 the device could not be created.
int CloudClientNetwork_Initialize(CloudClientNetwork* network, CloudClient* client, const ComValue* networkId);
// 0; -1 out of memory; -2 failure.
int CloudClientNetwork_InitializePtr(CloudClient* client, const ComValue* networkId, CloudClientNetwork** out);
// Replaces the network id of the network and its device.
void CloudClientNetwork_SetID(CloudClientNetwork* network, const ComValue* networkId);
// 0 and the session (appended); -1 failure.
int CloudClientNetwork_OpenSession(CloudClientNetwork* network, const ComValue* identity, const ComValue* channel,
                                   const ComValue* remote, CloudClientSession** out);
// 0 the session with that identity; 1 none.
int CloudClientNetwork_GetSession(CloudClientNetwork* network, const ComValue* identity, CloudClientSession** out);
// Unlinks the session without disposing it.
void CloudClientNetwork_RemoveSession(CloudClientNetwork* network, CloudClientSession* session);
// Unlinks and disposes the session.
void CloudClientNetwork_CloseSession(CloudClientNetwork* network, CloudClientSession* session);
void CloudClientNetwork_Work(CloudClientNetwork* network);
// Disposes every session, then removes the device from the transport.
void CloudClientNetwork_Dispose(CloudClientNetwork* network);
void CloudClientNetwork_DisposePtr(CloudClientNetwork** network);
