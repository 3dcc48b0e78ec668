#include "Libs/OwnerTrust/OwnerTrust_Share.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string_view>

#include "Libs/DateTimeMS.h"
#include "Libs/File.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Attest.h"
#include "Libs/OwnerTrust/OwnerTrust_Key.h"
#include "Libs/VLog/VLog.h"
#include "Libs/crc.h"
#include "Libs/OwnerTrust/OwnerTrust_Bytes.h"

namespace {

using ownertrust_bytes::GetLE;
using ownertrust_bytes::IsZero;
using ownertrust_bytes::PutLE;

constexpr const char* kTag = "OwnerTrust";
constexpr uint16_t kRegionCrcSeed = 1;

// Grant field offsets.
constexpr size_t kGrantId = 1, kGrantEpoch = 17, kGrantDevice = 21, kGrantRecipient = 37, kGrantMail = 53,
                 kGrantPin = 118, kGrantScope = 134, kGrantIssued = 138, kGrantExpires = 146, kGrantScheme = 154,
                 kGrantSignature = 155, kGrantSigned = 154;
// Revocation field offsets.
constexpr size_t kRevokeDevice = 1, kRevokeGrant = 17, kRevokeEpoch = 33, kRevokeTime = 37, kRevokeScheme = 45,
                 kRevokeSignature = 46, kRevokeSigned = 45;

ShareTable s_table;
uint16_t s_blobLength;
uint16_t s_blobCrc;
uint32_t s_ownerChanges;
ShareResolveCache s_cache;

void EmptyTable(ShareTable* table) { *table = ShareTable{}; }

bool IsTombstone(const ShareTable* table, const uuid& id)
{
  return std::any_of(table->tombstones, table->tombstones + table->tombstoneCount,
                     [&](const uuid& t) { return std::memcmp(t.bytes, id.bytes, UUID_SIZE) == 0; });
}

int FindGrant(const ShareTable& table, const uuid& id)
{
  for (int i = 0; i < table.grantCount; ++i)
    if (std::memcmp(table.grants[i].grantId.bytes, id.bytes, UUID_SIZE) == 0) return i;
  return -1;
}

// A grant widens access, so it names this device only while the key pair that signs for the
// device is there (fail closed).
bool IsThisDevice(const uuid& id)
{
  uint8_t device[UUID_SIZE];
  return OwnerTrust_Attest_GetDeviceSigner(nullptr, device) == 0 && std::memcmp(device, id.bytes, UUID_SIZE) == 0;
}

// A revocation only narrows access: the id alone decides, so a missing or locked key pair never
// keeps a grant live.
bool NamesThisDevice(const uuid& id)
{
  uint8_t device[UUID_SIZE];
  return OwnerTrust_Attest_GetDeviceId(device) == 0 && std::memcmp(device, id.bytes, UUID_SIZE) == 0;
}

// Tries the owners' pinned keys in table order; the first that verifies decides. 0 signed by
// an owner that counts (a Verified one when verifiedOnly); -5 by a Pending owner while
// verifiedOnly; -12 no owner has a usable key; -4 no key verifies.
int VerifyWithOwners(std::span<const uint8_t> body, uint8_t scheme, const uint8_t* signature, bool verifiedOnly)
{
  const size_t signatureLength = scheme == 1 ? OwnerTrust_Share_SIGNATURE_SIZE / 2 : OwnerTrust_Share_SIGNATURE_SIZE;
  bool usable = false;
  for (int i = 0; i < g_OwnerTrust.ownerCount; ++i) {
    const OwnerTrustOwner& owner = g_OwnerTrust.owners[i];
    ComKey* key = OwnerTrust_GetPinnedSignerKey(owner.id.bytes);
    if (!key) continue;
    usable = true;
    ++g_WStackRun_HostDepth;
    const int rc = ComKey_VerifySignature(key, body.data(), body.size(), signature, signatureLength);
    --g_WStackRun_HostDepth;
    if (rc != 0) continue;
    return !verifiedOnly || owner.state == OwnerTrust_Owner_VERIFIED ? 0 : OwnerTrust_Share_NOT_VERIFIED;
  }
  return usable ? OwnerTrust_Share_BAD_SIGNATURE : OwnerTrust_Share_NO_OWNER_KEY;
}

// Brings the table in line with the ownership record's shares blob and owner list.
void Reload()
{
  const uint8_t* blob = g_OwnerTrust.shares;
  const uint16_t length = blob ? g_OwnerTrust.sharesLength : 0;
  const uint16_t crc = crc16(kRegionCrcSeed, blob, length);
  const uint32_t ownerChanges = OwnerTrust_OwnerChanges();
  if (s_table.loaded && length == s_blobLength && crc == s_blobCrc && ownerChanges == s_ownerChanges) return;
  s_blobLength = length;
  s_blobCrc = crc;
  s_ownerChanges = ownerChanges;
  s_cache = ShareResolveCache{};
  OwnerTrust_Share_ParseRegion(blob, length, &s_table);
}

}  // namespace

