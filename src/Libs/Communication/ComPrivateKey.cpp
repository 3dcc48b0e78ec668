#include "Libs/Communication/ComPrivateKey.h"

#include "Libs/Buffer.h"
#include "Libs/Communication/ComKeyBlob.h"
#include "Libs/Encryption/EMC_AESEncryption.h"
#include "Libs/Encryption/EMC_RSA.h"
#include "Libs/Memory.h"
#include "Libs/Platform.h"
#include "Libs/VLog/VLog.h"
#include "Libs/wrap_key.h"

#include <fcntl.h>
#include <unistd.h>

#include <mbedtls/md.h>
#include <mbedtls/pkcs5.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char* kTag = "ComPrivateKey";
constexpr size_t kIdBytes = 16;
constexpr size_t kScratchBytes = 2048;
constexpr size_t kLock1Extra = ComPrivateKey_IVBytes + ComPrivateKey_SaltBytes;  // 80
constexpr size_t kLock2Extra = kLock1Extra + 4;                                  // 84

char s_pathBuffer[comkey_blob::PathMax + 64];

using comkey_blob::Reader;
using comkey_blob::Writer;

bool IsLocked(const ComPrivateKey* record)
{
  return record->lockType == ComPrivateKey_Lock_WrapKey || record->lockType == ComPrivateKey_Lock_Passphrase;
}

// Wipes secrets on every way out of a scope.
template <typename T>
struct Wipe {
  T* data;
  size_t size;
  ~Wipe() { Memory_SetZero(data, static_cast<int>(size)); }
};

