// The ownership store file: the ownership record in "/etc/vorn/owner.trust", written through
// the scratch copy "owner.trust.tmp" and keeping the previous primary as "owner.trust.bak".
// Loading looks at all three and keeps the valid copy with the highest sequence, repairing
// the primary when it had to fall back.
//
// File format (big-endian; H = 40 for version 1, 42 for version 2, 44 for version 3):
//    0  4  magic "OTR1"
//    4  1  version 1..3 (2 or 3 written)
//    5  1  state 0..2
//    6  2  reserved (written 0, not checked)
//    8  8  sequence
//   16 16  owner 0 id
//   32  2  K owner 0 key length (<= 1024)
//   34  2  C owner 0 cert length (<= 1024)
//   36  2  M module state length (written 64, read <= 64)
//   38  2  S shares region length
//   40  2  R rights region length (<= 1024; versions 2 and 3)
//   42  1  N owner count (<= 8; version 3)
//   43  1  reserved (version 3)
//    H     K key, C cert, M module state, S shares, R rights
//          version 3, per owner 1..N-1: reserved u8 0, state u8 (1 or 2), u16 L (1..1024), L blob bytes
//  end-2 2 crc16 seed 0x5A5A over every byte from offset 4 up to the CRC
//
// Reader codes (OwnerTrust_Store_Deserialize): -1 null arguments; -2 length outside 42..16384;
// -3 magic; -4 version; -5 state above 2; -6 M above 64; -7 K or C above 1024; -8 length
// mismatch (versions 1 and 2 exactly, version 3 owner entries ending at the CRC); -9 CRC;
// -10 R above 1024; -12 N above 8; -13 N and the state disagree, or the state derived from
// the owners differs; -14 owners but owner 0 has neither key nor cert; -15 owners and owner
// 0's id is zero; -16 an owner entry runs past the CRC; -17 its reserved byte is not 0;
// -18 its state is not 1 or 2; -19 its length is outside 1..1024; -24 its blob head is
// unreadable; -25 its blob is below format 3, not owner-class or has a zero id; -26 its id
// repeats owner 0's or an earlier entry's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Libs/OwnerTrust/OwnerTrust_Record.h"
#include "Libs/uuid.h"

constexpr const char* OwnerTrust_STORE_PATH = "/etc/vorn/owner.trust";
constexpr const char* OwnerTrust_STORE_TMP_PATH = "/etc/vorn/owner.trust.tmp";
constexpr const char* OwnerTrust_STORE_BAK_PATH = "/etc/vorn/owner.trust.bak";
constexpr const char OwnerTrust_STORE_MAGIC[4] = {'O', 'T', 'R', '1'};
constexpr uint16_t OwnerTrust_STORE_CRC_SEED = 0x5A5A;
constexpr size_t OwnerTrust_STORE_MIN = 42;
constexpr size_t OwnerTrust_STORE_MAX = 16384;
constexpr size_t OwnerTrust_BLOB_MAX = 1024;  // key, cert, rights and each further owner's blob

// A further owner (1..7) of a store record.
struct OwnerTrustStoreOwner {
  uint8_t state;  // 1 Pending, 2 Verified
  const uint8_t* blob;
  uint16_t length;
};

// The record handed between memory and file; blobs are references, not copies.
struct OwnerTrustStoreRecord {
  uint8_t state;  // OwnerTrustState 0..2
  uint64_t sequence;
  uuid ownerId;  // owner 0's id; all zero when unowned
  const uint8_t* key;
  uint16_t keyLength;
  const uint8_t* cert;
  uint16_t certLength;
  uint8_t moduleState[OwnerTrust_MODULE_STATE];
  const uint8_t* shares;
  uint16_t sharesLength;
  const uint8_t* rights;
  uint16_t rightsLength;
  uint8_t ownerCount;  // 0..8
  uint8_t owner0State;
  OwnerTrustStoreOwner owners[OwnerTrust_MAX_OWNERS - 1];
};