int OwnerTrust_Share_SerializeGrant(const ShareGrant* grant, uint8_t* out, size_t size)
{
  if (!grant || !out || size < OwnerTrust_Share_GRANT_SIZE) return -1;
  std::memset(out, 0, OwnerTrust_Share_GRANT_SIZE);
  out[0] = grant->kind;
  std::memcpy(out + kGrantId, grant->grantId.bytes, UUID_SIZE);
  PutLE(out + kGrantEpoch, grant->epoch, 4);
  std::memcpy(out + kGrantDevice, grant->deviceId.bytes, UUID_SIZE);
  std::memcpy(out + kGrantRecipient, grant->recipient.bytes, UUID_SIZE);
  std::memcpy(out + kGrantMail, grant->mail, strnlen(grant->mail, OwnerTrust_Share_MAIL_SIZE));
  std::memcpy(out + kGrantPin, grant->keyPin, sizeof grant->keyPin);
  PutLE(out + kGrantScope, grant->scope, 4);
  PutLE(out + kGrantIssued, grant->issuedAt, 8);
  PutLE(out + kGrantExpires, grant->expiresAt, 8);
  out[kGrantScheme] = grant->scheme;
  std::memcpy(out + kGrantSignature, grant->signature, OwnerTrust_Share_SIGNATURE_SIZE);
  return static_cast<int>(OwnerTrust_Share_GRANT_SIZE);
}

int OwnerTrust_Share_ParseGrant(const uint8_t* bytes, size_t length, ShareGrant* out)
{
  if (!bytes || !out || length != OwnerTrust_Share_GRANT_SIZE) return -1;
  *out = ShareGrant{};
  out->kind = bytes[0];
  uuid_Set(&out->grantId, bytes + kGrantId);
  out->epoch = static_cast<uint32_t>(GetLE(bytes + kGrantEpoch, 4));
  uuid_Set(&out->deviceId, bytes + kGrantDevice);
  uuid_Set(&out->recipient, bytes + kGrantRecipient);
  std::memcpy(out->mail, bytes + kGrantMail, OwnerTrust_Share_MAIL_SIZE);
  out->mail[OwnerTrust_Share_MAIL_SIZE] = '\0';
  std::memcpy(out->keyPin, bytes + kGrantPin, sizeof out->keyPin);
  out->scope = static_cast<uint32_t>(GetLE(bytes + kGrantScope, 4));
  out->issuedAt = GetLE(bytes + kGrantIssued, 8);
  out->expiresAt = GetLE(bytes + kGrantExpires, 8);
  out->scheme = bytes[kGrantScheme];
  std::memcpy(out->signature, bytes + kGrantSignature, OwnerTrust_Share_SIGNATURE_SIZE);
  return 0;
}

int OwnerTrust_Share_GrantSignBody(const ShareGrant* grant, uint8_t* out, size_t size)
{
  if (!grant || !out || size < OwnerTrust_Share_GRANT_BODY_SIZE) return -1;
  uint8_t bytes[OwnerTrust_Share_GRANT_SIZE];
  OwnerTrust_Share_SerializeGrant(grant, bytes, sizeof bytes);
  const std::string_view prefix = OwnerTrust_Share_GRANT_PREFIX;
  std::memcpy(out, prefix.data(), prefix.size());
  std::memcpy(out + prefix.size(), bytes, kGrantSigned);
  return static_cast<int>(OwnerTrust_Share_GRANT_BODY_SIZE);
}

int OwnerTrust_Share_SerializeRevoke(const ShareRevocation* revocation, uint8_t* out, size_t size)
{
  if (!revocation || !out || size < OwnerTrust_Share_REVOKE_SIZE) return -1;
  out[0] = revocation->kind;
  std::memcpy(out + kRevokeDevice, revocation->deviceId.bytes, UUID_SIZE);
  std::memcpy(out + kRevokeGrant, revocation->grantId.bytes, UUID_SIZE);
  PutLE(out + kRevokeEpoch, revocation->epoch, 4);
  PutLE(out + kRevokeTime, revocation->time, 8);
  out[kRevokeScheme] = revocation->scheme;
  std::memcpy(out + kRevokeSignature, revocation->signature, OwnerTrust_Share_SIGNATURE_SIZE);
  return static_cast<int>(OwnerTrust_Share_REVOKE_SIZE);
}

