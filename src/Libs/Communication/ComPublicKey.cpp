#include "Libs/Communication/ComPublicKey.h"

#include "Libs/Buffer.h"
#include "Libs/Communication/ComKeyBlob.h"
#include "Libs/Encryption/EMC_RSA.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/Platform.h"
#include "Libs/VLog/VLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* kTag = "ComPublicKey";
constexpr size_t kSignedBytesMax = 2048;
constexpr size_t kIdBytes = 16;

std::string s_masterKeyPath;  // ComPublicKey_SetMasterKeyPath's copy of the path it was given
char s_pathBuffer[comkey_blob::PathMax + 64];

using comkey_blob::Reader;
using comkey_blob::Writer;

uint8_t WrittenVersion(const ComPublicKey* record) { return record->version == 0 ? 2 : record->version; }

// The bytes a signature covers, from the record's fields; their length, or -2 when the key
// cannot be exported.
int SignedBytes(ComPublicKey* record, uint8_t* out)
{
  Writer w{out};
  w.Raw(record->id.bytes, kIdBytes);
  const bool v3 = WrittenVersion(record) == 3;
  const size_t mailLength = std::strlen(record->mail);
  if (v3) {
    w.U8(static_cast<uint8_t>(mailLength));
    w.Raw(record->mail, mailLength);
    w.U8(record->keyType);
  }
  w.U64(record->time);
  size_t derLength = 0;
  if (ComKey_ToBytes(record->key, ComKey_Form_Public, out + w.at, kSignedBytesMax - w.at, &derLength) != 0) return -2;
  return static_cast<int>(w.at + derLength);
}

void ClearSignature(ComPublicKey* record)
{
  uuid_Clear(&record->signerId);
  record->signatureSize = 0;
  std::memset(record->signature, 0, sizeof record->signature);
  record->isSigned = record->isVerified = record->isSelfSigned = 0;
}

bool IsOwnSigner(const ComPublicKey* record)
{
  return std::memcmp(record->signerId.bytes, record->id.bytes, kIdBytes) == 0;
}

// A file of a newer program: a version above ours, or a sound CRC with a key or signature
// size we do not know. Such a file is set aside, not removed.
bool IsFromNewerProgram(int parseResult, uint8_t version)
{
  return (parseResult == -2 && version > ComPublicKey_MaxVersion) || parseResult == -5 || parseResult == -8;
}

int WriteBlob(void* record, uint8_t* bytes, size_t* length)
{
  return ComPublicKey_ToBytes(static_cast<ComPublicKey*>(record), bytes, length);
}

}  // namespace

void ComPublicKey_SetMasterKeyPath(const char* devicePath)
{
  if (!devicePath) {
    g_Settings.masterKeyPath = ComPublicKey_DefaultMasterKeyPath;
    return;
  }
  s_masterKeyPath = devicePath;  // the caller's text need not outlive the call
  g_Settings.masterKeyPath = s_masterKeyPath.c_str();
}

const char* ComPublicKey_GetMasterKeyPath() { return g_Settings.masterKeyPath; }

int ComKey_MasterKey(uint8_t* out, size_t capacity, size_t* length)
{
  FILE* file = std::fopen(Platform_Path(g_Settings.masterKeyPath).c_str(), "rb");
  if (!file) return -1;
  const size_t got = std::fread(out, 1, capacity, file);
  const bool more = std::fgetc(file) != EOF;
  std::fclose(file);
  if (more || got < comkey_blob::HeadBytes + kIdBytes) return -2;
  *length = got;
  return 0;
}

int ComPublicKey_GetMasterUUID(uint8_t out[16])
{
  uint8_t master[ComKey_FileMax];
  size_t length = 0;
  if (ComKey_MasterKey(master, sizeof master, &length) != 0) return -1;
  std::memcpy(out, master + comkey_blob::HeadBytes, kIdBytes);
  return 0;
}

