#include "Libs/OwnerTrust/OwnerTrust.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "Libs/Buffer.h"
#include "Libs/Communication/ComID.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/OwnerTrust/OwnerTrust_Key.h"
#include "Libs/Platform.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "core/VornCore.h"
#include "Libs/OwnerTrust/OwnerTrust_Bytes.h"

OwnerTrustRecord g_OwnerTrust{};

namespace {

using ownertrust_bytes::IsZeroId;

constexpr const char* kTag = "OwnerTrust";
constexpr const char* kCommissioningPrefix = "commissioning.";
// Blob pointers one state can hold: key and cert of eight owners, shares and rights.
constexpr size_t kBlobSlots = 2 * OwnerTrust_MAX_OWNERS + 2;

using Blobs = std::array<const uint8_t*, kBlobSlots>;

// One pinned owner key, valid while its copy equals the owner's authorising blob.
struct Pin {
  ComPublicKey* key;
  uint8_t* copy;
  uint16_t length;
};

std::array<Pin, OwnerTrust_MAX_OWNERS> s_Pins{};
uint32_t s_OwnerChanges = 0;
OwnerTrust_Share_ChangeFn s_Listener = nullptr;
void* s_ListenerContext = nullptr;

OwnerTrustRecord& R() { return g_OwnerTrust; }

uint8_t* CopyBytes(const uint8_t* bytes, size_t length)
{
  if (length == 0) return nullptr;
  auto* copy = static_cast<uint8_t*>(WAllocator_Alloc(length));
  if (copy) std::memcpy(copy, bytes, length);
  return copy;
}

// ---------------------------------------------------------------- snapshots

OwnerTrustSnapshot TakeSnapshot()
{
  OwnerTrustSnapshot s{};
  s.ownerCount = R().ownerCount;
  std::copy(std::begin(R().owners), std::end(R().owners), std::begin(s.owners));
  s.shares = R().shares;
  s.sharesLength = R().sharesLength;
  s.rights = R().rights;
  s.rightsLength = R().rightsLength;
  s.saveError = R().saveError;
  s.retryDeadline = R().retryDeadline;
  return s;
}

Blobs HeldBy(const OwnerTrustOwner* owners, const uint8_t* shares, const uint8_t* rights)
{
  Blobs held{};
  for (int i = 0; i < OwnerTrust_MAX_OWNERS; ++i) {
    held[2 * size_t(i)] = owners[i].key;
    held[2 * size_t(i) + 1] = owners[i].cert;
  }
  held[kBlobSlots - 2] = shares;
  held[kBlobSlots - 1] = rights;
  return held;
}

// Frees every blob of `from` that `keep` does not hold.
void FreeNotHeld(const Blobs& from, const Blobs& keep)
{
  for (const uint8_t* blob : from)
    if (blob && std::find(keep.begin(), keep.end(), blob) == keep.end()) WAllocator_Free(const_cast<uint8_t*>(blob));
}

Blobs HeldByMemory() { return HeldBy(R().owners, R().shares, R().rights); }
Blobs HeldBySnapshot(const OwnerTrustSnapshot& s) { return HeldBy(s.owners, s.shares, s.rights); }

// The change stays: the blobs it replaced go.
void Commit(const OwnerTrustSnapshot& s) { FreeNotHeld(HeldBySnapshot(s), HeldByMemory()); }

// The change is undone: the blobs it allocated go and memory is as before.
void Rollback(const OwnerTrustSnapshot& s)
{
  FreeNotHeld(HeldByMemory(), HeldBySnapshot(s));
  R().ownerCount = s.ownerCount;
  std::copy(std::begin(s.owners), std::end(s.owners), std::begin(R().owners));
  R().shares = s.shares;
  R().sharesLength = s.sharesLength;
  R().rights = s.rights;
  R().rightsLength = s.rightsLength;
  R().saveError = s.saveError;
  R().retryDeadline = s.retryDeadline;
}

void FreeAll()
{
  FreeNotHeld(HeldByMemory(), Blobs{});
  for (OwnerTrustOwner& o : R().owners)
    o = OwnerTrustOwner{};
  R().ownerCount = 0;
  R().shares = R().rights = nullptr;
  R().sharesLength = R().rightsLength = 0;
}

void DropPin(Pin& pin)
{
  ComPublicKey_DisposePtr(&pin.key);
  WAllocator_Free(pin.copy);
  pin = Pin{};
}

// Pins and the views built on the owners (OwnerTrust_OwnerChanges) follow every change of the
// owner list.
void DropCaches()
{
  OwnerTrust_Authorize_InvalidatePin();
  ++s_OwnerChanges;
}

// ---------------------------------------------------------------- blobs and keys

const uint8_t* AuthorisingBlob(const OwnerTrustOwner& o, uint16_t* length)
{
  if (o.state == OwnerTrust_Owner_VERIFIED && o.cert && o.certLength > 0) {
    *length = o.certLength;
    return o.cert;
  }
  *length = o.keyLength;
  return o.key;
}

// Owner 0 keeps a cert exactly when it is Verified (a copy of its key when it has none);
// owners 1..7 hold one blob. Blobs dropped here are freed when the change is committed.
// 0, or -5 out of memory.
int Normalise()
{
  if (R().ownerCount > 0) {
    OwnerTrustOwner& first = R().owners[0];
    if (first.state == OwnerTrust_Owner_VERIFIED && (!first.cert || first.certLength == 0)) {
      first.cert = CopyBytes(first.key, first.keyLength);
      if (first.keyLength > 0 && !first.cert) return -5;
      first.certLength = first.keyLength;
    } else if (first.state == OwnerTrust_Owner_PENDING) {
      first.cert = nullptr;
      first.certLength = 0;
    }
  }
  for (int i = 1; i < OwnerTrust_MAX_OWNERS; ++i) {
    R().owners[i].cert = nullptr;
    R().owners[i].certLength = 0;
  }
  return 0;
}

// The key's blob on the heap: 0, or -5 (logged).
int Serialise(ComPublicKey* key, uint8_t** blob, uint16_t* length)
{
  Buffer buffer{};
  if (Buffer_Allocate(&buffer, OwnerTrust_KEY_BUFFER, 0) != 0) return -5;
  size_t written = 0;
  const int rc = ComPublicKey_ToBuffer(key, &buffer, &written);
  if (rc != 0 || written == 0 || written > OwnerTrust_KEY_BUFFER) {
    VLOG(VLOG_LEVEL_ERR, kTag, "ComPublicKey_ToBuffer(%i): %i", int(written), rc);
    Buffer_Free(&buffer);
    return -5;
  }
  *blob = CopyBytes(buffer.start, written);
  Buffer_Free(&buffer);
  if (!*blob) return -5;
  *length = uint16_t(written);
  return 0;
}

// -1 invalid, -4 refused type; 0 admitted.
int Admit(const ComPublicKey* key, bool allowUntyped)
{
  if (!ComPublicKey_IsValid(key) || IsZeroId(key->id.bytes)) return -1;
  if (key->keyType == ComKey_KeyType_None) return allowUntyped ? 0 : -4;
  if (!OwnerTrust_Key_IsOwnerType(key->keyType)) {
    VLOG(VLOG_LEVEL_WRN, kTag, "Owner key refused: keyType %u is not owner-class (Owner/Account/Team)",
         unsigned(key->keyType));
    return -4;
  }
  return 0;
}

// The state a key lands in: 0 with it, or -6 a signature that does not chain (refused).
int Classify(ComPublicKey* key, bool landPending, int32_t* state)
{
  *state = OwnerTrust_Owner_PENDING;
  if (!key->isSigned) return 0;
  const int rc = OwnerTrust_VerifyOwnerCert(key);
  if (rc == 0) {
    *state = OwnerTrust_Owner_VERIFIED;
    return 0;
  }
  if (landPending) {
    VLOG(VLOG_LEVEL_WRN, kTag, "Owner key carries a signature that does not verify now (%i) — landing Pending", rc);
    return 0;
  }
  VLOG(VLOG_LEVEL_WRN, kTag, "Owner key refused: it carries a signature that does not chain to the masterkey (%i)", rc);
  return -6;
}

void BuildStoreRecord(OwnerTrustStoreRecord* r)
{
  OwnerTrust_Store_RecordDefault(r);
  r->state = uint8_t(OwnerTrust_GetState());
  r->ownerCount = R().ownerCount;
  if (R().ownerCount > 0) {
    const OwnerTrustOwner& first = R().owners[0];
    uuid_Copy(&r->ownerId, first.id.bytes);
    r->key = first.key;
    r->keyLength = first.keyLength;
    r->cert = first.cert;
    r->certLength = first.certLength;
    r->owner0State = uint8_t(first.state);
    for (int i = 1; i < R().ownerCount; ++i)
      r->owners[i - 1] = {uint8_t(R().owners[i].state), R().owners[i].key, R().owners[i].keyLength};
  }
  std::memcpy(r->moduleState, R().moduleState, OwnerTrust_MODULE_STATE);
  r->shares = R().shares;
  r->sharesLength = R().sharesLength;
  r->rights = R().rights;
  r->rightsLength = R().rightsLength;
}

// Writes memory's record. While failed closed nothing goes over the stored copies (only a
// factory reset replaces them): -5, as for a scratch copy not written.
int Persist()
{
  if (R().failedClosed) return -5;
  OwnerTrustStoreRecord record;
  BuildStoreRecord(&record);
  return OwnerTrust_Store_Save(&record);
}

// A write that keeps its change in memory: retried from the next pass on.
void KeepForRetry(int error)
{
  if (R().failedClosed) return;  // no write may follow
  R().saveError = error;
  R().retryDeadline = 0;
}

void RemoveCachedCert(const uuid& id)
{
  const std::string path = ComPublicKey_GetPath(id.text);
  struct stat st {};
  if (stat(Platform_Path(path).c_str(), &st) == 0) File_Remove(path.c_str());
}

// Parses a blob into a new record: 0, -3 no memory, -4 does not parse (logged).
int ParseBlob(const uint8_t* blob, uint16_t length, ComPublicKey** out)
{
  ComPublicKey* key = nullptr;
  if (ComPublicKey_InitializePtr(nullptr, 0, &key) < 0) return -3;
  size_t consumed = length;
  const int rc = blob ? ComPublicKey_FromBytes(key, blob, &consumed) : -1;
  if (rc < 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "ComPublicKey_FromBytes: %i", rc);
    ComPublicKey_DisposePtr(&key);
    return -4;
  }
  *out = key;
  return 0;
}

