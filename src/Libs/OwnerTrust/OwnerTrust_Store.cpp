#include "Libs/OwnerTrust/OwnerTrust_Store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "Libs/Communication/ComKeyBlob.h"
#include "Libs/File.h"
#include "Libs/OwnerTrust/OwnerTrust_Key.h"
#include "Libs/OwnerTrust/OwnerTrust_Record.h"
#include "Libs/Platform.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/crc.h"
#include "Libs/OwnerTrust/OwnerTrust_Bytes.h"

OwnerTrust_StoreReadHook g_OwnerTrust_StoreReadHook = nullptr;

namespace {

using ownertrust_bytes::IsZeroId;

constexpr const char* kTag = "OwnerTrust";
constexpr const char* kStoreFolder = "/etc/vorn";
constexpr size_t kCrcBytes = 2;
constexpr size_t kEntryHead = 4;  // reserved, state, length of a further owner

// Header sizes of the three versions.
constexpr size_t HeaderSize(uint8_t version) { return version == 1 ? 40 : version == 2 ? 42 : 44; }

bool Exists(const char* devicePath)
{
  struct stat st {};
  return stat(Platform_Path(devicePath).c_str(), &st) == 0;
}

// The blob whose head names owner 0 (its cert when Verified and present, else its key).
const uint8_t* AuthorisingBlob(const OwnerTrustStoreRecord* r, uint16_t* length)
{
  if (r->owner0State == OwnerTrust_Owner_VERIFIED && r->cert && r->certLength > 0) {
    *length = r->certLength;
    return r->cert;
  }
  *length = r->keyLength;
  return r->key;
}

// The owner checks shared by the writer (codes -22..-26) and the reader of further owners;
// `previous` holds the ids seen so far (owner 0's first).
int CheckFurtherOwner(const uint8_t* blob, uint16_t length, const uint8_t (*previous)[UUID_SIZE], int seen, uint8_t* id)
{
  OwnerTrustKeyInfo info;
  if (OwnerTrust_Key_Peek(blob, length, &info) != 0) return -24;
  if (info.format < 3 || !OwnerTrust_Key_IsOwnerType(info.keyType) || IsZeroId(info.id.bytes)) return -25;
  for (int i = 0; i < seen; ++i)
    if (std::memcmp(previous[i], info.id.bytes, UUID_SIZE) == 0) return -26;
  std::memcpy(id, info.id.bytes, UUID_SIZE);
  return 0;
}

// What reading one copy found.
enum class Copy {
  Missing,     // no such file (ENOENT)
  Unreadable,  // any other open or read failure: its errno is kept
  Damaged,     // its size is impossible or the image does not deserialize
  Read,        // whole, in the buffer
};

// The step's injected errno, 0 none.
int Injected(const char* path, int step)
{
  return g_OwnerTrust_StoreReadHook ? g_OwnerTrust_StoreReadHook(path, step) : 0;
}

// Reads the copy at path into buffer: Read with its length, or what kept it out (*error set
// for Unreadable).
Copy ReadCandidate(const char* path, uint8_t* buffer, size_t* length, int* error)
{
  const auto missingOr = [](int e) { return e == ENOENT ? Copy::Missing : Copy::Unreadable; };
  if ((*error = Injected(path, OwnerTrust_Store_READ_OPEN)) != 0) return missingOr(*error);
  FILE* file = nullptr;
  errno = 0;
  if (File_Open(&file, path, "rb") != 0) return missingOr(*error = errno);
  Copy found = Copy::Read;
  const int32_t size = File_GetSize(file);
  if (size < 0) {
    found = Copy::Unreadable;
  } else if (size < int32_t(OwnerTrust_STORE_MIN) || size > int32_t(OwnerTrust_STORE_MAX)) {
    found = Copy::Damaged;
  } else if ((*error = Injected(path, OwnerTrust_Store_READ_READ)) != 0 ||
             File_ReadAll(file, buffer, static_cast<uint32_t>(size)) != size) {
    found = Copy::Unreadable;
  }
  if (found == Copy::Unreadable && *error == 0) *error = errno != 0 ? errno : EIO;
  File_Close(file);
  if (found == Copy::Read) *length = size_t(size);
  return found;
}

// Writes the scratch copy: 0, or -1 open, -2 short write, -3 flush, -4 fsync (logged).
int WriteScratch(const uint8_t* image, int32_t length)
{
  const char* path = OwnerTrust_STORE_TMP_PATH;
  File_AtomicStepReached(File_AtomicStep_Open);
  FILE* file = nullptr;
  if (File_Open(&file, path, "wb") != 0) {
    const int error = errno;
    VLOG(VLOG_LEVEL_ERR, kTag, "Could not open \"%s\" for writing: %s", path, strerror(error));
    return -1;
  }
  int rc = 0;
  File_AtomicStepReached(File_AtomicStep_Write);
  if (File_WriteAll(file, image, length) != length) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Short write to \"%s\"", path);
    rc = -2;
  }
  if (rc == 0) {
    File_AtomicStepReached(File_AtomicStep_Flush);
    if (fflush(file) != 0) {
      const int error = errno;
      VLOG(VLOG_LEVEL_ERR, kTag, "fflush(\"%s\") failed: %s", path, strerror(error));
      rc = -3;
    }
  }
  if (rc == 0) {
    File_AtomicStepReached(File_AtomicStep_Sync);
    if (fsync(fileno(file)) != 0) {
      const int error = errno;
      VLOG(VLOG_LEVEL_ERR, kTag, "fsync(\"%s\") failed: %s", path, strerror(error));
      rc = -4;
    }
  }
  File_AtomicStepReached(File_AtomicStep_Close);
  fclose(file);
  return rc;
}

