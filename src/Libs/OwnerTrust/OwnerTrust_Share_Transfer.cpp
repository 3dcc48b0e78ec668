#include "Libs/OwnerTrust/OwnerTrust_Share_Transfer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string_view>
#include <strings.h>

#include "Libs/Communication/ComID.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Key.h"
#include "Libs/VLog/VLog.h"
#include "core/VornCore.h"
#include "Libs/OwnerTrust/OwnerTrust_Bytes.h"

namespace {

using ownertrust_bytes::GetLE;
using ownertrust_bytes::IsZero;
using ownertrust_bytes::PutLE;

constexpr const char* kTag = "OwnerTrust";

// Field offsets; those after the key move by K.
constexpr size_t kIdentifier = 1, kDevice = 17, kNewOwner = 33, kMail = 49, kKeyLength = 114, kKey = 116;
constexpr size_t kTimeAfterKey = 0, kExpiresAfterKey = 8, kSchemeAfterKey = 16, kSignatureAfterKey = 17;

// The RSA key's public (format-1) byte form; its length, 0 when it cannot be written.
size_t PublicForm(ComKey* key, std::span<uint8_t, OwnerTrust_RSA_PUBLIC_MAX> out)
{
  size_t length = 0;
  if (!key || ComKey_ToBytes(key, ComKey_Form_Public, out.data(), out.size(), &length) != 0) return 0;
  return length;
}

bool SameKey(ComKey* a, ComKey* b)
{
  std::array<uint8_t, OwnerTrust_RSA_PUBLIC_MAX> x{}, y{};
  const size_t n = PublicForm(a, x);
  return n != 0 && n == PublicForm(b, y) && std::memcmp(x.data(), y.data(), n) == 0;
}

// The owner whose pinned key verifies the signature; the first that does decides.
// 0 with its index; -12 no owner has a usable key; -4 none verifies.
int FindSigner(const uint8_t* body, size_t bodyLength, const OwnerTransfer& t, int* index)
{
  const size_t signatureLength = t.scheme == 1 ? OwnerTrust_Share_SIGNATURE_SIZE / 2 : OwnerTrust_Share_SIGNATURE_SIZE;
  bool usable = false;
  for (int i = 0; i < OwnerTrust_OwnerCount(); ++i) {
    OwnerTrustOwnerInfo info{};
    if (OwnerTrust_GetOwner(i, &info) != 0) continue;
    ComKey* key = OwnerTrust_GetPinnedSignerKey(info.id.bytes);
    if (!key) continue;
    usable = true;
    if (ComKey_VerifySignature(key, body, bodyLength, t.signature, signatureLength) == 0) {
      *index = i;
      return 0;
    }
  }
  return usable ? OwnerTrust_Share_BAD_SIGNATURE : OwnerTrust_Share_NO_OWNER_KEY;
}

// The embedded key must be an owner-class key of newOwnerId with its mail: 0 or -13.
int CheckEmbeddedKey(const OwnerTransfer& t, ComPublicKey* key)
{
  if (OwnerTrust_Key_FromBlob(key, t.key, t.keyLength) < 0 || !key->key) {
    VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "Owner transfer refused: the embedded owner key does not parse");
    return OwnerTrust_Share_BAD_OWNER_KEY;
  }
  if (key->version < 3 || !OwnerTrust_Key_IsOwnerType(key->keyType)) {
    VLOG_LIMITED(VLOG_LEVEL_WRN, kTag,
                 "Owner transfer refused: the embedded key is not an owner-class key (v%u type %u)",
                 unsigned(key->version), unsigned(key->keyType));
    return OwnerTrust_Share_BAD_OWNER_KEY;
  }
  if (std::memcmp(key->id.bytes, t.newOwnerId.bytes, UUID_SIZE) != 0) {
    VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "Owner transfer refused: the embedded key is not newOwnerId's");
    return OwnerTrust_Share_BAD_OWNER_KEY;
  }
  if (strcasecmp(key->mail, t.newOwnerMail) != 0) {
    VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "Owner transfer refused: newOwnerMail does not match the embedded key's mail");
    return OwnerTrust_Share_BAD_OWNER_KEY;
  }
  return 0;
}

