// McpManifest: the owner-signed access manifests of the MCP server and the token check.
//
// An owner grants an agent access by signing a manifest that names the sites (controller
// networks) where it holds and lists SHA-256 hashes of bearer tokens with scope and expiry.
// A token is 48 bytes written as 64 characters of base64url without padding: the manifest
// id (16 bytes) and a 32-byte secret whose digest the manifest lists. Only digests are ever
// held; no token is stored or logged.
//
// Manifest JSON: "v" (1), "manifestId", "version" (u32, not 0), "signerId", "sites" (1..8 of
// {"name" (<= 48 bytes), "network"}), "tokens" (0..32 of {"hash" (64 hex digits), "scope"
// (1..3), "expiresAt" (s, 0 none), "label" (<= 48 bytes)}), "signSize" (1 RSA-1024,
// 2 RSA-2048), "signature" (base64 or base64url). Numbers must be JSON integers; other keys
// are ignored.
//
// Signed transcript, little-endian, no padding (the owner signs SHA-256 of it, PKCS#1 v1.5
// without DigestInfo):
//
//   0      16       "VornMcpManifest1"
//   16     1        v
//   17     16       manifest id
//   33     4        version
//   37     16       signer id
//   53     1        site count S
//   54     1        token count T
//   55     64 x S   name (zero-padded to 48), network uuid (16)
//   +      92 x T   hash (32), scope (u32), expiresAt (u64), label (zero-padded to 48)
//
// The state half keeps three fixed tables: the seen table (8 rows, saved in "tokens.json"),
// the manifest cache (2 entries) and the verdict cache (8 entries); both caches live in
// memory only. Everything runs on the main loop.
#pragma once

#include <jansson.h>

#include <cstddef>
#include <cstdint>

#include "Libs/uuid.h"

inline constexpr int McpManifest_FORMAT = 1;
inline constexpr int McpManifest_MAX_SITES = 8;
inline constexpr int McpManifest_MAX_TOKENS = 32;
inline constexpr int McpManifest_NAME_MAX = 48;  // site names and token labels, bytes
inline constexpr int McpManifest_HASH_SIZE = 32;
inline constexpr int McpManifest_SIGNATURE_MAX = 256;
inline constexpr const char McpManifest_MAGIC[] = "VornMcpManifest1";
inline constexpr int McpManifest_MAGIC_SIZE = 16;
inline constexpr int McpManifest_HEADER_SIZE = 55;
inline constexpr int McpManifest_SITE_SIZE = 64;
inline constexpr int McpManifest_TOKEN_SIZE = 92;
inline constexpr int McpManifest_TRANSCRIPT_MAX = McpManifest_HEADER_SIZE +
                                                  McpManifest_SITE_SIZE * McpManifest_MAX_SITES +
                                                  McpManifest_TOKEN_SIZE * McpManifest_MAX_TOKENS;  // 3511
inline constexpr int McpManifest_TOKEN_TEXT = 64;
inline constexpr int McpManifest_TOKEN_BYTES = 48;
inline constexpr int McpManifest_SECRET_SIZE = 32;
inline constexpr int McpManifest_SEEN_MAX = 8;
inline constexpr int McpManifest_CACHE_MAX = 2;
inline constexpr int McpManifest_VERDICT_MAX = 8;

// Scope bits of a token.
enum : uint32_t {
  McpManifest_Scope_READ = 1,   // list_devices, list_points, read_point
  McpManifest_Scope_WRITE = 2,  // write_point, pulse_point
};

// Refusal codes of the whole MCP server; McpManifest_ReasonString gives their words.
enum : int {
  McpManifest_BAD_FORMAT = -1,       // "badFormat"
  McpManifest_BAD_ENCODING = -2,     // "badEncoding"
  McpManifest_MANIFEST_NEEDED = -3,  // "manifestNeeded"
  McpManifest_MANIFEST_FORMAT = -4,  // "manifestFormat"
  McpManifest_STALE = -5,            // "staleManifest"
  McpManifest_WRONG_SIGNER = -6,     // "wrongSigner"
  McpManifest_NO_OWNER_KEY = -7,     // "noOwnerKey"
  McpManifest_NOT_VERIFIED = -8,     // "notVerified"
  McpManifest_BAD_SIGNATURE = -9,    // "badSignature"
  McpManifest_BLOCKED = -10,         // "blocked"
  McpManifest_WRONG_SITE = -11,      // "wrongSite"
  McpManifest_UNKNOWN_SECRET = -12,  // "unknownSecret"
  McpManifest_TIME_UNKNOWN = -13,    // "timeUnknown"
  McpManifest_EXPIRED = -14,         // "expired"
  McpManifest_SCOPE = -15,           // "scope"
  McpManifest_MANIFESTS_FULL = -16,  // "manifestsFull"
  McpManifest_INTERNAL = -17,        // "internal"
};

