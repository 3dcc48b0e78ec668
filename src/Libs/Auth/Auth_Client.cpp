#include "Libs/Auth/Auth_Client.h"

#include <cstring>

#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/wCom/wComSession.h"

Auth_Client* g_AuthClient = nullptr;

namespace {

constexpr const char* kTag = "Auth_Client";
constexpr uint64_t kBaseInterval = 60000;

// Reads both key files of the entry anew.
int LoadRecords(Auth_ClientKey* entry) {
  ComPrivateKey_DisposePtr(&entry->privateKey);
  ComPublicKey_DisposePtr(&entry->publicKey);
  if (ComPrivateKey_InitializePtr(entry->id.text, 0, &entry->privateKey) < 0) return -1;
  if (ComPublicKey_InitializePtr(entry->id.text, 0, &entry->publicKey) < 0) {
    ComPrivateKey_DisposePtr(&entry->privateKey);
    return -2;
  }
  return 0;
}

}  // namespace

int Auth_Client_InitializeGlobal() {
  if (g_AuthClient != nullptr) return 0;
  auto* c = static_cast<Auth_Client*>(WAllocator_Calloc(sizeof(Auth_Client)));
  if (c == nullptr) return -1;
  LinkedList_Initialize(&c->keys);
  g_AuthClient = c;
  return 0;
}

void Auth_Client_DisposeGlobal() {
  Auth_Client* c = g_AuthClient;
  if (c == nullptr) return;
  c->disposing = 1;
  while (c->keys.count > 0) {
    auto* entry = static_cast<Auth_ClientKey*>(LinkedList_RemoveFirst(&c->keys));
    Auth_ClientKey_DisposePtr(&entry);
  }
  LinkedList_Dispose(&c->keys);
  WAllocator_Free(c);
  g_AuthClient = nullptr;
}

int Auth_Client_GetKey(const char* id, Auth_ClientKey** out) {
  if (Auth_Client_InitializeGlobal() != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Auth client unavailable — cannot look up key \"%s\"", id != nullptr ? id : "(null)");
    return -1;
  }
  if (id == nullptr) return 1;
  for (LinkedListNode* n = g_AuthClient->keys.first; n != nullptr; n = n->next) {
    auto* entry = static_cast<Auth_ClientKey*>(n->item);
    if (strcasecmp(entry->id.text, id) == 0) {
      if (out != nullptr) *out = entry;
      return 0;
    }
  }
  return 1;
}

int Auth_Client_AddKey(const char* id, int tag, Auth_ClientKey** out) {
  Auth_ClientKey* entry = nullptr;
  int found = Auth_Client_GetKey(id, &entry);
  if (found < 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Auth client unavailable — cannot add key \"%s\"", id != nullptr ? id : "(null)");
    return -1;
  }
  if (found == 0) {
    LoadRecords(entry);
  } else {
    if (Auth_ClientKey_InitializePtr(g_AuthClient, id, tag, &entry) != 0) return -2;
    if (LinkedList_AddLast(&g_AuthClient->keys, entry) != 0) {
      Auth_ClientKey_DisposePtr(&entry);
      return -2;
    }
  }
  if (out != nullptr) *out = entry;
  return 0;
}

ComKey* Auth_Client_AddAndUnlockKey(const char* id, int tag) {
  Auth_ClientKey* entry = nullptr;
  if (Auth_Client_AddKey(id, tag, &entry) != 0 || entry->privateKey == nullptr) return nullptr;
  return ComPrivateKey_SoftUnlock(entry->privateKey);
}

int Auth_Client_RequestServerKey(wComSession* session) {
  uuid server;
  if (uuid_Parse(&server, Auth_Client_CONFIG_SERVERID) != 0 || session->remote.type != ComValue_Type_UUID ||
      std::memcmp(session->remote.data, server.bytes, 16) != 0)
    return 1;
  ComMessage* m = nullptr;
  if (wComSession_CreateMessage(session, nullptr, ComMessage_Type_ServiceRequest, "PubKey", -1, &m) != 0) return -2;
  Buffer_AddUInt8(&m->body, 1);
  if (wComSession_SendMessage(session, m, Auth_Client_PUBKEY_TIMEOUT, 1, nullptr, nullptr) != 0) {
    wComSession_DestroyMessage(session, m);
    return -3;
  }
  return 0;
}

int Auth_ClientKey_Initialize(Auth_ClientKey* entry, Auth_Client* client, const char* id, int tag) {
  std::memset(entry, 0, sizeof(*entry));
  if (id == nullptr || uuid_Parse(&entry->id, id) != 0) return -1;
  entry->client = client;
  entry->tag = tag;
  entry->baseInterval = kBaseInterval;
  return LoadRecords(entry);
}

int Auth_ClientKey_InitializePtr(Auth_Client* client, const char* id, int tag, Auth_ClientKey** out) {
  auto* entry = static_cast<Auth_ClientKey*>(WAllocator_Alloc(sizeof(Auth_ClientKey)));
  if (entry == nullptr) return -1;
  if (Auth_ClientKey_Initialize(entry, client, id, tag) != 0) {
    WAllocator_Free(entry);
    return -2;
  }
  *out = entry;
  return 0;
}

void Auth_ClientKey_Dispose(Auth_ClientKey* entry) {
  ComPrivateKey_DisposePtr(&entry->privateKey);
  ComPublicKey_DisposePtr(&entry->publicKey);
  uuid_Clear(&entry->id);
}

void Auth_ClientKey_DisposePtr(Auth_ClientKey** entry) {
  if (entry == nullptr || *entry == nullptr) return;
  Auth_ClientKey_Dispose(*entry);
  WAllocator_Free(*entry);
  *entry = nullptr;
}