// The checks up to and including the signature; 0 with the signing owner's index.
int Validate(const OwnerTransfer& t, int* signer)
{
  if (OwnerTrust_GetState() != OwnerTrust_State_VERIFIED) return OwnerTrust_Share_NOT_VERIFIED;
  uint8_t device[ComID_PackedSize];
  ComID_Pack(&g_VornCore.deviceId, device);
  if (std::memcmp(device, t.deviceId.bytes, UUID_SIZE) != 0) return OwnerTrust_Share_WRONG_DEVICE;
  if (IsZero(t.newOwnerId.bytes) || t.newOwnerMail[0] == '\0') return OwnerTrust_Share_BAD_FORMAT;
  if (const int rc = OwnerTrust_Share_CheckExpiry(t.expiresAt); rc != 0) return rc;
  if (!OwnerTrust_IsOwned()) return OwnerTrust_Share_NO_OWNER_KEY;
  if (t.scheme != 1 && t.scheme != 2) return OwnerTrust_Share_BAD_FORMAT;
  if (t.keyLength == 0) return OwnerTrust_Share_BAD_OWNER_KEY;

  if (ComKey* current = OwnerTrust_GetPinnedSignerKey(t.newOwnerId.bytes)) {
    ComPublicKey embedded{};
    ComPublicKey_Initialize(&embedded, nullptr, 0);
    const bool same = OwnerTrust_Key_FromBlob(&embedded, t.key, t.keyLength) >= 0 && SameKey(current, embedded.key);
    ComPublicKey_Dispose(&embedded);
    if (same) return OwnerTrust_Share_SAME_OWNER;
  }

  uint8_t body[OwnerTrust_Share_TRANSFER_BODY_FIXED + OwnerTrust_Share_TRANSFER_KEY_MAX];
  const int bodyLength = OwnerTrust_Share_TransferSignBody(&t, body, sizeof body);
  if (const int rc = FindSigner(body, static_cast<size_t>(bodyLength), t, signer); rc != 0) {
    if (rc == OwnerTrust_Share_BAD_SIGNATURE)
      VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "Owner transfer refused: no verified owner's signature covers it");
    return rc;
  }
  OwnerTrustOwnerInfo info{};
  OwnerTrust_GetOwner(*signer, &info);
  return info.state == OwnerTrust_Owner_VERIFIED ? 0 : OwnerTrust_Share_NOT_VERIFIED;
}

// Replaces the signing owner's own key: 0, -20 newOwnerId is not an owner, -14 it is another
// owner's, or the replacement's failure as a share code.
int Rotate(const OwnerTransfer& t, int signer, ComPublicKey* key)
{
  if (OwnerTrust_FindOwner(t.newOwnerId.bytes) < 0) {
    VLOG_LIMITED(
        VLOG_LEVEL_WRN, kTag,
        "Owner transfer refused: owner transfer is disabled, only a same-uuid key rotation is accepted — ownership "
        "changes by factory reset (single owner) or at the device with the enrollment window open (several owners)");
    return OwnerTrust_Share_TRANSFER_UNSUPPORTED;
  }
  OwnerTrustOwnerInfo signing{};
  OwnerTrust_GetOwner(signer, &signing);
  if (std::memcmp(signing.id.bytes, t.newOwnerId.bytes, UUID_SIZE) != 0) {
    VLOG_LIMITED(VLOG_LEVEL_WRN, kTag,
                 "Owner transfer refused: %s is a co-owner's identity — an owner may not replace another owner's key",
                 t.newOwnerId.text);
    return OwnerTrust_Share_SAME_OWNER;
  }
  const int replaced = OwnerTrust_ReplaceOwnerKeyEx(t.newOwnerId.bytes, key, OwnerTrust_Replace_LAND_PENDING);
  if (replaced == 0) return 0;
  VLOG(VLOG_LEVEL_ERR, kTag, "Owner transfer could not be applied (%i) — nothing changed", replaced);
  return replaced == -3   ? OwnerTrust_Share_SAME_OWNER
         : replaced == -4 ? OwnerTrust_Share_BAD_OWNER_KEY
                          : OwnerTrust_Share_PERSIST_FAILED;
}

}  // namespace

