// Signatures: the signature block at the head of a body, made with a node's private key and
// checked against the gate's pinned owner keys or the key entries of other signers.
#include <array>
#include <cstring>
#include <string>

#include "Libs/Auth/Auth_Client_Record.h"
#include "Libs/Communication/ComKey.h"
#include "Libs/Communication/ComPrivateKey.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/Gate.h"
#include "Libs/VLog/VLog.h"
#include "Libs/wCom/wComSession.h"
#include "Libs/wCom/wComSession_Private.h"

using namespace wcomsession_detail;

namespace {

constexpr size_t kSignatureMax = 256;
constexpr size_t kSignerIdLength = 16;

// The key of a signer that is no owner, through the key entries of the authentication client.
// Entries for signers not yet known are capped.
ComKey* SignerKey(const uint8_t* signer)
{
  std::string text = UuidText(signer);
  Auth_ClientKey* entry = nullptr;
  if (Auth_ClientKeySlots_GetKey(text.c_str(), &entry) != 0 || entry == nullptr) {
    if (wComSession_SignerKeyCount() >= wComSession_MAX_SIGNER_KEYS) {
      VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "Signer %s unknown and the key entry cap (%i) is reached; not validated",
                   text.c_str(), wComSession_MAX_SIGNER_KEYS);
      return nullptr;
    }
    if (Auth_ClientKeySlots_AddKey(text.c_str(), wComSession_SIGNER_KEY_TAG, &entry) != 0 || entry == nullptr)
      return nullptr;
  }
  ComKey* key = entry->publicKey != nullptr ? ComPublicKey_GetKey(entry->publicKey) : nullptr;
  if (key == nullptr) VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "Failed to get rsaKey from ComPublicKey!");
  return key;
}

}  // namespace

namespace wcomsession_detail {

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

}  // namespace wcomsession_detail

int wComSession_SignerKeyCount()
{
  if (g_AuthClient == nullptr) return 0;
  int count = 0;
  for (LinkedListNode* n = g_AuthClient->keys.first; n != nullptr; n = n->next)
    count += static_cast<Auth_ClientKey*>(n->item)->tag == wComSession_SIGNER_KEY_TAG;
  return count;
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
