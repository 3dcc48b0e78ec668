#include "Libs/OwnerTrust/OwnerTrust_Key.h"

#include <array>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "Libs/Communication/ComKeyBlob.h"
#include "Libs/DateTimeMS.h"
#include "Libs/File.h"
#include "Libs/VLog/VLog.h"
#include "Libs/crc.h"
#include "Libs/OwnerTrust/OwnerTrust_Bytes.h"

namespace {

using ownertrust_bytes::IsZeroId;

constexpr const char* kTag = "OwnerTrust";

// A set of key types a master certificate may carry, with its mail rule.
struct Predicate {
  const char* name;
  std::initializer_list<uint8_t> types;
  bool deviceSet;  // mail must be empty; otherwise a mail is required
};

const Predicate kOwnerClass{"owner-class", {2, 3, 5}, false};
const Predicate kShareMail{"share-mail", {2, 3, 4, 5}, false};
const Predicate kDevice{"device", {1}, true};

bool InSet(const Predicate& p, uint8_t type)
{
  for (uint8_t t : p.types)
    if (t == type) return true;
  return false;
}

// Signature checks count as key work for the file-system guard.
int VerifyWith(ComPublicKey* record, ComKey* key)
{
  ++g_WStackRun_HostDepth;
  const int rc = ComPublicKey_Verify(record, key);
  --g_WStackRun_HostDepth;
  return rc;
}

// Expiry checks: 0 none; -9 clock unknown; -8 passed.
int MasterExpiry(uint64_t expiryMS)
{
  if (expiryMS == 0) return 0;
  if (!g_SystemTimeMS_IsSet) return -9;
  return expiryMS < SystemTimeMS(nullptr) ? -8 : 0;
}

int VerifyMasterChain(ComPublicKey* key, const Predicate& predicate)
{
  if (!key || !key->key) return -1;
  if (!key->isSigned) return -2;
  uuid master;
  uint8_t masterId[UUID_SIZE];
  if (ComPublicKey_GetMasterUUID(masterId) != 0) return -4;
  uuid_Set(&master, masterId);
  if (std::memcmp(key->signerId.bytes, masterId, UUID_SIZE) != 0) return -3;
  if (key->version < 3) return -6;
  const bool hasMail = key->mail[0] != '\0';
  if (predicate.deviceSet && hasMail) return -10;
  if (!predicate.deviceSet && !hasMail) return -7;

  ComPublicKey masterKey{};
  const int loaded = ComPublicKey_Initialize(&masterKey, master.text, 0);
  if (loaded != 1 || !masterKey.key) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Master public key (%s) unavailable (result=%i) — cannot verify certs", master.text,
         loaded);
    ComPublicKey_Dispose(&masterKey);
    return -4;
  }
  const int verified = VerifyWith(key, masterKey.key);
  ComPublicKey_Dispose(&masterKey);
  if (verified != 0) {
    VLOG(VLOG_LEVEL_WRN, kTag, "Cert signature rejected: %i", verified);
    return -5;
  }
  if (key->keyType >= OwnerTrust_KEY_TYPE_LIMIT || !InSet(predicate, key->keyType)) {
    VLOG(VLOG_LEVEL_WRN, kTag, "Cert %s: keyType %u refused by the %s predicate", key->id.text, unsigned(key->keyType),
         predicate.name);
    return -11;
  }
  return MasterExpiry(key->time);
}

// The RSA key's public byte form; its length, 0 when it cannot be written.
size_t PublicForm(ComPublicKey* record, uint8_t* out)
{
  size_t length = 0;
  if (ComKey_ToBytes(record->key, ComKey_Form_Public, out, OwnerTrust_RSA_PUBLIC_MAX, &length) != 0) return 0;
  return length;
}

}  // namespace

int OwnerTrust_Key_IsOwnerType(int keyType) { return keyType == 2 || keyType == 3 || keyType == 5 ? 1 : 0; }

int OwnerTrust_VerifyOwnerCert(ComPublicKey* key) { return VerifyMasterChain(key, kOwnerClass); }

int OwnerTrust_VerifyShareMailCert(ComPublicKey* key) { return VerifyMasterChain(key, kShareMail); }

int OwnerTrust_VerifyDeviceCert(ComPublicKey* key) { return VerifyMasterChain(key, kDevice); }

