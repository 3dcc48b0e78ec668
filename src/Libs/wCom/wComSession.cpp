#include "Libs/wCom/wComSession.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "Libs/DateTimeMS.h"
#include "Libs/Encryption/EMC_RSA.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComSession_Private.h"
#include "Libs/wCom/wComTransport.h"

using namespace wcomsession_detail;

namespace {

// Writes the JSON body of a created message; on failure logs, destroys the message and
// returns -2.
int SetJSONBody(wComSession* s, ComMessage* m, json_t* value, ComMessage** out)
{
  int rc = ComMessage_SetJSON(m, value);
  if (rc != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "ComMessage_SetJSON: %i", rc);
    wComSession_DestroyMessage(s, m);
    return -2;
  }
  *out = m;
  return 0;
}

// The operations the device calls on its sessions.
constexpr wComSessionSlots kSlots{wComSession_NextMessage, wComSession_MessageReceived, wComSession_Work,
                                  wComSession_NextDue};

}  // namespace

namespace wcomsession_detail {

void RaiseEvent(wComSession* s, int key, void* argument) { EventHooks_NewEvent(&s->hooks, key, argument); }

void WakeDevice(const wComSession* s)
{
  if (s->device != nullptr) wComDevice_WakeSessions(s->device);
}

}  // namespace wcomsession_detail

// ---------------------------------------------------------------- creation and tear-down

int wComSession_Initialize(wComSession* s, wComDevice* device, const char* typeUuid, const ComValue* identity,
                           const ComValue* channel, const ComValue* remote)
{
  wComSessionSlots_Install(&kSlots);
  std::memset(s, 0, sizeof(*s));
  s->device = device;
  uuid_Clear(&s->type);
  if (typeUuid != nullptr) uuid_Parse(&s->type, typeUuid);
  if (identity != nullptr) s->identity = *identity;
  if (channel != nullptr) s->channel = *channel;
  if (remote != nullptr) s->remote = *remote;
  s->created = SystemMonotonicMS(nullptr);
  s_read_EMC_ChosenRandomFunc(s->nonce, sizeof(s->nonce));
  s->nonceState = wComSession_Nonce_OWN;
  EventHooks_Initialize(&s->hooks, s);
  LinkedList_Initialize(&s->encryptedChildren);
  LinkedList_Initialize(&s->spawned);
  return 0;
}

int wComSession_InitializePtr(wComDevice* device, const char* typeUuid, const ComValue* identity,
                              const ComValue* channel, const ComValue* remote, wComSession** out)
{
  auto* s = static_cast<wComSession*>(WAllocator_Alloc(sizeof(wComSession)));
  if (s == nullptr) return -1;
  if (wComSession_Initialize(s, device, typeUuid, identity, channel, remote) != 0) {
    WAllocator_Free(s);
    return -2;
  }
  s->allocated = 1;
  *out = s;
  return 0;
}

int wComSession_Spawn(wComSession* parent, const char* typeUuid, const ComValue* identity, const ComValue* channel,
                      const ComValue* remote, wComSession** out)
{
  if (parent->device == nullptr) return -2;
  if (channel != nullptr && channel->type == ComValue_Type_NONE) return -3;
  if (typeUuid == nullptr && !uuid_IsEmpty(&parent->type)) typeUuid = parent->type.text;
  if (identity == nullptr) identity = &parent->identity;
  if (remote == nullptr) remote = &parent->remote;
  wComSession* child = nullptr;
  if (wComDevice_CreateSession(parent->device, typeUuid, identity, channel, remote, &child) != 0) return -1;
  LinkedList_AddLast(&parent->spawned, child);
  child->parent = parent;
  if (out != nullptr) *out = child;
  return 0;
}

void wComSession_Unspawn(wComSession* parent, wComSession* child)
{
  if (child == nullptr) return;
  Unlink(&parent->spawned, child);
  if (parent->device != nullptr && child->device == parent->device)
    wComDevice_DestroySession(parent->device, child);
  else
    wComSession_Dispose(child);
}

int wComDevice_CreateSession(wComDevice* d, const char* typeUuid, const ComValue* function, const ComValue* channel,
                             const ComValue* remote, wComSession** out)
{
  wComSession* s = nullptr;
  if (wComSession_InitializePtr(d, typeUuid, function, channel, remote, &s) != 0) return -1;
  if (LinkedList_AddLast(&d->sessions, s) != 0) {
    s->device = nullptr;
    wComSession_Dispose(s);
    return -2;
  }
  // Its first keepalive goes at the device's next session work, also while the bus's task
  // sleeps until a later time it told before the session was there.
  wComDevice_WakeSessions(d);
  if (out != nullptr) *out = s;
  return 0;
}