// The shared add of AddOwner and SetPendingOwner; the write's error goes to *writeError.
int Add(ComPublicKey* key, bool allowUntyped, int* writeError)
{
  if (const int rc = Admit(key, allowUntyped); rc != 0) return rc;
  if (R().ownerCount >= OwnerTrust_MAX_OWNERS) {
    VLOG(VLOG_LEVEL_WRN, kTag, "AddOwner refused: the owner list is full (%i)", OwnerTrust_MAX_OWNERS);
    return -7;
  }
  if (OwnerTrust_FindOwner(key->id.bytes) >= 0) {
    VLOG(VLOG_LEVEL_WRN, kTag, "AddOwner refused: %s is already an owner", key->id.text);
    return -3;
  }
  int32_t state = 0;
  if (const int rc = Classify(key, false, &state); rc != 0) return rc;
  uint8_t* blob = nullptr;
  uint16_t length = 0;
  if (Serialise(key, &blob, &length) != 0) return -5;

  const OwnerTrustSnapshot snapshot = TakeSnapshot();
  OwnerTrustOwner& slot = R().owners[R().ownerCount++];
  slot = OwnerTrustOwner{};
  uuid_Copy(&slot.id, key->id.bytes);
  slot.state = state;
  slot.keyType = key->keyType;
  slot.key = blob;
  slot.keyLength = length;
  if (Normalise() != 0) {
    Rollback(snapshot);
    return -5;
  }
  if (const int rc = Persist(); rc != 0) {
    *writeError = rc;
    Rollback(snapshot);
    return -8;
  }
  Commit(snapshot);
  DropCaches();
  return 0;
}

