// Cloud network: one remote-device object on the default bus's transport for one network
// id, owning the cloud sessions opened on it.
//
// Stand-in until the cloud link is built: without a cloud client no network exists, so
// every operation reports -1. The cloud link replaces this module whole.
#pragma once

#include "Libs/Communication/ComValue.h"
#include "Libs/LinkedList.h"

struct CloudClient;
struct CloudClientSession;
struct wComDevice;

struct CloudClientNetwork {
  uint8_t initialized;
  CloudClient* client;
  ComValue id;
  wComDevice* device;
  LinkedList sessions;  // owned CloudClientSession records
};

extern CloudClientNetwork* g_CloudClientNetwork;

// 0 created the core network; 1 it exists; -1 no cloud client; -2 failure.
int CloudClientNetwork_InitializeGlobal(const ComValue* networkId);
// 0 and the session (appended); -1 failure.
int CloudClientNetwork_OpenSession(CloudClientNetwork* network, const ComValue* identity, const ComValue* channel,
                                   const ComValue* remote, CloudClientSession** out);
