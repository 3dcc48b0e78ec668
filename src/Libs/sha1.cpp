#include "Libs/sha1.h"

#include "Libs/Memory.h"
#include "Libs/ShaBlocks.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>

void sha1_init(Sha1Context* context)
{
  static constexpr uint32_t kInitial[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::copy(std::begin(kInitial), std::end(kInitial), context->state);
  context->bitCount[0] = context->bitCount[1] = 0;
  context->fill = 0;
}

void sha1_transform(Sha1Context* context)
{
  uint32_t w[80];
  for (int i = 0; i < 16; ++i)
    Memory_ParseUInt32(context->buffer + 4 * i, &w[i]);
  for (int i = 16; i < 80; ++i)
    w[i] = std::rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);

  uint32_t a = context->state[0], b = context->state[1], c = context->state[2], d = context->state[3],
           e = context->state[4];
  for (int i = 0; i < 80; ++i) {
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    const uint32_t t = std::rotl(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = std::rotl(b, 30);
    b = a;
    a = t;
  }
  context->state[0] += a;
  context->state[1] += b;
  context->state[2] += c;
  context->state[3] += d;
  context->state[4] += e;
}

void sha1_update(Sha1Context* context, const void* bytes, size_t count)
{
  ShaBlocks_Update<Sha1Context, sha1_transform>(context, bytes, count);
}

void sha1_final(Sha1Context* context, uint8_t* result)
{
  ShaBlocks_Pad<Sha1Context, sha1_transform>(context);
  for (int i = 0; i < 5; ++i)
    Memory_UInt32ToBuffer(&context->state[i], result + 4 * i);
  Memory_SetZero(context, sizeof *context);
}

void VornCore_hmac_sha1(const uint8_t* key, size_t keyLength, const uint8_t* message, size_t messageLength,
                        uint8_t* result, size_t resultLength)
{
  uint8_t keyBlock[SHA1_BLOCK_SIZE] = {};
  Sha1Context context;
  if (keyLength > SHA1_BLOCK_SIZE) {
    sha1_init(&context);
    sha1_update(&context, key, keyLength);
    sha1_final(&context, keyBlock);
  } else if (keyLength > 0) {
    std::memcpy(keyBlock, key, keyLength);
  }

  uint8_t pad[SHA1_BLOCK_SIZE];
  uint8_t mac[SHA1_DIGEST_SIZE];
  for (int i = 0; i < SHA1_BLOCK_SIZE; ++i)
    pad[i] = keyBlock[i] ^ 0x36;
  sha1_init(&context);
  sha1_update(&context, pad, sizeof pad);
  sha1_update(&context, message, messageLength);
  sha1_final(&context, mac);

  for (int i = 0; i < SHA1_BLOCK_SIZE; ++i)
    pad[i] = keyBlock[i] ^ 0x5C;
  sha1_init(&context);
  sha1_update(&context, pad, sizeof pad);
  sha1_update(&context, mac, sizeof mac);
  sha1_final(&context, mac);

  if (resultLength > 0) {
    std::memset(result, 0, resultLength);
    std::memcpy(result, mac, std::min<size_t>(resultLength, SHA1_DIGEST_SIZE));
  }
  Memory_SetZero(keyBlock, sizeof keyBlock);
  Memory_SetZero(pad, sizeof pad);
  Memory_SetZero(mac, sizeof mac);
}