// Swaps in a copy of a region and writes it; the old region goes back when the write fails.
int SetRegion(uint8_t* OwnerTrustRecord::*region, uint16_t OwnerTrustRecord::*regionLength, const uint8_t* bytes,
              uint16_t length, const char* name)
{
  uint8_t* copy = CopyBytes(bytes, length);
  if (length > 0 && !copy) return -5;
  const OwnerTrustSnapshot snapshot = TakeSnapshot();
  R().*region = copy;
  R().*regionLength = length;
  if (const int rc = Persist(); rc != 0) {
    Rollback(snapshot);
    VLOG(VLOG_LEVEL_ERR, kTag, "%s could not be persisted: %i — rolled back", name, rc);
    return -6;
  }
  Commit(snapshot);
  return 0;
}

bool IsOwnCertFile(const char* name, const char* deviceText)
{
  const size_t idLength = std::strlen(deviceText);
  if (strncasecmp(name, deviceText, idLength) == 0 && (name[idLength] == '.' || name[idLength] == '\0')) return true;
  return strncasecmp(name, kCommissioningPrefix, std::strlen(kCommissioningPrefix)) == 0;
}

// The first foreign file of the certificate folder: 1 found, 0 none, -1 folder unreadable.
int FirstForeignCert(const char* deviceText, std::string* name)
{
  FolderIterator it{};
  if (Folder_Open(&it, ComKey_CertsFolder) != 0) return -1;
  int found = 0;
  for (; !found && Folder_HasNext(&it); Folder_Next(&it)) {
    FolderItem item{};
    if (Folder_ReadItem(&it, &item) != 0 || item.isDirectory || IsOwnCertFile(item.name, deviceText)) continue;
    *name = item.name;
    found = 1;
  }
  Folder_Close(&it);
  return found;
}

