// MD5 (RFC 1321): derived UUIDs, key hashes, file checks and HTTP digest authentication.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int MD5_DIGEST_SIZE = 16;
constexpr int MD5_BLOCK_SIZE = 64;

struct MD5Context {
  uint32_t count[2];  // bytes hashed so far: low word, high word
  uint32_t state[4];  // chaining words A, B, C, D
  uint8_t buffer[MD5_BLOCK_SIZE];
};

void MD5_Init(MD5Context* context);
void MD5_Update(MD5Context* context, const void* bytes, size_t count);
// Writes the 16-byte digest and zeroes the whole context.
void MD5_Final(uint8_t* result, MD5Context* context);

// The MD5 of the bytes as 32 lower-case hex digits in g_StringBuffer (valid until the
// buffer's next use).
const char* MD5_HashToString(const void* bytes, size_t count);

// Result of MD5_ValidateFile for a file that cannot be hashed.
constexpr int MD5_FILE_UNREADABLE = 255;

// Hashes the file (File_Hash): 1 when its digest equals expected, 0 when it differs,
// MD5_FILE_UNREADABLE when it cannot be hashed.
int MD5_ValidateFile(const char* path, const uint8_t* expected);
// Byte-wise comparison of the two files' digests, 0 when equal; a file that cannot be
// hashed counts as the all-zero digest.
int MD5_CompareFiles(const char* pathA, const char* pathB);
// The file's digest as hex text in g_StringBuffer (all zeros when it cannot be hashed).
const char* MD5_HashFileToString(const char* path);