int OwnerTrust_Share_ParseRevoke(const uint8_t* bytes, size_t length, ShareRevocation* out)
{
  if (!bytes || !out || length != OwnerTrust_Share_REVOKE_SIZE) return -1;
  *out = ShareRevocation{};
  out->kind = bytes[0];
  uuid_Set(&out->deviceId, bytes + kRevokeDevice);
  uuid_Set(&out->grantId, bytes + kRevokeGrant);
  out->epoch = static_cast<uint32_t>(GetLE(bytes + kRevokeEpoch, 4));
  out->time = GetLE(bytes + kRevokeTime, 8);
  out->scheme = bytes[kRevokeScheme];
  std::memcpy(out->signature, bytes + kRevokeSignature, OwnerTrust_Share_SIGNATURE_SIZE);
  return 0;
}

int OwnerTrust_Share_RevokeSignBody(const ShareRevocation* revocation, uint8_t* out, size_t size)
{
  if (!revocation || !out || size < OwnerTrust_Share_REVOKE_BODY_SIZE) return -1;
  uint8_t bytes[OwnerTrust_Share_REVOKE_SIZE];
  OwnerTrust_Share_SerializeRevoke(revocation, bytes, sizeof bytes);
  const std::string_view prefix = OwnerTrust_Share_REVOKE_PREFIX;
  std::memcpy(out, prefix.data(), prefix.size());
  std::memcpy(out + prefix.size(), bytes, kRevokeSigned);
  return static_cast<int>(OwnerTrust_Share_REVOKE_BODY_SIZE);
}

int OwnerTrust_Share_ParseRegion(const uint8_t* bytes, size_t length, ShareTable* out)
{
  if (!out) return -1;
  EmptyTable(out);
  out->loaded = 1;
  if (!bytes || length == 0) return 0;
  if (length < OwnerTrust_Share_REGION_HEADER || length > OwnerTrust_Share_REGION_MAX) {
    VLOG(VLOG_LEVEL_WRN, kTag, "Shares region has an impossible length (%i) — loading empty", static_cast<int>(length));
    return -1;
  }
  if (bytes[0] != OwnerTrust_Share_REGION_VERSION) {
    VLOG(VLOG_LEVEL_WRN, kTag, "Shares region version %u is not %u — loading empty", static_cast<unsigned>(bytes[0]),
         static_cast<unsigned>(OwnerTrust_Share_REGION_VERSION));
    return -1;
  }
  const unsigned grants = bytes[5];
  const unsigned tombstones = bytes[6];
  if (grants > OwnerTrust_Share_MAX_GRANTS || tombstones > OwnerTrust_Share_MAX_TOMBSTONES) {
    VLOG(VLOG_LEVEL_WRN, kTag, "Shares region declares %u grants / %u tombstones — over the bound, loading empty",
         grants, tombstones);
    return -1;
  }
  const size_t expected =
      OwnerTrust_Share_REGION_HEADER + OwnerTrust_Share_GRANT_SIZE * grants + UUID_SIZE * tombstones;
  if (length != expected) {
    VLOG(VLOG_LEVEL_WRN, kTag, "Shares region length %i does not match its counts (%i) — loading empty",
         static_cast<int>(length), static_cast<int>(expected));
    return -1;
  }
  ShareTable parsed{};
  parsed.loaded = 1;
  parsed.epoch = static_cast<uint32_t>(GetLE(bytes + 1, 4));
  const uint8_t* at = bytes + OwnerTrust_Share_REGION_HEADER;
  for (unsigned i = 0; i < grants; ++i, at += OwnerTrust_Share_GRANT_SIZE) {
    if (OwnerTrust_Share_ParseGrant(at, OwnerTrust_Share_GRANT_SIZE, &parsed.grants[i]) != 0) {
      VLOG(VLOG_LEVEL_WRN, kTag, "Shares region grant %i is unparseable — loading empty", static_cast<int>(i));
      return -1;
    }
  }
  for (unsigned i = 0; i < tombstones; ++i, at += UUID_SIZE)
    uuid_Set(&parsed.tombstones[i], at);
  parsed.grantCount = static_cast<uint8_t>(grants);
  parsed.tombstoneCount = static_cast<uint8_t>(tombstones);
  *out = parsed;
  return 0;
}