int ComPublicKey_Initialize(ComPublicKey* record, const char* id, uint8_t expectedType)
{
  if (EMC_RSA_InitializeLib() != 0) return -1;
  const uint8_t allocated = record->allocated;
  std::memset(record, 0, sizeof *record);
  record->allocated = allocated;
  uuid_Clear(&record->id);
  uuid_Clear(&record->signerId);
  record->version = 2;
  record->keyType = expectedType;
  if (!id) return 0;

  if (uuid_Parse(&record->id, id) != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "uuid_Parse failed for id: \"%s\"", id);
    return -2;
  }

  uint8_t master[ComKey_FileMax];
  size_t masterLength = 0;
  const bool isMaster = ComKey_MasterKey(master, sizeof master, &masterLength) == 0 &&
                        std::memcmp(master + comkey_blob::HeadBytes, record->id.bytes, kIdBytes) == 0;
  if (isMaster) {
    size_t length = masterLength;
    const int rc = ComPublicKey_FromBytes(record, master, &length);
    if (rc < 0) {
      VLOG(VLOG_LEVEL_ERR, kTag, "ComPublicKey_FromBytes(masterkey): %i", rc);
      return -3;
    }
  } else if (ComPublicKey_LoadFromFile(record, nullptr) != 0) {
    return 0;
  }
  if (comkey_blob::ReconcileLoaded(kTag, record->id.text, &record->keyType, expectedType, &record->key) != 0) return -4;
  return 1;
}

int ComPublicKey_InitializePtr(const char* id, uint8_t expectedType, ComPublicKey** out)
{
  return comkey_blob::InitializeAllocated(
      out, [&](ComPublicKey* record) { return ComPublicKey_Initialize(record, id, expectedType); },
      ComPublicKey_Dispose);
}

int ComPublicKey_IsValid(const ComPublicKey* record) { return record && record->key ? 1 : 0; }

ComKey* ComPublicKey_GetKey(ComPublicKey* record) { return record ? record->key : nullptr; }

int ComPublicKey_SetVersion(ComPublicKey* record, int version)
{
  if (version != 2 && version != 3) return -1;
  record->version = static_cast<uint8_t>(version);
  return 0;
}

int ComPublicKey_SetMail(ComPublicKey* record, const char* mail) { return comkey_blob::CopyMail(record->mail, mail); }

int ComPublicKey_GetBytesSize(const ComPublicKey* record)
{
  if (record->keyLength == 0) return 0;
  int n = record->keyLength + 30 + static_cast<int>(std::strlen(record->mail)) + 1;
  if (WrittenVersion(record) == 3) n += 1;
  if (record->isSigned) n += static_cast<int>(kIdBytes) + ComKey_Sign_Size_Value(record->signatureSize);
  return n;
}

int ComPublicKey_Sign(ComPublicKey* record, uint64_t time, const uint8_t signerId[16], ComKey* signerKey)
{
  if (!record->key) return -1;
  record->time = time;
  uint8_t covered[kSignedBytesMax];
  const int coveredLength = SignedBytes(record, covered);
  if (coveredLength < 0) return -2;
  uint8_t signature[ComKey_SignatureMax];
  size_t length = sizeof signature;
  if (ComKey_CreateSignature(signerKey, covered, static_cast<size_t>(coveredLength), signature, &length) != 0)
    return -3;
  int sizeCode = 0;
  if (length == 128)
    sizeCode = ComKey_Size_1024;
  else if (length == 256)
    sizeCode = ComKey_Size_2048;
  else
    return -4;
  uuid_Set(&record->signerId, signerId);
  std::memcpy(record->signature, signature, length);
  record->signatureSize = sizeCode;
  record->isSigned = 1;
  record->isSelfSigned = IsOwnSigner(record) ? 1 : 0;
  return 0;
}

int ComPublicKey_Verify(ComPublicKey* record, ComKey* signerKey)
{
  if (!record->key) return -1;
  uint8_t covered[kSignedBytesMax];
  const int coveredLength = SignedBytes(record, covered);
  if (coveredLength < 0) return -2;
  if (!record->isSigned) return -5;
  if (ComKey_VerifySignature(signerKey, covered, static_cast<size_t>(coveredLength), record->signature,
                             static_cast<size_t>(ComKey_Sign_Size_Value(record->signatureSize))) != 0)
    return -6;
  record->isVerified = 1;
  record->isSelfSigned = IsOwnSigner(record) ? 1 : 0;
  return 0;
}

