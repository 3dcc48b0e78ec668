// Randomness a simulated run repeats: once a program has turned it on with a label, the
// library's random sources (arc4random_buf for keys, IVs and padding, uuid_generate_random for
// identifiers) draw from a stream seeded by that label alone, so that two runs of the same
// simulation make the same keys and send messages of the same sizes. Off, they draw from the
// kernel's random source (getrandom), as the system's do. For simulations only: nothing drawn
// from the stream is secret.
//
// It defines those functions for the whole program (the library is linked statically, so its
// calls come here): a program includes it in one source only.
#pragma once

#include <sys/random.h>
#include <sys/types.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace sim::entropy {

inline bool g_on = false;
inline uint64_t g_state = 0;

// splitmix64: a fast stream with every 64-bit state distinct.
inline uint64_t Next()
{
  uint64_t z = (g_state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

inline void Fill(void* bytes, size_t count)
{
  auto* out = static_cast<uint8_t*>(bytes);
  for (size_t at = 0; at < count; at += sizeof(uint64_t)) {
    const uint64_t word = Next();
    std::memcpy(out + at, &word, std::min(sizeof word, count - at));
  }
}

// From now on the stream seeded by the label (FNV-1a of its bytes).
inline void Enable(std::string_view label)
{
  uint64_t hash = 0xCBF29CE484222325ULL;
  for (const char c : label)
    hash = (hash ^ uint8_t(c)) * 0x100000001B3ULL;
  g_state = hash;
  g_on = true;
}

// The system's randomness, as the functions below give it when the stream is off.
inline void SystemFill(void* bytes, size_t count)
{
  auto* out = static_cast<uint8_t*>(bytes);
  for (size_t at = 0; at < count;)
    if (const ssize_t n = getrandom(out + at, count - at, 0); n > 0) at += size_t(n);
}

}  // namespace sim::entropy

extern "C" void arc4random_buf(void* bytes, size_t count) noexcept
{
  if (sim::entropy::g_on)
    sim::entropy::Fill(bytes, count);
  else
    sim::entropy::SystemFill(bytes, count);
}

extern "C" void uuid_generate_random(uuid_t out)
{
  if (sim::entropy::g_on)
    sim::entropy::Fill(out, sizeof(uuid_t));
  else
    sim::entropy::SystemFill(out, sizeof(uuid_t));
  out[6] = uint8_t((out[6] & 0x0F) | 0x40);  // version 4
  out[8] = uint8_t((out[8] & 0x3F) | 0x80);  // RFC 4122 variant
}
