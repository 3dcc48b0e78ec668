#include "Libs/OwnerTrust/OwnerTrust_ShareBind.h"

#include <strings.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "Libs/Auth/Auth_Client.h"
#include "Libs/DateTimeMS.h"
#include "Libs/File.h"
#include "Libs/JSON/JSON.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Attest.h"
#include "Libs/OwnerTrust/OwnerTrust_Key.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "core/VornCore.h"
#include "Libs/OwnerTrust/OwnerTrust_Bytes.h"

namespace {

using ownertrust_bytes::IsZeroId;

constexpr const char* kTag = "OwnerTrust";
constexpr const char* kSharedUser = "A shared user";

OwnerTrust_Share_IssuedFn s_issued;

struct KeyDeleter {
  void operator()(ComPublicKey* key) const { ComPublicKey_DisposePtr(&key); }
};
using Key = std::unique_ptr<ComPublicKey, KeyDeleter>;

struct HeapDeleter {
  void operator()(void* block) const { WAllocator_Free(block); }
};

// A certificate file's bytes, at most OwnerTrust_Share_CERT_READ_MAX; empty when missing.
struct FileBytes {
  std::unique_ptr<uint8_t, HeapDeleter> bytes;
  size_t length = 0;
};

// Keeps the crypto-stack depth raised for a scope (certificate checks count as key work).
struct CryptoDepth {
  CryptoDepth() { ++g_WStackRun_HostDepth; }
  ~CryptoDepth() { --g_WStackRun_HostDepth; }
  CryptoDepth(const CryptoDepth&) = delete;
  CryptoDepth& operator=(const CryptoDepth&) = delete;
};

std::string MailPath(const char* idText) { return std::string(ComKey_CertsFolder) + "/" + idText + ".mail"; }

FileBytes ReadFile(const std::string& path)
{
  FileBytes file;
  file.bytes.reset(
      static_cast<uint8_t*>(File_ReadAllToHeap(path.c_str(), OwnerTrust_Share_CERT_READ_MAX, &file.length)));
  if (!file.bytes) file.length = 0;
  return file;
}

// A record parsed from bytes; null when they do not parse as a valid key.
Key Parse(const uint8_t* bytes, size_t length)
{
  if (!bytes || length == 0) return nullptr;
  ComPublicKey* record = nullptr;
  if (ComPublicKey_InitializePtr(nullptr, 0, &record) < 0) return nullptr;
  Key key(record);
  size_t consumed = length;
  if (ComPublicKey_FromBytes(record, bytes, &consumed) < 0 || !ComPublicKey_IsValid(record)) return nullptr;
  return key;
}

// The certificate file of the uuid text loaded; null when missing or not valid.
Key LoadCert(const char* idText)
{
  ComPublicKey* record = nullptr;
  const int loaded = ComPublicKey_InitializePtr(idText, 0, &record);
  Key key(record);
  if (loaded != 1 || !ComPublicKey_IsValid(record)) return nullptr;
  return key;
}

Key LoadMailCert(const char* idText)
{
  ComPublicKey* record = nullptr;
  if (ComPublicKey_InitializePtr(nullptr, 0, &record) < 0) return nullptr;
  Key key(record);
  if (ComPublicKey_LoadFromFile(record, MailPath(idText).c_str()) != 0 || !ComPublicKey_IsValid(record)) return nullptr;
  return key;
}

// The public key in its RSAPublicKey byte form; its length, 0 when it cannot be written.
size_t PublicForm(ComPublicKey* key, uint8_t* out)
{
  size_t length = 0;
  if (!key || !key->key ||
      ComKey_ToBytes(key->key, ComKey_Form_Public, out, OwnerTrust_Share_PUBLIC_FORM_MAX, &length) != 0)
    return 0;
  return length;
}

bool SameKey(ComPublicKey* a, ComPublicKey* b)
{
  std::array<uint8_t, OwnerTrust_Share_PUBLIC_FORM_MAX> formA{}, formB{};
  const size_t lengthA = PublicForm(a, formA.data()), lengthB = PublicForm(b, formB.data());
  return lengthA > 0 && lengthA == lengthB && std::memcmp(formA.data(), formB.data(), lengthA) == 0;
}

bool IsOwnerClassSigned(const ComPublicKey* key)
{
  return key->isSigned && key->version >= 3 && OwnerTrust_Key_IsOwnerType(key->keyType);
}

bool DeviceId(uuid* out)
{
  uint8_t id[UUID_SIZE];
  if (OwnerTrust_Attest_GetDeviceSigner(nullptr, id) != 0) return false;
  uuid_Set(out, id);
  return true;
}

enum class KeyClass { Identity, Plain };

// Sorts a submitted key: 0 with its class, or the refusal (logged).
int Classify(ComPublicKey* key, const uuid& recipient, KeyClass* out)
{
  *out = KeyClass::Plain;
  if (!IsOwnerClassSigned(key)) return 0;
  if (std::memcmp(key->id.bytes, recipient.bytes, UUID_SIZE) != 0) {
    VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "Share bind refused: a signed owner-class key for %s was submitted under %s",
                 key->id.text, recipient.text);
    return OwnerTrust_Share_BAD_FORMAT;
  }
  switch (const int rc = OwnerTrust_VerifyOwnerCert(key)) {
    case 0: *out = KeyClass::Identity; return 0;
    case -8:
      VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "Share bind refused: identity cert %s has expired", key->id.text);
      return OwnerTrust_Share_EXPIRED;
    case -9: return OwnerTrust_Share_CLOCK_UNKNOWN;
    default:
      VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "Share bind refused: identity cert %s does not chain to the root (%i)",
                   key->id.text, rc);
      return OwnerTrust_Share_BAD_SIGNATURE;
  }
}

