// SHA-256 (FIPS 180-4): the digests that session, bundle and manifest signatures sign.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int SHA256_DIGEST_SIZE = 32;
constexpr int SHA256_BLOCK_SIZE = 64;

struct Sha256Context {
  uint8_t buffer[SHA256_BLOCK_SIZE];
  uint32_t fill;         // bytes waiting in buffer
  uint32_t bitCount[2];  // bits hashed so far: low word, high word
  uint32_t state[8];     // chaining words
};

void sha256_hash_init(Sha256Context* context);
void sha256_hash_update(Sha256Context* context, const void* bytes, size_t count);
// Writes the 32-byte digest, big-endian word by word, and zeroes the context.
void sha256_hash_final(Sha256Context* context, uint8_t* result);
// Compresses the context's full block buffer into the chaining words.
void sha256_hash_transform(Sha256Context* context);

// SHA-256 of a whole file: 0, or -1 when it cannot be opened or a read fails.
int sha256_hash_file(const char* path, uint8_t* result);
