#include "Libs/MD5File.h"

#include <cstring>

#include "Libs/File.h"
#include "Libs/MD5.h"
#include "Libs/wString.h"

int MD5_ValidateFile(const char* path, const uint8_t* expected)
{
  uint8_t digest[MD5_DIGEST_SIZE];
  if (File_Hash(nullptr, path, digest) != 0) return MD5_FILE_UNREADABLE;
  return std::memcmp(digest, expected, MD5_DIGEST_SIZE) == 0 ? 1 : 0;
}

int MD5_CompareFiles(const char* pathA, const char* pathB)
{
  uint8_t a[MD5_DIGEST_SIZE] = {};
  uint8_t b[MD5_DIGEST_SIZE] = {};
  if (File_Hash(nullptr, pathA, a) != 0) std::memset(a, 0, sizeof a);
  if (File_Hash(nullptr, pathB, b) != 0) std::memset(b, 0, sizeof b);
  return std::memcmp(a, b, MD5_DIGEST_SIZE);
}

const char* MD5_HashFileToString(const char* path)
{
  uint8_t digest[MD5_DIGEST_SIZE] = {};
  if (File_Hash(nullptr, path, digest) != 0) std::memset(digest, 0, sizeof digest);
  return hex_toString(digest, MD5_DIGEST_SIZE);
}