// Memory without owners, regions or module state, and no write to retry.
void Empty()
{
  FreeAll();
  std::memset(R().moduleState, 0, OwnerTrust_MODULE_STATE);
  R().moduleStatePresent = 0;
  R().saveError = 0;
  R().retryDeadline = 0;
  R().failureCount = 0;
}

// A stored record exists that was not read or adopted: the device runs Unowned from RAM,
// the gate refuses every request, the window stays shut, and nothing is written, until a
// later start adopts a record or a factory reset empties the store.
void FailClosed()
{
  Empty();
  R().failedClosed = 1;
}

}  // namespace

// ---------------------------------------------------------------- start and main loop

int OwnerTrust_Load()
{
  OwnerTrust_Dispose();
  R().initialised = 1;
  OwnerTrustStoreRecord loaded;
  uint8_t* buffer = nullptr;
  const int rc = OwnerTrust_Store_Load(&loaded, &buffer);
  if (rc < 0) {
    // The load named the file it could not trust; the other codes are logged here.
    if (rc != OwnerTrust_Store_LOAD_DAMAGED && rc != OwnerTrust_Store_LOAD_UNREADABLE)
      VLOG(VLOG_LEVEL_ERR, kTag, "OwnerTrust_Store_Load: %i", rc);
    FailClosed();
    return -1;
  }
  if (rc != 0) {
    R().sequence = 0;
    R().moduleStatePresent = 0;
    if (const int written = Persist(); written != 0) {
      VLOG(VLOG_LEVEL_ERR, kTag, "Could not persist the fresh record: %i — running Unowned from RAM", written);
      KeepForRetry(written);
      return -2;
    }
    return 0;
  }

  bool adopted = true;
  auto copy = [&adopted](uint8_t** to, uint16_t* toLength, const uint8_t* from, uint16_t length) {
    *to = CopyBytes(from, length);
    *toLength = *to ? length : 0;
    adopted = adopted && (length == 0 || *to);
  };
  R().sequence = loaded.sequence;
  std::memcpy(R().moduleState, loaded.moduleState, OwnerTrust_MODULE_STATE);
  R().ownerCount = loaded.ownerCount;
  for (int i = 0; i < loaded.ownerCount; ++i) {
    OwnerTrustOwner& o = R().owners[i];
    if (i == 0) {
      o.state = loaded.owner0State;
      uuid_Copy(&o.id, loaded.ownerId.bytes);
      copy(&o.key, &o.keyLength, loaded.key, loaded.keyLength);
      copy(&o.cert, &o.certLength, loaded.cert, loaded.certLength);
    } else {
      o.state = loaded.owners[i - 1].state;
      copy(&o.key, &o.keyLength, loaded.owners[i - 1].blob, loaded.owners[i - 1].length);
    }
    uint16_t length = 0;
    const uint8_t* blob = AuthorisingBlob(o, &length);
    OwnerTrustKeyInfo info;
    if (blob && OwnerTrust_Key_Peek(blob, length, &info) == 0) {
      o.keyType = info.keyType;
      if (i > 0) uuid_Copy(&o.id, info.id.bytes);
    }
  }
  copy(&R().shares, &R().sharesLength, loaded.shares, loaded.sharesLength);
  copy(&R().rights, &R().rightsLength, loaded.rights, loaded.rightsLength);
  OwnerTrust_Store_DisposeBuffer(&buffer);

  if (!adopted) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Could not adopt the loaded record — failing closed to Unowned");
    FailClosed();
    return -1;
  }
  R().moduleStatePresent = 1;
  return 0;
}

