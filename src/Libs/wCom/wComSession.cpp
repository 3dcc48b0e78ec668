#include "Libs/wCom/wComSession.h"

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Libs/Auth/Auth_Client.h"
#include "Libs/Communication/ComKey.h"
#include "Libs/Communication/ComPrivateKey.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/DateTimeMS.h"
#include "Libs/Encryption/EMC_AESEncryption.h"
#include "Libs/Encryption/EMC_RSA.h"
#include "Libs/Gate.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/sha256.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComTransport.h"

namespace {

constexpr const char* kTag = "wComSession";
// The "Encrypt" plaintext: version 1, version 1, key length, key, nonce length, nonce.
constexpr size_t kEncryptPlainLength = 3 + wComSession_KEY_LENGTH + 1 + wComSession_NONCE_LENGTH;
constexpr size_t kRsaRoom = 308;
constexpr size_t kSignatureMax = 256;
constexpr size_t kSignerIdLength = 16;

bool IsNone(const ComValue& v) { return v.type == ComValue_Type_NONE; }
bool Equal(const ComValue& a, const ComValue& b) { return ComValue_Compare(&a, &b) == 0; }
bool MethodIs(const ComMessage* m, const char* name)
{
  return m->method.type == ComValue_Type_STRING &&
         std::strncmp(reinterpret_cast<const char*>(m->method.data), name, ComValue_StringMax) == 0;
}

std::string UuidText(const uint8_t* bytes)
{
  char text[37];
  uuid_ToString(bytes, text);
  return text;
}

// A received message replaced by its decrypted copy; the copy is released at the end.
struct Working {
  ComMessage* message;
  ComMessage* copy = nullptr;
  explicit Working(ComMessage* m) : message(m) {}
  ~Working() { ComMessage_DisposePtr(&copy); }
  void Replace(ComMessage* next)
  {
    ComMessage_DisposePtr(&copy);
    copy = next;
    message = next;
  }
  Working(const Working&) = delete;
  Working& operator=(const Working&) = delete;
};

void Unlink(LinkedList* list, wComSession* s) { LinkedList_Remove(list, s); }

// Marks an encrypted child for disposal by its own next work pass.
void DropChild(wComSession* child)
{
  if (child != nullptr) child->disposePending = 1;
}

int SendOnDevice(wComSession* s, ComMessage* m, uint64_t timeout, int retries)
{
  if (wComDevice_SendMessage(s->device, m, timeout, retries) != 0) {
    wComDevice_DestroyMessage(s->device, m);
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------- signatures

// The key of a signer that is no owner, through the key entries of the authentication client.
// Entries for signers not yet known are capped.
ComKey* SignerKey(const uint8_t* signer)
{
  std::string text = UuidText(signer);
  Auth_ClientKey* entry = nullptr;
  if (Auth_Client_GetKey(text.c_str(), &entry) != 0 || entry == nullptr) {
    if (wComSession_SignerKeyCount() >= wComSession_MAX_SIGNER_KEYS) {
      VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "Signer %s unknown and the key entry cap (%i) is reached; not validated",
                   text.c_str(), wComSession_MAX_SIGNER_KEYS);
      return nullptr;
    }
    if (Auth_Client_AddKey(text.c_str(), wComSession_SIGNER_KEY_TAG, &entry) != 0 || entry == nullptr) return nullptr;
  }
  ComKey* key = entry->publicKey != nullptr ? ComPublicKey_GetKey(entry->publicKey) : nullptr;
  if (key == nullptr) VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "Failed to get rsaKey from ComPublicKey!");
  return key;
}

// Reads and checks the signature block at the head of the body. False when the block is
// malformed (the message is then dropped).
bool CheckSignature(Working& w)
{
  ComMessage* m = w.message;
  uint8_t signer[kSignerIdLength];
  if (Buffer_ReadBuffer(&m->body, signer, kSignerIdLength) != kSignerIdLength) {
    VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "Failed to read signature id data from message!");
    return false;
  }
  uint8_t lengthByte = 0;
  if (Buffer_ReadUInt8(&m->body, &lengthByte) != 0) {
    VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "Failed to read signature size from message!");
    return false;
  }
  int length = lengthByte == 0 ? 256 : lengthByte;
  if (length != 128 && length != 256) {
    VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "Invalid signature size: %i", length);
    return false;
  }
  std::array<uint8_t, kSignatureMax> signature{};
  if (Buffer_ReadBuffer(&m->body, signature.data(), static_cast<uint32_t>(length)) != static_cast<uint32_t>(length)) {
    VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "Failed to read signature from message!");
    return false;
  }
  const uint8_t* payload = Buffer_GetReadPtr(&m->body);
  size_t payloadLength = m->body.unread;

  uuid signerId;
  uuid_SetData(&signerId, signer, kSignerIdLength);
  bool valid = false;
  if (ComKey* pinned = Gate_PinnedSignerKey(signer); pinned != nullptr) {
    int rc = ComKey_VerifySignature(pinned, payload, payloadLength, signature.data(), length);
    if (rc == 0)
      valid = true;
    else
      VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "Owner signature failed against the pinned key: %i", rc);
  } else if (Gate_IsOwner(signer) == 1) {
    VLOG_LIMITED(VLOG_LEVEL_ERR, kTag,
                 "Owner %s has no pinned key; its identity is not resolved from the key store, message not validated",
                 signerId.text);
  } else if (ComKey* key = SignerKey(signer); key != nullptr) {
    valid = ComKey_VerifySignature(key, payload, payloadLength, signature.data(), length) == 0;
  }
  if (valid) {
    m->cryptography.RSA_Validated = 1;
    std::memcpy(m->cryptography.signer, signer, kSignerIdLength);
  } else if (w.copy != nullptr && m == w.copy) {
    m->cryptography.RSA_Signed = 0;
  }
  return true;
}

