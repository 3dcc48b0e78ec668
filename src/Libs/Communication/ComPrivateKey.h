// Private key records: an RSA key pair with its id, mail and key type, stored as
// "<id>.private" in the key store. On flash the key is normally locked with AES-256-CBC
// under a key derived from the wrap key (lock type 1) or from a passphrase (lock types 1
// and 2); in memory the record may hold the unlocked key.
//
// PrivateKeyBlob (big-endian):
//   0      1  version: 1, 2 or 3 read; 3 written
//   1      2  N, the body length: D + L + 23, plus 80 for lock type 1, 84 for lock type 2
//   3      N  body: id (16); mail length L (1) and mail (L), versions 2 and 3; key type
//             (1), version 3; lock type (1); key bits (2); D (2, at most 1224); key data
//             (D); IV (16) and salt (64) for lock types 1 and 2; iterations (4), lock type 2
//   3+N    2  crc16 of the body with the seed 0xFAFA
//
// Lock types: 0 plain (after a hard unlock); 1 AES key = PBKDF2-HMAC-MD5 of the wrap key
// (or a passphrase), 1024 iterations; 2 AES key = PBKDF2-HMAC-SHA256 of a passphrase with
// the stored iterations, at least 10000; 255 plain as initialised. Other values read as plain.
#pragma once

#include "Libs/Communication/ComKey.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/uuid.h"

#include <cstddef>
#include <cstdint>

struct Buffer;

constexpr size_t ComPrivateKey_KeyDataMax = 1224;
constexpr size_t ComPrivateKey_IVBytes = 16;
constexpr size_t ComPrivateKey_SaltBytes = 64;
constexpr uint16_t ComPrivateKey_CrcSeed = 0xFAFA;
constexpr uint8_t ComPrivateKey_Version = 3;

constexpr int ComPrivateKey_Lock_Plain = 0;
constexpr int ComPrivateKey_Lock_WrapKey = 1;
constexpr int ComPrivateKey_Lock_Passphrase = 2;
constexpr int ComPrivateKey_Lock_None = 255;

// PBKDF2 iterations: lock type 1, the default and the floor of lock type 2.
constexpr uint32_t ComPrivateKey_Lock1Iterations = 1024;
constexpr uint32_t ComPrivateKey_Lock2DefaultIterations = 200000;
constexpr uint32_t ComPrivateKey_Lock2MinIterations = 10000;

// Passphrase files ("<id>.pwd") are read up to this size.
constexpr size_t ComPrivateKey_PassphraseMax = 1024;
// Mode of private key files and of the key store folder.
constexpr unsigned ComPrivateKey_FileMode = 0600;

struct ComPrivateKey {
  uint8_t allocated;  // made by ComPrivateKey_InitializePtr
  uuid id;
  char mail[ComKey_MailMax + 1];
  uint8_t keyType;
  int32_t keySize;  // size code 1 or 2; any other value: not valid
  uint16_t keyDataLength;
  uint8_t keyData[ComPrivateKey_KeyDataMax];  // DER when plain, else its AES-CBC cipher text
  ComKey* unlockedKey;                        // owned; the key held in memory
  int32_t lockType;
  uint8_t iv[ComPrivateKey_IVBytes];
  uint8_t salt[ComPrivateKey_SaltBytes];
  uint32_t iterations;  // lock type 2 only
};

// Sets the library up (-1), clears the record (lock type 255, key type = expected). Without
// an id: 0. -2 unparsable id. Loads the id's key store file: none, 0 with no key. A type
// mismatch drops the unlocked key: -4. 1 when a key was loaded.
int ComPrivateKey_Initialize(ComPrivateKey* record, const char* id, uint8_t expectedType);
// -1 out of memory, -2 initialisation failed (freed); else 0 or 1.
int ComPrivateKey_InitializePtr(const char* id, uint8_t expectedType, ComPrivateKey** out);

int ComPrivateKey_IsValid(const ComPrivateKey* record);
int ComPrivateKey_IsUnlocked(const ComPrivateKey* record);
int ComPrivateKey_SetMail(ComPrivateKey* record, const char* mail);