void SyncStoreFolder()
{
  const int fd = open(Platform_Path(kStoreFolder).c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// The primary becomes the .bak (when it exists) and the scratch copy the primary:
// 0, -6 not demoted, -7 not promoted.
int Promote()
{
  if (Exists(OwnerTrust_STORE_PATH)) {
    File_AtomicStepReached(File_AtomicStep_DropBackup);
    File_Remove(OwnerTrust_STORE_BAK_PATH);
    File_AtomicStepReached(File_AtomicStep_Demote);
    if (File_Rename(OwnerTrust_STORE_PATH, OwnerTrust_STORE_BAK_PATH) != 0) {
      const int error = errno;
      VLOG(VLOG_LEVEL_ERR, kTag, "Could not demote the primary record: %s", strerror(error));
      return -6;
    }
  }
  File_AtomicStepReached(File_AtomicStep_Rename);
  if (File_Rename(OwnerTrust_STORE_TMP_PATH, OwnerTrust_STORE_PATH) != 0) {
    const int error = errno;
    VLOG(VLOG_LEVEL_ERR, kTag, "Could not promote the scratch record: %s", strerror(error));
    return -7;
  }
  File_AtomicStepReached(File_AtomicStep_FolderSync);
  SyncStoreFolder();
  File_AtomicStepReached(File_AtomicStep_Done);
  return 0;
}

}  // namespace

void OwnerTrust_Store_RecordDefault(OwnerTrustStoreRecord* record)
{
  if (!record) return;
  *record = OwnerTrustStoreRecord{};
  uuid_Clear(&record->ownerId);
}

int OwnerTrust_Store_VersionFor(const OwnerTrustStoreRecord* record)
{
  if (!record) return 2;
  if (record->ownerCount >= 2) return 3;
  if (record->ownerCount == 0) return 2;
  // Version 3 derives owner 0's state from the cert and needs its id: a single owner that
  // it would read back differently (an older file's Pending owner with a cert, a Verified
  // one without, a zero id) stays on version 2, which stores the state as it is.
  const bool verified = record->owner0State == OwnerTrust_Owner_VERIFIED;
  if (verified != (record->certLength > 0) || record->state != record->owner0State || IsZeroId(record->ownerId.bytes))
    return 2;
  uint16_t length = 0;
  const uint8_t* blob = AuthorisingBlob(record, &length);
  OwnerTrustKeyInfo info;
  if (blob && OwnerTrust_Key_Peek(blob, length, &info) == 0 && info.format >= 3 &&
      info.keyType != ComKey_KeyType_None && info.keyType != ComKey_KeyType_Owner)
    return 3;
  return 2;
}

int OwnerTrust_Store_RecordSize(const OwnerTrustStoreRecord* record)
{
  if (!record) return -1;
  if (record->keyLength > OwnerTrust_BLOB_MAX) return -2;
  if (record->certLength > OwnerTrust_BLOB_MAX) return -3;
  if (record->rightsLength > OwnerTrust_BLOB_MAX) return -5;
  if (record->ownerCount > OwnerTrust_MAX_OWNERS) return -20;
  if (record->ownerCount > 0 && (record->state == 0 || record->owner0State == 0)) return -21;
  uint8_t ids[OwnerTrust_MAX_OWNERS][UUID_SIZE];
  std::memcpy(ids[0], record->ownerId.bytes, UUID_SIZE);
  size_t entries = 0;
  for (int i = 1; i < record->ownerCount; ++i) {
    const OwnerTrustStoreOwner& o = record->owners[i - 1];
    if (o.state != OwnerTrust_Owner_PENDING && o.state != OwnerTrust_Owner_VERIFIED) return -22;
    if (!o.blob || o.length == 0 || o.length > OwnerTrust_BLOB_MAX) return -23;
    if (const int rc = CheckFurtherOwner(o.blob, o.length, ids, i, ids[i]); rc != 0) return rc;
    entries += kEntryHead + o.length;
  }
  const int version = OwnerTrust_Store_VersionFor(record);
  const size_t total = HeaderSize(uint8_t(version)) + record->keyLength + record->certLength + OwnerTrust_MODULE_STATE +
                       record->sharesLength + record->rightsLength + (version == 3 ? entries : 0) + kCrcBytes;
  if (total > OwnerTrust_STORE_MAX) return -4;
  return int(total);
}

int OwnerTrust_Store_Serialize(const OwnerTrustStoreRecord* record, uint8_t* out, size_t capacity)
{
  if (!record || !out) return -1;
  const int size = OwnerTrust_Store_RecordSize(record);
  if (size < 0) return -2;
  if (capacity < size_t(size)) return -3;
  if (record->state > OwnerTrust_State_VERIFIED) return -4;
  if ((record->keyLength && !record->key) || (record->certLength && !record->cert) ||
      (record->sharesLength && !record->shares) || (record->rightsLength && !record->rights))
    return -5;
  const uint8_t version = uint8_t(OwnerTrust_Store_VersionFor(record));
  comkey_blob::Writer w{out};
  w.Raw(OwnerTrust_STORE_MAGIC, sizeof OwnerTrust_STORE_MAGIC);
  w.U8(version);
  w.U8(record->state);
  w.U16(0);
  w.U64(record->sequence);
  w.Raw(record->ownerId.bytes, UUID_SIZE);
  w.U16(record->keyLength);
  w.U16(record->certLength);
  w.U16(uint16_t(OwnerTrust_MODULE_STATE));
  w.U16(record->sharesLength);
  w.U16(record->rightsLength);
  if (version == 3) {
    const uint8_t n = record->ownerCount > 0 ? record->ownerCount : record->state != 0 ? 1 : 0;
    w.U8(n);
    w.U8(0);
  }
  w.Raw(record->key, record->keyLength);
  w.Raw(record->cert, record->certLength);
  w.Raw(record->moduleState, OwnerTrust_MODULE_STATE);
  w.Raw(record->shares, record->sharesLength);
  w.Raw(record->rights, record->rightsLength);
  if (version == 3) {
    for (int i = 1; i < record->ownerCount; ++i) {
      const OwnerTrustStoreOwner& o = record->owners[i - 1];
      w.U8(0);
      w.U8(o.state);
      w.U16(o.length);
      w.Raw(o.blob, o.length);
    }
  }
  w.U16(crc16(OwnerTrust_STORE_CRC_SEED, out + sizeof OwnerTrust_STORE_MAGIC, w.at - sizeof OwnerTrust_STORE_MAGIC));
  if (w.at != size_t(size)) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Serialize length mismatch: %i vs %i", int(w.at), size);
    return -6;
  }
  return size;
}