// ---------------------------------------------------------------- encryption helpers

ComMessage* NewCopy(const ComMessage* of, const uint8_t* body, size_t length)
{
  ComMessage* copy = nullptr;
  if (ComMessage_InitializePtr(of->type, static_cast<int>(length > 0 ? length : 1), &copy) != 0) return nullptr;
  ComMessage_Set(copy, of);
  copy->state = of->state;
  copy->time = of->time;
  copy->timeout = of->timeout;
  if (length > 0) Buffer_AddBuffer(&copy->body, body, static_cast<uint32_t>(length));
  return copy;
}

EMC_AESKey SessionKey(const wComSession* s)
{
  EMC_AESKey key{};
  std::memcpy(key.key, s->activeKey, sizeof(key.key));
  key.keyLength = s->activeKeyLength;
  std::memcpy(key.iv, s->iv, sizeof(key.iv));
  return key;
}

// Replaces the body by [IV][ciphertext]. 0, -1 no memory, -6 encryption failed, -7 no room.
int EncryptBody(wComSession* s, ComMessage* m)
{
  s_read_EMC_ChosenRandomFunc(s->iv, sizeof(s->iv));
  std::array<uint8_t, 15> filler{};
  const uint8_t* plain = m->body.start;
  size_t plainLength = m->body.written;
  if (plainLength == 0) {
    s_read_EMC_ChosenRandomFunc(filler.data(), filler.size());
    plain = filler.data();
    plainLength = filler.size();
  }
  size_t cipherLength = plainLength + 16;
  std::unique_ptr<uint8_t, void (*)(void*)> cipher(static_cast<uint8_t*>(WAllocator_Alloc(cipherLength)),
                                                   WAllocator_Free);
  if (cipher == nullptr) return -1;
  EMC_AESKey key = SessionKey(s);
  int rc = EMC_AESEncryption_QuickEncrypt(&key, plain, plainLength, cipher.get(), &cipherLength);
  EMC_AESKey_Clear(&key);
  if (rc != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "EMC_AESEncryption_QuickEncrypt: %i", rc);
    return -6;
  }
  // The encrypted body is longer than the plain one; a body without storage gets its own.
  uint32_t needed = static_cast<uint32_t>(sizeof(s->iv) + cipherLength);
  if (m->body.start == nullptr) {
    if (Buffer_Allocate(&m->body, needed, 1) != 0) return -7;
  } else if (m->body.capacity < needed && m->body.ownsMemory && Buffer_ExpandTo(&m->body, needed) != 0) {
    return -7;
  }
  Buffer_Reset(&m->body);
  if (Buffer_AddBuffer(&m->body, s->iv, sizeof(s->iv)) != 0 ||
      Buffer_AddBuffer(&m->body, cipher.get(), static_cast<uint32_t>(cipherLength)) != 0)
    return -7;
  m->cryptography.AES_Encrypted = 1;
  m->cryptography.AES_Decrypted = 0;  // the mark of an answer to a decrypted request is spent
  return 0;
}

// SHA-256 of a session key; "EncryptRelease" names a child by (a prefix of) it.
std::array<uint8_t, 32> KeyDigest(const uint8_t* key)
{
  std::array<uint8_t, 32> digest{};
  Sha256Context ctx;
  sha256_hash_init(&ctx);
  sha256_hash_update(&ctx, key, wComSession_KEY_LENGTH);
  sha256_hash_final(&ctx, digest.data());
  return digest;
}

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

void RaiseEvent(wComSession* s, int key, void* argument) { EventHooks_NewEvent(&s->hooks, key, argument); }