int OwnerTrust_Share_PackRegion(const ShareTable* table, uint8_t* out, size_t size)
{
  if (!table || !out) return -1;
  int rc = 0;
  const size_t length = OwnerTrust_Share_REGION_HEADER + OwnerTrust_Share_GRANT_SIZE * table->grantCount +
                        UUID_SIZE * table->tombstoneCount;
  if (table->grantCount > OwnerTrust_Share_MAX_GRANTS || table->tombstoneCount > OwnerTrust_Share_MAX_TOMBSTONES ||
      length > OwnerTrust_Share_REGION_MAX || length > size) {
    rc = -1;
  } else {
    std::memset(out, 0, OwnerTrust_Share_REGION_HEADER);
    out[0] = OwnerTrust_Share_REGION_VERSION;
    PutLE(out + 1, table->epoch, 4);
    out[5] = table->grantCount;
    out[6] = table->tombstoneCount;
    size_t at = OwnerTrust_Share_REGION_HEADER;
    for (int i = 0; i < table->grantCount && rc == 0; ++i) {
      if (OwnerTrust_Share_SerializeGrant(&table->grants[i], out + at, size - at) !=
          static_cast<int>(OwnerTrust_Share_GRANT_SIZE))
        rc = -2;
      at += OwnerTrust_Share_GRANT_SIZE;
    }
    for (int i = 0; i < table->tombstoneCount && rc == 0; ++i, at += UUID_SIZE)
      std::memcpy(out + at, table->tombstones[i].bytes, UUID_SIZE);
    if (rc == 0 && at != length) rc = -3;
  }
  if (rc != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Could not pack the shares region: %i", rc);
    return rc;
  }
  return static_cast<int>(length);
}

int OwnerTrust_Share_CheckExpiry(uint64_t seconds)
{
  if (seconds == 0) return 0;
  if (!g_SystemTimeMS_IsSet) return OwnerTrust_Share_CLOCK_UNKNOWN;
  return SystemTimeMS(nullptr) / 1000 >= seconds ? OwnerTrust_Share_EXPIRED : 0;
}

int OwnerTrust_Share_IsLive(const ShareTable* table, const ShareGrant* grant)
{
  if (!table || !grant) return 0;
  return grant->epoch == table->epoch && !IsTombstone(table, grant->grantId) &&
                 OwnerTrust_Share_CheckExpiry(grant->expiresAt) == 0 && (grant->scope == 1 || grant->scope == 3)
             ? 1
             : 0;
}

const ShareTable* OwnerTrust_Share_Table()
{
  Reload();
  return &s_table;
}

int OwnerTrust_Share_ValidateGrant(const ShareGrant* grant)
{
  if (!grant || grant->kind != 1) return OwnerTrust_Share_BAD_FORMAT;
  if (OwnerTrust_GetState() != OwnerTrust_State_VERIFIED) return OwnerTrust_Share_NOT_VERIFIED;
  if (!IsThisDevice(grant->deviceId)) return OwnerTrust_Share_WRONG_DEVICE;
  if (grant->scope < 1 || grant->scope > 3) return OwnerTrust_Share_UNKNOWN_SCOPE;
  if (grant->mail[0] == '\0' || IsZero(grant->grantId.bytes)) return OwnerTrust_Share_BAD_FORMAT;
  if (grant->scheme != 1 && grant->scheme != 2) return OwnerTrust_Share_BAD_FORMAT;
  if (const int rc = OwnerTrust_Share_CheckExpiry(grant->expiresAt); rc != 0) return rc;
  uint8_t body[OwnerTrust_Share_GRANT_BODY_SIZE];
  OwnerTrust_Share_GrantSignBody(grant, body, sizeof body);
  const int rc = VerifyWithOwners(body, grant->scheme, grant->signature, true);
  if (rc == OwnerTrust_Share_BAD_SIGNATURE)
    VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "Share grant refused: no verified owner's signature covers it");
  return rc;
}

int OwnerTrust_Share_Commit(const ShareTable* table)
{
  if (!table) return OwnerTrust_Share_PERSIST_FAILED;
  std::array<uint8_t, OwnerTrust_Share_REGION_MAX> bytes{};
  const int length = OwnerTrust_Share_PackRegion(table, bytes.data(), bytes.size());
  if (length < 0) return OwnerTrust_Share_PERSIST_FAILED;
  if (const int rc = OwnerTrust_SetSharesRegion(bytes.data(), static_cast<uint16_t>(length)); rc != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Could not persist the shares region: %i", rc);
    return OwnerTrust_Share_PERSIST_FAILED;
  }
  EmptyTable(&s_table);
  Reload();
  return 0;
}