int ComPublicKey_ToBytes(ComPublicKey* record, uint8_t* out, size_t* length)
{
  if (!record->key) return -1;
  const int n = ComPublicKey_GetBytesSize(record);
  if (n <= 0 || n > 0xFFFF) return -2;
  const size_t total = static_cast<size_t>(n) + comkey_blob::HeadBytes + comkey_blob::CrcBytes;
  if (!out || *length < total) return -3;

  const uint8_t version = WrittenVersion(record);
  comkey_blob::PutHead(out, version, static_cast<uint16_t>(n));
  Writer w{out, comkey_blob::HeadBytes};
  w.Raw(record->id.bytes, kIdBytes);
  const size_t mailLength = std::strlen(record->mail);
  w.U8(static_cast<uint8_t>(mailLength));
  w.Raw(record->mail, mailLength);
  if (version == 3) w.U8(record->keyType);
  w.U64(record->time);
  w.U16(static_cast<uint16_t>(ComKey_Size_Value(record->keySize)));
  const size_t lengthAt = w.at;
  w.U16(0);
  size_t derLength = 0;
  if (ComKey_ToBytes(record->key, ComKey_Form_Public, out + w.at, *length - w.at, &derLength) != 0) return -4;
  w.at += derLength;
  record->keyLength = static_cast<uint16_t>(derLength);
  Writer{out, lengthAt}.U16(record->keyLength);
  if (record->isSigned) {
    w.U16(static_cast<uint16_t>(ComKey_Size_Value(record->signatureSize)));
    w.Raw(record->signerId.bytes, kIdBytes);
    w.Raw(record->signature, static_cast<size_t>(ComKey_Sign_Size_Value(record->signatureSize)));
  } else {
    w.U16(0);
  }
  if (w.at != static_cast<size_t>(n) + comkey_blob::HeadBytes) return -5;
  comkey_blob::PutCrc(out, static_cast<uint16_t>(n), ComPublicKey_CrcSeed);
  *length = total;
  return static_cast<int>(total);
}

int ComPublicKey_ToBuffer(ComPublicKey* record, Buffer* buffer, size_t* length)
{
  if (!record->key) return -1;
  const int n = ComPublicKey_GetBytesSize(record);
  if (n <= 0) return -2;
  const size_t total = static_cast<size_t>(n) + comkey_blob::HeadBytes + comkey_blob::CrcBytes;
  if (buffer->capacity - buffer->written < total) {
    if (!buffer->ownsMemory || !buffer->autoGrow) return -3;
    if (Buffer_Expand(buffer, total - (buffer->capacity - buffer->written)) != 0) return -4;
  }
  size_t room = buffer->capacity - buffer->written;
  if (ComPublicKey_ToBytes(record, buffer->writeCursor, &room) < 0) return -5;
  if (Buffer_ForwardWrite(buffer, static_cast<uint32_t>(room)) != 0) return -6;
  if (length) *length = room;
  return 0;
}

int ComPublicKey_FromBytes(ComPublicKey* record, const uint8_t* bytes, size_t* length)
{
  uint8_t version = 0;
  uint16_t n = 0;
  if (const int rc =
          comkey_blob::CheckHead(bytes, *length, ComPublicKey_CrcSeed, ComPublicKey_MaxVersion, &version, &n);
      rc != 0)
    return rc;
  record->version = version == 1 ? 2 : version;
  Reader r{bytes + comkey_blob::HeadBytes, n};

  uint8_t id[kIdBytes];
  if (!r.Raw(id, kIdBytes)) return -10;
  uuid_Set(&record->id, id);
  record->mail[0] = '\0';
  if (version >= 2) {
    uint8_t mailLength = 0;
    if (!r.U8(&mailLength)) return -10;
    if (mailLength > ComKey_MailMax && version == 3) return -11;
    const uint8_t* mail = r.Skip(mailLength);
    if (!mail) return -10;
    if (mailLength <= ComKey_MailMax) {
      std::memcpy(record->mail, mail, mailLength);
      record->mail[mailLength] = '\0';
    }
  }
  record->keyType = 0;
  if (version == 3 && !r.U8(&record->keyType)) return -10;
  uint16_t keyBits = 0, derLength = 0;
  if (!r.U64(&record->time) || !r.U16(&keyBits)) return -10;
  const int keySize = comkey_blob::SizeCodeOfBits(keyBits);
  if (keySize < 0) return -5;
  record->keySize = keySize;
  if (!r.U16(&derLength)) return -10;
  const uint8_t* der = r.Skip(derLength);
  if (!der) return -10;
  if (!record->key && ComKey_InitializePtr(&record->key) != 0) return -6;
  if (ComKey_FromBytes(record->key, der, derLength) != 0) return -7;
  // The length this record writes: the key's own RSAPublicKey form, which differs from K
  // when the blob carried another accepted form (SubjectPublicKeyInfo).
  uint8_t canonical[kSignedBytesMax];
  size_t canonicalLength = 0;
  if (ComKey_ToBytes(record->key, ComKey_Form_Public, canonical, sizeof canonical, &canonicalLength) != 0) return -7;
  record->keyLength = static_cast<uint16_t>(canonicalLength);

  ClearSignature(record);
  uint16_t signatureBits = 0;
  if (!r.U16(&signatureBits)) return -10;
  if (signatureBits != 0) {
    const int signatureSize = comkey_blob::SizeCodeOfBits(signatureBits);
    if (signatureSize < 0) return -8;
    uint8_t signer[kIdBytes];
    if (!r.Raw(signer, kIdBytes) ||
        !r.Raw(record->signature, static_cast<size_t>(ComKey_Sign_Size_Value(signatureSize))))
      return -10;
    uuid_Set(&record->signerId, signer);
    record->signatureSize = signatureSize;
    record->isSigned = 1;
    if (IsOwnSigner(record) && ComPublicKey_Verify(record, record->key) != 0)
      record->isVerified = record->isSelfSigned = 0;
  }
  *length = comkey_blob::HeadBytes + r.at + comkey_blob::CrcBytes;
  return static_cast<int>(*length);
}