// A plain key becomes the recipient's Share key (the grant's mail set separately).
void MakeShareShape(ComPublicKey* key, const uuid& recipient)
{
  uuid_Set(&key->id, recipient.bytes);
  ComPublicKey_SetVersion(key, 3);
  key->keyType = ComKey_KeyType_Share;
}

// What is on file for the recipient before a binding: its certificate bytes and, when a
// device signer exists and the recipient has a file, this device's own certificate bytes.
struct OnFile {
  FileBytes existing;
  FileBytes device;
};

OnFile ReadOnFile(const uuid& recipient)
{
  OnFile files;
  files.existing = ReadFile(ComPublicKey_GetPath(recipient.text));
  uuid device;
  ComKey* signer = nullptr;
  if (files.existing.length > 0 && OwnerTrust_Attest_GetDeviceSigner(&signer, nullptr) == 0 && DeviceId(&device))
    files.device = ReadFile(ComPublicKey_GetPath(device.text));
  return files;
}

// The existing-certificate rule: true when a certificate is bound already and the submission
// must not replace it. *identityExisted tells whether the file is an identity certificate.
bool AlreadyBound(const uuid& recipient, const OnFile& files, KeyClass submitted, bool* identityExisted)
{
  *identityExisted = false;
  Key existing = Parse(files.existing.bytes.get(), files.existing.length);
  if (!existing) return false;
  uuid device{};
  const bool deviceKnown = DeviceId(&device);
  if (existing->isSigned && existing->version >= 3 && existing->keyType == ComKey_KeyType_Share && deviceKnown &&
      std::memcmp(existing->signerId.bytes, device.bytes, UUID_SIZE) == 0) {
    Key devicePublic = Parse(files.device.bytes.get(), files.device.length);
    const int rc = OwnerTrust_VerifyShareCertWith(existing.get(), devicePublic.get());
    if (rc == 0) return true;
    if (rc == -4 || rc == -9) {
      VLOG_LIMITED(
          VLOG_LEVEL_WRN, kTag,
          "Share bind: certs/%s.public looks device-signed but cannot be verified now (%i) — treating it as bound "
          "(fail closed)",
          recipient.text, rc);
      return true;
    }
    return false;
  }
  if (OwnerTrust_Share_IsIdentityCert(existing.get(), recipient.bytes) == 1) {
    *identityExisted = true;
    return submitted == KeyClass::Plain;
  }
  return false;
}

// The possession proof: the submitted key's signature over the recipient uuid followed by
// its public key form.
bool ProvesPossession(ComPublicKey* key, const uuid& recipient, const uint8_t* selfSig, size_t sigLength)
{
  std::array<uint8_t, UUID_SIZE + OwnerTrust_Share_PUBLIC_FORM_MAX> covered{};
  std::memcpy(covered.data(), recipient.bytes, UUID_SIZE);
  const size_t length = PublicForm(key, covered.data() + UUID_SIZE);
  if (length == 0) return false;
  return ComKey_VerifySignature(key->key, covered.data(), UUID_SIZE + length, selfSig, sigLength) == 0;
}

