#include "Libs/crc.h"

#include <zlib.h>

#include <array>

namespace {

template <typename T>
constexpr std::array<T, 256> ReflectedTable(T polynomial)
{
  std::array<T, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    T r = static_cast<T>(i);
    for (int bit = 0; bit < 8; ++bit)
      r = (r & 1) ? static_cast<T>((r >> 1) ^ polynomial) : static_cast<T>(r >> 1);
    table[i] = r;
  }
  return table;
}

constexpr auto kCrc16Table = ReflectedTable<uint16_t>(0x8408);

}  // namespace

uint16_t crc16(uint16_t seed, const uint8_t* bytes, size_t count)
{
  uint16_t reg = seed;
  for (size_t i = 0; i < count; ++i)
    reg = static_cast<uint16_t>((reg >> 8) ^ kCrc16Table[(reg ^ bytes[i]) & 0xFF]);
  return static_cast<uint16_t>(seed & ~reg);
}

uint16_t crc16_no_table(uint16_t start, const uint8_t* bytes, size_t count)
{
  uint16_t reg = start;
  for (size_t i = 0; i < count; ++i) {
    reg = static_cast<uint16_t>(reg ^ (bytes[i] << 8));
    for (int bit = 0; bit < 8; ++bit)
      reg = (reg & 0x8000) ? static_cast<uint16_t>((reg << 1) ^ 0x1021) : static_cast<uint16_t>(reg << 1);
  }
  return reg;
}

// zlib's CRC-32 is the same checksum, computed several bytes a step.
uint32_t crc32(uint32_t previous, const uint8_t* bytes, size_t count)
{
  return count ? static_cast<uint32_t>(::crc32_z(previous, bytes, count)) : previous;
}