// The encrypted session an answer to an encrypted request goes back through: a live one of
// the device in state 4 whose identity is the request's function and whose remote is the
// request's source.
wComSession* AnswerChild(const wComDevice* device, const ComValue& function, const ComValue& source)
{
  if (device == nullptr) return nullptr;
  for (LinkedListNode* n = device->sessions.first; n != nullptr; n = n->next) {
    auto* c = static_cast<wComSession*>(n->item);
    if (!c->disposePending && c->encryptionState == wComSession_Crypt_ENCRYPTED && Equal(c->identity, function) &&
        Equal(c->remote, source))
      return c;
  }
  return nullptr;
}

// An answer to a Request that arrived decrypted must travel encrypted: true when this
// session cannot encrypt it itself.
bool NeedsAnswerChild(const wComSession* s, const ComMessage* m, uint32_t type)
{
  return m->type == type && m->cryptography.AES_Decrypted && s->encryptedChild == nullptr &&
         s->encryptionState != wComSession_Crypt_ENCRYPTED;
}

void NoAnswerChild(const ComValue& source)
{
  VLOG(VLOG_LEVEL_WRN, kTag, "No live encrypted session to %s — the answer to an encrypted request is not sent",
       ComValue_ToString(&source));
}

// ---------------------------------------------------------------- server side

void AnswerEncrypt(wComSession* s, ComMessage* request, int8_t code, ComValue* identity, int8_t hookResult)
{
  ComMessage* answer = nullptr;
  if (wComSession_CreateResponseMessage(s, -1, request, &answer) != 0) return;
  Buffer_AddInt8(&answer->body, code);
  if (code == wComSession_Encrypt_OK) Buffer_AddComValue(&answer->body, identity);
  if (code == wComSession_Encrypt_REFUSED) Buffer_AddInt8(&answer->body, hookResult);
  if (wComSession_SendMessage(s, answer, wComSession_SERVICE_TIMEOUT, 1, nullptr, nullptr) != 0)
    wComSession_DestroyMessage(s, answer);
}

// Handles a received "Encrypt"; returns the session's receive result.
int ReceiveEncrypt(wComSession* s, ComMessage* m, uint64_t now)
{
  if (!m->cryptography.RSA_Decrypted) {
    VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "Warning! Received non RSA encrypted message!");
    ComMessage_Print("wComSession_MessageReceived", m);
    return 0;
  }
  if (m->cryptography.RSA_Signed && !m->cryptography.RSA_Validated) {
    AnswerEncrypt(s, m, wComSession_Encrypt_NEEDS_KEY, nullptr, 0);
    return 1;
  }
  if (m->type != ComMessage_Type_ServiceRequest) return 0;
  uint8_t v1 = 0, v2 = 0;
  if (Buffer_ReadUInt8(&m->body, &v1) != 0 || Buffer_ReadUInt8(&m->body, &v2) != 0 || v1 != 1 || v2 != 1) return 0;
  uint8_t keyLength = 0;
  if (Buffer_ReadUInt8(&m->body, &keyLength) != 0 || keyLength != wComSession_KEY_LENGTH) {
    AnswerEncrypt(s, m, wComSession_Encrypt_BAD_KEY_LENGTH, nullptr, 0);
    return 0;
  }
  uint8_t key[wComSession_KEY_LENGTH];
  if (Buffer_ReadBuffer(&m->body, key, sizeof(key)) != sizeof(key)) {
    AnswerEncrypt(s, m, wComSession_Encrypt_SHORT_KEY, nullptr, 0);
    return 0;
  }
  uint8_t nonce[wComSession_NONCE_LENGTH];
  bool hasNonce = false;
  uint8_t nonceLength = 0;
  if (m->body.unread >= 1 + sizeof(nonce) && Buffer_ReadUInt8(&m->body, &nonceLength) == 0 &&
      nonceLength == sizeof(nonce))
    hasNonce = Buffer_ReadBuffer(&m->body, nonce, sizeof(nonce)) == sizeof(nonce);

  if (hasNonce) {
    for (LinkedListNode* n = s->encryptedChildren.first; n != nullptr; n = n->next) {
      auto* c = static_cast<wComSession*>(n->item);
      if (c->nonceState == wComSession_Nonce_RECEIVED && Equal(c->remote, m->src) &&
          std::memcmp(c->nonce, nonce, sizeof(nonce)) == 0 && c->encryptionState == wComSession_Crypt_ENCRYPTED &&
          std::memcmp(c->activeKey, key, sizeof(key)) == 0) {
        c->expiry = now + wComSession_CHILD_LIFETIME;
        AnswerEncrypt(s, m, wComSession_Encrypt_OK, &c->identity, 0);
        return 0;
      }
    }
  }

  if (s->encryptedChildren.count >= wComSession_MAX_ENCRYPTED_CHILDREN) {
    VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "Encrypted child cap (%i) reached; \"Encrypt\" from %s refused",
                 wComSession_MAX_ENCRYPTED_CHILDREN, ComValue_ToString(&m->src));
    AnswerEncrypt(s, m, wComSession_Encrypt_NO_CHILD, nullptr, 0);
    return 0;
  }
  uuid id;
  uuid_Generate(&id);
  ComValue identity;
  ComValue_Clear(&identity);
  identity.type = ComValue_Type_UUID;
  identity.length = 16;
  std::memcpy(identity.data, id.bytes, 16);
  wComSession* child = nullptr;
  const char* typeText = uuid_IsEmpty(&s->type) ? nullptr : s->type.text;
  if (s->device == nullptr || wComDevice_CreateSession(s->device, typeText, &identity, nullptr, &m->src, &child) != 0) {
    AnswerEncrypt(s, m, wComSession_Encrypt_NO_CHILD, nullptr, 0);
    return 0;
  }
  wComSession_SetEncryptionKey(child, key);
  if (hasNonce) {
    std::memcpy(child->nonce, nonce, sizeof(nonce));
    child->nonceState = wComSession_Nonce_RECEIVED;
  } else {
    child->nonceState = wComSession_Nonce_NONE;
  }
  std::memset(key, 0, sizeof(key));
  int hook = EventHooks_NewEvent(&s->hooks, wComSession_Event_NEW_ENCRYPTED_CHILD, child);
  if (hook < 0) {
    wComDevice_DestroySession(s->device, child);
    AnswerEncrypt(s, m, wComSession_Encrypt_REFUSED, nullptr, static_cast<int8_t>(hook));
    return 0;
  }
  child->binaryHandler = wComSession_MessageReceived;
  child->user = s;
  child->jsonHandler = nullptr;
  child->expiry = now + wComSession_CHILD_LIFETIME;
  LinkedList_AddLast(&s->encryptedChildren, child);
  AnswerEncrypt(s, m, wComSession_Encrypt_OK, &child->identity, 0);
  return 0;
}