// The device signs a plain key as the recipient's Share certificate: 0 or -15 (logged with
// the caller's texts).
int DeviceSign(ComPublicKey* key, uint64_t expiresAt, const char* noSigner, const char* failed)
{
  ComKey* signer = nullptr;
  uuid device;
  if (OwnerTrust_Attest_GetDeviceSigner(&signer, nullptr) != 0 || !signer || !DeviceId(&device)) {
    VLOG(VLOG_LEVEL_ERR, kTag, "%s", noSigner);
    return OwnerTrust_Share_PERSIST_FAILED;
  }
  if (ComPublicKey_Sign(key, expiresAt, device.bytes, signer) != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "%s", failed);
    return OwnerTrust_Share_PERSIST_FAILED;
  }
  return 0;
}

// After a binding: the gate re-reads the certificate, the listener hears of it and the cloud
// sync looks for the mail certificate of a device-issued one (the issued callback).
void Bound(KeyClass kind)
{
  OwnerTrust_Share_DropResolveCache();
  OwnerTrust_Share_NotifyChange();
  if (kind == KeyClass::Plain && s_issued) s_issued();
}

// The first live grant naming the recipient uuid (not by mail only); -1 none.
int LiveGrantFor(const ShareTable* table, const uint8_t* recipient)
{
  for (int i = 0; i < table->grantCount; ++i) {
    const ShareGrant& g = table->grants[i];
    if (std::memcmp(g.recipient.bytes, recipient, UUID_SIZE) == 0 && OwnerTrust_Share_IsLive(table, &g)) return i;
  }
  return -1;
}

int FindGrant(const ShareTable* table, const uuid& id)
{
  for (int i = 0; i < table->grantCount; ++i)
    if (std::memcmp(table->grants[i].grantId.bytes, id.bytes, UUID_SIZE) == 0) return i;
  return -1;
}

bool IsTombstone(const ShareTable* table, const uuid& id)
{
  for (int i = 0; i < table->tombstoneCount; ++i)
    if (std::memcmp(table->tombstones[i].bytes, id.bytes, UUID_SIZE) == 0) return true;
  return false;
}

// Tells the first owner that a recipient's mail is confirmed; failures are only logged.
void TellFirstOwner(const ShareGrant& grant, const char* certId)
{
  if (!g_AuthClient || OwnerTrust_GetState() != OwnerTrust_State_VERIFIED) return;
  ComPublicKey* ownerCert = nullptr;
  if (OwnerTrust_GetOwnerCert(&ownerCert) != 0) return;
  Key owner(ownerCert);
  if (owner->mail[0] == '\0') return;
  const char* name = grant.mail[0] != '\0' ? grant.mail : kSharedUser;
  const char* deviceName = JSON_getString(g_VornCore.config, "name", "", nullptr);
  char text[OwnerTrust_Share_OWNER_MAIL_TEXT];
  if (deviceName && deviceName[0] != '\0')
    std::snprintf(text, sizeof text,
                  "\"%s\" has confirmed their email address and will now also receive alarm notifications from your "
                  "device \"%s\".",
                  name, deviceName);
  else
    std::snprintf(text, sizeof text,
                  "\"%s\" has confirmed their email address and will now also receive alarm notifications from your "
                  "device.",
                  name);
  if (const int rc = Auth_Client_SendMail(g_AuthClient, owner->mail, OwnerTrust_Share_OWNER_MAIL_SUBJECT, text);
      rc != 0)
    VLOG(VLOG_LEVEL_WRN, kTag, "Share %s: could not mail the owner about the confirmed recipient (%i) — continuing",
         certId, rc);
}

}  // namespace

void OwnerTrust_Share_SetIssuedCallback(OwnerTrust_Share_IssuedFn fn) { s_issued = fn; }

int OwnerTrust_Share_IsIdentityCert(ComPublicKey* key, const uint8_t* id)
{
  if (!ComPublicKey_IsValid(key) || IsZeroId(id) || !IsOwnerClassSigned(key)) return 0;
  if (std::memcmp(key->id.bytes, id, UUID_SIZE) != 0) return 0;
  return OwnerTrust_VerifyOwnerCert(key) == 0 ? 1 : 0;
}

