// Helpers of vorn-keytool's commands: whole files, key records and private keys.
#pragma once

#include "Libs/Communication/ComPublicKey.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

namespace keytool {

using Bytes = std::vector<uint8_t>;

inline bool ReadAll(const char* path, Bytes* out)
{
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), {});
  return true;
}

inline bool WriteAll(const char* path, const uint8_t* bytes, size_t length, mode_t mode)
{
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  const bool ok = ::write(fd, bytes, length) == static_cast<ssize_t>(length) && ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

inline int Fail(const char* what)
{
  std::fprintf(stderr, "vorn-keytool: %s\n", what);
  return 1;
}

inline bool LoadRecord(const char* path, ComPublicKey* record)
{
  Bytes blob;
  if (ComPublicKey_Initialize(record, nullptr, 0) != 0 || !ReadAll(path, &blob)) return false;
  size_t length = blob.size();
  return ComPublicKey_FromBytes(record, blob.data(), &length) > 0;
}

inline bool SaveRecord(const char* path, ComPublicKey* record)
{
  uint8_t blob[ComKey_FileMax];
  size_t length = sizeof blob;
  return ComPublicKey_ToBytes(record, blob, &length) > 0 && WriteAll(path, blob, length, 0644);
}

inline bool LoadPrivate(const char* path, ComKey* key)
{
  Bytes der;
  return ComKey_Initialize(key) == 0 && ReadAll(path, &der) && ComKey_FromBytes(key, der.data(), der.size()) == 0;
}

// Fills a version 3 record (id already set) with the public half of the key.
inline bool FillPublicRecord(ComKey* key, int sizeCode, ComPublicKey* record)
{
  uint8_t der[512];
  size_t length = 0;
  if (ComKey_ToBytes(key, ComKey_Form_Public, der, sizeof der, &length) != 0) return false;
  ComPublicKey_SetVersion(record, 3);
  if (ComKey_InitializePtr(&record->key) != 0 || ComKey_FromBytes(record->key, der, length) != 0) return false;
  record->keySize = sizeCode;
  record->keyLength = static_cast<uint16_t>(length);
  return true;
}

}  // namespace keytool

// vorn-keytool bundle ...
int BundleCommand(int argc, char** argv);