// New key pair. -1 size code above 2 or bad id, -5 key type 0, -2 no memory, -3 generation
// failed (size code 0 too), -4 export failed. With no id given and an empty id in the
// record, a random id is taken. A locked record becomes plain (lock type 255).
int ComPrivateKey_Generate(ComPrivateKey* record, int sizeCode, const char* id, uint8_t keyType);

// Fills a public record with the public half (version 3 when the key type is set).
// -1 cannot unlock, -2 export failed, -3 no memory, -4 import failed.
int ComPrivateKey_ExportPublicKey(ComPrivateKey* record, ComPublicKey* publicKey);

// The body length N.
int ComPrivateKey_GetBytesSize(const ComPrivateKey* record);
// The blob's length (also in *length; capacity in), or -1 size code not 1 or 2, -2 size
// unknown, -3 capacity below N + 5, -4 written length differs.
int ComPrivateKey_ToBytes(ComPrivateKey* record, uint8_t* out, size_t* length);
// Consumed length (also in *length; available in) or -1 fewer than 5 bytes, -2 version,
// -3 N too large, -4 CRC, -5 key size, -6 key data over 1224, -7 plain key not importable,
// -8 lock material missing, -9 lock type 2 under 10000 iterations, -10 field past the body.
int ComPrivateKey_FromBytes(ComPrivateKey* record, const uint8_t* bytes, size_t* length);
// At the read cursor, advancing it: 0, -1 parse failure, -2 cursor not advanced.
int ComPrivateKey_FromBuffer(ComPrivateKey* record, Buffer* buffer);

// "/etc/vorn/certs/<id>.private" in one shared buffer.
const char* ComPrivateKey_GetPath(const char* id);
// 0, -1 cannot be opened, -2 empty (kept), -4 short read, -5 not a valid blob (kept).
// At most ComKey_FileMax bytes are read.
int ComPrivateKey_LoadFromFile(ComPrivateKey* record, const char* path);
// Atomic write of a file readable by the owner only; 0, -2 serialisation failed, -3 write
// failed, -4 path of 256 characters or more.
int ComPrivateKey_SaveToFile(ComPrivateKey* record, const char* path);
int ComPrivateKey_Save(ComPrivateKey* record);
// MD5 of the blob; 0, or -1 with a zeroed output.
int ComPrivateKey_GetHash(ComPrivateKey* record, uint8_t out[16]);

// Lock type 1 with the wrap key. 0, -1 already locked, -2 no unlocked key, -3 no wrap key,
// -4 derivation failed, -5 encryption failed. The unlocked key is dropped.
int ComPrivateKey_Lock(ComPrivateKey* record);
// Lock type 1 with a passphrase: as above, -3 empty passphrase.
int ComPrivateKey_LockWithPassphrase(ComPrivateKey* record, const char* passphrase);
// Type 1 as ComPrivateKey_LockWithPassphrase; type 2 with the iterations (0: 200000, under
// 10000: -6); -7 derivation failed; other types -6.
int ComPrivateKey_LockWithPassphraseType(ComPrivateKey* record, const char* passphrase, int type, uint32_t iterations);

// The unlocked key, decrypting into memory when needed (the stored form stays locked);
// none on failure.
ComKey* ComPrivateKey_SoftUnlock(ComPrivateKey* record);
// As soft, and the record itself becomes plain (lock type 0, key data = DER).
ComKey* ComPrivateKey_Unlock(ComPrivateKey* record);
// Unlocks with the given passphrase; hard (nonzero) makes the record plain.
ComKey* ComPrivateKey_UnlockWithPassphrase(ComPrivateKey* record, const char* passphrase, int hard);
// Drops the unlocked key from memory.
void ComPrivateKey_SoftLock(ComPrivateKey* record);

void ComPrivateKey_Dispose(ComPrivateKey* record);
void ComPrivateKey_DisposePtr(ComPrivateKey** record);