void ReleaseChild(wComSession* s, wComSession* child)
{
  DropChild(child);
  Unlink(&s->encryptedChildren, child);
  RaiseEvent(s, wComSession_Event_CHILD_REMOVED, child);
}

void ReceiveEncryptRelease(wComSession* s, ComMessage* m)
{
  if (m->type != ComMessage_Type_ServiceRequest) return;
  uint8_t version = 0;
  if (Buffer_ReadUInt8(&m->body, &version) != 0 || version != 1) return;
  ComValue identity;
  if (Buffer_ReadComValue(&m->body, &identity) != 0) return;
  for (LinkedListNode* n = s->encryptedChildren.first; n != nullptr; n = n->next) {
    auto* c = static_cast<wComSession*>(n->item);
    if (Equal(c->remote, m->src) && Equal(c->identity, identity)) {
      ReleaseChild(s, c);
      return;
    }
  }
  if (m->body.unread == 0) return;
  uint8_t nonceLength = 0;
  uint8_t nonce[wComSession_NONCE_LENGTH];
  if (Buffer_ReadUInt8(&m->body, &nonceLength) != 0 || nonceLength != sizeof(nonce) ||
      Buffer_ReadBuffer(&m->body, nonce, sizeof(nonce)) != sizeof(nonce))
    return;
  uint8_t hashLength = 0;
  uint8_t hash[32];
  bool hasHash = Buffer_ReadUInt8(&m->body, &hashLength) == 0 && hashLength >= 1 && hashLength <= 32 &&
                 m->body.unread >= hashLength && Buffer_ReadBuffer(&m->body, hash, hashLength) == hashLength;
  for (LinkedListNode* n = s->encryptedChildren.first; n != nullptr; n = n->next) {
    auto* c = static_cast<wComSession*>(n->item);
    if (c->nonceState != wComSession_Nonce_RECEIVED || !Equal(c->remote, m->src) ||
        std::memcmp(c->nonce, nonce, sizeof(nonce)) != 0)
      continue;
    if (hasHash && std::memcmp(KeyDigest(c->activeKey).data(), hash, hashLength) != 0) continue;
    ReleaseChild(s, c);
    return;
  }
}