int OwnerTrust_Share_Install(const uint8_t* bytes, size_t length)
{
  ShareGrant grant;
  if (length != OwnerTrust_Share_GRANT_SIZE || OwnerTrust_Share_ParseGrant(bytes, length, &grant) != 0)
    return OwnerTrust_Share_BAD_FORMAT;
  if (const int rc = OwnerTrust_Share_ValidateGrant(&grant); rc != 0) return rc;
  Reload();
  if (IsTombstone(&s_table, grant.grantId)) return OwnerTrust_Share_REVOKED;
  if (grant.epoch != s_table.epoch) return OwnerTrust_Share_STALE_EPOCH;
  if (FindGrant(s_table, grant.grantId) >= 0) return 0;
  if (s_table.grantCount >= OwnerTrust_Share_MAX_GRANTS) {
    VLOG(VLOG_LEVEL_WRN, kTag, "Share table is full (%i grants) — refusing the install (never evicting)",
         static_cast<int>(s_table.grantCount));
    return OwnerTrust_Share_TABLE_FULL;
  }
  ShareTable next = s_table;
  next.grants[next.grantCount++] = grant;
  if (const int rc = OwnerTrust_Share_Commit(&next); rc != 0) return rc;
  VLOG(VLOG_LEVEL_INF, kTag, "Share grant %s installed", grant.grantId.text);
  OwnerTrust_Share_NotifyChange();
  return 0;
}

int OwnerTrust_Share_Revoke(const uint8_t* bytes, size_t length)
{
  ShareRevocation revocation;
  if (length != OwnerTrust_Share_REVOKE_SIZE || OwnerTrust_Share_ParseRevoke(bytes, length, &revocation) != 0 ||
      revocation.kind != 1)
    return OwnerTrust_Share_BAD_FORMAT;
  if (!OwnerTrust_IsOwned()) return OwnerTrust_Share_NOT_VERIFIED;
  if (!NamesThisDevice(revocation.deviceId)) return OwnerTrust_Share_WRONG_DEVICE;
  if (revocation.scheme != 1 && revocation.scheme != 2) return OwnerTrust_Share_BAD_FORMAT;
  uint8_t body[OwnerTrust_Share_REVOKE_BODY_SIZE];
  OwnerTrust_Share_RevokeSignBody(&revocation, body, sizeof body);
  if (const int rc = VerifyWithOwners(body, revocation.scheme, revocation.signature, false); rc != 0) {
    if (rc == OwnerTrust_Share_BAD_SIGNATURE)
      VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "Revocation refused: no owner's signature covers it");
    return rc;
  }
  Reload();
  ShareTable next = s_table;
  if (IsZero(revocation.grantId.bytes)) {
    if (s_table.epoch >= revocation.epoch) {
      const bool inEffect = s_table.epoch == revocation.epoch && s_table.grantCount == 0 && s_table.tombstoneCount == 0;
      return inEffect ? 0 : OwnerTrust_Share_STALE_EPOCH;
    }
    EmptyTable(&next);
    next.loaded = 1;
    next.epoch = revocation.epoch;
  } else {
    if (IsTombstone(&s_table, revocation.grantId)) return 0;
    if (s_table.tombstoneCount >= OwnerTrust_Share_MAX_TOMBSTONES) {
      VLOG_LIMITED(VLOG_LEVEL_WRN, kTag,
                   "Share tombstone list is full (%i revoked ids) — refusing; a revoke-all with a new epoch clears it",
                   static_cast<int>(s_table.tombstoneCount));
      return OwnerTrust_Share_TOMBSTONES_FULL;
    }
    if (const int index = FindGrant(next, revocation.grantId); index >= 0) {
      std::copy(next.grants + index + 1, next.grants + next.grantCount, next.grants + index);
      next.grants[--next.grantCount] = ShareGrant{};
    }
    next.tombstones[next.tombstoneCount++] = revocation.grantId;
  }
  if (const int rc = OwnerTrust_Share_Commit(&next); rc != 0) return rc;
  VLOG(VLOG_LEVEL_INF, kTag, "Share revocation of %s applied (epoch %u)", revocation.grantId.text,
       static_cast<unsigned>(s_table.epoch));
  OwnerTrust_Share_NotifyChange();
  return 0;
}