uint64_t OwnerTrust_Work(uint64_t now)
{
  if (!R().initialised || R().saveError == 0) return 0;
  if (R().retryDeadline != 0 && now < R().retryDeadline) return R().retryDeadline;
  const int rc = Persist();
  if (rc == 0) return 0;
  if (R().failureCount < OwnerTrust_RETRY_STEPS) ++R().failureCount;
  const uint64_t delay = std::min(OwnerTrust_RETRY_BASE_MS << (R().failureCount - 1), OwnerTrust_RETRY_CAP_MS);
  R().retryDeadline = now + delay;
  R().saveError = rc;
  return R().retryDeadline;
}

uint64_t OwnerTrust_WorkDue(uint64_t now)
{
  if (!R().initialised || R().saveError == 0) return UINT64_MAX;
  return R().retryDeadline != 0 ? R().retryDeadline : now;
}

void OwnerTrust_Dispose()
{
  FreeAll();
  OwnerTrust_Authorize_InvalidatePin();
  R() = OwnerTrustRecord{};
}

// ---------------------------------------------------------------- queries

OwnerTrustState OwnerTrust_GetState()
{
  if (R().ownerCount == 0) return OwnerTrust_State_UNOWNED;
  for (int i = 0; i < R().ownerCount; ++i)
    if (R().owners[i].state == OwnerTrust_Owner_VERIFIED) return OwnerTrust_State_VERIFIED;
  return OwnerTrust_State_PENDING;
}

int OwnerTrust_IsOwned() { return R().ownerCount > 0 ? 1 : 0; }

int OwnerTrust_OwnerCount() { return R().ownerCount; }

int OwnerTrust_FindOwner(const uint8_t* id)
{
  if (!id || IsZeroId(id)) return -1;
  for (int i = 0; i < R().ownerCount; ++i)
    if (std::memcmp(R().owners[i].id.bytes, id, UUID_SIZE) == 0) return i;
  return -1;
}

int OwnerTrust_GetOwnerId(uuid* out)
{
  if (!out || R().ownerCount == 0) return -1;
  uuid_Copy(out, R().owners[0].id.bytes);
  return 0;
}

int OwnerTrust_GetOwner(int index, OwnerTrustOwnerInfo* out)
{
  if (!out) return -1;
  *out = OwnerTrustOwnerInfo{};
  if (index < 0 || index >= R().ownerCount) return -1;
  const OwnerTrustOwner& o = R().owners[index];
  uuid_Copy(&out->id, o.id.bytes);
  out->state = o.state;
  out->keyType = o.keyType;
  uint16_t length = 0;
  const uint8_t* blob = AuthorisingBlob(o, &length);
  OwnerTrustKeyInfo info;
  if (blob && OwnerTrust_Key_Peek(blob, length, &info) == 0) std::memcpy(out->mail, info.mail, sizeof out->mail);
  return 0;
}

int OwnerTrust_GetOwnerKey(int index, ComPublicKey** out)
{
  if (index < 0 || index >= R().ownerCount) return -1;
  if (!out) return -2;
  uint16_t length = 0;
  const uint8_t* blob = AuthorisingBlob(R().owners[index], &length);
  return ParseBlob(blob, length, out);
}

int OwnerTrust_GetOwnerCert(ComPublicKey** out)
{
  if (R().ownerCount == 0 || R().owners[0].state != OwnerTrust_Owner_VERIFIED || !R().owners[0].cert) return -1;
  if (!out) return -2;
  return ParseBlob(R().owners[0].cert, R().owners[0].certLength, out);
}

