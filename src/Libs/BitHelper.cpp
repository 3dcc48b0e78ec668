#include "Libs/BitHelper.h"

#include <array>
#include <cstddef>

int BitHelper_GetBit(uint32_t value, int bit)
{
  return static_cast<int>((value >> (static_cast<unsigned>(bit) % 32)) & 1u);
}

void BitHelper_SetBit(uint8_t* byte, int bit, int bitValue)
{
  const unsigned n = static_cast<unsigned>(bit) % 32;
  if (n > 7) return;
  const auto mask = static_cast<uint8_t>(1u << n);
  *byte = bitValue == 1 ? static_cast<uint8_t>(*byte | mask) : static_cast<uint8_t>(*byte & ~mask);
}

int BitHelper_GetBit16(uint16_t value, int bit)
{
  return static_cast<int>((value >> (static_cast<unsigned>(bit) & 15u)) & 1u);
}

void BitHelper_SetBit16(uint16_t* value, int bit, int bitValue)
{
  const auto mask = static_cast<uint16_t>(1u << (static_cast<unsigned>(bit) & 15u));
  *value = bitValue == 1 ? static_cast<uint16_t>(*value | mask) : static_cast<uint16_t>(*value & ~mask);
}

void BitHelper_printfBits(const uint8_t* bytes, int count)
{
  std::array<char, BitHelper_MaxBitsText + 1> text{};
  int length = 0;
  for (int i = 0; i < count && length < BitHelper_MaxBitsText; ++i)
    for (int b = 0; b < 8 && length < BitHelper_MaxBitsText; ++b)
      text[static_cast<size_t>(length++)] = (bytes[i] >> b) & 1 ? '1' : '0';
  (void)text;
}