int OwnerTrust_Share_ResolveForAuthorize(const uint8_t* signer, int scope)
{
  if (scope != 0 || !signer || IsZero({signer, UUID_SIZE})) return 0;
  if (OwnerTrust_GetState() != OwnerTrust_State_VERIFIED || OwnerTrust_IsOwnerUuid(signer)) return 0;
  Reload();
  if (s_table.grantCount == 0) return 0;
  uuid id;
  uuid_Set(&id, signer);
  if (s_cache.valid && std::memcmp(s_cache.signer.bytes, signer, UUID_SIZE) == 0) {
    uint8_t hash[16];
    const int index = FindGrant(s_table, s_cache.grantId);
    if (ComPublicKey_GetHashFromFile(id.text, hash) == 0 && std::memcmp(hash, s_cache.certHash, sizeof hash) == 0 &&
        index >= 0 && OwnerTrust_Share_IsLive(&s_table, &s_table.grants[index]))
      return 1;
  }
  s_cache.valid = 0;

  ComPublicKey* cert = nullptr;
  const int loaded = ComPublicKey_InitializePtr(id.text, 0, &cert);
  if (loaded != 1 || !ComPublicKey_IsValid(cert)) {
    ComPublicKey_DisposePtr(&cert);
    return 0;
  }
  const int ownerChain = OwnerTrust_VerifyOwnerCert(cert);
  const int shareChain = ownerChain == 0 ? 0 : OwnerTrust_VerifyShareCert(cert);
  if (ownerChain != 0 && shareChain != 0) {
    VLOG_LIMITED(VLOG_LEVEL_WRN, kTag,
                 "Share resolve: %s chains to neither the masterkey (%i) nor this device (%i) — denying", id.text,
                 ownerChain, shareChain);
    ComPublicKey_DisposePtr(&cert);
    return 0;
  }
  uint8_t keyHash[16];
  ComPublicKey_GetHash(cert, keyHash);
  int admitted = -1;
  for (int i = 0; i < s_table.grantCount && admitted < 0; ++i) {
    const ShareGrant& g = s_table.grants[i];
    const bool byId = !IsZero(g.recipient.bytes) && std::memcmp(g.recipient.bytes, signer, UUID_SIZE) == 0;
    const bool byMail = IsZero(g.recipient.bytes) && g.mail[0] != '\0' && strcasecmp(g.mail, cert->mail) == 0;
    if (!byId && !byMail) continue;
    if (!IsZero(g.keyPin) && std::memcmp(g.keyPin, keyHash, sizeof keyHash) != 0) {
      VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "Share grant %s matched %s but its key pin does not — refusing",
                   g.grantId.text, id.text);
      continue;
    }
    if (OwnerTrust_Share_IsLive(&s_table, &g)) admitted = i;
  }
  ComPublicKey_DisposePtr(&cert);
  if (admitted < 0) return 0;
  if (ComPublicKey_GetHashFromFile(id.text, s_cache.certHash) == 0) {
    s_cache.signer = id;
    s_cache.grantId = s_table.grants[admitted].grantId;
    s_cache.valid = 1;
  }
  return 1;
}

void OwnerTrust_Share_Invalidate()
{
  EmptyTable(&s_table);
  s_blobLength = 0;
  s_blobCrc = 0;
  s_cache = ShareResolveCache{};
}

void OwnerTrust_Share_DropResolveCache() { s_cache = ShareResolveCache{}; }

int OwnerTrust_Share_RecipientHasLiveGrant(const uint8_t* id)
{
  if (!id || IsZero({id, UUID_SIZE})) return 0;
  Reload();
  const auto named = [&](const ShareGrant& g) {
    return std::memcmp(g.recipient.bytes, id, UUID_SIZE) == 0 && OwnerTrust_Share_IsLive(&s_table, &g);
  };
  return std::any_of(s_table.grants, s_table.grants + s_table.grantCount, named) ? 1 : 0;
}

int OwnerTrust_Share_Count()
{
  Reload();
  return s_table.grantCount;
}

uint32_t OwnerTrust_Share_GetEpoch()
{
  Reload();
  return s_table.epoch;
}

int OwnerTrust_Share_GetByIndex(int index, ShareGrant* out)
{
  Reload();
  if (!out || index < 0 || index >= s_table.grantCount) return -1;
  *out = s_table.grants[index];
  return 0;
}