void ReceivePubKey(wComSession* s, ComMessage* m)
{
  if (m->type != ComMessage_Type_ServiceRequest) return;
  uint8_t version = 0;
  if (Buffer_ReadUInt8(&m->body, &version) != 0 || version != 1) return;
  if (s->device == nullptr || s->device->ownId.type != ComValue_Type_UUID) return;
  ComMessage* answer = nullptr;
  if (wComSession_CreateResponseMessage(s, -1, m, &answer) != 0) return;
  Buffer_AddUInt8(&answer->body, 1);
  std::string own = UuidText(s->device->ownId.data);
  ComPublicKey* record = nullptr;
  bool written = false;
  if (ComPublicKey_InitializePtr(own.c_str(), 0, &record) == 1 && ComPublicKey_GetKey(record) != nullptr) {
    uint32_t mark = answer->body.written;
    Buffer_AddInt8(&answer->body, 0);
    if (ComPublicKey_ToBuffer(record, &answer->body, nullptr) == 0)
      written = true;
    else
      Buffer_ReverseWrite(&answer->body, answer->body.written - mark);
  }
  ComPublicKey_DisposePtr(&record);
  if (!written) Buffer_AddInt8(&answer->body, 1);
  if (wComSession_SendMessage(s, answer, wComSession_SERVICE_TIMEOUT, 1, nullptr, nullptr) != 0)
    wComSession_DestroyMessage(s, answer);
}

// ---------------------------------------------------------------- client side

std::array<uint8_t, 16> Sha256Prefix(const uint8_t* key)
{
  std::array<uint8_t, 16> prefix{};
  std::memcpy(prefix.data(), KeyDigest(key).data(), prefix.size());
  return prefix;
}

// The remote's key entry holds its RSA key.
bool RemoteKeyHeld(const wComSession* s)
{
  char text[UUID_TEXT_LENGTH + 1];
  uuid_ToString(s->remote.data, text);
  Auth_ClientKey* entry = nullptr;
  return Auth_Client_GetKey(text, &entry) == 0 && entry != nullptr && entry->publicKey != nullptr &&
         ComPublicKey_GetKey(entry->publicKey) != nullptr;
}

bool RemoteIsKeyServer(const wComSession* s)
{
  uuid server;
  return s->remote.type == ComValue_Type_UUID && uuid_Parse(&server, Auth_Client_CONFIG_SERVERID) == 0 &&
         std::memcmp(s->remote.data, server.bytes, UUID_SIZE) == 0;
}

void RequestEncryption(wComSession* s, uint64_t now)
{
  if (s->encryptedChild != nullptr && s->encryptedChild->expiry != 0 && now >= s->encryptedChild->expiry) {
    wComSession* child = s->encryptedChild;
    VLOG(VLOG_LEVEL_WRN, kTag, "EncryptedSession %s timeout", ComValue_ToString(&child->identity));
    wComSession_SendEncryptRelease(s, child);
    DropChild(child);
    s->encryptedChild = nullptr;
    s->encryptionState = wComSession_Crypt_WANTED;
    s->keyGenerated = 0;
    s->nextEncryptAttempt = now + wComSession_ENCRYPT_RETRY_EXPIRED;
    RaiseEvent(s, wComSession_Event_CHILD_EXPIRED, s);
  }
  if (s->encryptionState == wComSession_Crypt_PLAIN && s->refusals == 1 && s->nextEncryptAttempt != 0 &&
      now >= s->nextEncryptAttempt && !RemoteIsKeyServer(s)) {
    // The quick retry after a first refusal does not wait for the refused request to leave
    // the transport (a segmented one waits there for its time-out): it is let go.
    if (s->device != nullptr) wComDevice_RemoveCallbacks(s->device, s);
    s->encryptionState = wComSession_Crypt_WANTED;
  }
  if (s->encryptionState != wComSession_Crypt_WANTED || s->remote.type != ComValue_Type_UUID) return;
  // The wait for a missing key ends as soon as the key is stored.
  if (now < s->nextEncryptAttempt && !(s->keyAwaited && RemoteKeyHeld(s))) return;

  std::string remote = UuidText(s->remote.data);
  Auth_ClientKey* entry = nullptr;
  if (Auth_Client_AddKey(remote.c_str(), wComSession_KEY_TAG, &entry) != 0 || entry == nullptr ||
      entry->publicKey == nullptr)
    return;
  ComKey* remoteKey = ComPublicKey_GetKey(entry->publicKey);
  if (remoteKey == nullptr) {
    s->nextEncryptAttempt = now + wComSession_ENCRYPT_RETRY_NO_KEY;
    s->keyAwaited = 1;
    Auth_Client_RequestServerKey(s);
    return;
  }
  s->keyAwaited = 0;

  s->nextEncryptAttempt = now + wComSession_ENCRYPT_TIMEOUT;
  ComMessage* request = nullptr;
  if (wComSession_CreateMessage(s, nullptr, ComMessage_Type_ServiceRequest, "Encrypt", -1, &request) != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Failed to create message for encrypting session!");
    s->encryptionState = wComSession_Crypt_WANTED;
    return;
  }
  if (!s->keyGenerated) {
    s_read_EMC_ChosenRandomFunc(s->pendingKey, sizeof(s->pendingKey));
    s->pendingKeyLength = wComSession_KEY_LENGTH;
    s->keyGenerated = 1;
  }
  if (s->nonceState != wComSession_Nonce_OWN) {
    s_read_EMC_ChosenRandomFunc(s->nonce, sizeof(s->nonce));
    s->nonceState = wComSession_Nonce_OWN;
  }
  std::array<uint8_t, kEncryptPlainLength> plain{};
  plain[0] = 1;
  plain[1] = 1;
  plain[2] = wComSession_KEY_LENGTH;
  std::memcpy(&plain[3], s->pendingKey, wComSession_KEY_LENGTH);
  plain[3 + wComSession_KEY_LENGTH] = wComSession_NONCE_LENGTH;
  std::memcpy(&plain[4 + wComSession_KEY_LENGTH], s->nonce, wComSession_NONCE_LENGTH);
  std::array<uint8_t, kRsaRoom> cipher{};
  size_t cipherLength = cipher.size();
  int rc = ComKey_Encrypt(remoteKey, plain.data(), plain.size(), cipher.data(), &cipherLength);
  std::memset(plain.data(), 0, plain.size());
  if (rc != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "ComKey_Encrypt: %i", rc);
    wComSession_DestroyMessage(s, request);
    return;
  }
  Buffer_AddBuffer(&request->body, cipher.data(), static_cast<uint32_t>(cipherLength));
  request->cryptography.RSA_Encrypted = 1;
  s->encryptionState = wComSession_Crypt_REQUESTED;

  Auth_ClientKey* own = nullptr;
  bool signable = false;
  if (s->device != nullptr && s->device->ownId.type == ComValue_Type_UUID) {
    std::string ownText = UuidText(s->device->ownId.data);
    signable = Auth_Client_GetKey(ownText.c_str(), &own) == 0 && own != nullptr && own->privateKey != nullptr &&
               ComPrivateKey_SoftUnlock(own->privateKey) != nullptr;
  }
  if (signable) {
    if (wComSession_SendSignedMessage(s, own->privateKey, request, wComSession_ENCRYPT_TIMEOUT, 4,
                                      wComSession_Encrypt_Callback, s) != 0) {
      s->encryptionState = wComSession_Crypt_WANTED;
      wComSession_DestroyMessage(s, request);
    }
  } else if (wComSession_SendMessage(s, request, wComSession_ENCRYPT_TIMEOUT, 1, wComSession_Encrypt_Callback, s) !=
             0) {
    s->encryptionState = wComSession_Crypt_WANTED;
    wComSession_DestroyMessage(s, request);
  }
}

}  // namespace

