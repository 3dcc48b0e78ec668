#include "Libs/sha256.h"

#include "Libs/Memory.h"
#include "Libs/ShaBlocks.h"
#include "Libs/Platform.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

}  // namespace

void sha256_hash_init(Sha256Context* context)
{
  static constexpr uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                           0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::copy(std::begin(kInitial), std::end(kInitial), context->state);
  context->bitCount[0] = context->bitCount[1] = 0;
  context->fill = 0;
}

void sha256_hash_transform(Sha256Context* context)
{
  uint32_t w[64];
  for (int i = 0; i < 16; ++i)
    Memory_ParseUInt32(context->buffer + 4 * i, &w[i]);
  for (int i = 16; i < 64; ++i) {
    const uint32_t s0 = std::rotr(w[i - 15], 7) ^ std::rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = std::rotr(w[i - 2], 17) ^ std::rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }

  uint32_t v[8];
  std::copy(context->state, context->state + 8, v);
  for (int i = 0; i < 64; ++i) {
    const auto [a, b, c, d, e, f, g, h] = v;
    const uint32_t t1 =
        h + (std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
    const uint32_t t2 = (std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    v[7] = g;
    v[6] = f;
    v[5] = e;
    v[4] = d + t1;
    v[3] = c;
    v[2] = b;
    v[1] = a;
    v[0] = t1 + t2;
  }
  for (int i = 0; i < 8; ++i)
    context->state[i] += v[i];
}

void sha256_hash_update(Sha256Context* context, const void* bytes, size_t count)
{
  ShaBlocks_Update<Sha256Context, sha256_hash_transform>(context, bytes, count);
}

void sha256_hash_final(Sha256Context* context, uint8_t* result)
{
  ShaBlocks_Pad<Sha256Context, sha256_hash_transform>(context);
  for (int i = 0; i < 8; ++i)
    Memory_UInt32ToBuffer(&context->state[i], result + 4 * i);
  Memory_SetZero(context, sizeof *context);
}

int sha256_hash_file(const char* path, uint8_t* result)
{
  FILE* file = std::fopen(Platform_Path(path).c_str(), "rb");
  if (!file) return -1;
  Sha256Context context;
  sha256_hash_init(&context);
  uint8_t piece[SHA256_BLOCK_SIZE];
  size_t n;
  while ((n = std::fread(piece, 1, sizeof piece, file)) > 0)
    sha256_hash_update(&context, piece, n);
  // A read error is reported rather than retried: a digest of part of a file is worthless.
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) {
    Memory_SetZero(&context, sizeof context);
    return -1;
  }
  sha256_hash_final(&context, result);
  return 0;
}