void wComDevice_DestroySession(wComDevice* d, wComSession* session)
{
  wComDevice_RemoveSession(d, session);
  wComSession_Dispose(session);
}

void wComSession_Dispose(wComSession* s)
{
  RaiseEvent(s, wComSession_Event_DISPOSED, s);
  // Queued messages must not call back into a session that is gone.
  if (s->device != nullptr) wComDevice_RemoveCallbacks(s->device, s);
  if (s->encryptedChild != nullptr) wComSession_SendEncryptRelease(s, s->encryptedChild);
  while (s->encryptedChildren.count > 0) {
    auto* c = static_cast<wComSession*>(LinkedList_RemoveFirst(&s->encryptedChildren));
    wComSession_Unspawn(s, c);
  }
  if (s->encryptedChild != nullptr) {
    wComSession* c = s->encryptedChild;
    s->encryptedChild = nullptr;
    wComSession_Unspawn(s, c);
  }
  EventHooks_Dispose(&s->hooks);
  for (LinkedListNode* n = s->spawned.first; n != nullptr; n = n->next)
    static_cast<wComSession*>(n->item)->parent = nullptr;
  LinkedList_Dispose(&s->spawned);
  if (s->parent != nullptr) Unlink(&s->parent->spawned, s);
  if (s->device != nullptr) wComDevice_RemoveSession(s->device, s);
  std::memset(s->activeKey, 0, sizeof(s->activeKey));
  std::memset(s->pendingKey, 0, sizeof(s->pendingKey));
  if (s->allocated) WAllocator_Free(s);
}

int wComSession_SetRemoteID(wComSession* s, const ComValue* remote)
{
  ComValue none;
  ComValue_Clear(&none);
  const ComValue& value = remote != nullptr ? *remote : none;
  if (Equal(s->remote, value) && s->remote.type == value.type) return 1;
  s->remote = value;
  s->nextKeepalive = 0;
  WakeDevice(s);
  return 0;
}

void wComSession_SetIdentity(wComSession* s, const ComValue* identity, const ComValue* channel)
{
  if (identity != nullptr) s->identity = *identity;
  if (channel != nullptr) s->channel = *channel;
}

// ---------------------------------------------------------------- messages

int wComSession_CreateMessage(wComSession* s, const ComValue* destination, uint32_t type, const char* method,
                              int bodySize, ComMessage** out)
{
  if (s->encryptedChild != nullptr)
    return wComSession_CreateMessage(s->encryptedChild, destination, type, method, bodySize, out);
  if (s->device == nullptr) return -2;
  ComMessage* m = nullptr;
  if (wComDevice_CreateMessage(s->device, type, bodySize, &m) != 0) return -1;
  m->proto = ComMessage_ProtoType_WCOM;
  if (destination != nullptr)
    m->dst = *destination;
  else if (!IsNone(s->remote))
    m->dst = s->remote;
  m->function = s->identity;
  m->channel = s->channel;
  if (method != nullptr && ComMessage_SetMethodString(m, method) != 0) {
    wComDevice_DestroyMessage(s->device, m);
    return -3;
  }
  *out = m;
  return 0;
}

int wComSession_CreateJSONMessage(wComSession* s, const ComValue* destination, uint32_t type, const char* method,
                                  json_t* value, ComMessage** out)
{
  ComMessage* m = nullptr;
  if (wComSession_CreateMessage(s, destination, type, method, -1, &m) != 0) return -1;
  return SetJSONBody(s, m, value, out);
}

int wComSession_CreateResponseMessage(wComSession* s, int bodySize, ComMessage* request, ComMessage** out)
{
  wComDevice* device = s->encryptedChild != nullptr ? s->encryptedChild->device : s->device;
  if (device == nullptr) return -4;
  int rc = wComDevice_CreateResponseMessage(device, bodySize, request, out);
  // The answer to a Request that arrived decrypted is marked so: it is sent encrypted.
  if (rc == 0 && request->type == ComMessage_Type_Request && request->cryptography.AES_Decrypted)
    (*out)->cryptography.AES_Decrypted = 1;
  return rc;
}

int wComSession_CreateReponseJSONMessage(wComSession* s, json_t* value, ComMessage* request, ComMessage** out)
{
  ComMessage* m = nullptr;
  if (wComSession_CreateResponseMessage(s, -1, request, &m) != 0) return -1;
  return SetJSONBody(s, m, value, out);
}