// ---------------------------------------------------------------- creation and tear-down

int wComSession_SignerKeyCount()
{
  if (g_AuthClient == nullptr) return 0;
  int count = 0;
  for (LinkedListNode* n = g_AuthClient->keys.first; n != nullptr; n = n->next)
    count += static_cast<Auth_ClientKey*>(n->item)->tag == wComSession_SIGNER_KEY_TAG;
  return count;
}

int wComSession_Initialize(wComSession* s, wComDevice* device, const char* typeUuid, const ComValue* identity,
                           const ComValue* channel, const ComValue* remote)
{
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

int wComSession_SendSignedMessage(wComSession* s, ComPrivateKey* record, ComMessage* m, uint64_t timeout, int retries,
                                  ComMessage_EventCallbackFn callback, void* user)
{
  if (record == nullptr) return -1;
  ComKey* key = ComPrivateKey_SoftUnlock(record);
  if (key == nullptr) return -2;
  std::array<uint8_t, kSignatureMax> signature{};
  size_t length = signature.size();
  int rc = ComKey_CreateSignature(key, Buffer_GetReadPtr(&m->body), m->body.unread, signature.data(), &length);
  if (rc != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "ComKey_CreateSignature(%i): size = %i", rc, static_cast<int>(length));
    return -3;
  }
  uint32_t block = static_cast<uint32_t>(kSignerIdLength + 1 + length);
  rc = Buffer_PushDataForward(&m->body, block);
  if (rc != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Buffer_PushDataForward(%u): %i", block, rc);
    return -4;
  }
  uint32_t at = Buffer_GetReadAddress(&m->body);
  Buffer_WriteBuffer(&m->body, at, record->id.bytes, kSignerIdLength);
  Buffer_WriteUInt8(&m->body, at + kSignerIdLength, static_cast<uint8_t>(length == 256 ? 0 : length));
  Buffer_WriteBuffer(&m->body, at + kSignerIdLength + 1, signature.data(), static_cast<uint32_t>(length));
  m->cryptography.RSA_Signed = 1;
  rc = wComSession_SendMessage(s, m, timeout, retries, callback, user);
  if (rc != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "wComSession_SendMessage: %i", rc);
    return -5;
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

// ---------------------------------------------------------------- encryption

int wComSession_Encrypt(wComSession* s)
{
  if (s->encryptionState != wComSession_Crypt_PLAIN) return 1;
  if (s->remote.type != ComValue_Type_UUID) {
    VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "Cannot create encryped session! RemoteID is not a UUID: %s",
                 ComValue_ToString(&s->remote));
    return -3;
  }
  s->encryptionState = wComSession_Crypt_WANTED;
  s->nextEncryptAttempt = 0;
  s->keyGenerated = 0;
  return 0;
}

