// Share grants: an owner signs a ShareGrant that lets a recipient (by uuid or mail) use the
// device, and withdraws it with a signed ShareRevocation, one grant id at a time (it becomes a
// tombstone) or all grants by moving to a new epoch. The grants and tombstones live in the
// shares region of the ownership record; the table below is its parsed view, reloaded
// whenever the region's length or CRC-16 or the owner list (OwnerTrust_OwnerChanges) changes.
//
// ShareGrant, 416 bytes, integers little-endian:
//    0   1 kind 1            1  16 grantId          17   4 epoch
//   21  16 deviceId         37  16 recipient (0 = by mail)
//   53  64 mail, NUL-padded 117  1 zero             118 16 keyPin (0 = unpinned)
//  134   4 scope 1..3      138   8 issuedAt s       146  8 expiresAt s (0 = never)
//  154   1 scheme 1 or 2   155 256 signature        411  5 zero
// ShareRevocation, 302 bytes:
//    0   1 kind 1            1  16 deviceId          17 16 grantId (0 = revoke all)
//   33   4 epoch            37   8 time s             45  1 scheme   46 256 signature
// Shares region: version 1, epoch u32, grant count G <= 8, tombstone count T <= 16, 9 zero
// bytes, then G grants and T tombstone ids (16 + 416 G + 16 T bytes, at most 3600).
#pragma once

#include <cstddef>
#include <cstdint>

#include "Libs/uuid.h"

constexpr size_t OwnerTrust_Share_GRANT_SIZE = 416;
constexpr size_t OwnerTrust_Share_REVOKE_SIZE = 302;
constexpr size_t OwnerTrust_Share_SIGNATURE_SIZE = 256;
constexpr size_t OwnerTrust_Share_MAIL_SIZE = 64;
constexpr size_t OwnerTrust_Share_GRANT_BODY_SIZE = 169;  // prefix + grant bytes 0..153
constexpr size_t OwnerTrust_Share_REVOKE_BODY_SIZE = 61;  // prefix + revocation bytes 0..44
constexpr const char* OwnerTrust_Share_GRANT_PREFIX = "VornOwnerShare1";
constexpr const char* OwnerTrust_Share_REVOKE_PREFIX = "VornOwnerRevoke1";
constexpr int OwnerTrust_Share_MAX_GRANTS = 8;
constexpr int OwnerTrust_Share_MAX_TOMBSTONES = 16;
constexpr size_t OwnerTrust_Share_REGION_HEADER = 16;
constexpr size_t OwnerTrust_Share_REGION_MAX = 3600;
constexpr uint8_t OwnerTrust_Share_REGION_VERSION = 1;

// Result codes of the share functions.
enum : int {
  OwnerTrust_Share_BAD_FORMAT = -1,
  OwnerTrust_Share_WRONG_DEVICE = -2,
  OwnerTrust_Share_UNKNOWN_SCOPE = -3,
  OwnerTrust_Share_BAD_SIGNATURE = -4,
  OwnerTrust_Share_NOT_VERIFIED = -5,
  OwnerTrust_Share_REVOKED = -6,
  OwnerTrust_Share_STALE_EPOCH = -7,
  OwnerTrust_Share_EXPIRED = -8,
  OwnerTrust_Share_CLOCK_UNKNOWN = -9,
  OwnerTrust_Share_TABLE_FULL = -10,
  OwnerTrust_Share_TOMBSTONES_FULL = -11,
  OwnerTrust_Share_NO_OWNER_KEY = -12,
  OwnerTrust_Share_BAD_OWNER_KEY = -13,
  OwnerTrust_Share_SAME_OWNER = -14,
  OwnerTrust_Share_PERSIST_FAILED = -15,
  OwnerTrust_Share_CLOUD_REQUIRED = -16,
  OwnerTrust_Share_NO_INVITE = -17,
  OwnerTrust_Share_INVITE_EXPIRED = -18,
  OwnerTrust_Share_ALREADY_ENROLLED = -19,
  OwnerTrust_Share_TRANSFER_UNSUPPORTED = -20,
  OwnerTrust_Share_IS_OWNER = -21,
  OwnerTrust_Share_SAME_NETWORK = -22,
};

struct ShareGrant {
  uint8_t kind;
  uuid grantId;
  uint32_t epoch;
  uuid deviceId;
  uuid recipient;
  char mail[OwnerTrust_Share_MAIL_SIZE + 1];  // always NUL-terminated
  uint8_t keyPin[16];
  uint32_t scope;
  uint64_t issuedAt;
  uint64_t expiresAt;
  uint8_t scheme;
  uint8_t signature[OwnerTrust_Share_SIGNATURE_SIZE];
};

struct ShareRevocation {
  uint8_t kind;
  uuid deviceId;
  uuid grantId;
  uint32_t epoch;
  uint64_t time;
  uint8_t scheme;
  uint8_t signature[OwnerTrust_Share_SIGNATURE_SIZE];
};