int OwnerTrust_Store_Deserialize(OwnerTrustStoreRecord* record, const uint8_t* bytes, size_t length)
{
  if (!record || !bytes) return -1;
  if (length < OwnerTrust_STORE_MIN || length > OwnerTrust_STORE_MAX) return -2;
  if (std::memcmp(bytes, OwnerTrust_STORE_MAGIC, sizeof OwnerTrust_STORE_MAGIC) != 0) return -3;
  const uint8_t version = bytes[4];
  if (version == 0 || version > 3) return -4;
  const uint8_t state = bytes[5];
  if (state > OwnerTrust_State_VERIFIED) return -5;
  const size_t header = HeaderSize(version);
  if (length < header + kCrcBytes) return -8;

  comkey_blob::Reader r{bytes, length, 8};
  uint64_t sequence = 0;
  uint8_t ownerId[UUID_SIZE];
  uint16_t k = 0, c = 0, m = 0, s = 0, rights = 0;
  uint8_t n = 0;
  r.U64(&sequence);
  r.Raw(ownerId, UUID_SIZE);
  r.U16(&k);
  r.U16(&c);
  r.U16(&m);
  r.U16(&s);
  if (version >= 2) r.U16(&rights);
  if (version == 3) r.U8(&n);
  if (m > OwnerTrust_MODULE_STATE) return -6;
  if (k > OwnerTrust_BLOB_MAX || c > OwnerTrust_BLOB_MAX) return -7;
  if (rights > OwnerTrust_BLOB_MAX) return -10;
  const size_t fixed = header + k + c + m + s + rights + kCrcBytes;
  if (version < 3 ? length != fixed : length < fixed) return -8;
  const size_t crcAt = length - kCrcBytes;
  uint16_t stored = 0;
  Memory_ParseUInt16(bytes + crcAt, &stored);
  if (crc16(OwnerTrust_STORE_CRC_SEED, bytes + sizeof OwnerTrust_STORE_MAGIC, crcAt - sizeof OwnerTrust_STORE_MAGIC) !=
      stored)
    return -9;

  OwnerTrustStoreRecord out;
  OwnerTrust_Store_RecordDefault(&out);
  out.state = state;
  out.sequence = sequence;
  uuid_Set(&out.ownerId, ownerId);
  size_t at = header;
  auto take = [&](const uint8_t** ref, uint16_t* refLength, uint16_t count) {
    *ref = count > 0 ? bytes + at : nullptr;
    *refLength = count;
    at += count;
  };
  take(&out.key, &out.keyLength, k);
  take(&out.cert, &out.certLength, c);
  std::memcpy(out.moduleState, bytes + at, m);
  at += m;
  take(&out.shares, &out.sharesLength, s);
  take(&out.rights, &out.rightsLength, rights);

  if (version < 3) {
    out.ownerCount = state != 0 ? 1 : 0;
    out.owner0State = state;
    *record = out;
    return 0;
  }
  if (n > OwnerTrust_MAX_OWNERS) return -12;
  if ((n == 0) != (state == 0)) return -13;
  if (n > 0) {
    if (c > 0)
      out.owner0State = OwnerTrust_Owner_VERIFIED;
    else if (k > 0)
      out.owner0State = OwnerTrust_Owner_PENDING;
    else
      return -14;
    if (IsZeroId(ownerId)) return -15;
    uint8_t ids[OwnerTrust_MAX_OWNERS][UUID_SIZE];
    std::memcpy(ids[0], ownerId, UUID_SIZE);
    bool verified = out.owner0State == OwnerTrust_Owner_VERIFIED;
    for (int i = 1; i < n; ++i) {
      if (crcAt - at < kEntryHead) return -16;
      const uint8_t reserved = bytes[at];
      const uint8_t ownerState = bytes[at + 1];
      uint16_t blobLength = 0;
      Memory_ParseUInt16(bytes + at + 2, &blobLength);
      if (reserved != 0) return -17;
      if (ownerState != OwnerTrust_Owner_PENDING && ownerState != OwnerTrust_Owner_VERIFIED) return -18;
      if (blobLength == 0 || blobLength > OwnerTrust_BLOB_MAX) return -19;
      if (crcAt - at - kEntryHead < blobLength) return -16;
      const uint8_t* blob = bytes + at + kEntryHead;
      if (const int rc = CheckFurtherOwner(blob, blobLength, ids, i, ids[i]); rc != 0) return rc;
      out.owners[i - 1] = {ownerState, blob, blobLength};
      verified = verified || ownerState == OwnerTrust_Owner_VERIFIED;
      at += kEntryHead + blobLength;
    }
    if ((verified ? OwnerTrust_State_VERIFIED : OwnerTrust_State_PENDING) != state) return -13;
  }
  if (at != crcAt) return -8;
  out.ownerCount = n;
  *record = out;
  return 0;
}