int OwnerTrust_GetPendingKey(ComPublicKey** out)
{
  if (R().ownerCount == 0 || !R().owners[0].key) return -1;
  if (!out) return -2;
  return ParseBlob(R().owners[0].key, R().owners[0].keyLength, out);
}

void OwnerTrust_GetRights(const char** data, uint16_t* length)
{
  if (data) *data = reinterpret_cast<const char*>(R().rights);
  if (length) *length = R().rightsLength;
}

int OwnerTrust_GetModuleState(uint8_t* out)
{
  if (!out) return -1;
  std::memcpy(out, R().moduleState, OwnerTrust_MODULE_STATE);
  return R().moduleStatePresent ? 1 : 0;
}

// ---------------------------------------------------------------- pinned signer keys

int OwnerTrust_IsOwnerUuid(const uint8_t* id) { return OwnerTrust_FindOwner(id) >= 0 ? 1 : 0; }

ComKey* OwnerTrust_GetPinnedSignerKey(const uint8_t* id)
{
  const int index = OwnerTrust_FindOwner(id);
  if (index < 0) return nullptr;
  uint16_t length = 0;
  const uint8_t* blob = AuthorisingBlob(R().owners[index], &length);
  if (!blob || length == 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "The owner has no pinned key material — signatures cannot be verified");
    return nullptr;
  }
  Pin& pin = s_Pins[size_t(index)];
  if (pin.key && pin.length == length && std::memcmp(pin.copy, blob, length) == 0) return pin.key->key;
  DropPin(pin);
  ComPublicKey* key = nullptr;
  if (const int rc = OwnerTrust_GetOwnerKey(index, &key); rc != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Could not parse the stored owner key for pinning: %i", rc);
    return nullptr;
  }
  if (!key->key) {
    VLOG(VLOG_LEVEL_ERR, kTag, "The stored owner key carries no RSA key");
    ComPublicKey_DisposePtr(&key);
    return nullptr;
  }
  pin.copy = CopyBytes(blob, length);
  if (!pin.copy) {
    ComPublicKey_DisposePtr(&key);
    return nullptr;
  }
  pin.length = length;
  pin.key = key;
  return key->key;
}

void OwnerTrust_Authorize_InvalidatePin()
{
  for (Pin& pin : s_Pins)
    DropPin(pin);
}

uint32_t OwnerTrust_OwnerChanges() { return s_OwnerChanges; }

// ---------------------------------------------------------------- change listener

void OwnerTrust_Share_SetChangeCallback(OwnerTrust_Share_ChangeFn fn, void* context)
{
  s_Listener = fn;
  s_ListenerContext = fn ? context : nullptr;
}

void OwnerTrust_Share_NotifyChange()
{
  if (s_Listener) s_Listener(s_ListenerContext, 0);
}

// ---------------------------------------------------------------- changes

int OwnerTrust_AddOwner(ComPublicKey* key)
{
  if (!ComPublicKey_IsValid(key)) return -1;
  int writeError = 0;
  const int rc = Add(key, false, &writeError);
  if (rc == -8) VLOG(VLOG_LEVEL_ERR, kTag, "AddOwner could not be persisted: %i — rolled back", writeError);
  if (rc == 0) OwnerTrust_Share_NotifyChange();
  return rc;
}

int OwnerTrust_SetPendingOwner(ComPublicKey* key)
{
  if (!ComPublicKey_IsValid(key) || IsZeroId(key->id.bytes)) return -1;
  if (R().ownerCount > 0) {
    VLOG(VLOG_LEVEL_WRN, kTag, "SetPendingOwner refused: the device is already owned (state %i)",
         int(OwnerTrust_GetState()));
    return -2;
  }
  if (key->isSigned) {
    VLOG(VLOG_LEVEL_WRN, kTag, "SetPendingOwner refused: the claimed key carries a signature");
    return -4;
  }
  int writeError = 0;
  const int rc = Add(key, true, &writeError);
  if (rc == 0 || rc == -1 || rc == -5) return rc;
  if (rc == -8) {
    VLOG(VLOG_LEVEL_ERR, kTag, "SetPendingOwner could not be persisted — rolled back");
    return -6;
  }
  return -4;
}