int OwnerTrust_Share_ParseTransfer(const uint8_t* bytes, size_t length, OwnerTransfer* out)
{
  if (!bytes || !out || length < OwnerTrust_Share_TRANSFER_FIXED) return -1;
  const size_t k = static_cast<size_t>(GetLE(bytes + kKeyLength, 2));
  if (k > OwnerTrust_Share_TRANSFER_KEY_MAX) return -2;
  if (length != OwnerTrust_Share_TRANSFER_FIXED + k) return -3;
  *out = OwnerTransfer{};
  out->kind = bytes[0];
  uuid_Set(&out->identifier, bytes + kIdentifier);
  uuid_Set(&out->deviceId, bytes + kDevice);
  uuid_Set(&out->newOwnerId, bytes + kNewOwner);
  std::memcpy(out->newOwnerMail, bytes + kMail, OwnerTrust_Share_MAIL_SIZE);
  out->newOwnerMail[OwnerTrust_Share_MAIL_SIZE] = '\0';
  out->keyLength = static_cast<uint16_t>(k);
  std::memcpy(out->key, bytes + kKey, k);
  const uint8_t* tail = bytes + kKey + k;
  out->time = GetLE(tail + kTimeAfterKey, 8);
  out->expiresAt = GetLE(tail + kExpiresAfterKey, 8);
  out->scheme = tail[kSchemeAfterKey];
  std::memcpy(out->signature, tail + kSignatureAfterKey, OwnerTrust_Share_SIGNATURE_SIZE);
  return 0;
}

int OwnerTrust_Share_SerializeTransfer(const OwnerTransfer* t, uint8_t* out, size_t size)
{
  if (!t || !out || t->keyLength > OwnerTrust_Share_TRANSFER_KEY_MAX) return -1;
  const size_t total = OwnerTrust_Share_TRANSFER_FIXED + t->keyLength;
  if (size < total) return -1;
  std::memset(out, 0, total);
  out[0] = t->kind;
  std::memcpy(out + kIdentifier, t->identifier.bytes, UUID_SIZE);
  std::memcpy(out + kDevice, t->deviceId.bytes, UUID_SIZE);
  std::memcpy(out + kNewOwner, t->newOwnerId.bytes, UUID_SIZE);
  std::memcpy(out + kMail, t->newOwnerMail, strnlen(t->newOwnerMail, OwnerTrust_Share_MAIL_SIZE));
  PutLE(out + kKeyLength, t->keyLength, 2);
  std::memcpy(out + kKey, t->key, t->keyLength);
  uint8_t* tail = out + kKey + t->keyLength;
  PutLE(tail + kTimeAfterKey, t->time, 8);
  PutLE(tail + kExpiresAfterKey, t->expiresAt, 8);
  tail[kSchemeAfterKey] = t->scheme;
  std::memcpy(tail + kSignatureAfterKey, t->signature, OwnerTrust_Share_SIGNATURE_SIZE);
  return static_cast<int>(total);
}

int OwnerTrust_Share_TransferSignBody(const OwnerTransfer* t, uint8_t* out, size_t size)
{
  if (!t || !out || t->keyLength > OwnerTrust_Share_TRANSFER_KEY_MAX) return -1;
  const size_t bodyLength = OwnerTrust_Share_TRANSFER_BODY_FIXED + t->keyLength;
  if (size < bodyLength) return -1;
  uint8_t bytes[OwnerTrust_Share_TRANSFER_FIXED + OwnerTrust_Share_TRANSFER_KEY_MAX];
  OwnerTrust_Share_SerializeTransfer(t, bytes, sizeof bytes);
  const std::string_view prefix = OwnerTrust_Share_TRANSFER_PREFIX;
  std::memcpy(out, prefix.data(), prefix.size());
  std::memcpy(out + prefix.size(), bytes, bodyLength - prefix.size());
  return static_cast<int>(bodyLength);
}

int OwnerTrust_Share_Transfer(const uint8_t* bytes, size_t length)
{
  OwnerTransfer t;
  if (OwnerTrust_Share_ParseTransfer(bytes, length, &t) != 0 || t.kind != 1) return OwnerTrust_Share_BAD_FORMAT;
  int signer = -1;
  if (const int rc = Validate(t, &signer); rc != 0) return rc;
  ComPublicKey key{};
  ComPublicKey_Initialize(&key, nullptr, 0);
  int rc = CheckEmbeddedKey(t, &key);
  if (rc == 0) rc = Rotate(t, signer, &key);
  ComPublicKey_Dispose(&key);
  if (rc != 0) return rc;
  OwnerTrust_Authorize_InvalidatePin();
  OwnerTrust_Share_Invalidate();
  OwnerTrust_Share_NotifyChange();
  return 0;
}