struct McpManifestSite {
  uuid network;
  char name[McpManifest_NAME_MAX + 1];
};

struct McpManifestToken {
  uint8_t hash[McpManifest_HASH_SIZE];
  uint32_t scope;
  uint64_t expiresAt;  // seconds since 1970; 0 none
  char label[McpManifest_NAME_MAX + 1];
};

// A parsed manifest.
struct McpManifest {
  uint8_t v;
  uuid id;
  uint32_t version;
  uuid signer;
  uint8_t siteCount;
  McpManifestSite sites[McpManifest_MAX_SITES];
  uint8_t tokenCount;
  McpManifestToken tokens[McpManifest_MAX_TOKENS];
  uint8_t signSize;  // 0 missing, 1 (128 bytes), 2 (256 bytes)
  uint8_t signature[McpManifest_SIGNATURE_MAX];
};

// What a successful token check admits.
struct McpManifestAuth {
  uuid manifestId;
  uuid signer;
  uint32_t version;
  uint32_t scope;
  uint64_t expiresAt;
};

// One row of the seen table.
struct McpManifestSeen {
  uuid manifestId;
  uuid signer;       // the owner whose key verified the manifest; zero until known
  uint32_t version;  // high-water mark
  uint8_t blocked;
  uint64_t firstSeen;  // s; 0 clock unset
  uint64_t lastUse;    // s; 0 never or clock unset
  uint32_t calls;
};

// 0 parsed; -4 a rule is broken (the record is zeroed first; fields read so far stay).
int McpManifest_Parse(McpManifest* manifest, const json_t* json);
// 0 and the owner whose key verified the signature (out may be null); -4 sign size or
// lengths, -7 no owner or no key tried, -8 valid only by owners not Verified, -9 no key
// verifies, -17 internal.
int McpManifest_VerifySignature(const McpManifest* manifest, uuid* verifyingOwner);
// Writes the transcript into buffer: its length; -4 counts, a short buffer or an overlong
// text; -17 a length mismatch (logged).
int McpManifest_Transcript(const McpManifest* manifest, uint8_t* buffer, size_t size);
// Base64 or base64url, trailing "=" ignored: the decoded byte count; -1 no text, -2 empty,
// -3 not the exact length wanted (exactLength 0: any), -4 longer than the capacity allows,
// -5 the capacity is beyond what this decoder takes, -6 a foreign character, or the
// decoder's own -1 when the bytes do not fit.
int McpManifest_DecodeBase64(const char* text, uint8_t* out, int capacity, int exactLength);
// The reason word of a refusal code ("" for 0, "refused" for an unknown code).
const char* McpManifest_ReasonString(int code);

// Installs a parsed manifest: verifies it, records it in the seen table and caches it.
// 0; -4, -5, -6, -7, -8, -9, -10, -16, -17. *changed (may be null) becomes 1 when the seen
// table changed in a way that must be saved.
int McpManifest_Install(const McpManifest* manifest, uint8_t* changed);
// Checks a bearer token against the cached manifest. 0 and *result; -1, -2, -3, -10, -11,
// -12, -13, -14. *have (may be null) is the cached version, 0 when none.
int McpManifest_Authorize(const char* token, uint32_t claimedVersion, McpManifestAuth* result, uint32_t* have);
// 1 when every needed bit is in the result's scope; 0 otherwise or without result.
int McpManifest_HasScope(const McpManifestAuth* result, uint32_t needed);
// Records a served request at the wall-clock second `now`: 0; -1 no result; -2 no seen row.
int McpManifest_NoteUse(const McpManifestAuth* result, uint64_t now);
// 0; -1 zero or missing id; -16 every row is blocked already.
int McpManifest_Block(const uuid* manifestId);
// 0 (an unknown id too); -1 zero or missing id.
int McpManifest_Unblock(const uuid* manifestId);
int McpManifest_SeenCount();
// 0 and a copy of the row; -1 bad index or no out.
int McpManifest_GetSeen(int index, McpManifestSeen* out);
// 0 and the counts of the cached manifest; -1 not cached.
int McpManifest_CachedCounts(const uuid* manifestId, int* sites, int* tokens);
// Empties the manifest cache and the verdict cache.
void McpManifest_ClearCache();
// 0 and a new {"manifests": [...]} object; -1 no out; -2, -3 out of memory.
int McpManifest_ExportState(json_t** out);
// Replaces the seen table from such an object and empties both caches: 0; -1 no object.
int McpManifest_ImportState(const json_t* state);
