// Encryption: "Encrypt" and its answer, the encrypted children on both sides,
// "EncryptRelease", "PubKey", and the AES bodies of encrypted sessions.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Libs/Auth/Auth_Client_Record.h"
#include "Libs/Communication/ComKey.h"
#include "Libs/Communication/ComPrivateKey.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/Encryption/EMC_AESEncryption.h"
#include "Libs/Encryption/EMC_RSA.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/sha256.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComSession.h"
#include "Libs/wCom/wComSession_Private.h"

using namespace wcomsession_detail;

namespace {

// The "Encrypt" plaintext: version 1, version 1, key length, key, nonce length, nonce.
constexpr size_t kEncryptPlainLength = 3 + wComSession_KEY_LENGTH + 1 + wComSession_NONCE_LENGTH;
constexpr size_t kRsaRoom = 308;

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
  return Auth_ClientKeySlots_GetKey(text, &entry) == 0 && entry != nullptr && entry->publicKey != nullptr &&
         ComPublicKey_GetKey(entry->publicKey) != nullptr;
}

bool RemoteIsKeyServer(const wComSession* s)
{
  uuid server;
  return s->remote.type == ComValue_Type_UUID && uuid_Parse(&server, Auth_Client_CONFIG_SERVERID) == 0 &&
         std::memcmp(s->remote.data, server.bytes, UUID_SIZE) == 0;
}

}  // namespace

namespace wcomsession_detail {

// ---------------------------------------------------------------- helpers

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

uint64_t EncryptionDue(const wComSession* s)
{
  uint64_t due = UINT64_MAX;
  if (s->encryptedChild != nullptr && s->encryptedChild->expiry != 0) due = s->encryptedChild->expiry;
  if (s->encryptionState == wComSession_Crypt_PLAIN && s->refusals == 1 && s->nextEncryptAttempt != 0 &&
      !RemoteIsKeyServer(s))
    due = std::min(due, s->nextEncryptAttempt);
  if (s->encryptionState == wComSession_Crypt_WANTED && s->remote.type == ComValue_Type_UUID) {
    // Whether the awaited key has been stored, or the remote's entry appeared, is looked at on
    // every work; a reached attempt time stays due until the request goes.
    if (s->keyAwaited) return 0;
    due = std::min(due, s->nextEncryptAttempt);
  }
  return due;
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
  if (Auth_ClientKeySlots_AddKey(remote.c_str(), wComSession_KEY_TAG, &entry) != 0 || entry == nullptr ||
      entry->publicKey == nullptr)
    return;
  ComKey* remoteKey = ComPublicKey_GetKey(entry->publicKey);
  if (remoteKey == nullptr) {
    s->nextEncryptAttempt = now + wComSession_ENCRYPT_RETRY_NO_KEY;
    s->keyAwaited = 1;
    Auth_ClientKeySlots_RequestServerKey(s);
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
    signable = Auth_ClientKeySlots_GetKey(ownText.c_str(), &own) == 0 && own != nullptr && own->privateKey != nullptr &&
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

}  // namespace wcomsession_detail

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
  WakeDevice(s);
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
  WakeDevice(s);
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
      key = Auth_ClientKeySlots_AddAndUnlockKey(own.c_str(), wComDevice_OWN_KEY_TAG);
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