int OwnerTrust_Store_Save(const OwnerTrustStoreRecord* record)
{
  if (!record) return -1;
  OwnerTrustStoreRecord copy = *record;
  copy.sequence = g_OwnerTrust.sequence + 1;
  const int size = OwnerTrust_Store_RecordSize(&copy);
  if (size < 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Record refused by the size caps: %i", size);
    return -2;
  }
  auto* image = static_cast<uint8_t*>(WAllocator_Alloc(size_t(size)));
  if (!image) return -3;
  const int written = OwnerTrust_Store_Serialize(&copy, image, size_t(size));
  if (written < 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "OwnerTrust_Store_Serialize: %i", written);
    WAllocator_Free(image);
    return -4;
  }
  const int scratch = WriteScratch(image, written);
  WAllocator_Free(image);
  int rc = 0;
  if (scratch != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Could not write the scratch record: %i", scratch);
    rc = -5;
  } else {
    rc = Promote();
  }
  if (rc != 0) {
    // A scratch copy of a failed save must not come back at the next load: its change was
    // reported as not written and undone in memory.
    File_Remove(OwnerTrust_STORE_TMP_PATH);
    return rc;
  }
  g_OwnerTrust.sequence = copy.sequence;
  g_OwnerTrust.saveError = 0;
  g_OwnerTrust.retryDeadline = 0;
  g_OwnerTrust.failureCount = 0;
  return 0;
}

