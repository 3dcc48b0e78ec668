#include "Libs/Communication/ComKeyBlob.h"

#include "Libs/File.h"
#include "Libs/MD5.h"
#include "Libs/VLog/VLog.h"
#include "Libs/crc.h"

#include <sys/stat.h>

#include <cstdio>

namespace comkey_blob {

int CheckHead(const uint8_t* bytes, size_t available, uint16_t seed, uint8_t maxVersion, uint8_t* version,
              uint16_t* bodyLength)
{
  if (!bytes || available < HeadBytes + CrcBytes) return -1;
  Memory_ParseUInt8(bytes, version);
  if (*version == 0 || *version > maxVersion) return -2;
  Memory_ParseUInt16(bytes + 1, bodyLength);
  if (*bodyLength >= available - 4) return -3;
  uint16_t stored = 0;
  Memory_ParseUInt16(bytes + HeadBytes + *bodyLength, &stored);
  if (crc16(seed, bytes + HeadBytes, *bodyLength) != stored) return -4;
  return 0;
}

void PutHead(uint8_t* out, uint8_t version, uint16_t bodyLength)
{
  Memory_UInt8ToBuffer(&version, out);
  Memory_UInt16ToBuffer(&bodyLength, out + 1);
}

void PutCrc(uint8_t* out, uint16_t bodyLength, uint16_t seed)
{
  const uint16_t crc = crc16(seed, out + HeadBytes, bodyLength);
  Memory_UInt16ToBuffer(&crc, out + HeadBytes + bodyLength);
}

bool Complete(const uint8_t* bytes, size_t size, uint16_t seed)
{
  if (!bytes || size < HeadBytes + CrcBytes) return false;
  uint16_t bodyLength = 0, stored = 0;
  Memory_ParseUInt16(bytes + 1, &bodyLength);
  if (size - HeadBytes - CrcBytes < bodyLength) return false;
  Memory_ParseUInt16(bytes + HeadBytes + bodyLength, &stored);
  return bytes[0] != 0 && crc16(seed, bytes + HeadBytes, bodyLength) == stored;
}

int ReadKeyFile(const char* path, bool (*complete)(const uint8_t*, size_t), uint8_t* out, size_t capacity,
                size_t* count)
{
  File_RecoverTmp(path, complete);
  FILE* file = nullptr;
  if (File_Open(&file, path, "r+b") != 0) return -1;
  // The size is taken in 64 bits and only guides how much of the cap to read.
  struct stat st {};
  if (fstat(fileno(file), &st) != 0 || st.st_size <= 0) {
    File_Close(file);
    return -2;
  }
  const size_t want = static_cast<uint64_t>(st.st_size) < capacity ? static_cast<size_t>(st.st_size) : capacity;
  size_t got = 0;
  for (size_t n = 1; got < want && n > 0; got += n)
    n = File_Read(file, out + got, want - got);
  File_Close(file);
  if (got != want) return -4;
  *count = want;
  return 0;
}

int SizeCodeOfBits(uint16_t bits)
{
  switch (bits) {
    case 1024: return 1;
    case 2048: return 2;
    default: return -1;
  }
}

const char* KeyStorePath(char* buffer, size_t size, const char* id, const char* extension)
{
  std::snprintf(buffer, size, "%s/%s%s", ComKey_CertsFolder, id ? id : "", extension);
  return buffer;
}

int CopyMail(char* mail, const char* text)
{
  const size_t length = text ? std::strlen(text) : 0;
  if (length > ComKey_MailMax) return -1;
  std::memcpy(mail, text ? text : "", length + 1);
  return 0;
}

int ReconcileLoaded(const char* tag, const char* idText, uint8_t* keyType, uint8_t expected, ComKey** key)
{
  uint8_t stored = *keyType;
  if (ComKey_KeyType_Reconcile(&stored, expected) != 0) {
    VLOG(VLOG_LEVEL_ERR, tag, "Key %s is type %u, caller expected %u", idText, static_cast<unsigned>(*keyType),
         static_cast<unsigned>(expected));
    ComKey_DisposePtr(key);
    return -4;
  }
  *keyType = stored;
  return 0;
}

int HashBlob(uint8_t out[16], BlobWriter toBytes, void* record)
{
  uint8_t bytes[ComKey_FileMax];
  size_t length = sizeof bytes;
  const bool written = toBytes(record, bytes, &length) > 0;
  if (written) {
    MD5Context md5;
    MD5_Init(&md5);
    MD5_Update(&md5, bytes, length);
    MD5_Final(out, &md5);
  }
  Memory_SetZero(bytes, sizeof bytes);  // a private blob may hold a plain key
  if (!written) {
    std::memset(out, 0, 16);
    return -1;
  }
  return 0;
}

int SaveBlob(const char* path, BlobWriter toBytes, void* record, int mode)
{
  if (std::strlen(path) >= PathMax) return -4;
  uint8_t bytes[ComKey_FileMax];
  size_t length = sizeof bytes;
  const bool written = toBytes(record, bytes, &length) >= 0;
  int rc = -2;
  if (written) {
    if (ComKey_IsInKeyStore(path)) ComKey_CreateKeyStore();
    rc = File_WriteAtomicTmpMode(path, bytes, static_cast<int>(length), mode) == 0 ? 0 : -3;
  }
  Memory_SetZero(bytes, sizeof bytes);  // a private blob may hold a plain key
  return rc;
}

}  // namespace comkey_blob