int OwnerTrust_Share_Enroll(const uint8_t* recipientId, const uint8_t* key, size_t keyLength, const uint8_t* selfSig,
                            size_t sigLength)
{
  if (IsZeroId(recipientId) || !key || keyLength == 0 || !selfSig || sigLength == 0) return OwnerTrust_Share_BAD_FORMAT;
  uuid recipient;
  uuid_Set(&recipient, recipientId);
  const OnFile files = ReadOnFile(recipient);
  KeyClass kind = KeyClass::Plain;
  Key submitted;
  {
    CryptoDepth depth;
    submitted = Parse(key, keyLength);
    if (!submitted) {
      VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "Share enroll refused: the recipient public key does not parse");
      return OwnerTrust_Share_BAD_FORMAT;
    }
    if (const int rc = Classify(submitted.get(), recipient, &kind); rc != 0) return rc;
    if (kind == KeyClass::Plain) MakeShareShape(submitted.get(), recipient);
    const ShareTable* table = OwnerTrust_Share_Table();
    const int index = LiveGrantFor(table, recipient.bytes);
    if (index < 0) return OwnerTrust_Share_NO_INVITE;
    const ShareGrant grant = table->grants[index];
    if (OwnerTrust_IsOwnerUuid(recipient.bytes)) {
      VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "Share enroll refused: %s is an owner of this device (a self-share)",
                   recipient.text);
      return OwnerTrust_Share_IS_OWNER;
    }
    if (kind == KeyClass::Plain) ComPublicKey_SetMail(submitted.get(), grant.mail);
    if (!g_SystemTimeMS_IsSet || SystemTimeMS(nullptr) / 1000 >= grant.issuedAt + OwnerTrust_Share_ENROLL_WINDOW_S)
      return OwnerTrust_Share_INVITE_EXPIRED;
    bool identityExisted = false;
    if (AlreadyBound(recipient, files, kind, &identityExisted)) return OwnerTrust_Share_ALREADY_ENROLLED;
    if (!ProvesPossession(submitted.get(), recipient, selfSig, sigLength)) {
      VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "Share enroll refused: not self-signed by the submitted key (possession)");
      return OwnerTrust_Share_BAD_SIGNATURE;
    }
    if (kind == KeyClass::Plain) {
      if (const int rc =
              DeviceSign(submitted.get(), grant.expiresAt, "Share enroll: no device signer — cannot bind (fail closed)",
                         "Share enroll: device signature over the recipient key failed");
          rc != 0)
        return rc;
    }
  }
  if (ComPublicKey_Save(submitted.get()) != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Share enroll: could not persist the bound cert");
    return OwnerTrust_Share_PERSIST_FAILED;
  }
  VLOG(VLOG_LEVEL_INF, kTag, "Share recipient %s enrolled", recipient.text);
  Bound(kind);
  return 0;
}

