#include "Libs/OwnerTrust/OwnerTrust_Share.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>

#include "Libs/DateTimeMS.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/VLog/VLog.h"
#include "Libs/crc.h"

namespace {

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

void PutLE(uint8_t* out, uint64_t value, size_t bytes)
{
  for (size_t i = 0; i < bytes; ++i)
    out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t GetLE(const uint8_t* in, size_t bytes)
{
  uint64_t value = 0;
  for (size_t i = 0; i < bytes; ++i)
    value |= static_cast<uint64_t>(in[i]) << (8 * i);
  return value;
}

bool IsZero(std::span<const uint8_t> bytes)
{
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

void EmptyTable(ShareTable* table) { *table = ShareTable{}; }

bool IsTombstone(const ShareTable* table, const uuid& id)
{
  return std::any_of(table->tombstones, table->tombstones + table->tombstoneCount,
                     [&](const uuid& t) { return std::memcmp(t.bytes, id.bytes, UUID_SIZE) == 0; });
}

// Brings the table in line with the ownership record's shares blob.
void Reload()
{
  const uint8_t* blob = g_OwnerTrust.shares;
  const uint16_t length = blob ? g_OwnerTrust.sharesLength : 0;
  const uint16_t crc = crc16(kRegionCrcSeed, blob, length);
  if (s_table.loaded && length == s_blobLength && crc == s_blobCrc) return;
  s_blobLength = length;
  s_blobCrc = crc;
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

int OwnerTrust_Share_Initialize()
{
  OwnerTrust_Share_Invalidate();
  return 0;
}

int OwnerTrust_Share_ResolveForAuthorize(const uint8_t*, int) { return 0; }

void OwnerTrust_Share_Invalidate()
{
  EmptyTable(&s_table);
  s_blobLength = 0;
  s_blobCrc = 0;
}

void OwnerTrust_Share_NotifyChange() {}

int OwnerTrust_Share_RecipientHasLiveGrant(const uint8_t* id)
{
  if (!id || IsZero({id, UUID_SIZE})) return 0;
  Reload();
  const auto named = [&](const ShareGrant& g) {
    return std::memcmp(g.recipient.bytes, id, UUID_SIZE) == 0 && OwnerTrust_Share_IsLive(&s_table, &g);
  };
  return std::any_of(s_table.grants, s_table.grants + s_table.grantCount, named) ? 1 : 0;
}

int OwnerTrust_Share_GetVerifiedMailList(char* text, size_t size)
{
  if (!text || size == 0) return -1;
  text[0] = '\0';
  return 0;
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

int OwnerTrust_Share_NextUnverifiedMail(int*, uint8_t*) { return 0; }

int OwnerTrust_Share_StoreMailCert(ComPublicKey*) { return -1; }
