// Block buffering and Merkle-Damgard padding shared by SHA-1 and SHA-256: both keep a
// 64-byte block buffer, its fill, a 64-bit bit count in two words and compress whole
// blocks with their transform.
#pragma once

#include "Libs/Memory.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

template <typename Context, void (*Transform)(Context*)>
void ShaBlocks_Update(Context* context, const void* bytes, size_t count)
{
  constexpr uint32_t kBlock = sizeof context->buffer;
  const auto* in = static_cast<const uint8_t*>(bytes);
  const uint64_t bits = ((uint64_t(context->bitCount[1]) << 32) | context->bitCount[0]) + (uint64_t(count) << 3);
  context->bitCount[0] = static_cast<uint32_t>(bits);
  context->bitCount[1] = static_cast<uint32_t>(bits >> 32);
  while (count > 0) {
    const size_t take = std::min<size_t>(count, kBlock - context->fill);
    std::memcpy(context->buffer + context->fill, in, take);
    context->fill += static_cast<uint32_t>(take);
    in += take;
    count -= take;
    if (context->fill == kBlock) {
      Transform(context);
      context->fill = 0;
    }
  }
}

// Pads with 0x80, zeros and the big-endian bit count, compressing the last block(s).
template <typename Context, void (*Transform)(Context*)>
void ShaBlocks_Pad(Context* context)
{
  constexpr uint32_t kBlock = sizeof context->buffer;
  const uint64_t bits = (uint64_t(context->bitCount[1]) << 32) | context->bitCount[0];
  static constexpr uint8_t kPadding[kBlock] = {0x80};
  const uint32_t fill = context->fill;
  ShaBlocks_Update<Context, Transform>(context, kPadding,
                                       fill < kBlock - 8 ? kBlock - 8 - fill : 2 * kBlock - 8 - fill);
  uint8_t length[8];
  Memory_UInt64ToBuffer(&bits, length);
  ShaBlocks_Update<Context, Transform>(context, length, sizeof length);
}