int OwnerTrust_SetVerifiedOwner(ComPublicKey* cert)
{
  if (!ComPublicKey_IsValid(cert)) return -1;
  if (R().ownerCount == 0) {
    VLOG(VLOG_LEVEL_WRN, kTag, "SetVerifiedOwner refused: not pending (state %i)", 0);
    return -2;
  }
  if (!cert->isSigned) {
    VLOG(VLOG_LEVEL_WRN, kTag, "SetVerifiedOwner refused: the cert carries no signature");
    return -4;
  }
  const int index = OwnerTrust_FindOwner(cert->id.bytes);
  if (index < 0) {
    VLOG(VLOG_LEVEL_WRN, kTag, "SetVerifiedOwner refused: the cert is for another identity");
    return -3;
  }
  if (R().owners[index].state != OwnerTrust_Owner_PENDING) {
    VLOG(VLOG_LEVEL_WRN, kTag, "SetVerifiedOwner refused: not pending (state %i)", int(R().owners[index].state));
    return -2;
  }
  uint8_t* blob = nullptr;
  uint16_t length = 0;
  if (Serialise(cert, &blob, &length) != 0) return -5;
  const OwnerTrustSnapshot snapshot = TakeSnapshot();
  OwnerTrustOwner& o = R().owners[index];
  if (index == 0) {
    o.cert = blob;
    o.certLength = length;
  } else {
    o.key = blob;
    o.keyLength = length;
  }
  o.state = OwnerTrust_Owner_VERIFIED;
  if (cert->keyType != ComKey_KeyType_None) o.keyType = cert->keyType;
  if (Normalise() != 0) {
    Rollback(snapshot);
    return -5;
  }
  if (const int rc = Persist(); rc != 0) {
    Rollback(snapshot);
    VLOG(VLOG_LEVEL_ERR, kTag, "SetVerifiedOwner could not be persisted: %i — rolled back", rc);
    return -6;
  }
  Commit(snapshot);
  DropCaches();
  return 0;
}

int OwnerTrust_ReplaceOwnerKeyEx(const uint8_t* id, ComPublicKey* key, int flags)
{
  const int index = OwnerTrust_FindOwner(id);
  if (index < 0) return -1;
  if (const int rc = Admit(key, false); rc != 0) return rc;
  const int other = OwnerTrust_FindOwner(key->id.bytes);
  if (other >= 0 && other != index) {
    VLOG(VLOG_LEVEL_WRN, kTag, "ReplaceOwnerKey refused: %s is already another owner", key->id.text);
    return -3;
  }
  int32_t state = 0;
  if (const int rc = Classify(key, (flags & OwnerTrust_Replace_LAND_PENDING) != 0, &state); rc != 0) return rc;
  uint8_t* blob = nullptr;
  uint16_t length = 0;
  if (Serialise(key, &blob, &length) != 0) return -5;

  const OwnerTrustSnapshot snapshot = TakeSnapshot();
  const uuid oldId = R().owners[index].id;
  OwnerTrustOwner& slot = R().owners[index];
  slot = OwnerTrustOwner{};
  uuid_Copy(&slot.id, key->id.bytes);
  slot.state = state;
  slot.keyType = key->keyType;
  slot.key = blob;
  slot.keyLength = length;
  if (flags & OwnerTrust_Replace_DROP_REGIONS) {
    R().shares = R().rights = nullptr;
    R().sharesLength = R().rightsLength = 0;
  }
  if (Normalise() != 0) {
    Rollback(snapshot);
    return -5;
  }
  if (const int rc = Persist(); rc != 0) {
    Rollback(snapshot);
    VLOG(VLOG_LEVEL_ERR, kTag, "ReplaceOwnerKey could not be persisted: %i — rolled back", rc);
    return -8;
  }
  Commit(snapshot);
  DropCaches();
  RemoveCachedCert(oldId);
  OwnerTrust_Share_NotifyChange();
  return 0;
}

int OwnerTrust_ReplaceOwnerKey(const uint8_t* id, ComPublicKey* key)
{
  return OwnerTrust_ReplaceOwnerKeyEx(id, key, 0);
}

