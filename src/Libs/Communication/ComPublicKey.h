// Public key records (certificates): an RSA public key with the id it belongs to, a mail
// address, a key type, a time and an optional signature over those facts by another key.
// Stored one file per id in the key store folder and carried in messages as PublicKeyBlob.
//
// PublicKeyBlob (big-endian):
//   0      1  version: 1, 2 or 3 read; 2 or 3 written
//   1      2  N, the body length
//   3      N  body: id (16); mail length L (1) and mail (L), versions 2 and 3; key type (1),
//             version 3; time (8); key bits (2); K (2); DER RSAPublicKey (K); signer bits (2,
//             0 unsigned); signer id (16) and signature (128 or 256) when signed
//   3+N    2  crc16 of the body with the seed 0xAFAF
//
// The signature covers, version 3: id, mail length, mail, key type, time, DER key;
// version 2: id, time, DER key. SHA-256 with PKCS#1 v1.5, no DigestInfo.
//
// The master key, the root of the chains, is not taken from the key store: it is the
// PublicKeyBlob in the master key file (the setting g_Settings.masterKeyPath), a device path
// outside the key store so that purges of the store never reach it.
#pragma once

#include "Libs/Communication/ComKey.h"
#include "Libs/Communication/ComKeyStore.h"
#include "Libs/Settings.h"
#include "Libs/uuid.h"

#include <cstddef>
#include <cstdint>

struct Buffer;

// The default master key file (a device path).
constexpr const char* ComPublicKey_DefaultMasterKeyPath = Settings_DEFAULTS.masterKeyPath;

constexpr uint16_t ComPublicKey_CrcSeed = 0xAFAF;
constexpr uint8_t ComPublicKey_MaxVersion = 3;

struct ComPublicKey {
  uint8_t allocated;  // made by ComPublicKey_InitializePtr
  uint8_t version;    // 2 or 3 (0 is written as 2)
  uuid id;
  char mail[ComKey_MailMax + 1];
  uint8_t keyType;     // kept in the byte format from version 3
  uint64_t time;       // set by signing; certificate expiry for the ownership layer
  int keySize;         // size code 1 or 2
  uint16_t keyLength;  // length of the key's DER form
  ComKey* key;         // owned public key; a record without one is not valid
  uuid signerId;
  int signatureSize;  // size code: 0 unsigned, 1 or 2
  uint8_t signature[ComKey_SignatureMax];
  uint8_t isSigned;
  uint8_t isVerified;  // verified in this process; never written
  uint8_t isSelfSigned;
};

// Sets the library up (-1), clears the record (version 2, key type = expected). Without an
// id: 0. With one: -2 unparsable; the master id fills from the master key (-3); another id
// loads its key store file (none: 0, no key). A loaded key whose type mismatches the
// expected one is dropped: -4. 1 when a key was loaded.
int ComPublicKey_Initialize(ComPublicKey* record, const char* id, uint8_t expectedType);
// Allocates and initialises: -1 out of memory, -2 initialisation failed (freed); else 0 or 1.
int ComPublicKey_InitializePtr(const char* id, uint8_t expectedType, ComPublicKey** out);

int ComPublicKey_IsValid(const ComPublicKey* record);
ComKey* ComPublicKey_GetKey(ComPublicKey* record);

// The master key file (a device path) and its bytes; reading caps at ComKey_FileMax.
// Set stores a copy of the path in g_Settings.masterKeyPath (nullptr: the default); Get reads
// the setting.
// ComKey_MasterKey: 0 and the length, -1 no file or unreadable, -2 too small or too large.
void ComPublicKey_SetMasterKeyPath(const char* devicePath);
const char* ComPublicKey_GetMasterKeyPath();
int ComKey_MasterKey(uint8_t* out, size_t capacity, size_t* length);
// The master id (the 16 bytes after the 3-byte head): 0, or -1 when no master key is set up.
int ComPublicKey_GetMasterUUID(uint8_t out[16]);

int ComPublicKey_SetVersion(ComPublicKey* record, int version);    // 2 or 3: 0; else -1
int ComPublicKey_SetMail(ComPublicKey* record, const char* mail);  // over 64 characters: -1

// The body length N the record would be written with; 0 when the key length is unknown.
int ComPublicKey_GetBytesSize(const ComPublicKey* record);

// Signs with the signer's private key, storing the time, signer id and signature.
// -1 no key, -2 key export failed, -3 signing failed, -4 signature of an unknown size.
int ComPublicKey_Sign(ComPublicKey* record, uint64_t time, const uint8_t signerId[16], ComKey* signerKey);
// 0 when the signature verifies with the presumed signer's public key (sets the verified
// and self-signed flags). -1 no key, -2 key export failed, -5 unsigned, -6 does not verify.
int ComPublicKey_Verify(ComPublicKey* record, ComKey* signerKey);

// Writes the blob; its length (also in *length; capacity in), or -1 no key, -2 size unknown,
// -3 capacity below N + 5, -4 key export failed, -5 written length differs.
int ComPublicKey_ToBytes(ComPublicKey* record, uint8_t* out, size_t* length);
// Appends the blob at the write end, growing an owned growable buffer. 0, -1 no key,
// -2 size unknown, -3 no room, -4 growth failed, -5 serialisation failed, -6 not advanced.
int ComPublicKey_ToBuffer(ComPublicKey* record, Buffer* buffer, size_t* length);

// Reads one blob from *length available bytes; the consumed length (also in *length) or
// -1 fewer than 5 bytes, -2 version 0 or above 3, -3 N too large, -4 CRC, -5 key size,
// -6 no memory, -7 key import, -8 signature size, -10 field past the body, -11 mail over 64
// characters in version 3.
int ComPublicKey_FromBytes(ComPublicKey* record, const uint8_t* bytes, size_t* length);
// Reads at the read cursor and advances it: 0, -1 parse failure, -2 cursor not advanced.
int ComPublicKey_FromBuffer(ComPublicKey* record, Buffer* buffer);

// "/etc/vorn/certs/<id>.public" in one shared buffer that the next call overwrites.
const char* ComPublicKey_GetPath(const char* id);

// Loads a file (none: the record's own path). 0, -1 cannot be opened, -2 empty (removed),
// -4 short read, -5 not a valid blob (removed; a blob of a newer program is set aside as
// "<file>.bad" instead).
int ComPublicKey_LoadFromFile(ComPublicKey* record, const char* path);
// Writes atomically. 0, -2 serialisation failed, -3 write failed, -4 path of 256 or more.
int ComPublicKey_SaveToFile(ComPublicKey* record, const char* path);
int ComPublicKey_Save(ComPublicKey* record);

// MD5 of the record's blob: 0, or -1 with a zeroed output.
int ComPublicKey_GetHash(ComPublicKey* record, uint8_t out[16]);
// MD5 of the id's key store file (File_Hash's result).
int ComPublicKey_GetHashFromFile(const char* id, uint8_t out[16]);

void ComPublicKey_Dispose(ComPublicKey* record);
void ComPublicKey_DisposePtr(ComPublicKey** record);