int OwnerTrust_Share_RegisterShare(const uint8_t* grantBytes, size_t grantLength, const uint8_t* key, size_t keyLength,
                                   const uint8_t* selfSig, size_t sigLength)
{
  if (!grantBytes || grantLength != OwnerTrust_Share_GRANT_SIZE || !key || keyLength == 0 || !selfSig || sigLength == 0)
    return OwnerTrust_Share_BAD_FORMAT;
  ShareGrant grant;
  const bool parsed = OwnerTrust_Share_ParseGrant(grantBytes, grantLength, &grant) == 0;
  const uuid recipient = parsed ? grant.recipient : uuid{};
  OnFile files;
  if (parsed && !IsZeroId(recipient.bytes)) files = ReadOnFile(recipient);
  KeyClass kind = KeyClass::Plain;
  Key submitted;
  bool present = false, identityExisted = false;
  {
    CryptoDepth depth;
    if (!parsed) return OwnerTrust_Share_BAD_FORMAT;
    if (const int rc = OwnerTrust_Share_ValidateGrant(&grant); rc != 0) return rc;
    if (IsZeroId(recipient.bytes)) return OwnerTrust_Share_BAD_FORMAT;
    if (OwnerTrust_IsOwnerUuid(recipient.bytes)) {
      VLOG_LIMITED(VLOG_LEVEL_WRN, kTag,
                   "RegisterShare refused: recipient %s is an owner of this device (a self-share)", recipient.text);
      return OwnerTrust_Share_IS_OWNER;
    }
    const ShareTable* table = OwnerTrust_Share_Table();
    if (IsTombstone(table, grant.grantId)) return OwnerTrust_Share_REVOKED;
    if (grant.epoch != table->epoch) return OwnerTrust_Share_STALE_EPOCH;
    present = FindGrant(table, grant.grantId) >= 0;
    if (!present && table->grantCount >= OwnerTrust_Share_MAX_GRANTS) {
      VLOG(VLOG_LEVEL_WRN, kTag, "RegisterShare: table is full (%i grants) — refusing (never evicting)",
           static_cast<int>(table->grantCount));
      return OwnerTrust_Share_TABLE_FULL;
    }
    submitted = Parse(key, keyLength);
    if (!submitted) {
      VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "RegisterShare refused: the recipient public key does not parse");
      return OwnerTrust_Share_BAD_FORMAT;
    }
    if (const int rc = Classify(submitted.get(), recipient, &kind); rc != 0) return rc;
    if (kind == KeyClass::Plain) {
      MakeShareShape(submitted.get(), recipient);
      ComPublicKey_SetMail(submitted.get(), grant.mail);
    }
    if (AlreadyBound(recipient, files, kind, &identityExisted)) return OwnerTrust_Share_ALREADY_ENROLLED;
    if (!ProvesPossession(submitted.get(), recipient, selfSig, sigLength)) {
      VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "RegisterShare refused: not self-signed by the submitted key (possession)");
      return OwnerTrust_Share_BAD_SIGNATURE;
    }
    if (kind == KeyClass::Plain) {
      if (const int rc = DeviceSign(submitted.get(), grant.expiresAt,
                                    "RegisterShare: no device signer — cannot bind (fail closed)",
                                    "RegisterShare: device signature over the recipient key failed");
          rc != 0)
        return rc;
    }
  }
  if (ComPublicKey_Save(submitted.get()) != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "RegisterShare: could not persist the bound cert");
    return OwnerTrust_Share_PERSIST_FAILED;
  }
  if (!present) {
    ShareTable next = *OwnerTrust_Share_Table();
    next.grants[next.grantCount++] = grant;
    if (const int rc = OwnerTrust_Share_Commit(&next); rc != 0) {
      if (!identityExisted) {
        File_Remove(ComPublicKey_GetPath(recipient.text));
        VLOG(VLOG_LEVEL_ERR, kTag, "RegisterShare: grant commit failed (%i) — rolled back the bound cert", rc);
      } else {
        VLOG(VLOG_LEVEL_ERR, kTag,
             "RegisterShare: grant commit failed (%i) — the identity cert for %s stays on file (it may back another "
             "grant)",
             rc, recipient.text);
      }
      return rc;
    }
  }
  VLOG(VLOG_LEVEL_INF, kTag, "Share grant %s registered with its recipient %s", grant.grantId.text, recipient.text);
  Bound(kind);
  return 0;
}

int OwnerTrust_Share_IsEnrolled(const ShareGrant* grant)
{
  if (!grant || IsZeroId(grant->recipient.bytes)) return 0;
  Key cert = LoadCert(grant->recipient.text);
  if (!cert) return 0;
  return OwnerTrust_VerifyShareCert(cert.get()) == 0 ||
                 OwnerTrust_Share_IsIdentityCert(cert.get(), grant->recipient.bytes) == 1
             ? 1
             : 0;
}

int OwnerTrust_Share_GetVerifiedMail(const ShareGrant* grant, char* out, size_t outLength)
{
  if (!grant || !out || outLength == 0) return -1;
  out[0] = '\0';
  if (IsZeroId(grant->recipient.bytes)) return 0;
  Key bound = LoadCert(grant->recipient.text);
  if (!bound) return 0;
  const char* mail = nullptr;
  Key mailCert;
  if (OwnerTrust_Share_IsIdentityCert(bound.get(), grant->recipient.bytes) == 1) {
    mail = bound->mail;
  } else {
    mailCert = LoadMailCert(grant->recipient.text);
    if (!mailCert || OwnerTrust_VerifyShareMailCert(mailCert.get()) != 0 ||
        std::memcmp(mailCert->id.bytes, grant->recipient.bytes, UUID_SIZE) != 0 ||
        !SameKey(mailCert.get(), bound.get()) || mailCert->mail[0] == '\0')
      return 0;
    mail = mailCert->mail;
  }
  if (mail[0] == '\0') return 0;
  const size_t length = std::strlen(mail);
  if (length >= outLength) return -2;
  std::memcpy(out, mail, length + 1);
  return 1;
}

