// The parts that the public and private key blobs share: the head (version, body length,
// body, CRC-16 with the format's seed), bounded field reading and writing through the
// big-endian codecs, and reading a key file with a size cap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Libs/Buffer.h"
#include "Libs/Communication/ComKey.h"
#include "Libs/Communication/ComKeyStore.h"
#include "Libs/Memory.h"
#include "Libs/WAllocator.h"

namespace comkey_blob {

constexpr size_t HeadBytes = 3;  // version and N
constexpr size_t CrcBytes = 2;
// Key file paths from this length on are refused.
constexpr size_t PathMax = 256;

// Checks the head of a blob of `available` bytes: -1 fewer than 5 bytes, -2 version 0 or
// above maxVersion, -3 N not below available - 4, -4 CRC differs; else 0 with version and N.
int CheckHead(const uint8_t* bytes, size_t available, uint16_t seed, uint8_t maxVersion, uint8_t* version,
              uint16_t* bodyLength);

// Writes version, N and, after the body was written, the CRC.
void PutHead(uint8_t* out, uint8_t version, uint16_t bodyLength);
void PutCrc(uint8_t* out, uint16_t bodyLength, uint16_t seed);

// Fields of one body; a read past its end marks the reader overrun and reads nothing.
struct Reader {
  const uint8_t* bytes;
  size_t size;
  size_t at = 0;
  bool overrun = false;

  bool Has(size_t n)
  {
    if (overrun || n > size - at) overrun = true;
    return !overrun;
  }
  bool U8(uint8_t* v) { return Has(1) && (at += Memory_ParseUInt8(bytes + at, v), true); }
  bool U16(uint16_t* v) { return Has(2) && (at += Memory_ParseUInt16(bytes + at, v), true); }
  bool U32(uint32_t* v) { return Has(4) && (at += Memory_ParseUInt32(bytes + at, v), true); }
  bool U64(uint64_t* v) { return Has(8) && (at += Memory_ParseUInt64(bytes + at, v), true); }
  bool Raw(void* out, size_t n)
  {
    if (!Has(n)) return false;
    std::memcpy(out, bytes + at, n);
    at += n;
    return true;
  }
  const uint8_t* Skip(size_t n)
  {
    if (!Has(n)) return nullptr;
    at += n;
    return bytes + at - n;
  }
};

struct Writer {
  uint8_t* bytes;
  size_t at = 0;

  void U8(uint8_t v) { at += Memory_UInt8ToBuffer(&v, bytes + at); }
  void U16(uint16_t v) { at += Memory_UInt16ToBuffer(&v, bytes + at); }
  void U32(uint32_t v) { at += Memory_UInt32ToBuffer(&v, bytes + at); }
  void U64(uint64_t v) { at += Memory_UInt64ToBuffer(&v, bytes + at); }
  void Raw(const void* p, size_t n)
  {
    if (n) std::memcpy(bytes + at, p, n);
    at += n;
  }
};

// A whole blob of the format with that CRC seed: head, body and CRC present, the CRC holds.
bool Complete(const uint8_t* bytes, size_t size, uint16_t seed);

// Reads at most `capacity` bytes of a key file after promoting a left-over ".tmp" that
// passes `complete`. 0 with the count, -1 cannot be opened, -2 empty, -4 short read.
int ReadKeyFile(const char* path, bool (*complete)(const uint8_t*, size_t), uint8_t* out, size_t capacity,
                size_t* count);

// Size code of a bit count: 1024 -> 1, 2048 -> 2, else -1.
int SizeCodeOfBits(uint16_t bits);

// Copies a mail text of at most 64 characters (none: empty); -1 when longer.
int CopyMail(char* mail, const char* text);

// Reconciles a loaded key's type with the expected one: 0, or on a mismatch logs under the
// tag, drops the key and gives -4.
int ReconcileLoaded(const char* tag, const char* idText, uint8_t* keyType, uint8_t expected, ComKey** key);

// A record's ToBytes behind an untyped record pointer, as HashBlob and SaveBlob take it.
using BlobWriter = int (*)(void* record, uint8_t* bytes, size_t* length);

// MD5 of a record's blob; 0, or -1 with a zeroed output.
int HashBlob(uint8_t out[16], BlobWriter toBytes, void* record);

// Writes a record's blob atomically at the path (path + ".tmp", then renamed), the scratch
// file made with `mode` (< 0: the default mode); the key store folder is made first when
// the path lies in it. 0, -4 path of 256 characters or more, -2 serialisation failed,
// -3 write failed.
int SaveBlob(const char* path, BlobWriter toBytes, void* record, int mode);

// Reads one blob at the buffer's read cursor and advances it: 0, -1 parse failure,
// -2 the cursor could not be advanced.
template <typename Record>
int ReadFromBuffer(Record* record, Buffer* buffer, int (*fromBytes)(Record*, const uint8_t*, size_t*))
{
  size_t length = buffer->unread;
  if (fromBytes(record, buffer->readCursor, &length) < 0) return -1;
  if (Buffer_ForwardRead(buffer, static_cast<uint32_t>(length)) != 0) return -2;
  return 0;
}

// "<key store>/<id><extension>" in the given shared buffer.
const char* KeyStorePath(char* buffer, size_t size, const char* id, const char* extension);

// Allocates a record, marks it allocated and initialises it: -1 out of memory, -2 the
// initialisation failed (the record is disposed), else the initialisation's result.
template <typename Record, typename Initialize, typename Dispose>
int InitializeAllocated(Record** out, Initialize initialize, Dispose dispose)
{
  auto* record = static_cast<Record*>(WAllocator_Calloc(sizeof(Record)));
  if (!record) return -1;
  record->allocated = 1;
  const int rc = initialize(record);
  if (rc < 0) {
    dispose(record);
    return -2;
  }
  *out = record;
  return rc;
}

}  // namespace comkey_blob
