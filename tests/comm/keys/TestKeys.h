// Keys shared by the key tests: generated once per test program (generation is slow
// under the sanitizers), plus helpers to run openssl against files in a temp folder.
#pragma once

#include "Libs/Communication/ComKey.h"

#include <cstdint>
#include <string>
#include <vector>

namespace keys_test {

using Bytes = std::vector<uint8_t>;

// Private keys made once: 1024 and 2048 bits, and a second 2048-bit one.
ComKey* Private1024();
ComKey* Private2048();
ComKey* OtherPrivate2048();

// DER exports of a key.
Bytes PrivateDer(ComKey* key);
Bytes PublicDer(ComKey* key);

// A fresh public-only record of a private key (caller disposes with ComKey_DisposePtr).
ComKey* PublicOf(ComKey* key);

Bytes ToBytes(const std::string& s);
std::string ToString(const Bytes& b);

// The key blobs' CRC-16 computed bit by bit (reflected 0x8408, register from the seed,
// result = seed AND NOT register), independent of the table-driven one.
uint16_t Crc16(uint16_t seed, const uint8_t* bytes, size_t count);

// A blob assembled field by field: version, N, body, CRC over the body.
struct BlobBuilder {
  Bytes body;
  BlobBuilder& U8(uint8_t v)
  {
    body.push_back(v);
    return *this;
  }
  BlobBuilder& U16(uint16_t v) { return U8(v >> 8).U8(v & 0xFF); }
  BlobBuilder& U32(uint32_t v) { return U16(v >> 16).U16(v & 0xFFFF); }
  BlobBuilder& U64(uint64_t v) { return U32(uint32_t(v >> 32)).U32(uint32_t(v)); }
  BlobBuilder& Raw(const Bytes& b)
  {
    body.insert(body.end(), b.begin(), b.end());
    return *this;
  }
  BlobBuilder& Fill(size_t n, uint8_t v)
  {
    body.insert(body.end(), n, v);
    return *this;
  }
  Bytes Finish(uint8_t version, uint16_t seed) const;
};

// Hex text of bytes and back.
std::string Hex(const Bytes& b);
Bytes FromHex(const std::string& hex);

// Runs a shell command; returns its exit status and fills out with its standard output.
int Shell(const std::string& command, std::string* out = nullptr);

}  // namespace keys_test