int wComSession_SendMessage(wComSession* s, ComMessage* m, uint64_t timeout, int retries,
                            ComMessage_EventCallbackFn callback, void* user)
{
  if (m->type == ComMessage_Type_Service && MethodIs(m, "CF")) {
    if (s->device == nullptr) return -2;
    return wComDevice_SendMessage(s->device, m, timeout, retries);
  }
  if (s->encryptedChild != nullptr) {
    int rc = wComSession_SendMessage(s->encryptedChild, m, timeout, retries, callback, user);
    if (rc != 0) {
      VLOG(VLOG_LEVEL_ERR, kTag, "EncryptedSession > wComSession_SendMessage: %i", rc);
      return -1;
    }
    return 0;
  }
  if (NeedsAnswerChild(s, m, ComMessage_Type_Response)) {
    wComSession* child = AnswerChild(s->device, m->function, m->dst);
    if (child == nullptr) {
      NoAnswerChild(m->dst);
      return -8;
    }
    return wComSession_SendMessage(child, m, timeout, retries, callback, user);
  }
  if (s->device == nullptr) return -2;
  if (callback != nullptr && ComMessage_SetCallback(m, callback, user) != 0) return -1;
  if (s->encryptionState == wComSession_Crypt_ENCRYPTED) {
    int rc = EncryptBody(s, m);
    if (rc != 0) return rc;
    if (m->type == ComMessage_Type_Request && ComMessage_SetCallback(m, wComSession_EncryptedMessageCallback, s) != 0)
      return -1;
  }
  int rc = wComDevice_SendMessage(s->device, m, timeout, retries);
  if (rc != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "wComDevice_SendMessage: %i", rc);
    return -7;
  }
  return 0;
}

void wComSession_DestroyMessage(wComSession* s, ComMessage* m)
{
  wComSession* owner = s->encryptedChild != nullptr ? s->encryptedChild : s;
  if (owner->device != nullptr)
    wComDevice_DestroyMessage(owner->device, m);
  else if (s->device != nullptr)
    wComDevice_DestroyMessage(s->device, m);
}

void wComSession_RemoveCallbacks(wComSession* s, void* user)
{
  if (s->encryptedChild != nullptr) wComSession_RemoveCallbacks(s->encryptedChild, user);
  for (LinkedListNode* n = s->encryptedChildren.first; n != nullptr; n = n->next)
    wComSession_RemoveCallbacks(static_cast<wComSession*>(n->item), user);
  if (s->device != nullptr) wComDevice_RemoveCallbacks(s->device, user);
}

// ---------------------------------------------------------------- work and receive

void wComSession_Work(wComSession* s, uint64_t now)
{
  if (s->disposePending) {
    if (s->device != nullptr)
      wComDevice_DestroySession(s->device, s);
    else
      wComSession_Dispose(s);
    return;
  }
  if (now >= s->nextKeepalive) {
    s->nextKeepalive = now + wComSession_KEEPALIVE_RETRY;
    ComMessage* cf = nullptr;
    if (wComSession_CreateMessage(s, &s->remote, ComMessage_Type_Service, "CF", 0, &cf) != 0) return;
    if (wComSession_SendMessage(s, cf, wComSession_SERVICE_TIMEOUT, 1, nullptr, nullptr) == 0) {
      if (now < s->created + wComSession_KEEPALIVE_START_PHASE)
        s->nextKeepalive = now + wComSession_KEEPALIVE_START;
      else if (s->encryptionState == wComSession_Crypt_ENCRYPTED)
        s->nextKeepalive = now + wComSession_KEEPALIVE_ENCRYPTED;
      else
        s->nextKeepalive = now + wComSession_KEEPALIVE_PLAIN;
    } else {
      wComSession_DestroyMessage(s, cf);
    }
    return;
  }
  for (LinkedListNode* n = s->encryptedChildren.first; n != nullptr;) {
    auto* c = static_cast<wComSession*>(n->item);
    n = n->next;
    if (c->expiry != 0 && now >= c->expiry) {
      VLOG_PACED(VLOG_RETRY_INTERVAL_MS, VLOG_LEVEL_WRN, kTag, "%p Spawed session (%p) %s timeout",
                 static_cast<void*>(s), static_cast<void*>(c), ComValue_ToString(&c->identity));
      ReleaseChild(s, c);
    }
  }
  RequestEncryption(s, now);
}

uint64_t wComSession_NextDue(const wComSession* s)
{
  if (s->disposePending) return 0;
  uint64_t due = std::min(s->nextKeepalive, EncryptionDue(s));
  for (const LinkedListNode* n = s->encryptedChildren.first; n != nullptr; n = n->next) {
    const auto* c = static_cast<const wComSession*>(n->item);
    if (c->expiry != 0) due = std::min(due, c->expiry);
  }
  return due;
}

