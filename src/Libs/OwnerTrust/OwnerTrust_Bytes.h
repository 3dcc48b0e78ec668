// Byte helpers the ownership records share: little-endian fields of any width and all-zero
// checks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "Libs/uuid.h"

namespace ownertrust_bytes {

inline void PutLE(uint8_t* out, uint64_t value, size_t bytes)
{
  for (size_t i = 0; i < bytes; ++i)
    out[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline uint64_t GetLE(const uint8_t* in, size_t bytes)
{
  uint64_t value = 0;
  for (size_t i = 0; i < bytes; ++i)
    value |= static_cast<uint64_t>(in[i]) << (8 * i);
  return value;
}

inline bool IsZero(std::span<const uint8_t> bytes)
{
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

// A 16-byte id that is missing or all zero.
inline bool IsZeroId(const uint8_t* id) { return !id || IsZero(std::span<const uint8_t>(id, UUID_SIZE)); }

}  // namespace ownertrust_bytes