int OwnerTrust_DowngradeOwner(const uint8_t* id)
{
  const int index = OwnerTrust_FindOwner(id);
  if (index < 0 || R().owners[index].state != OwnerTrust_Owner_VERIFIED) return -1;
  OwnerTrustOwner& o = R().owners[index];
  o.state = OwnerTrust_Owner_PENDING;
  if (index == 0) {
    WAllocator_Free(o.cert);
    o.cert = nullptr;
    o.certLength = 0;
  }
  DropCaches();
  if (const int rc = Persist(); rc != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Could not persist the downgrade of %s (%i) — running Pending from RAM", o.id.text, rc);
    KeepForRetry(rc);
    return rc;
  }
  return 0;
}

int OwnerTrust_RemoveOwner(const uint8_t* id)
{
  const int index = OwnerTrust_FindOwner(id);
  if (index < 0) return -1;
  const OwnerTrustSnapshot snapshot = TakeSnapshot();
  const uuid removedId = R().owners[index].id;
  std::copy(R().owners + index + 1, R().owners + R().ownerCount, R().owners + index);
  R().owners[--R().ownerCount] = OwnerTrustOwner{};
  if (R().ownerCount == 0) {
    R().shares = R().rights = nullptr;
    R().sharesLength = R().rightsLength = 0;
  }
  if (Normalise() != 0) {
    Rollback(snapshot);
    return -5;
  }
  if (const int rc = Persist(); rc != 0) {
    Rollback(snapshot);
    VLOG(VLOG_LEVEL_ERR, kTag, "RemoveOwner could not be persisted: %i — rolled back", rc);
    return -8;
  }
  Commit(snapshot);
  DropCaches();
  if (R().ownerCount > 0)
    RemoveCachedCert(removedId);
  else
    OwnerTrust_PurgeForeignCerts();
  OwnerTrust_Share_NotifyChange();
  return 0;
}

int OwnerTrust_SetSharesRegion(const uint8_t* bytes, uint16_t length)
{
  if (!bytes && length > 0) return -1;
  return SetRegion(&OwnerTrustRecord::shares, &OwnerTrustRecord::sharesLength, bytes, length, "SetSharesRegion");
}

int OwnerTrust_SetRightsRegion(const uint8_t* bytes, uint16_t length)
{
  if (!bytes && length > 0) return -1;
  if (length > OwnerTrust_BLOB_MAX) return -2;
  return SetRegion(&OwnerTrustRecord::rights, &OwnerTrustRecord::rightsLength, bytes, length, "SetRightsRegion");
}

int OwnerTrust_SetModuleState(const uint8_t* bytes64)
{
  if (!bytes64) return -1;
  std::memcpy(R().moduleState, bytes64, OwnerTrust_MODULE_STATE);
  R().moduleStatePresent = 1;
  const int rc = Persist();
  if (rc != 0) KeepForRetry(rc);
  return rc;
}

int OwnerTrust_Reset()
{
  if (const int rc = OwnerTrust_Store_Reset(); rc != 0) return rc;
  Empty();
  R().failedClosed = 0;
  DropCaches();
  return 0;
}

int OwnerTrust_PurgeForeignCerts()
{
  uint8_t packed[UUID_SIZE];
  ComID_Pack(&g_VornCore.deviceId, packed);
  if (IsZeroId(packed)) return -1;
  uuid device;
  uuid_Set(&device, packed);
  int removed = 0;
  std::string name;
  for (;;) {
    const int found = FirstForeignCert(device.text, &name);
    if (found < 0) return removed == 0 ? -2 : removed;
    if (found == 0) return removed;
    const std::string path = std::string(ComKey_CertsFolder) + "/" + name;
    if (File_Remove(path.c_str()) != 0) {
      VLOG(VLOG_LEVEL_WRN, kTag, "Reset: could not remove \"%s\"", path.c_str());
      return removed == 0 ? -3 : removed;
    }
    if (++removed == OwnerTrust_PURGE_MAX) {
      VLOG(VLOG_LEVEL_WRN, kTag, "Reset: stopped after %i certs — more may remain in %s", removed, ComKey_CertsFolder);
      return removed;
    }
  }
}