int OwnerTrust_CertMatchesPending(ComPublicKey* cert, ComPublicKey* pendingKey)
{
  if (!ComPublicKey_IsValid(cert) || !ComPublicKey_IsValid(pendingKey)) return 0;
  if (std::memcmp(cert->id.bytes, pendingKey->id.bytes, UUID_SIZE) != 0) return 0;
  if (std::strcmp(cert->mail, pendingKey->mail) != 0) return 0;
  std::array<uint8_t, OwnerTrust_RSA_PUBLIC_MAX> a{}, b{};
  const size_t lengthA = PublicForm(cert, a.data());
  const size_t lengthB = PublicForm(pendingKey, b.data());
  return lengthA > 0 && lengthA == lengthB && std::memcmp(a.data(), b.data(), lengthA) == 0 ? 1 : 0;
}

int OwnerTrust_Key_ParseOwnerKey(ComPublicKey* key, const uint8_t* bytes, int length, int acceptSigned)
{
  if (!key || !bytes || length <= 0) return -1;
  size_t consumed = static_cast<size_t>(length);
  if (const int rc = ComPublicKey_FromBytes(key, bytes, &consumed); rc < 0) {
    VLOG(VLOG_LEVEL_WRN, kTag, "Owner key intake: parse refused (%i)", rc);
    return -2;
  }
  if (!key->key) return -1;
  if (key->version < 3) return -3;
  if (!OwnerTrust_Key_IsOwnerType(key->keyType)) {
    VLOG(VLOG_LEVEL_WRN, kTag, "Owner key intake: keyType %u is not owner-class (Owner/Account/Team)",
         unsigned(key->keyType));
    return -8;
  }
  if (key->isSigned && !acceptSigned) return -4;
  if (key->mail[0] == '\0') return -5;
  if (key->keySize < ComKey_Size_2048) return -6;
  uint8_t master[UUID_SIZE];
  if (IsZeroId(key->id.bytes) ||
      (ComPublicKey_GetMasterUUID(master) == 0 && std::memcmp(master, key->id.bytes, UUID_SIZE) == 0))
    return -7;
  return 0;
}

int OwnerTrust_Key_ParseUnsignedOwnerKey(ComPublicKey* key, const uint8_t* bytes, int length)
{
  return OwnerTrust_Key_ParseOwnerKey(key, bytes, length, 0);
}

int OwnerTrust_Key_Peek(const uint8_t* bytes, int length, OwnerTrustKeyInfo* info)
{
  if (!info) return -1;
  *info = OwnerTrustKeyInfo{};
  if (!bytes || length < 5) return -1;
  const uint8_t format = bytes[0];
  if (format == 0 || format > ComPublicKey_MaxVersion) return -2;
  uint16_t size = 0;
  Memory_ParseUInt16(bytes + 1, &size);
  if (size >= length - 4) return -3;
  uint16_t stored = 0;
  Memory_ParseUInt16(bytes + comkey_blob::HeadBytes + size, &stored);
  if (crc16(ComPublicKey_CrcSeed, bytes + comkey_blob::HeadBytes, size) != stored) return -4;

  auto fail = [info](int code) {
    *info = OwnerTrustKeyInfo{};
    return code;
  };
  comkey_blob::Reader r{bytes + comkey_blob::HeadBytes, size};
  uint8_t id[UUID_SIZE];
  if (!r.Raw(id, UUID_SIZE)) return fail(-10);
  if (format >= 2) {
    uint8_t mailLength = 0;
    if (!r.U8(&mailLength)) return fail(-10);
    if (mailLength > ComKey_MailMax && format == 3) return fail(-11);
    const uint8_t* mail = r.Skip(mailLength);
    if (!mail) return fail(-10);
    if (mailLength <= ComKey_MailMax) {
      std::memcpy(info->mail, mail, mailLength);
      info->mail[mailLength] = '\0';
    }
  }
  uint8_t keyType = 0;
  if (format == 3 && !r.U8(&keyType)) return fail(-10);
  uint64_t time = 0;
  uint16_t keySize = 0, keyLength = 0, signatureSize = 0;
  if (!r.U64(&time) || !r.U16(&keySize) || !r.U16(&keyLength) || !r.Skip(keyLength) || !r.U16(&signatureSize))
    return fail(-10);
  info->format = format;
  uuid_Set(&info->id, id);
  info->keyType = keyType;
  info->isSigned = signatureSize != 0 ? 1 : 0;
  return 0;
}

int OwnerTrust_Key_ToBlob(ComPublicKey* key, uint8_t* out, size_t* length)
{
  if (!key || !out || !length) return -1;
  return ComPublicKey_ToBytes(key, out, length);
}

int OwnerTrust_Key_FromBlob(ComPublicKey* key, const uint8_t* bytes, int length)
{
  if (!key || !bytes || length <= 0) return -1;
  size_t consumed = static_cast<size_t>(length);
  return ComPublicKey_FromBytes(key, bytes, &consumed);
}