int wComSession_SetEncryptionKey(wComSession* s, const uint8_t* key)
{
  if (s->encryptionState != wComSession_Crypt_PLAIN) return -1;
  std::memcpy(s->activeKey, key, wComSession_KEY_LENGTH);
  s->activeKeyLength = wComSession_KEY_LENGTH;
  s->encryptionState = wComSession_Crypt_ENCRYPTED;
  RaiseEvent(s, wComSession_Event_ENCRYPTED, s);
  s->nextKeepalive = 0;
  return 0;
}

int wComSession_DecryptMessage(wComSession* s, ComMessage* m, ComMessage** out)
{
  const auto& c = m->cryptography;
  if ((!c.RSA_Encrypted && !c.AES_Encrypted) || c.RSA_Decrypted || c.AES_Decrypted) return 1;
  if (c.RSA_Encrypted) {
    ComKey* key = nullptr;
    if (s->device != nullptr && s->device->ownId.type == ComValue_Type_UUID) {
      std::string own = UuidText(s->device->ownId.data);
      key = Auth_Client_AddAndUnlockKey(own.c_str(), wComDevice_OWN_KEY_TAG);
    }
    if (key == nullptr) {
      VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "Failed to SoftUnlock private key!");
      return -2;
    }
    std::array<uint8_t, 512> plain{};
    size_t length = plain.size();
    int rc = ComKey_Decrypt(key, Buffer_GetReadPtr(&m->body), m->body.unread, plain.data(), &length);
    if (rc != 0) {
      VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "ComKey_Decrypt(%i): %i", static_cast<int>(m->body.unread), rc);
      return -3;
    }
    ComMessage* copy = NewCopy(m, plain.data(), length);
    std::memset(plain.data(), 0, plain.size());
    if (copy == nullptr) return -3;
    copy->cryptography.RSA_Encrypted = 0;
    copy->cryptography.RSA_Decrypted = 1;
    *out = copy;
    return 0;
  }
  if (s->encryptionState != wComSession_Crypt_ENCRYPTED) return -4;
  if (Buffer_ReadBuffer(&m->body, s->iv, sizeof(s->iv)) != sizeof(s->iv)) return -5;
  size_t cipherLength = m->body.unread;
  std::vector<uint8_t> plain(cipherLength + 16);
  size_t length = plain.size();
  EMC_AESKey key = SessionKey(s);
  int rc = EMC_AESEncryption_QuickDecrypt(&key, Buffer_GetReadPtr(&m->body), cipherLength, plain.data(), &length);
  EMC_AESKey_Clear(&key);
  if (rc != 0) {
    VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "EMC_AESEncryption_QuickDecrypt(%i): %i", static_cast<int>(cipherLength), rc);
    return -6;
  }
  ComMessage* copy = NewCopy(m, plain.data(), length);
  if (copy == nullptr) return -6;
  copy->cryptography.AES_Encrypted = 0;
  copy->cryptography.AES_Decrypted = 1;
  *out = copy;
  return 0;
}

int wComSession_EncryptedMessageCallback(void* self, int event, ComMessage* request, ComMessage* response, uint64_t now)
{
  auto* s = static_cast<wComSession*>(self);
  if (event != ComMessage_Event_RESPONSE || response == nullptr) return ComMessage_EventResult_PASS;
  if (!response->cryptography.AES_Encrypted)
    return ComMessage_EventResult_PASS;  // plaintext passes with AES_Decrypted clear
  ComMessage* copy = nullptr;
  int rc = wComSession_DecryptMessage(s, response, &copy);
  if (rc == 1) return ComMessage_EventResult_PASS;
  if (rc != 0) {
    // Never hand an encrypted body to the caller: drop it and let the request time out.
    VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "ComMessage_Event_DECRYPTION_ERROR: %i", rc);
    ComMessage_Print("wComSession_EncryptedMessageCallback", response);
    return ComMessage_EventResult_LEAVE;
  }
  if (s->expiry != 0) s->expiry = now + wComSession_CHILD_LIFETIME;
  int result = ComMessage_EventCallback(request, ComMessage_Event_RESPONSE, copy, now);
  ComMessage_DisposePtr(&copy);
  return result != ComMessage_EventResult_PASS ? result : ComMessage_EventResult_FINISH;
}