// The parsed shares region.
struct ShareTable {
  uint8_t loaded;
  uint32_t epoch;
  uint8_t grantCount;
  uint8_t tombstoneCount;
  ShareGrant grants[OwnerTrust_Share_MAX_GRANTS];
  uuid tombstones[OwnerTrust_Share_MAX_TOMBSTONES];
};

// Codecs. Serialise: the size written, or -1 for a null argument or a buffer under the size.
// Parse: 0, or -1 unless exactly the size (the mail is taken up to its first NUL). Sign
// bodies: the body length, or -1 for a null argument or a buffer under the body size.
int OwnerTrust_Share_SerializeGrant(const ShareGrant* grant, uint8_t* out, size_t size);
int OwnerTrust_Share_ParseGrant(const uint8_t* bytes, size_t length, ShareGrant* out);
int OwnerTrust_Share_GrantSignBody(const ShareGrant* grant, uint8_t* out, size_t size);
int OwnerTrust_Share_SerializeRevoke(const ShareRevocation* revocation, uint8_t* out, size_t size);
int OwnerTrust_Share_ParseRevoke(const uint8_t* bytes, size_t length, ShareRevocation* out);
int OwnerTrust_Share_RevokeSignBody(const ShareRevocation* revocation, uint8_t* out, size_t size);

// Region codec. Parse: an empty table for an empty blob; 0 with the table filled, or -1 when
// the blob is refused (logged, the table left empty and loaded). Pack: the length, or -1
// over 3600 bytes, -2 a grant that does not serialise, -3 a length mismatch (all logged).
int OwnerTrust_Share_ParseRegion(const uint8_t* bytes, size_t length, ShareTable* out);
int OwnerTrust_Share_PackRegion(const ShareTable* table, uint8_t* out, size_t size);

// Expiry of a time in seconds: 0 not expired (also for 0 = never), -9 clock unknown, -8 expired.
int OwnerTrust_Share_CheckExpiry(uint64_t seconds);
// 1 when the grant is live in the table: its epoch, not a tombstone, not expired, scope bit 0.
int OwnerTrust_Share_IsLive(const ShareTable* table, const ShareGrant* grant);

// The resolve cache: the last signer the gate admitted through a grant, that grant, and the
// MD5 of the signer's certificate file when it was admitted.
struct ShareResolveCache {
  uint8_t valid;
  uuid signer;
  uuid grantId;
  uint8_t certHash[16];
};

// Installs a signed grant (416 bytes): 0 installed or already present; -1 bad format, -2 wrong
// device, -3 unknown scope, -4 no Verified owner's signature, -5 device or signer not
// Verified, -6 tombstoned, -7 another epoch, -8 expired, -9 clock unknown, -10 table full
// (nothing is evicted), -12 no owner key, -15 not persisted (nothing changed).
int OwnerTrust_Share_Install(const uint8_t* bytes, size_t length);
// Applies a signed revocation (302 bytes) of one grant id (it becomes a tombstone, in any
// epoch) or of all grants (all-zero id: moves to its higher epoch, emptying the table). 0
// applied or already in effect; -1, -2, -4, -5 (no owner), -7 (revoke-all not above the
// table's epoch), -11 tombstones full, -12, -15 as for install.
int OwnerTrust_Share_Revoke(const uint8_t* bytes, size_t length);
// The checks a grant passes before it is installed or registered: 0 or -1, -2, -3, -4, -5,
// -8, -9, -12 as for install.
int OwnerTrust_Share_ValidateGrant(const ShareGrant* grant);
// Persists the table through the ownership record and reloads it from there: 0; -15 not
// packed or not persisted (logged; the loaded table is unchanged).
int OwnerTrust_Share_Commit(const ShareTable* table);
// The table, reloaded first when the stored region changed; never null.
const ShareTable* OwnerTrust_Share_Table();

// 1 when the 16-byte signer holds a live grant admitting it at scope 0 on a Verified device
// (an owner never does), else 0. A repeated signer is answered from the resolve cache while
// its certificate file's hash and the grant stay the same.
int OwnerTrust_Share_ResolveForAuthorize(const uint8_t* signer, int scope);
// Empties the table, the remembered region length and CRC and the resolve cache.
void OwnerTrust_Share_Invalidate();
// Drops the resolve cache only (a certificate was bound).
void OwnerTrust_Share_DropResolveCache();
// 1 when a live grant names the 16-byte id (non-zero) as its recipient, else 0.
int OwnerTrust_Share_RecipientHasLiveGrant(const uint8_t* id);
// The verified mails of the unexpired grants' recipients in table order, joined with ";":
// 0 (an empty text for none); -1 bad arguments; -2 it does not fit (the text emptied).
int OwnerTrust_Share_GetVerifiedMailList(char* text, size_t size);

// Accessors over the table, reloaded first when the region changed. GetByIndex: 0 with a
// copy, -1 out of range or null output.
int OwnerTrust_Share_Count();
uint32_t OwnerTrust_Share_GetEpoch();
int OwnerTrust_Share_GetByIndex(int index, ShareGrant* out);