int OwnerTrust_Store_Load(OwnerTrustStoreRecord* record, uint8_t** buffer)
{
  if (!record || !buffer) return -1;
  uint8_t* buffers[2] = {static_cast<uint8_t*>(WAllocator_Alloc(OwnerTrust_STORE_MAX)), nullptr};
  if (!buffers[0]) return -2;
  buffers[1] = static_cast<uint8_t*>(WAllocator_Alloc(OwnerTrust_STORE_MAX));
  if (!buffers[1]) {
    WAllocator_Free(buffers[0]);
    return -3;
  }
  auto refuse = [&buffers](int code) {
    WAllocator_Free(buffers[0]);
    WAllocator_Free(buffers[1]);
    return code;
  };
  const char* const paths[] = {OwnerTrust_STORE_PATH, OwnerTrust_STORE_BAK_PATH, OwnerTrust_STORE_TMP_PATH};
  enum { kPrimary, kBak, kTmp };
  Copy found[3] = {};
  int chosen = -1, held = -1, scratch = 0;
  OwnerTrustStoreRecord best, candidate;
  for (int i = 0; i < 3; ++i) {
    size_t length = 0;
    int error = 0;
    found[i] = ReadCandidate(paths[i], buffers[scratch], &length, &error);
    if (found[i] == Copy::Unreadable) {
      // The unread copy may be the newest: anything chosen or repaired now could lose it.
      VLOG(VLOG_LEVEL_ERR, kTag, "Could not read \"%s\": %s — failing closed until it reads or a factory reset",
           paths[i], strerror(error));
      return refuse(OwnerTrust_Store_LOAD_UNREADABLE);
    }
    if (found[i] != Copy::Read) continue;
    if (const int rc = OwnerTrust_Store_Deserialize(&candidate, buffers[scratch], length); rc != 0) {
      VLOG(VLOG_LEVEL_WRN, kTag, "Discarding \"%s\": invalid record (%i)", paths[i], rc);
      found[i] = Copy::Damaged;
      continue;
    }
    if (chosen >= 0 && candidate.sequence <= best.sequence) continue;
    best = candidate;
    chosen = i;
    held = scratch;
    scratch = 1 - scratch;
  }
  // A damaged primary (or, with none, a damaged .bak) may have held the owners; an Unowned
  // copy left beside it is no proof that the device has none.
  const int damaged = found[kPrimary] == Copy::Damaged                                   ? kPrimary
                      : found[kPrimary] == Copy::Missing && found[kBak] == Copy::Damaged ? kBak
                                                                                         : -1;
  if (damaged >= 0 && (chosen < 0 || best.ownerCount == 0)) {
    if (chosen >= 0) g_OwnerTrust.sequence = best.sequence;  // a factory reset writes past it
    VLOG(VLOG_LEVEL_ERR, kTag,
         "\"%s\" is damaged and no owned copy is left — failing closed until an owned copy loads or a factory reset",
         paths[damaged]);
    return refuse(OwnerTrust_Store_LOAD_DAMAGED);
  }
  if (chosen < 0) return refuse(1);
  WAllocator_Free(buffers[1 - held]);
  g_OwnerTrust.sequence = best.sequence;
  if (chosen == kPrimary) {
    File_Remove(OwnerTrust_STORE_TMP_PATH);
  } else {
    VLOG(VLOG_LEVEL_WRN, kTag, "Recovering the store from \"%s\" (sequence %llu)", paths[chosen],
         static_cast<unsigned long long>(best.sequence));
    const int rc = chosen == kTmp ? Promote() : OwnerTrust_Store_Save(&best);
    if (rc == 0 && chosen == kBak) best.sequence = g_OwnerTrust.sequence;
    if (rc != 0) {
      VLOG(VLOG_LEVEL_ERR, kTag, "Self-heal failed: %i — scheduling a retry", rc);
      g_OwnerTrust.saveError = rc;
      g_OwnerTrust.retryDeadline = 0;
      if (chosen != kTmp) File_Remove(OwnerTrust_STORE_TMP_PATH);
    }
  }
  *record = best;
  *buffer = buffers[held];
  return 0;
}

void OwnerTrust_Store_DisposeBuffer(uint8_t** buffer)
{
  if (!buffer) return;
  WAllocator_Free(*buffer);
  *buffer = nullptr;
}

int OwnerTrust_Store_Reset()
{
  OwnerTrustStoreRecord empty;
  OwnerTrust_Store_RecordDefault(&empty);
  const int rc = OwnerTrust_Store_Save(&empty);
  if (rc != 0) VLOG(VLOG_LEVEL_ERR, kTag, "Reset could not be persisted: %i", rc);
  return rc;
}
