#include "Libs/MD5.h"

#include "Libs/Memory.h"
#include "Libs/wString.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

namespace {

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// Step I of the 64. The four words take turns as a, b, c, d: the word written here is the
// next step's b, so their places in v follow from I alone and stay in registers.
template <int I>
inline void Step(uint32_t (&v)[4], const uint32_t (&w)[16])
{
  uint32_t& a = v[(64 - I) % 4];
  const uint32_t b = v[(65 - I) % 4], c = v[(66 - I) % 4], d = v[(67 - I) % 4];
  uint32_t f;
  int g;
  if constexpr (I < 16) {
    f = d ^ (b & (c ^ d));
    g = I;
  } else if constexpr (I < 32) {
    f = c ^ (d & (b ^ c));
    g = (5 * I + 1) % 16;
  } else if constexpr (I < 48) {
    f = b ^ c ^ d;
    g = (3 * I + 5) % 16;
  } else {
    f = c ^ (b | ~d);
    g = (7 * I) % 16;
  }
  a = b + std::rotl(a + f + kSine[I] + w[g], kShift[I / 16][I % 4]);
}

template <int... I>
inline void Steps(uint32_t (&v)[4], const uint32_t (&w)[16], std::integer_sequence<int, I...>)
{
  (Step<I>(v, w), ...);
}

// One compression over a whole 64-byte block; MD5 reads its words little-endian.
void Transform(uint32_t state[4], const uint8_t* block)
{
  uint32_t w[16];
  for (int i = 0; i < 16; ++i)
    Memory_ParseUInt32LE(block + 4 * i, &w[i]);
  uint32_t v[4] = {state[0], state[1], state[2], state[3]};
  Steps(v, w, std::make_integer_sequence<int, 64>{});
  for (int i = 0; i < 4; ++i)
    state[i] += v[i];
}

}  // namespace

void MD5_Init(MD5Context* context)
{
  context->count[0] = context->count[1] = 0;
  context->state[0] = 0x67452301;
  context->state[1] = 0xefcdab89;
  context->state[2] = 0x98badcfe;
  context->state[3] = 0x10325476;
}

void MD5_Update(MD5Context* context, const void* bytes, size_t count)
{
  if (count == 0) return;
  const auto* in = static_cast<const uint8_t*>(bytes);
  size_t fill = context->count[0] % MD5_BLOCK_SIZE;

  const uint64_t total = ((uint64_t(context->count[1]) << 32) | context->count[0]) + count;
  context->count[0] = static_cast<uint32_t>(total);
  context->count[1] = static_cast<uint32_t>(total >> 32);

  if (fill > 0) {
    const size_t take = std::min(count, MD5_BLOCK_SIZE - fill);
    std::memcpy(context->buffer + fill, in, take);
    in += take;
    count -= take;
    fill += take;
    if (fill < MD5_BLOCK_SIZE) return;
    Transform(context->state, context->buffer);
  }
  // Whole blocks straight from the caller's bytes.
  for (; count >= MD5_BLOCK_SIZE; in += MD5_BLOCK_SIZE, count -= MD5_BLOCK_SIZE)
    Transform(context->state, in);
  if (count > 0) std::memcpy(context->buffer, in, count);
}

void MD5_Final(uint8_t* result, MD5Context* context)
{
  const uint64_t bits = ((uint64_t(context->count[1]) << 32) | context->count[0]) << 3;
  const size_t fill = context->count[0] % MD5_BLOCK_SIZE;
  static constexpr uint8_t kPadding[MD5_BLOCK_SIZE] = {0x80};
  MD5_Update(context, kPadding, fill < 56 ? 56 - fill : 120 - fill);
  uint8_t length[8];
  Memory_UInt64ToBufferLE(&bits, length);
  MD5_Update(context, length, sizeof length);
  for (int i = 0; i < 4; ++i)
    Memory_UInt32ToBufferLE(&context->state[i], result + 4 * i);
  Memory_SetZero(context, sizeof *context);
}

const char* MD5_HashToString(const void* bytes, size_t count)
{
  MD5Context context;
  uint8_t digest[MD5_DIGEST_SIZE];
  MD5_Init(&context);
  MD5_Update(&context, bytes, count);
  MD5_Final(digest, &context);
  return hex_toString(digest, MD5_DIGEST_SIZE);
}