int ComPublicKey_FromBuffer(ComPublicKey* record, Buffer* buffer)
{
  return comkey_blob::ReadFromBuffer(record, buffer, ComPublicKey_FromBytes);
}

const char* ComPublicKey_GetPath(const char* id)
{
  return comkey_blob::KeyStorePath(s_pathBuffer, sizeof s_pathBuffer, id, ".public");
}

namespace {

bool BlobComplete(const uint8_t* bytes, size_t size)
{
  return comkey_blob::Complete(bytes, size, ComPublicKey_CrcSeed);
}

}  // namespace

int ComPublicKey_LoadFromFile(ComPublicKey* record, const char* path)
{
  std::string own;
  if (!path) path = (own = ComPublicKey_GetPath(record->id.text)).c_str();
  uint8_t bytes[ComKey_FileMax];
  size_t count = 0;
  const int rc = comkey_blob::ReadKeyFile(path, BlobComplete, bytes, sizeof bytes, &count);
  if (rc == -2) File_Remove(path);
  if (rc != 0) return rc;

  size_t length = count;
  const int parsed = ComPublicKey_FromBytes(record, bytes, &length);
  if (parsed >= 0) return 0;
  if (IsFromNewerProgram(parsed, bytes[0])) {
    const std::string aside = std::string(path) + ".bad";
    VLOG(VLOG_LEVEL_WRN, kTag, "Key file %s is of a newer format (%i); set aside as %s", path, parsed, aside.c_str());
    File_Move(path, aside.c_str());
  } else if (File_Remove(path) != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Failed to remove file: %s", path);
  }
  return -5;
}

int ComPublicKey_SaveToFile(ComPublicKey* record, const char* path)
{
  std::string own;
  if (!path) path = (own = ComPublicKey_GetPath(record->id.text)).c_str();
  return comkey_blob::SaveBlob(path, WriteBlob, record, -1);
}

int ComPublicKey_Save(ComPublicKey* record) { return ComPublicKey_SaveToFile(record, nullptr); }

int ComPublicKey_GetHash(ComPublicKey* record, uint8_t out[16])
{
  return comkey_blob::HashBlob(out, WriteBlob, record);
}

int ComPublicKey_GetHashFromFile(const char* id, uint8_t out[16])
{
  return File_Hash(nullptr, ComPublicKey_GetPath(id), out);
}

void ComPublicKey_Dispose(ComPublicKey* record)
{
  if (!record) return;
  ComKey_DisposePtr(&record->key);
  if (record->allocated) WAllocator_Free(record);
}

void ComPublicKey_DisposePtr(ComPublicKey** record)
{
  if (!record || !*record) return;
  ComPublicKey_Dispose(*record);
  *record = nullptr;
}
