// Authentication and key-server client: the key entries the message stack uses.
//
// Each key entry holds the public and private key records the device has for one node id
// (the key store files "<id>.public" and "<id>.private"). Sessions take a remote's public
// key and the device's own private key from here, and have the auth server's key asked for.
// This first part keeps the entries; the exchanges with the key server ("GetKey",
// "SetPublicKey", the handling of "PubKey" replies, mail and notifications) come with the
// cloud client.
#pragma once

#include <cstdint>

#include "Libs/Communication/ComKey.h"
#include "Libs/Communication/ComPrivateKey.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/LinkedList.h"
#include "Libs/uuid.h"

struct wComSession;

// Node id of the auth server (also the id its key is stored under) and its cloud network.
inline constexpr const char* Auth_Client_CONFIG_SERVERID = "53455256-0000-0000-0000-ba997c1990e9";
inline constexpr const char* Auth_Client_CONFIG_NETWORK = "d1a199ae-22d0-47fa-bcff-130f29a76cd5";
inline constexpr uint64_t Auth_Client_PUBKEY_TIMEOUT = 4000;

struct Auth_Client;

struct Auth_ClientKey {
  Auth_Client* client;
  uuid id;
  ComPrivateKey* privateKey;  // owned; from "<id>.private" when that exists
  ComPublicKey* publicKey;    // owned; from "<id>.public" when that exists
  int tag;
  int state;  // 0 idle, 1 a GetKey request is outstanding
  uint64_t baseInterval;
  uint64_t lastRequest;
  uint8_t saveFailures;
};

struct Auth_Client {
  uint8_t disposing;
  LinkedList keys;  // owned Auth_ClientKey entries
};

extern Auth_Client* g_AuthClient;

// Creates g_AuthClient when it does not exist; 0, or -1 out of memory.
int Auth_Client_InitializeGlobal();
void Auth_Client_DisposeGlobal();
// The entry whose id text equals the text: 0; none: 1; -1 the client cannot be created.
int Auth_Client_GetKey(const char* id, Auth_ClientKey** out);
// An existing entry reloads its key files; otherwise a new one is made and listed.
// 0 and the entry; -1 the client cannot be created; -2 the entry could not be made.
int Auth_Client_AddKey(const char* id, int tag, Auth_ClientKey** out);
// Auth_Client_AddKey, then the soft-unlocked RSA key of the entry's private record, or none.
ComKey* Auth_Client_AddAndUnlockKey(const char* id, int tag);
// Asks the auth server for its key with "PubKey": 1 the session's remote is not the auth
// server; 0 sent; -2 the message could not be made; -3 it could not be sent.
int Auth_Client_RequestServerKey(wComSession* session);

// Entry set-up: -1 unparsable id or no private record, -2 no public record.
int Auth_ClientKey_Initialize(Auth_ClientKey* entry, Auth_Client* client, const char* id, int tag);
int Auth_ClientKey_InitializePtr(Auth_Client* client, const char* id, int tag, Auth_ClientKey** out);
void Auth_ClientKey_Dispose(Auth_ClientKey* entry);
void Auth_ClientKey_DisposePtr(Auth_ClientKey** entry);
