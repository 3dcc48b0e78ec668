// Cloud client: the program's one link to the cloud message router.
//
// Stand-in until the cloud link is built: no client is ever created, so
// CloudClient_InitializeGlobal reports -1 and the core runs without the cloud link, its
// core session, its home network and its cloud data update. The records carry the fields
// the core reads; the cloud link replaces this module whole.
#pragma once

#include <jansson.h>

#include <cstdint>

#include "Libs/Communication/ComValue.h"
#include "Libs/LinkedList.h"

struct CloudClientNetwork;

inline constexpr const char* CloudClient_DEFAULT_HOST = "router.vorn.cloud";
inline constexpr uint16_t CloudClient_DEFAULT_PORT = 8080;

struct CloudClient {
  uint8_t initialized;
  ComValue deviceId;
  LinkedList networks;  // owned CloudClientNetwork records
  json_t* centralData;
};

extern CloudClient* g_CloudClient;

// 1 exists; 0 created; -1 creation failed (always, in the stand-in).
int CloudClient_InitializeGlobal(const char* host, uint16_t port, const ComValue* deviceId);
// 0 after recomputing the central digest; -1 no central data.
int CloudClient_CentralData_Updated(CloudClient* client);
void CloudClient_CheckLink(CloudClient* client, uint8_t online, uint64_t now);
// 0 and the new network; -1 no client; -2 creation failed.
int CloudClient_NewNetwork(CloudClient* client, const ComValue* networkId, CloudClientNetwork** out);
// 0 found; 1 none; -1 no client.
int CloudClient_GetNetwork(CloudClient* client, const ComValue* networkId, CloudClientNetwork** out);
// Unlinks and disposes the network; clears the pointer.
void CloudClient_RemoveNetwork(CloudClient* client, CloudClientNetwork** network);
void CloudClient_DisposeGlobal();
