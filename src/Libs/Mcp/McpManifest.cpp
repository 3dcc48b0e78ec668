#include "Libs/Mcp/McpManifest.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "Libs/Communication/ComKey.h"
#include "Libs/Communication/ComValue.h"
#include "Libs/DateTimeMS.h"
#include "Libs/Memory.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/VLog/VLog.h"
#include "Libs/sha256.h"
#include "Libs/wString.h"
#include "core/VornCore.h"

namespace {

constexpr const char* kTag = "McpManifest";
// The decoder's text copy: base64 of the largest area it takes (a signature), plus slack.
constexpr int kBase64TextMax = 4 * ((McpManifest_SIGNATURE_MAX + 2) / 3) + 8;

// ---------------------------------------------------------------------------------------
// Parsing

// A JSON integer's value; anything else counts as missing (0).
json_int_t Integer(const json_t* object, const char* key)
{
  const json_t* value = json_object_get(object, key);
  return json_is_integer(value) ? json_integer_value(value) : 0;
}

// A present UUID text that parses and is not zero.
bool ReadId(const json_t* object, const char* key, uuid* out)
{
  const char* text = json_string_value(json_object_get(object, key));
  return text && uuid_Parse(out, text) == 0 && !uuid_IsEmpty(out);
}

// A text of at most McpManifest_NAME_MAX bytes copied into out.
bool ReadName(const json_t* value, char* out)
{
  if (!json_is_string(value) || json_string_length(value) > size_t(McpManifest_NAME_MAX)) return false;
  std::memcpy(out, json_string_value(value), json_string_length(value));
  return true;
}

int HexDigit(char c)
{
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly 64 hex digits, either case.
bool ReadHash(const json_t* value, uint8_t* out)
{
  if (!json_is_string(value) || json_string_length(value) != size_t(2 * McpManifest_HASH_SIZE)) return false;
  const char* text = json_string_value(value);
  for (int i = 0; i < McpManifest_HASH_SIZE; i++) {
    const int high = HexDigit(text[2 * i]), low = HexDigit(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = uint8_t(high << 4 | low);
  }
  return true;
}

bool ParseFields(McpManifest* m, const json_t* json)
{
  if (!json_is_object(json)) return false;
  m->v = uint8_t(Integer(json, "v"));
  if (m->v != McpManifest_FORMAT || !ReadId(json, "manifestId", &m->id)) return false;
  m->version = uint32_t(Integer(json, "version"));
  if (m->version == 0 || !ReadId(json, "signerId", &m->signer)) return false;

  const json_t* sites = json_object_get(json, "sites");
  const size_t siteCount = json_array_size(sites);
  if (!json_is_array(sites) || siteCount < 1 || siteCount > size_t(McpManifest_MAX_SITES)) return false;
  for (size_t i = 0; i < siteCount; i++) {
    const json_t* site = json_array_get(sites, i);
    McpManifestSite& out = m->sites[i];
    if (!json_is_object(site) || !ReadName(json_object_get(site, "name"), out.name) ||
        !ReadId(site, "network", &out.network))
      return false;
    m->siteCount = uint8_t(i + 1);
  }

  if (const json_t* tokens = json_object_get(json, "tokens"); json_is_array(tokens)) {
    if (json_array_size(tokens) > size_t(McpManifest_MAX_TOKENS)) return false;
    for (size_t i = 0; i < json_array_size(tokens); i++) {
      const json_t* token = json_array_get(tokens, i);
      McpManifestToken& out = m->tokens[i];
      if (!json_is_object(token) || !ReadHash(json_object_get(token, "hash"), out.hash)) return false;
      out.scope = uint32_t(Integer(token, "scope"));
      if (out.scope < 1 || out.scope > 3) return false;
      out.expiresAt = uint64_t(Integer(token, "expiresAt"));
      if (const json_t* label = json_object_get(token, "label"); label && !ReadName(label, out.label)) return false;
      m->tokenCount = uint8_t(i + 1);
    }
  }

  if (json_object_get(json, "signSize")) {
    m->signSize = uint8_t(Integer(json, "signSize"));
    if (m->signSize != 1 && m->signSize != 2) return false;
  }
  if (const json_t* signature = json_object_get(json, "signature")) {
    const int n = McpManifest_DecodeBase64(json_string_value(signature), m->signature, McpManifest_SIGNATURE_MAX, 0);
    if (n < 1 || n > McpManifest_SIGNATURE_MAX) {
      std::memset(m->signature, 0, sizeof m->signature);
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Transcript

class Writer {
public:
  explicit Writer(uint8_t* at) : start_(at), at_(at) {}
  void Bytes(const void* bytes, size_t n)
  {
    std::memcpy(at_, bytes, n);
    at_ += n;
  }
  void U8(uint8_t v) { *at_++ = v; }
  void LE(uint64_t v, int width)
  {
    for (int i = 0; i < width; i++)
      *at_++ = uint8_t(v >> (8 * i));
  }
  // The text zero-padded to the field (the buffer is zeroed beforehand).
  bool Name(const char* text)
  {
    const size_t n = strnlen(text, McpManifest_NAME_MAX + 1);
    if (n > size_t(McpManifest_NAME_MAX)) return false;
    std::memcpy(at_, text, n);
    at_ += McpManifest_NAME_MAX;
    return true;
  }
  int Length() const { return int(at_ - start_); }

private:
  uint8_t* start_;
  uint8_t* at_;
};

int TranscriptLength(const McpManifest* m)
{
  return McpManifest_HEADER_SIZE + McpManifest_SITE_SIZE * m->siteCount + McpManifest_TOKEN_SIZE * m->tokenCount;
}

// ---------------------------------------------------------------------------------------
// State: the seen table, the manifest cache and the verdict cache

struct CacheEntry {
  uint8_t inUse;
  uuid id;
  uuid signer;
  uint32_t version;
  uint8_t siteCount;
  uuid networks[McpManifest_MAX_SITES];
  uint8_t tokenCount;
  struct {
    uint8_t hash[McpManifest_HASH_SIZE];
    uint32_t scope;
    uint64_t expiresAt;
  } tokens[McpManifest_MAX_TOKENS];
  uint64_t tick;
};

struct Verdict {
  uint8_t inUse;
  uuid id;
  uint8_t hash[McpManifest_HASH_SIZE];
  uint32_t scope;
  uint64_t expiresAt;
  uint64_t tick;
};

struct State {
  std::array<McpManifestSeen, McpManifest_SEEN_MAX> seen;
  int seenCount;
  std::array<CacheEntry, McpManifest_CACHE_MAX> cache;
  std::array<Verdict, McpManifest_VERDICT_MAX> verdicts;
  uint64_t cacheTick;
  uint64_t verdictTick;
};

State s_State{};

bool SameId(const uuid& a, const uuid& b) { return std::memcmp(a.bytes, b.bytes, UUID_SIZE) == 0; }

uint64_t WallSeconds() { return g_SystemTimeMS_IsSet ? SystemTime() : 0; }

// Any sender can repeat a refusal at will: each reason keeps its own pace.
void LogRefusal(int code, const uuid* id)
{
  static std::array<VLog_Site, 1 - McpManifest_INTERNAL> sites{};
  VLog_Site* site = &sites[code <= 0 && code >= McpManifest_INTERNAL ? -code : 0];
  if (id && !uuid_IsEmpty(id))
    VLOG_LIMITED_AT(site, VLOG_LEVEL_WRN, kTag, "MCP request refused: %s (%s)", McpManifest_ReasonString(code),
                    id->text);
  else
    VLOG_LIMITED_AT(site, VLOG_LEVEL_WRN, kTag, "MCP request refused: %s", McpManifest_ReasonString(code));
}

McpManifestSeen* FindSeen(const uuid& id)
{
  for (int i = 0; i < s_State.seenCount; i++)
    if (SameId(s_State.seen[i].manifestId, id)) return &s_State.seen[i];
  return nullptr;
}

CacheEntry* FindCached(const uuid& id)
{
  for (CacheEntry& entry : s_State.cache)
    if (entry.inUse && SameId(entry.id, id)) return &entry;
  return nullptr;
}

void DropVerdicts(const uuid& id)
{
  for (Verdict& verdict : s_State.verdicts)
    if (verdict.inUse && SameId(verdict.id, id)) verdict = Verdict{};
}

// A row for a new id (not yet filled): appended, or the least recently used unblocked row
// handed back; none when every row is blocked.
McpManifestSeen* TakeSeenRow()
{
  if (s_State.seenCount < McpManifest_SEEN_MAX) return &s_State.seen[s_State.seenCount++];
  McpManifestSeen* pick = nullptr;
  for (int i = 0; i < s_State.seenCount; i++) {
    McpManifestSeen& row = s_State.seen[i];
    if (!row.blocked && (!pick || row.lastUse < pick->lastUse)) pick = &row;
  }
  if (!pick) return nullptr;
  VLOG(VLOG_LEVEL_WRN, kTag, "The manifest table is full: dropping %s (its version high-water mark goes with it)",
       pick->manifestId.text);
  DropVerdicts(pick->manifestId);
  return pick;
}

McpManifestSeen* NewSeenRow(const uuid& id, uint64_t firstSeen)
{
  McpManifestSeen* row = TakeSeenRow();
  if (!row) return nullptr;
  *row = McpManifestSeen{};
  uuid_Set(&row->manifestId, id.bytes);
  row->firstSeen = firstSeen;
  return row;
}

CacheEntry* TakeCacheEntry(const uuid& id)
{
  if (CacheEntry* entry = FindCached(id)) return entry;
  for (CacheEntry& entry : s_State.cache)
    if (!entry.inUse) return &entry;
  CacheEntry* oldest = &s_State.cache[0];
  for (CacheEntry& entry : s_State.cache)
    if (entry.tick < oldest->tick) oldest = &entry;
  DropVerdicts(oldest->id);
  return oldest;
}

void Fill(CacheEntry* entry, const McpManifest* m, const uuid& verifier)
{
  *entry = CacheEntry{};
  entry->inUse = 1;
  uuid_Set(&entry->id, m->id.bytes);
  uuid_Set(&entry->signer, verifier.bytes);
  entry->version = m->version;
  entry->siteCount = m->siteCount;
  for (int i = 0; i < m->siteCount; i++)
    uuid_Set(&entry->networks[i], m->sites[i].network.bytes);
  entry->tokenCount = m->tokenCount;
  for (int i = 0; i < m->tokenCount; i++) {
    std::memcpy(entry->tokens[i].hash, m->tokens[i].hash, McpManifest_HASH_SIZE);
    entry->tokens[i].scope = m->tokens[i].scope;
    entry->tokens[i].expiresAt = m->tokens[i].expiresAt;
  }
  entry->tick = ++s_State.cacheTick;
}

bool ThisSiteListed(const CacheEntry& entry)
{
  const ComValue& network = g_VornCore.networkId;
  if (network.type != ComValue_Type_UUID) return false;
  return std::any_of(entry.networks, entry.networks + entry.siteCount,
                     [&](const uuid& site) { return std::memcmp(site.bytes, network.data, UUID_SIZE) == 0; });
}

// The scope and expiry of the token's digest: from the verdict cache, or from the cached
// token list (then remembered as a verdict). False when the manifest does not list it.
bool FindVerdict(const CacheEntry& entry, const uint8_t* hash, uint32_t* scope, uint64_t* expiresAt)
{
  for (Verdict& verdict : s_State.verdicts)
    if (verdict.inUse && SameId(verdict.id, entry.id) && std::memcmp(verdict.hash, hash, McpManifest_HASH_SIZE) == 0) {
      verdict.tick = ++s_State.verdictTick;
      *scope = verdict.scope;
      *expiresAt = verdict.expiresAt;
      return true;
    }
  const auto* end = entry.tokens + entry.tokenCount;
  const auto* token = std::find_if(
      entry.tokens, end, [&](const auto& t) { return std::memcmp(t.hash, hash, McpManifest_HASH_SIZE) == 0; });
  if (token == end) return false;
  Verdict* slot = nullptr;
  for (Verdict& verdict : s_State.verdicts)
    if (!verdict.inUse) {
      slot = &verdict;
      break;
    }
  if (!slot) {
    slot = &s_State.verdicts[0];
    for (Verdict& verdict : s_State.verdicts)
      if (verdict.tick < slot->tick) slot = &verdict;
  }
  *slot = Verdict{1, entry.id, {}, token->scope, token->expiresAt, ++s_State.verdictTick};
  std::memcpy(slot->hash, hash, McpManifest_HASH_SIZE);
  *scope = token->scope;
  *expiresAt = token->expiresAt;
  return true;
}

}  // namespace

// -----------------------------------------------------------------------------------------
// Format and signature

int McpManifest_DecodeBase64(const char* text, uint8_t* out, int capacity, int exactLength)
{
  if (!text) return -1;
  int length = int(std::strlen(text));
  while (length > 0 && text[length - 1] == '=')
    length--;
  if (length == 0) return -2;
  if (exactLength > 0 && length != exactLength) return -3;
  if (capacity < 0 || length > base64_length(capacity) + 8) return -4;
  std::array<char, kBase64TextMax + 1> copy{};
  if (length > kBase64TextMax) return -5;
  for (int i = 0; i < length; i++) {
    char c = text[i];
    if (c == '-') c = '+';
    if (c == '_') c = '/';
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return -6;
    copy[size_t(i)] = c;
  }
  const int decoded = base64_decode_s(copy.data(), length, out, capacity);
  Memory_SetZero(copy.data(), int(copy.size()));  // it may be a token
  return decoded;
}

const char* McpManifest_ReasonString(int code)
{
  static constexpr const char* kWords[] = {
      "",           "badFormat",   "badEncoding",   "manifestNeeded", "manifestFormat", "staleManifest", "wrongSigner",
      "noOwnerKey", "notVerified", "badSignature",  "blocked",        "wrongSite",      "unknownSecret", "timeUnknown",
      "expired",    "scope",       "manifestsFull", "internal"};
  if (code > 0 || code < -int(std::size(kWords) - 1)) return "refused";
  return kWords[-code];
}

int McpManifest_Parse(McpManifest* manifest, const json_t* json)
{
  if (!manifest) return McpManifest_MANIFEST_FORMAT;
  *manifest = McpManifest{};
  return ParseFields(manifest, json) ? 0 : McpManifest_MANIFEST_FORMAT;
}

int McpManifest_Transcript(const McpManifest* m, uint8_t* buffer, size_t size)
{
  if (!m || !buffer || m->siteCount > McpManifest_MAX_SITES || m->tokenCount > McpManifest_MAX_TOKENS)
    return McpManifest_MANIFEST_FORMAT;
  const int expected = TranscriptLength(m);
  if (size < size_t(expected)) return McpManifest_MANIFEST_FORMAT;
  std::memset(buffer, 0, size_t(expected));
  Writer w(buffer);
  w.Bytes(McpManifest_MAGIC, McpManifest_MAGIC_SIZE);
  w.U8(m->v);
  w.Bytes(m->id.bytes, UUID_SIZE);
  w.LE(m->version, 4);
  w.Bytes(m->signer.bytes, UUID_SIZE);
  w.U8(m->siteCount);
  w.U8(m->tokenCount);
  if (w.Length() != McpManifest_HEADER_SIZE) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Manifest header length mismatch: %i", w.Length());
    return McpManifest_INTERNAL;
  }
  for (int i = 0; i < m->siteCount; i++) {
    if (!w.Name(m->sites[i].name)) return McpManifest_MANIFEST_FORMAT;
    w.Bytes(m->sites[i].network.bytes, UUID_SIZE);
  }
  for (int i = 0; i < m->tokenCount; i++) {
    const McpManifestToken& t = m->tokens[i];
    w.Bytes(t.hash, McpManifest_HASH_SIZE);
    w.LE(t.scope, 4);
    w.LE(t.expiresAt, 8);
    if (!w.Name(t.label)) return McpManifest_MANIFEST_FORMAT;
  }
  if (w.Length() != expected) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Manifest transcript length mismatch: %i", w.Length());
    return McpManifest_INTERNAL;
  }
  return expected;
}

int McpManifest_VerifySignature(const McpManifest* manifest, uuid* verifyingOwner)
{
  if (verifyingOwner) uuid_Clear(verifyingOwner);
  if (!manifest || (manifest->signSize != 1 && manifest->signSize != 2)) return McpManifest_MANIFEST_FORMAT;
  const size_t signatureLength = size_t(ComKey_Sign_Size_Value(manifest->signSize));
  if (OwnerTrust_OwnerCount() == 0) return McpManifest_NO_OWNER_KEY;
  if (manifest->siteCount > McpManifest_MAX_SITES || manifest->tokenCount > McpManifest_MAX_TOKENS ||
      TranscriptLength(manifest) > McpManifest_TRANSCRIPT_MAX)
    return McpManifest_MANIFEST_FORMAT;
  std::array<uint8_t, McpManifest_TRANSCRIPT_MAX> transcript;
  const int length = McpManifest_Transcript(manifest, transcript.data(), transcript.size());
  if (length < 0) return length;
  if (length != TranscriptLength(manifest)) return McpManifest_MANIFEST_FORMAT;

  int attempts = 0;
  bool validButNotVerified = false;
  // First the owner the manifest names, then every other owner.
  for (int pass = 0; pass < 2; pass++) {
    for (int i = 0; i < OwnerTrust_OwnerCount(); i++) {
      OwnerTrustOwnerInfo owner;
      if (OwnerTrust_GetOwner(i, &owner) != 0) continue;
      if (SameId(owner.id, manifest->signer) != (pass == 0)) continue;
      if (OwnerTrust_FindOwner(owner.id.bytes) < 0) continue;
      ComKey* key = OwnerTrust_GetPinnedSignerKey(owner.id.bytes);
      if (!key) continue;
      attempts++;
      if (ComKey_VerifySignature(key, transcript.data(), size_t(length), manifest->signature, signatureLength) != 0)
        continue;
      if (owner.state == OwnerTrust_Owner_VERIFIED) {
        if (verifyingOwner) uuid_Set(verifyingOwner, owner.id.bytes);
        return 0;
      }
      validButNotVerified = true;
    }
  }
  if (validButNotVerified) return McpManifest_NOT_VERIFIED;
  return attempts == 0 ? McpManifest_NO_OWNER_KEY : McpManifest_BAD_SIGNATURE;
}

// -----------------------------------------------------------------------------------------
// State and token checks

int McpManifest_Install(const McpManifest* m, uint8_t* changed)
{
  if (changed) *changed = 0;
  if (!m) {
    LogRefusal(McpManifest_INTERNAL, nullptr);
    return McpManifest_INTERNAL;
  }
  const bool shaped = m->v == McpManifest_FORMAT && !uuid_IsEmpty(&m->id) && m->version != 0 && m->siteCount >= 1 &&
                      m->siteCount <= McpManifest_MAX_SITES && m->tokenCount <= McpManifest_MAX_TOKENS &&
                      std::all_of(m->sites, m->sites + m->siteCount,
                                  [](const McpManifestSite& s) { return !uuid_IsEmpty(&s.network); }) &&
                      std::all_of(m->tokens, m->tokens + m->tokenCount,
                                  [](const McpManifestToken& t) { return t.scope >= 1 && t.scope <= 3; }) &&
                      (m->signSize == 1 || m->signSize == 2);
  if (!shaped) {
    LogRefusal(McpManifest_MANIFEST_FORMAT, &m->id);
    return McpManifest_MANIFEST_FORMAT;
  }
  uuid verifier;
  if (const int verified = McpManifest_VerifySignature(m, &verifier); verified != 0) {
    LogRefusal(verified, &m->id);
    return verified;
  }
  McpManifestSeen* row = FindSeen(m->id);
  if (!row) {
    row = NewSeenRow(m->id, WallSeconds());
    if (!row) {
      LogRefusal(McpManifest_MANIFESTS_FULL, &m->id);
      return McpManifest_MANIFESTS_FULL;
    }
    if (changed) *changed = 1;
  } else {
    int refusal = 0;
    if (!uuid_IsEmpty(&row->signer) && !SameId(row->signer, verifier))
      refusal = McpManifest_WRONG_SIGNER;
    else if (m->version < row->version)
      refusal = McpManifest_STALE;
    else if (row->blocked)
      refusal = McpManifest_BLOCKED;
    if (refusal != 0) {
      LogRefusal(refusal, &m->id);
      return refusal;
    }
  }
  const uint32_t previous = row->version;
  uuid_Set(&row->signer, verifier.bytes);
  if (row->version < m->version) {
    row->version = m->version;
    if (changed) *changed = 1;
  }
  DropVerdicts(m->id);
  Fill(TakeCacheEntry(m->id), m, verifier);
  const char* action = previous == 0 ? "installed" : previous < m->version ? "upgraded" : "re-sent";
  VLOG(VLOG_LEVEL_WRN, kTag, "MCP manifest %s: %s v%u (was v%u, %i sites, %i tokens, signer %.8s)", m->id.text, action,
       unsigned(m->version), unsigned(previous), int(m->siteCount), int(m->tokenCount), verifier.text);
  return 0;
}

int McpManifest_Authorize(const char* token, uint32_t claimedVersion, McpManifestAuth* result, uint32_t* have)
{
  if (result) *result = McpManifestAuth{};
  if (have) *have = 0;
  std::array<uint8_t, McpManifest_TOKEN_BYTES> bytes{};
  // The secret is wiped on every way out.
  struct Wipe {
    std::array<uint8_t, McpManifest_TOKEN_BYTES>& bytes;
    ~Wipe() { Memory_SetZero(bytes.data(), int(bytes.size())); }
  } wipe{bytes};
  const int decoded =
      token && *token ? McpManifest_DecodeBase64(token, bytes.data(), McpManifest_TOKEN_BYTES, McpManifest_TOKEN_TEXT)
                      : -1;
  if (decoded != McpManifest_TOKEN_BYTES) {
    LogRefusal(McpManifest_BAD_ENCODING, nullptr);
    return McpManifest_BAD_ENCODING;
  }
  uuid id;
  uuid_Set(&id, bytes.data());
  if (uuid_IsEmpty(&id)) {
    LogRefusal(McpManifest_BAD_FORMAT, nullptr);
    return McpManifest_BAD_FORMAT;
  }
  if (result) uuid_Set(&result->manifestId, id.bytes);

  CacheEntry* entry = FindCached(id);
  if (!entry) return McpManifest_MANIFEST_NEEDED;
  if (have) *have = entry->version;
  if (entry->version < claimedVersion) return McpManifest_MANIFEST_NEEDED;

  int refusal = 0;
  uint32_t scope = 0;
  uint64_t expiresAt = 0;
  if (const McpManifestSeen* row = FindSeen(id); row && row->blocked) {
    refusal = McpManifest_BLOCKED;
  } else if (!ThisSiteListed(*entry)) {
    refusal = McpManifest_WRONG_SITE;
  } else {
    std::array<uint8_t, McpManifest_HASH_SIZE> hash;
    Sha256Context context;
    sha256_hash_init(&context);
    sha256_hash_update(&context, bytes.data() + UUID_SIZE, McpManifest_SECRET_SIZE);
    sha256_hash_final(&context, hash.data());
    if (!FindVerdict(*entry, hash.data(), &scope, &expiresAt))
      refusal = McpManifest_UNKNOWN_SECRET;
    else if (expiresAt != 0 && !g_SystemTimeMS_IsSet)
      refusal = McpManifest_TIME_UNKNOWN;
    else if (expiresAt != 0 && SystemTime() >= expiresAt)
      refusal = McpManifest_EXPIRED;
  }
  if (refusal != 0) {
    LogRefusal(refusal, &id);
    return refusal;
  }
  entry->tick = ++s_State.cacheTick;
  if (result) {
    uuid_Set(&result->signer, entry->signer.bytes);
    result->version = entry->version;
    result->scope = scope;
    result->expiresAt = expiresAt;
  }
  return 0;
}

int McpManifest_HasScope(const McpManifestAuth* result, uint32_t needed)
{
  return result && (result->scope & needed) == needed ? 1 : 0;
}

int McpManifest_NoteUse(const McpManifestAuth* result, uint64_t now)
{
  if (!result) return -1;
  McpManifestSeen* row = FindSeen(result->manifestId);
  if (!row) row = NewSeenRow(result->manifestId, now);
  if (!row) return -2;
  uuid_Set(&row->signer, result->signer.bytes);
  row->version = std::max(row->version, result->version);
  row->calls++;
  row->lastUse = now;
  return 0;
}

int McpManifest_Block(const uuid* manifestId)
{
  if (!manifestId || uuid_IsEmpty(manifestId)) return -1;
  McpManifestSeen* row = FindSeen(*manifestId);
  if (!row) row = NewSeenRow(*manifestId, WallSeconds());
  if (!row) {
    VLOG(VLOG_LEVEL_WRN, kTag, "Every manifest row is already blocked (%i) - refusing; the escape is unblock",
         s_State.seenCount);
    return McpManifest_MANIFESTS_FULL;
  }
  row->blocked = 1;
  DropVerdicts(*manifestId);
  return 0;
}

int McpManifest_Unblock(const uuid* manifestId)
{
  if (!manifestId || uuid_IsEmpty(manifestId)) return -1;
  if (McpManifestSeen* row = FindSeen(*manifestId)) {
    row->blocked = 0;
    DropVerdicts(*manifestId);
  }
  return 0;
}

int McpManifest_SeenCount() { return s_State.seenCount; }

int McpManifest_GetSeen(int index, McpManifestSeen* out)
{
  if (!out || index < 0 || index >= s_State.seenCount) return -1;
  *out = s_State.seen[size_t(index)];
  return 0;
}

int McpManifest_CachedCounts(const uuid* manifestId, int* sites, int* tokens)
{
  const CacheEntry* entry = manifestId ? FindCached(*manifestId) : nullptr;
  if (!entry) return -1;
  if (sites) *sites = entry->siteCount;
  if (tokens) *tokens = entry->tokenCount;
  return 0;
}

void McpManifest_ClearCache()
{
  s_State.cache.fill(CacheEntry{});
  s_State.verdicts.fill(Verdict{});
}

int McpManifest_ExportState(json_t** out)
{
  if (!out) return -1;
  *out = nullptr;
  json_t* rows = json_array();
  if (!rows) return -2;
  for (int i = 0; i < s_State.seenCount; i++) {
    const McpManifestSeen& row = s_State.seen[size_t(i)];
    json_t* item = json_pack("{s:s, s:s, s:I, s:b, s:I, s:I, s:I}", "manifestId", row.manifestId.text, "signerId",
                             uuid_IsEmpty(&row.signer) ? "" : row.signer.text, "version", json_int_t(row.version),
                             "blocked", int(row.blocked), "firstSeen", json_int_t(row.firstSeen), "lastUse",
                             json_int_t(row.lastUse), "calls", json_int_t(row.calls));
    if (!item || json_array_append_new(rows, item) != 0) {
      json_decref(rows);
      return -3;
    }
  }
  *out = json_pack("{s:o}", "manifests", rows);
  return *out ? 0 : -2;
}

int McpManifest_ImportState(const json_t* state)
{
  if (!json_is_object(state)) return -1;
  s_State.seen.fill(McpManifestSeen{});
  s_State.seenCount = 0;
  const json_t* rows = json_object_get(state, "manifests");
  for (size_t i = 0; i < json_array_size(rows) && s_State.seenCount < McpManifest_SEEN_MAX; i++) {
    const json_t* item = json_array_get(rows, i);
    uuid id;
    if (!json_is_object(item) || !ReadId(item, "manifestId", &id)) continue;
    McpManifestSeen& row = s_State.seen[size_t(s_State.seenCount++)];
    uuid_Set(&row.manifestId, id.bytes);
    uuid_Clear(&row.signer);
    if (const char* signer = json_string_value(json_object_get(item, "signerId"))) uuid_Parse(&row.signer, signer);
    row.version = uint32_t(Integer(item, "version"));
    row.blocked = json_is_true(json_object_get(item, "blocked")) ? 1 : 0;
    row.firstSeen = uint64_t(Integer(item, "firstSeen"));
    row.lastUse = uint64_t(Integer(item, "lastUse"));
    row.calls = uint32_t(Integer(item, "calls"));
  }
  McpManifest_ClearCache();
  return 0;
}
