// The auth client's record (g_AuthClient), its key entry record, and the key slots through
// which the message stack below the auth client reaches the key entries.
//
// The auth client fills the slots when it initialises (Auth_Client_Initialize), which it does
// at start-up and on the first use of its key entries; from then on they stay filled. An empty
// slot finds no entry and unlocks no key (-1 and null, as an auth client that cannot be created)
// and asks the server for nothing.
#pragma once

#include <cstdint>

#include "Libs/Communication/ComValue.h"
#include "Libs/LinkedList.h"
#include "Libs/uuid.h"

struct Auth_Client;
struct CloudClientNetwork;
struct CloudClientSession;
struct ComKey;
struct ComPrivateKey;
struct ComPublicKey;
struct EventHook;
struct StateMachineTask;
struct wComSession;

// Node id of the auth server (also the id its key is stored under) and its cloud network.
inline constexpr const char* Auth_Client_CONFIG_SERVERID = "53455256-0000-0000-0000-ba997c1990e9";
inline constexpr const char* Auth_Client_CONFIG_NETWORK = "d1a199ae-22d0-47fa-bcff-130f29a76cd5";

struct Auth_ClientKey {
  Auth_Client* client;
  uuid id;
  ComPrivateKey* privateKey;  // owned; from "<id>.private" when that exists
  ComPublicKey* publicKey;    // owned; from "<id>.public" when that exists
  // The records' hashes, computed on first use and dropped whenever a record is replaced.
  uint8_t privateHash[16];
  uint8_t publicHash[16];
  uint8_t privateHashKnown;
  uint8_t publicHashKnown;
  int tag;
  int state;  // 0 idle, 1 a GetKey request is outstanding
  uint64_t baseInterval;
  uint64_t lastRequest;
  uint8_t saveFailures;
};

struct Auth_Client {
  uint8_t disposing;
  CloudClientNetwork* network;
  CloudClientSession* session;
  EventHook* hook;
  wComSession* encryptedSession;  // the online indicator
  LinkedList keys;                // owned Auth_ClientKey entries
  StateMachineTask* task;
  uint64_t nextTick;
  ComValue networkId;
  ComValue serverId;
  uint64_t offlineSince;
  uint64_t nextWarning;
  uint8_t warned;
  uint32_t unansweredPubKey;
};

// The process's auth client, null until it is created (Auth_Client.h).
extern Auth_Client* g_AuthClient;

// The key-entry operations the stack calls (Auth_Client.h describes each).
struct Auth_ClientKeySlots {
  int (*getKey)(const char* id, Auth_ClientKey** out);
  int (*addKey)(const char* id, int tag, Auth_ClientKey** out);
  ComKey* (*addAndUnlockKey)(const char* id, int tag);
  int (*requestServerKey)(wComSession* session);
};

// Fills every slot from the record (null: empties them).
void Auth_ClientKeySlots_Install(const Auth_ClientKeySlots* slots);

int Auth_ClientKeySlots_GetKey(const char* id, Auth_ClientKey** out);
int Auth_ClientKeySlots_AddKey(const char* id, int tag, Auth_ClientKey** out);
ComKey* Auth_ClientKeySlots_AddAndUnlockKey(const char* id, int tag);
// Empty: 1, as for a session whose remote is not the auth server.
int Auth_ClientKeySlots_RequestServerKey(wComSession* session);
