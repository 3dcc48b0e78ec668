// SHA-1 (FIPS 180-4) and HMAC-SHA1 (RFC 2104), for the booking-system token.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int SHA1_DIGEST_SIZE = 20;
constexpr int SHA1_BLOCK_SIZE = 64;

struct Sha1Context {
  uint32_t state[5];     // chaining words
  uint32_t bitCount[2];  // bits hashed so far: low word, high word
  uint8_t buffer[SHA1_BLOCK_SIZE];
  uint32_t fill;  // bytes waiting in buffer
};

void sha1_init(Sha1Context* context);
void sha1_update(Sha1Context* context, const void* bytes, size_t count);
// Writes the 20-byte digest (big-endian words) and zeroes the context.
void sha1_final(Sha1Context* context, uint8_t* result);
// Compresses the context's full block buffer into the chaining words.
void sha1_transform(Sha1Context* context);

// HMAC-SHA1 of message under key (a key longer than 64 bytes is replaced by its SHA-1).
// The result area is zeroed over its whole length and the first min(resultLength, 20)
// bytes of the MAC are copied into it.
void VornCore_hmac_sha1(const uint8_t* key, size_t keyLength, const uint8_t* message, size_t messageLength,
                        uint8_t* result, size_t resultLength);