int wComSession_NextMessage(wComSession* s, ComMessage* m, uint64_t now)
{
  if (s->nextMessage == nullptr || s->nextMessage(s->user, m, now) != 1) return 0;
  m->function = s->identity;
  m->channel = s->channel;
  m->dst = s->remote;
  return 1;
}

int wComSession_NestedMessage(wComSession*, ComMessage*, uint64_t) { return 0; }

int wComSession_MessageReceived(void* self, ComMessage* received, uint64_t now)
{
  auto* s = static_cast<wComSession*>(self);
  if (!IsNone(s->remote) && !Equal(s->remote, received->src)) return 0;
  Working w(received);

  if (received->cryptography.AES_Encrypted) {
    ComMessage* copy = nullptr;
    int rc = wComSession_DecryptMessage(s, received, &copy);
    if (rc < 0) {
      VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "wComSession_DecryptMessage(AES): %i", rc);
      return 0;
    }
    if (rc == 0) {
      w.Replace(copy);
      if (s->expiry != 0) s->expiry = now + wComSession_CHILD_LIFETIME;
    }
  }
  if (w.message->cryptography.RSA_Signed && !w.message->cryptography.RSA_Validated && !CheckSignature(w)) return 0;
  if (w.message->cryptography.RSA_Encrypted && !w.message->cryptography.RSA_Decrypted) {
    ComMessage* copy = nullptr;
    int rc = wComSession_DecryptMessage(s, w.message, &copy);
    if (rc < 0) {
      VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "wComSession_DecryptMessage(RSA): %i", rc);
      return 0;
    }
    if (rc == 0) w.Replace(copy);
  }
  ComMessage* m = w.message;

  if (wComTransport_IsServiceType(m->type)) {
    if (m->method.type != ComValue_Type_STRING) return 0;
    if (MethodIs(m, "CF")) {
      if (s->expiry != 0) s->expiry = now + wComSession_CHILD_LIFETIME;
      return 0;
    }
    if (MethodIs(m, "Encrypt")) return ReceiveEncrypt(s, m, now);
    if (MethodIs(m, "PubKey")) {
      ReceivePubKey(s, m);
      return 0;
    }
    if (MethodIs(m, "EncryptRelease")) ReceiveEncryptRelease(s, m);
    return 0;
  }

  if (!IsNone(m->channel)) {
    for (LinkedListNode* n = s->spawned.first; n != nullptr; n = n->next) {
      auto* child = static_cast<wComSession*>(n->item);
      if (Equal(child->channel, m->channel)) {
        wComSession_MessageReceived(child, m, now);
        return 1;
      }
    }
  }
  if (m->content == ComMessage_Content_JSON && s->jsonHandler != nullptr) {
    uint32_t readAt = Buffer_GetReadAddress(&m->body);
    json_t* body = ComMessage_ReadJSON(m);
    if (body == nullptr) {
      VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "Failed to read JSON from message!");
      Buffer_SetReadAddress(&m->body, readAt);
    } else {
      json_t* reply = nullptr;
      int code = s->jsonHandler(s->user, m, body, &reply, now);
      json_decref(body);
      if (code == 0 && reply == nullptr) return 0;
      if (NeedsAnswerChild(s, m, ComMessage_Type_Request) && AnswerChild(s->device, m->function, m->src) == nullptr) {
        NoAnswerChild(m->src);
        json_decref(reply);
        return 1;
      }
      if (m->type == ComMessage_Type_Request) {
        json_t* answer = json_object();
        json_object_set_new(answer, "code", json_integer(code));
        if (reply != nullptr) json_object_set_new(answer, "data", reply);
        ComMessage* response = nullptr;
        int rc = wComSession_CreateReponseJSONMessage(s, answer, m, &response);
        if (rc != 0) {
          VLOG(VLOG_LEVEL_ERR, kTag, "Failed to create JSON response message! Errorcode: %i", rc);
        } else if ((rc = wComSession_SendMessage(s, response, wComSession_RESPONSE_TIMEOUT, 1, nullptr, nullptr)) !=
                   0) {
          VLOG(VLOG_LEVEL_ERR, kTag, "Failed to send response message! Errorcode: %i", rc);
          wComSession_DestroyMessage(s, response);
        }
        json_decref(answer);
      } else {
        json_decref(reply);
      }
      return 1;
    }
  }
  if (s->binaryHandler != nullptr) return s->binaryHandler(s->user, m, now);
  return 0;
}