int OwnerTrust_Share_GetVerifiedMailList(char* text, size_t size)
{
  if (!text || size == 0) return -1;
  text[0] = '\0';
  const ShareTable* table = OwnerTrust_Share_Table();
  const ShareTable grants = *table;  // the checks below may reload the table
  std::string list;
  for (int i = 0; i < grants.grantCount; ++i) {
    const ShareGrant& g = grants.grants[i];
    if (OwnerTrust_Share_CheckExpiry(g.expiresAt) != 0) continue;
    char mail[ComKey_MailMax + 1];
    if (OwnerTrust_Share_GetVerifiedMail(&g, mail, sizeof mail) != 1) continue;
    if (!list.empty()) list += ';';
    list += mail;
  }
  if (list.size() >= size) return -2;
  std::memcpy(text, list.c_str(), list.size() + 1);
  return 0;
}

int OwnerTrust_Share_HasMailCert(const uint8_t* id)
{
  if (IsZeroId(id)) return 0;
  uuid recipient;
  uuid_Set(&recipient, id);
  FILE* file = nullptr;
  if (File_Open(&file, MailPath(recipient.text).c_str(), "rb") == 0) {
    File_Close(file);
    return 1;
  }
  const FileBytes bound = ReadFile(ComPublicKey_GetPath(recipient.text));
  OwnerTrustKeyInfo info;
  if (OwnerTrust_Key_Peek(bound.bytes.get(), static_cast<int>(bound.length), &info) != 0) return 0;
  return info.isSigned && info.format >= 3 && OwnerTrust_Key_IsOwnerType(info.keyType) &&
                 std::memcmp(info.id.bytes, id, UUID_SIZE) == 0
             ? 1
             : 0;
}

int OwnerTrust_Share_NextUnverifiedMail(int* cursor, uint8_t* outId)
{
  if (!cursor || !outId || *cursor < 0) return -1;
  const ShareTable grants = *OwnerTrust_Share_Table();
  for (int i = *cursor; i < grants.grantCount; ++i) {
    const ShareGrant& g = grants.grants[i];
    if (IsZeroId(g.recipient.bytes) || OwnerTrust_Share_CheckExpiry(g.expiresAt) != 0) continue;
    FILE* file = nullptr;
    if (File_Open(&file, ComPublicKey_GetPath(g.recipient.text), "rb") != 0) continue;
    File_Close(file);
    if (OwnerTrust_Share_HasMailCert(g.recipient.bytes)) continue;
    std::memcpy(outId, g.recipient.bytes, UUID_SIZE);
    *cursor = i + 1;
    return 1;
  }
  *cursor = grants.grantCount;
  return 0;
}

int OwnerTrust_Share_StoreMailCert(ComPublicKey* cert)
{
  if (!ComPublicKey_IsValid(cert)) return -1;
  const ShareTable* table = OwnerTrust_Share_Table();
  int index = -1;
  for (int i = 0; i < table->grantCount && index < 0; ++i)
    if (std::memcmp(table->grants[i].recipient.bytes, cert->id.bytes, UUID_SIZE) == 0) index = i;
  if (index < 0) return OwnerTrust_Share_NO_INVITE;
  const ShareGrant grant = table->grants[index];
  Key bound = LoadCert(grant.recipient.text);
  if (!bound || OwnerTrust_Share_IsEnrolled(&grant) != 1) return OwnerTrust_Share_NO_INVITE;
  if (OwnerTrust_Share_IsIdentityCert(bound.get(), grant.recipient.bytes) == 1) return 0;
  if (const int rc = OwnerTrust_VerifyShareMailCert(cert); rc != 0) {
    VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "Share mail cert %s rejected by the masterkey chain check: %i", cert->id.text,
                 rc);
    return OwnerTrust_Share_BAD_SIGNATURE;
  }
  if (!SameKey(cert, bound.get())) {
    VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "Share mail cert %s carries a DIFFERENT key than the one enrolled — refused",
                 cert->id.text);
    return OwnerTrust_Share_BAD_SIGNATURE;
  }
  if (ComPublicKey_SaveToFile(cert, MailPath(grant.recipient.text).c_str()) != 0)
    return OwnerTrust_Share_PERSIST_FAILED;
  VLOG(VLOG_LEVEL_INF, kTag, "Share mail cert %s stored", cert->id.text);
  OwnerTrust_Share_NotifyChange();
  TellFirstOwner(grant, cert->id.text);
  return 0;
}