// Zeroes the record: the empty Unowned record.
void OwnerTrust_Store_RecordDefault(OwnerTrustStoreRecord* record);

// Writes the record with the sequence of memory plus 1, through the scratch copy; on
// success memory takes the new sequence and its save error is cleared. 0, or -1 null,
// -2 refused by the size caps, -3 no memory, -4 serialisation failed, -5 scratch file not
// written, -6 primary not demoted, -7 scratch not promoted. A failed save leaves no
// scratch copy behind. Each step is announced to the atomic-write step hook (File.h).
int OwnerTrust_Store_Save(const OwnerTrustStoreRecord* record);
// Results of OwnerTrust_Store_Load: 0 a record; 1 no valid copy, and none that counts as
// damaged; -1 null arguments; -2 or -3 no memory for the first or the second buffer; and the
// two below. Every negative result means a stored record may exist that was not read: the
// caller fails closed and writes nothing.
enum : int {
  OwnerTrust_Store_LOAD_DAMAGED = -4,     // the primary (or, with no primary, the .bak) fails its
                                          // check and no owned valid copy is left
  OwnerTrust_Store_LOAD_UNREADABLE = -5,  // a copy could not be opened or read for a reason other
                                          // than its absence
};

// The newest valid copy, its references pointing into *buffer (released with
// OwnerTrust_Store_DisposeBuffer): a result above. A fallback to the .bak or .tmp repairs the
// primary; a failed repair is left to the retry of the ownership record. Only a missing file
// (ENOENT) counts as absent. A damaged .tmp (a cut save) or a damaged .bak beside a valid
// primary is discarded; a damaged primary falls back to an owned valid copy, but when the
// best copy left is Unowned, or there is none, it could hide the owners: -4. On -4 and -5
// one error line names the file, and nothing is written, repaired or removed.
int OwnerTrust_Store_Load(OwnerTrustStoreRecord* record, uint8_t** buffer);

void OwnerTrust_Store_DisposeBuffer(uint8_t** buffer);
// Writes the empty Unowned record: OwnerTrust_Store_Save's result.
int OwnerTrust_Store_Reset();

// Test seam: asked before a copy is opened and before it is read, with the device path and
// the step; a non-zero answer is the errno that step fails with. None in the program.
enum : int {
  OwnerTrust_Store_READ_OPEN = 1,
  OwnerTrust_Store_READ_READ = 2,
};
using OwnerTrust_StoreReadHook = int (*)(const char* devicePath, int step);
extern OwnerTrust_StoreReadHook g_OwnerTrust_StoreReadHook;

// The file image: its length, or -1 null, -2 size refused, -3 capacity too small, -4 state
// above 2, -5 a non-zero length with no data, -6 length mismatch.
int OwnerTrust_Store_Serialize(const OwnerTrustStoreRecord* record, uint8_t* out, size_t capacity);
// Reads a whole file image: 0, or a reader code; references point into the bytes.
int OwnerTrust_Store_Deserialize(OwnerTrustStoreRecord* record, const uint8_t* bytes, size_t length);
// The file length, or -1 null, -2 K above 1024, -3 C above 1024, -5 R above 1024, -4 total
// above 16384, or an owner code: -20 more than 8 owners; -21 owners with state 0; -22 a
// further owner's state not 1 or 2; -23 its blob missing or its length outside 1..1024;
// -24 its blob head unreadable; -25 below format 3, not owner-class or zero id; -26 its id
// repeats owner 0's or an earlier one's.
int OwnerTrust_Store_RecordSize(const OwnerTrustStoreRecord* record);
// 3 with two or more owners, or when owner 0's authorising blob is of format 3 with a key
// type other than 0 and 2; else 2 (also for null).
int OwnerTrust_Store_VersionFor(const OwnerTrustStoreRecord* record);