int wComSession_Encrypt_Callback(void* self, int event, ComMessage*, ComMessage* response, uint64_t now)
{
  auto* s = static_cast<wComSession*>(self);
  if (event == ComMessage_Event_RESPONSE && s->encryptionState == wComSession_Crypt_REQUESTED && response != nullptr) {
    int8_t code = 0;
    if (Buffer_ReadInt8(&response->body, &code) != 0) return ComMessage_EventResult_PASS;
    if (code == wComSession_Encrypt_OK) {
      ComValue identity;
      if (Buffer_ReadComValue(&response->body, &identity) != 0) {
        VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "Failed to encrypt session! Failed to read sessionID from response.");
        return ComMessage_EventResult_PASS;
      }
      if (s->encryptedChild != nullptr) {
        DropChild(s->encryptedChild);
        s->encryptedChild = nullptr;
      }
      wComSession* child = nullptr;
      const char* typeText = uuid_IsEmpty(&s->type) ? nullptr : s->type.text;
      if (s->device == nullptr ||
          wComDevice_CreateSession(s->device, typeText, &identity, nullptr, &response->src, &child) != 0) {
        VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "Failed to encrypt session! Failed to create a new session.");
        return ComMessage_EventResult_PASS;
      }
      wComSession_SetEncryptionKey(child, s->pendingKey);
      child->user = s->user;
      child->nextMessage = s->nextMessage;
      child->binaryHandler = s->binaryHandler;
      child->jsonHandler = s->jsonHandler;
      child->expiry = now + wComSession_CHILD_LIFETIME;
      s->encryptedChild = child;
      s->encryptionState = wComSession_Crypt_HAS_CHILD;
      s->refusals = 0;
      RaiseEvent(s, wComSession_Event_ENCRYPTED, child);
    } else if (code == wComSession_Encrypt_NEEDS_KEY) {
      s->encryptionState = wComSession_Crypt_PLAIN;
      if (s->refusals < UINT8_MAX) ++s->refusals;
      // Another node fetches our key from the key server meanwhile; the key server's own
      // refusal is retried once our "SetPublicKey" is confirmed (the authentication client).
      // A repeated refusal waits the full time.
      if (s->refusals == 1 && !RemoteIsKeyServer(s)) s->nextEncryptAttempt = now + wComSession_ENCRYPT_RETRY_REFUSED;
      RaiseEvent(s, wComSession_Event_PUBKEY_WANTED, s);
    } else {
      VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "Failed to encrypt session! Remote returned errorcode: %i", code);
    }
  } else if (event == ComMessage_Event_TIMEOUT) {
    if (s->encryptionState != wComSession_Crypt_HAS_CHILD)
      VLOG(VLOG_LEVEL_ERR, kTag, "Failed to establish encrypted session to %s: Timeout", ComValue_ToString(&s->remote));
  } else if (event == ComMessage_Event_REMOVED) {
    if (s->encryptionState != wComSession_Crypt_HAS_CHILD) {
      VLOG(VLOG_LEVEL_ERR, kTag, "Failed to establish encrypted session to %s", ComValue_ToString(&s->remote));
      s->encryptionState = wComSession_Crypt_WANTED;
      RaiseEvent(s, wComSession_Event_ENCRYPT_FAILED, s);
    }
  }
  return ComMessage_EventResult_PASS;
}

void wComSession_SendEncryptRelease(wComSession* s, wComSession* child)
{
  if (child == nullptr || s->device == nullptr || s->remote.type != ComValue_Type_UUID) return;
  ComMessage* m = nullptr;
  if (wComDevice_CreateMessage(s->device, ComMessage_Type_ServiceRequest, -1, &m) != 0) return;
  m->proto = ComMessage_ProtoType_WCOM;
  m->dst = s->remote;
  m->function = s->identity;
  m->channel = s->channel;
  ComMessage_SetMethodString(m, "EncryptRelease");
  Buffer* b = &m->body;
  Buffer_AddUInt8(b, 1);
  Buffer_AddComValue(b, &child->identity);
  if (s->nonceState == wComSession_Nonce_OWN) {
    Buffer_AddUInt8(b, wComSession_NONCE_LENGTH);
    Buffer_AddBuffer(b, s->nonce, wComSession_NONCE_LENGTH);
    if (child->encryptionState == wComSession_Crypt_ENCRYPTED) {
      auto hash = Sha256Prefix(child->activeKey);
      Buffer_AddUInt8(b, static_cast<uint8_t>(hash.size()));
      Buffer_AddBuffer(b, hash.data(), static_cast<uint32_t>(hash.size()));
    } else {
      Buffer_AddUInt8(b, 0);
    }
  } else {
    Buffer_AddUInt8(b, 0);
  }
  SendOnDevice(s, m, wComSession_SERVICE_TIMEOUT, 1);
}
