// MD5 (RFC 1321): derived UUIDs, key hashes and HTTP digest authentication; file checks in
// MD5File.h.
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