// Reads "<id>.pwd" (read only): 0 read, 1 no such file, -1 unreadable (logged).
int ReadPassphraseFile(const ComPrivateKey* record, char out[ComPrivateKey_PassphraseMax + 1], bool logAbsent)
{
  const std::string path = std::string(record->id.text) + ".pwd";
  const int fd = ::open(Platform_Path(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    if (logAbsent)
      VLOG(VLOG_LEVEL_ERR, kTag, "Private key %s is passphrase-locked (type 2) and no passphrase file %s exists",
           record->id.text, path.c_str());
    return 1;
  }
  size_t done = 0;
  ssize_t n = 0;
  while (fd >= 0 && done < ComPrivateKey_PassphraseMax &&
         (n = ::read(fd, out + done, ComPrivateKey_PassphraseMax - done)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (fd >= 0) ::close(fd);
  if (fd < 0 || n < 0) {
    Memory_SetZero(out, static_cast<int>(done));
    VLOG(VLOG_LEVEL_ERR, kTag, "Failed to read passphrase from file: %s", path.c_str());
    return -1;
  }
  // The text of the file, less the line end an editor or echo leaves behind.
  while (done > 0 && (out[done - 1] == '\n' || out[done - 1] == '\r'))
    out[--done] = '\0';
  out[done] = '\0';
  return 0;
}

int DeriveSha256(const char* passphrase, const uint8_t* salt, uint32_t iterations, EMC_AESKey* out)
{
  mbedtls_md_context_t md;
  mbedtls_md_init(&md);
  const mbedtls_md_info_t* info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
  int rc = info ? mbedtls_md_setup(&md, info, 1) : -1;
  if (rc == 0)
    rc = mbedtls_pkcs5_pbkdf2_hmac(&md, reinterpret_cast<const unsigned char*>(passphrase), std::strlen(passphrase),
                                   salt, ComPrivateKey_SaltBytes, iterations, EMC_AES_KeyBytes, out->key);
  mbedtls_md_free(&md);
  if (rc != 0) return 1;
  out->keyLength = EMC_AES_KeyBytes;
  return 0;
}

// A lock type 2 record whose iteration count is below the floor is refused (logged).
bool BelowIterationFloor(const ComPrivateKey* record)
{
  if (record->iterations >= ComPrivateKey_Lock2MinIterations) return false;
  VLOG(VLOG_LEVEL_WRN, kTag, "Refusing private key %s: lock type 2 with %u iterations (< %u)", record->id.text,
       static_cast<unsigned>(record->iterations), static_cast<unsigned>(ComPrivateKey_Lock2MinIterations));
  return true;
}

// Replaces the unlocked key by one imported from DER; the new key or none.
ComKey* ImportUnlocked(ComPrivateKey* record, const uint8_t* der, size_t length)
{
  ComKey_DisposePtr(&record->unlockedKey);
  ComKey* key = nullptr;
  if (ComKey_InitializePtr(&key) != 0) return nullptr;
  if (ComKey_FromBytes(key, der, length) != 0) {
    ComKey_DisposePtr(&key);
    return nullptr;
  }
  record->unlockedKey = key;
  return key;
}

// Decrypts the key data with the derived key and imports it; a hard unlock makes the
// record plain once the import succeeded. The derived key is wiped by the caller.
ComKey* OpenKeyData(ComPrivateKey* record, const EMC_AESKey* aes, bool hard)
{
  uint8_t plain[kScratchBytes];
  Wipe<uint8_t> wipePlain{plain, sizeof plain};
  size_t length = sizeof plain;
  ComKey* key = nullptr;
  if (EMC_AESEncryption_QuickDecrypt(aes, record->keyData, record->keyDataLength, plain, &length) != 0 ||
      !(key = ImportUnlocked(record, plain, length))) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Failed to unlock private key %s!", record->id.text);
    return nullptr;
  }
  if (hard && length <= ComPrivateKey_KeyDataMax) {
    std::memcpy(record->keyData, plain, length);
    record->keyDataLength = static_cast<uint16_t>(length);
    record->lockType = ComPrivateKey_Lock_Plain;
  }
  return key;
}

// Encrypts the plain key data under a key that `derive` makes from a new salt, and marks
// the record locked. 0, the derivation's failure code, or -5 encryption failed.
template <typename Derive>
int SealKeyData(ComPrivateKey* record, int lockType, uint32_t iterations, int deriveFailure, Derive derive)
{
  uint8_t salt[ComPrivateKey_SaltBytes];
  s_read_EMC_ChosenRandomFunc(salt, sizeof salt);
  EMC_AESKey aes{};
  Wipe<EMC_AESKey> wipeKey{&aes, sizeof aes};
  if (derive(salt, &aes) != 0) return deriveFailure;
  s_read_EMC_ChosenRandomFunc(aes.iv, sizeof aes.iv);

  uint8_t cipher[ComPrivateKey_KeyDataMax];
  size_t length = sizeof cipher;
  if (EMC_AESEncryption_QuickEncrypt(&aes, record->keyData, record->keyDataLength, cipher, &length) != 0) return -5;
  Memory_SetZero(record->keyData, sizeof record->keyData);
  std::memcpy(record->keyData, cipher, length);
  record->keyDataLength = static_cast<uint16_t>(length);
  std::memcpy(record->iv, aes.iv, sizeof record->iv);
  std::memcpy(record->salt, salt, sizeof record->salt);
  record->lockType = lockType;
  record->iterations = lockType == ComPrivateKey_Lock_Passphrase ? iterations : 0;
  ComKey_DisposePtr(&record->unlockedKey);
  return 0;
}

// The checks every lock makes first: -1 already locked, -2 no unlocked key.
int CheckLockable(const ComPrivateKey* record)
{
  if (IsLocked(record)) return -1;
  if (!record->unlockedKey) return -2;
  return 0;
}

int LockWithPassphraseMd5(ComPrivateKey* record, const char* passphrase)
{
  if (const int rc = CheckLockable(record); rc != 0) return rc;
  if (!passphrase || !*passphrase) return -3;
  return SealKeyData(record, ComPrivateKey_Lock_WrapKey, 0, -4, [&](const uint8_t* salt, EMC_AESKey* aes) {
    return EMC_AESKeyGenerateKeyFromPassphrase(passphrase, salt, ComPrivateKey_SaltBytes, ComPrivateKey_Lock1Iterations,
                                               aes);
  });
}

ComKey* UnlockRecord(ComPrivateKey* record, bool hard)
{
  if (record->unlockedKey) {
    if (!hard || !IsLocked(record)) return record->unlockedKey;
    ComKey_DisposePtr(&record->unlockedKey);
  }
  if (!IsLocked(record)) return ImportUnlocked(record, record->keyData, record->keyDataLength);

  char passphrase[ComPrivateKey_PassphraseMax + 1] = {};
  Wipe<char> wipePassphrase{passphrase, sizeof passphrase};
  if (record->lockType == ComPrivateKey_Lock_Passphrase) {
    if (ReadPassphraseFile(record, passphrase, true) != 0) return nullptr;
    return ComPrivateKey_UnlockWithPassphrase(record, passphrase, hard);
  }

  uint8_t wrap[wrap_key_Bytes];
  Wipe<uint8_t> wipeWrap{wrap, sizeof wrap};
  EMC_AESKey aes{};
  Wipe<EMC_AESKey> wipeKey{&aes, sizeof aes};
  if (const int rc = wrap_key_read(record->id.text, wrap); rc != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Failed to get wrap key: %i", rc);
    if (ReadPassphraseFile(record, passphrase, false) != 0) return nullptr;
    if (EMC_AESKeyGenerateKeyFromPassphrase(passphrase, record->salt, sizeof record->salt,
                                            ComPrivateKey_Lock1Iterations, &aes) != 0)
      return nullptr;
  } else if (EMC_AESKeyGenerateKey(wrap, record->salt, sizeof record->salt, ComPrivateKey_Lock1Iterations, &aes) != 0) {
    return nullptr;
  }
  std::memcpy(aes.iv, record->iv, sizeof aes.iv);
  return OpenKeyData(record, &aes, hard);
}

int WriteBlob(void* record, uint8_t* bytes, size_t* length)
{
  return ComPrivateKey_ToBytes(static_cast<ComPrivateKey*>(record), bytes, length);
}

}  // namespace

int ComPrivateKey_Initialize(ComPrivateKey* record, const char* id, uint8_t expectedType)
{
  if (EMC_RSA_InitializeLib() != 0) return -1;
  const uint8_t allocated = record->allocated;
  std::memset(record, 0, sizeof *record);
  record->allocated = allocated;
  uuid_Clear(&record->id);
  record->lockType = ComPrivateKey_Lock_None;
  record->keyType = expectedType;
  if (!id) return 0;
  if (uuid_Parse(&record->id, id) != 0) return -2;
  if (ComPrivateKey_LoadFromFile(record, nullptr) != 0) return 0;
  if (comkey_blob::ReconcileLoaded(kTag, record->id.text, &record->keyType, expectedType, &record->unlockedKey) != 0)
    return -4;
  return 1;
}

int ComPrivateKey_InitializePtr(const char* id, uint8_t expectedType, ComPrivateKey** out)
{
  return comkey_blob::InitializeAllocated(
      out, [&](ComPrivateKey* record) { return ComPrivateKey_Initialize(record, id, expectedType); },
      ComPrivateKey_Dispose);
}

int ComPrivateKey_IsValid(const ComPrivateKey* record)
{
  return record && (record->keySize == ComKey_Size_1024 || record->keySize == ComKey_Size_2048) ? 1 : 0;
}

int ComPrivateKey_IsUnlocked(const ComPrivateKey* record) { return record && record->unlockedKey ? 1 : 0; }

int ComPrivateKey_SetMail(ComPrivateKey* record, const char* mail) { return comkey_blob::CopyMail(record->mail, mail); }

int ComPrivateKey_Generate(ComPrivateKey* record, int sizeCode, const char* id, uint8_t keyType)
{
  if (sizeCode > ComKey_Size_2048) return -1;
  if (keyType == ComKey_KeyType_None) {
    VLOG(VLOG_LEVEL_ERR, kTag, "ComPrivateKey_Generate without a keyType");
    return -5;
  }
  record->keyType = keyType;
  if (id) {
    if (uuid_Parse(&record->id, id) != 0) return -1;
  } else if (uuid_IsEmpty(&record->id)) {
    uuid_Generate(&record->id);
  }
  ComKey_DisposePtr(&record->unlockedKey);
  if (ComKey_InitializePtr(&record->unlockedKey) != 0) return -2;
  if (ComKey_Generate(record->unlockedKey, sizeCode) != 0) {
    ComKey_DisposePtr(&record->unlockedKey);
    return -3;
  }
  size_t length = 0;
  if (ComKey_ToBytes(record->unlockedKey, ComKey_Form_Private, record->keyData, sizeof record->keyData, &length) != 0) {
    ComKey_DisposePtr(&record->unlockedKey);
    return -4;
  }
  record->keySize = sizeCode;
  record->keyDataLength = static_cast<uint16_t>(length);
  // The key data is plain now; a lock type of 1 or 2 would label it as cipher text.
  if (IsLocked(record)) record->lockType = ComPrivateKey_Lock_None;
  return 0;
}

int ComPrivateKey_ExportPublicKey(ComPrivateKey* record, ComPublicKey* publicKey)
{
  ComKey* key = ComPrivateKey_SoftUnlock(record);
  if (!key) return -1;
  uint8_t der[1024];
  size_t length = 0;
  if (ComKey_ToBytes(key, ComKey_Form_Public, der, sizeof der, &length) != 0) return -2;
  uuid_Set(&publicKey->id, record->id.bytes);
  publicKey->keySize = record->keySize;
  publicKey->keyType = record->keyType;
  if (record->keyType != ComKey_KeyType_None) publicKey->version = 3;
  if (!publicKey->key && ComKey_InitializePtr(&publicKey->key) != 0) return -3;
  if (ComKey_FromBytes(publicKey->key, der, length) != 0) return -4;
  publicKey->keyLength = static_cast<uint16_t>(length);
  // A signature of another key would no longer match.
  publicKey->isSigned = publicKey->isVerified = publicKey->isSelfSigned = 0;
  publicKey->signatureSize = 0;
  return 0;
}

int ComPrivateKey_GetBytesSize(const ComPrivateKey* record)
{
  size_t n = record->keyDataLength + std::strlen(record->mail) + 23;
  if (record->lockType == ComPrivateKey_Lock_WrapKey) n += kLock1Extra;
  if (record->lockType == ComPrivateKey_Lock_Passphrase) n += kLock2Extra;
  return static_cast<int>(n);
}

int ComPrivateKey_ToBytes(ComPrivateKey* record, uint8_t* out, size_t* length)
{
  if (!ComPrivateKey_IsValid(record)) return -1;
  const int n = ComPrivateKey_GetBytesSize(record);
  if (n > 0xFFFF) return -2;
  const size_t total = static_cast<size_t>(n) + comkey_blob::HeadBytes + comkey_blob::CrcBytes;
  if (!out || *length < total) return -3;

  comkey_blob::PutHead(out, ComPrivateKey_Version, static_cast<uint16_t>(n));
  Writer w{out, comkey_blob::HeadBytes};
  w.Raw(record->id.bytes, kIdBytes);
  const size_t mailLength = std::strlen(record->mail);
  w.U8(static_cast<uint8_t>(mailLength));
  w.Raw(record->mail, mailLength);
  w.U8(record->keyType);
  w.U8(static_cast<uint8_t>(record->lockType));
  w.U16(static_cast<uint16_t>(ComKey_Size_Value(record->keySize)));
  w.U16(record->keyDataLength);
  w.Raw(record->keyData, record->keyDataLength);
  if (IsLocked(record)) {
    w.Raw(record->iv, sizeof record->iv);
    w.Raw(record->salt, sizeof record->salt);
  }
  if (record->lockType == ComPrivateKey_Lock_Passphrase) w.U32(record->iterations);
  if (w.at != static_cast<size_t>(n) + comkey_blob::HeadBytes) return -4;
  comkey_blob::PutCrc(out, static_cast<uint16_t>(n), ComPrivateKey_CrcSeed);
  *length = total;
  return static_cast<int>(total);
}

int ComPrivateKey_FromBytes(ComPrivateKey* record, const uint8_t* bytes, size_t* length)
{
  uint8_t version = 0;
  uint16_t n = 0;
  if (const int rc = comkey_blob::CheckHead(bytes, *length, ComPrivateKey_CrcSeed, ComPrivateKey_Version, &version, &n);
      rc != 0)
    return rc;
  Reader r{bytes + comkey_blob::HeadBytes, n};

  uint8_t id[kIdBytes];
  if (!r.Raw(id, kIdBytes)) return -10;
  uuid_Set(&record->id, id);
  record->mail[0] = '\0';
  if (version >= 2) {
    uint8_t mailLength = 0;
    const uint8_t* mail = r.U8(&mailLength) ? r.Skip(mailLength) : nullptr;
    if (!mail) return -10;
    if (mailLength <= ComKey_MailMax) {
      std::memcpy(record->mail, mail, mailLength);
      record->mail[mailLength] = '\0';
    }
  }
  record->keyType = 0;
  if (version == 3 && !r.U8(&record->keyType)) return -10;
  uint8_t lockType = 0;
  uint16_t keyBits = 0, dataLength = 0;
  if (!r.U8(&lockType) || !r.U16(&keyBits)) return -10;
  const int keySize = comkey_blob::SizeCodeOfBits(keyBits);
  if (keySize < 0) return -5;
  if (!r.U16(&dataLength)) return -10;
  if (dataLength > ComPrivateKey_KeyDataMax) return -6;
  record->lockType = lockType;
  record->keySize = keySize;
  if (!r.Raw(record->keyData, dataLength)) return -10;
  record->keyDataLength = dataLength;

  if (IsLocked(record)) {
    const size_t need = lockType == ComPrivateKey_Lock_Passphrase ? kLock2Extra : kLock1Extra;
    if (n - r.at < need) return -8;
    r.Raw(record->iv, sizeof record->iv);
    r.Raw(record->salt, sizeof record->salt);
    record->iterations = 0;
    if (lockType == ComPrivateKey_Lock_Passphrase) {
      r.U32(&record->iterations);
      if (BelowIterationFloor(record)) return -9;
    }
    ComKey_DisposePtr(&record->unlockedKey);
  } else {
    Memory_SetZero(record->iv, sizeof record->iv);
    Memory_SetZero(record->salt, sizeof record->salt);
    if (!ImportUnlocked(record, record->keyData, record->keyDataLength)) return -7;
  }
  *length = comkey_blob::HeadBytes + r.at + comkey_blob::CrcBytes;
  return static_cast<int>(*length);
}

int ComPrivateKey_FromBuffer(ComPrivateKey* record, Buffer* buffer)
{
  return comkey_blob::ReadFromBuffer(record, buffer, ComPrivateKey_FromBytes);
}

const char* ComPrivateKey_GetPath(const char* id)
{
  return comkey_blob::KeyStorePath(s_pathBuffer, sizeof s_pathBuffer, id, ".private");
}

namespace {

bool BlobComplete(const uint8_t* bytes, size_t size)
{
  return comkey_blob::Complete(bytes, size, ComPrivateKey_CrcSeed);
}

}  // namespace

int ComPrivateKey_LoadFromFile(ComPrivateKey* record, const char* path)
{
  std::string own;
  if (!path) path = (own = ComPrivateKey_GetPath(record->id.text)).c_str();
  uint8_t bytes[ComKey_FileMax];
  Wipe<uint8_t> wipeBytes{bytes, sizeof bytes};
  size_t count = 0;
  if (const int rc = comkey_blob::ReadKeyFile(path, BlobComplete, bytes, sizeof bytes, &count); rc != 0) return rc;
  size_t length = count;
  return ComPrivateKey_FromBytes(record, bytes, &length) < 0 ? -5 : 0;
}

int ComPrivateKey_SaveToFile(ComPrivateKey* record, const char* path)
{
  std::string own;
  if (!path) path = (own = ComPrivateKey_GetPath(record->id.text)).c_str();
  return comkey_blob::SaveBlob(path, WriteBlob, record, static_cast<int>(ComPrivateKey_FileMode));
}

int ComPrivateKey_Save(ComPrivateKey* record) { return ComPrivateKey_SaveToFile(record, nullptr); }

int ComPrivateKey_GetHash(ComPrivateKey* record, uint8_t out[16])
{
  return comkey_blob::HashBlob(out, WriteBlob, record);
}

int ComPrivateKey_Lock(ComPrivateKey* record)
{
  if (const int rc = CheckLockable(record); rc != 0) return rc;
  uint8_t wrap[wrap_key_Bytes];
  Wipe<uint8_t> wipeWrap{wrap, sizeof wrap};
  if (const int rc = wrap_key_read(record->id.text, wrap); rc != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Failed to get wrap key: %i", rc);
    return -3;
  }
  return SealKeyData(record, ComPrivateKey_Lock_WrapKey, 0, -4, [&](const uint8_t* salt, EMC_AESKey* aes) {
    return EMC_AESKeyGenerateKey(wrap, salt, ComPrivateKey_SaltBytes, ComPrivateKey_Lock1Iterations, aes);
  });
}

int ComPrivateKey_LockWithPassphrase(ComPrivateKey* record, const char* passphrase)
{
  return LockWithPassphraseMd5(record, passphrase);
}

int ComPrivateKey_LockWithPassphraseType(ComPrivateKey* record, const char* passphrase, int type, uint32_t iterations)
{
  if (type == ComPrivateKey_Lock_WrapKey) return LockWithPassphraseMd5(record, passphrase);
  if (type != ComPrivateKey_Lock_Passphrase) return -6;
  if (iterations == 0) iterations = ComPrivateKey_Lock2DefaultIterations;
  if (iterations < ComPrivateKey_Lock2MinIterations) return -6;
  if (const int rc = CheckLockable(record); rc != 0) return rc;
  if (!passphrase || !*passphrase) return -3;
  return SealKeyData(record, ComPrivateKey_Lock_Passphrase, iterations, -7, [&](const uint8_t* salt, EMC_AESKey* aes) {
    return DeriveSha256(passphrase, salt, iterations, aes);
  });
}

ComKey* ComPrivateKey_SoftUnlock(ComPrivateKey* record) { return UnlockRecord(record, false); }

ComKey* ComPrivateKey_Unlock(ComPrivateKey* record) { return UnlockRecord(record, true); }

ComKey* ComPrivateKey_UnlockWithPassphrase(ComPrivateKey* record, const char* passphrase, int hard)
{
  if (!IsLocked(record)) return ImportUnlocked(record, record->keyData, record->keyDataLength);
  if (!passphrase || !*passphrase) return nullptr;
  EMC_AESKey aes{};
  Wipe<EMC_AESKey> wipeKey{&aes, sizeof aes};
  if (record->lockType == ComPrivateKey_Lock_Passphrase) {
    if (BelowIterationFloor(record)) return nullptr;
    if (DeriveSha256(passphrase, record->salt, record->iterations, &aes) != 0) return nullptr;
  } else if (EMC_AESKeyGenerateKeyFromPassphrase(passphrase, record->salt, sizeof record->salt,
                                                 ComPrivateKey_Lock1Iterations, &aes) != 0) {
    return nullptr;
  }
  std::memcpy(aes.iv, record->iv, sizeof aes.iv);
  return OpenKeyData(record, &aes, hard != 0);
}

void ComPrivateKey_SoftLock(ComPrivateKey* record) { ComKey_DisposePtr(&record->unlockedKey); }

void ComPrivateKey_Dispose(ComPrivateKey* record)
{
  if (!record) return;
  ComKey_DisposePtr(&record->unlockedKey);
  Memory_SetZero(record->keyData, sizeof record->keyData);
  if (record->allocated) WAllocator_Free(record);
}

void ComPrivateKey_DisposePtr(ComPrivateKey** record)
{
  if (!record || !*record) return;
  ComPrivateKey_Dispose(*record);
  *record = nullptr;
}
