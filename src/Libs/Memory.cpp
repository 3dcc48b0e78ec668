#include "Libs/Memory.h"

#include <bit>
#include <cstring>
#include <type_traits>

namespace {

// Unsigned twin of an integer type, so that shifts never touch a sign bit.
template <typename T>
using Bits = std::make_unsigned_t<T>;

template <typename T, int Width = sizeof(T)>
int WriteBE(T value, uint8_t* destination)
{
  const auto bits = static_cast<Bits<T>>(value);
  for (int i = 0; i < Width; ++i)
    destination[i] = static_cast<uint8_t>(bits >> (8 * (Width - 1 - i)));
  return Width;
}

template <typename T, int Width = sizeof(T)>
int WriteLE(T value, uint8_t* destination)
{
  const auto bits = static_cast<Bits<T>>(value);
  for (int i = 0; i < Width; ++i)
    destination[i] = static_cast<uint8_t>(bits >> (8 * i));
  return Width;
}

template <typename T>
int ReadBE(const uint8_t* source, T* value)
{
  Bits<T> bits = 0;
  for (size_t i = 0; i < sizeof(T); ++i)
    bits = static_cast<Bits<T>>((bits << 8) | source[i]);
  *value = static_cast<T>(bits);  // two's complement reading for signed T
  return sizeof(T);
}

}  // namespace

int Memory_SetZero(void* bytes, int count)
{
  // volatile stores so that wiping a secret right before it dies is not optimised away
  auto* p = static_cast<volatile uint8_t*>(bytes);
  for (int i = 0; i < count; ++i)
    p[i] = 0;
  return count;
}

int Memory_Set(void* bytes, uint8_t fill, int count)
{
  if (count > 0) std::memset(bytes, fill, static_cast<size_t>(count));
  return count;
}

int Memory_Copy(void* destination, const void* source, int count)
{
  if (count > 0) std::memmove(destination, source, static_cast<size_t>(count));
  return count;
}

void Memory_CopyS(void* destination, int destinationOffset, const void* source, int sourceOffset, int count)
{
  Memory_Copy(static_cast<uint8_t*>(destination) + destinationOffset,
              static_cast<const uint8_t*>(source) + sourceOffset, count);
}

int Memory_Find(const void* bytes, uint8_t value, int count)
{
  const auto* p = static_cast<const uint8_t*>(bytes);
  for (int i = 0; i < count; ++i)
    if (p[i] == value) return i;
  return -1;
}

int Memory_UInt8ToBuffer(const uint8_t* value, uint8_t* destination) { return WriteBE(*value, destination); }
int Memory_Int8ToBuffer(const int8_t* value, uint8_t* destination) { return WriteBE(*value, destination); }
int Memory_UInt16ToBuffer(const uint16_t* value, uint8_t* destination) { return WriteBE(*value, destination); }
int Memory_Int16ToBuffer(const int16_t* value, uint8_t* destination) { return WriteBE(*value, destination); }
int Memory_UInt24ToBuffer(const uint32_t* value, uint8_t* destination)
{
  return WriteBE<uint32_t, 3>(*value, destination);
}
int Memory_UInt32ToBuffer(const uint32_t* value, uint8_t* destination) { return WriteBE(*value, destination); }
int Memory_Int32ToBuffer(const int32_t* value, uint8_t* destination) { return WriteBE(*value, destination); }
int Memory_UInt64ToBuffer(const uint64_t* value, uint8_t* destination) { return WriteBE(*value, destination); }
int Memory_Int64ToBuffer(const int64_t* value, uint8_t* destination) { return WriteBE(*value, destination); }

int Memory_ParseUInt8(const uint8_t* source, uint8_t* value) { return ReadBE(source, value); }
int Memory_ParseInt8(const uint8_t* source, int8_t* value) { return ReadBE(source, value); }
int Memory_ParseUInt16(const uint8_t* source, uint16_t* value) { return ReadBE(source, value); }
int Memory_ParseInt16(const uint8_t* source, int16_t* value) { return ReadBE(source, value); }
int Memory_ParseUInt32(const uint8_t* source, uint32_t* value) { return ReadBE(source, value); }
int Memory_ParseInt32(const uint8_t* source, int32_t* value) { return ReadBE(source, value); }
int Memory_ParseUInt64(const uint8_t* source, uint64_t* value) { return ReadBE(source, value); }
int Memory_ParseInt64(const uint8_t* source, int64_t* value) { return ReadBE(source, value); }

int Memory_UInt16ToBufferLE(const uint16_t* value, uint8_t* destination) { return WriteLE(*value, destination); }
int Memory_Int16ToBufferLE(const int16_t* value, uint8_t* destination) { return WriteLE(*value, destination); }
int Memory_UInt24ToBufferLE(const uint32_t* value, uint8_t* destination)
{
  return WriteLE<uint32_t, 3>(*value, destination);
}
int Memory_UInt32ToBufferLE(const uint32_t* value, uint8_t* destination) { return WriteLE(*value, destination); }
int Memory_Int32ToBufferLE(const int32_t* value, uint8_t* destination) { return WriteLE(*value, destination); }
int Memory_UInt64ToBufferLE(const uint64_t* value, uint8_t* destination) { return WriteLE(*value, destination); }
int Memory_Int64ToBufferLE(const int64_t* value, uint8_t* destination) { return WriteLE(*value, destination); }

int Memory_Float32ToBuffer(const float* value, uint8_t* destination)
{
  return WriteBE(std::bit_cast<uint32_t>(*value), destination);
}

int Memory_ParseFloat32(const uint8_t* source, float* value)
{
  uint32_t bits;
  ReadBE(source, &bits);
  *value = std::bit_cast<float>(bits);
  return 4;
}

int Memory_Double64ToBuffer(const double* value, uint8_t* destination)
{
  return WriteBE(std::bit_cast<uint64_t>(*value), destination);
}

int Memory_ParseDouble64(const uint8_t* source, double* value)
{
  uint64_t bits;
  ReadBE(source, &bits);
  *value = std::bit_cast<double>(bits);
  return 8;
}

int Memory_ParseRealFloat32LE(const uint8_t* source, float* value)
{
  uint32_t bits;
  Memory_ParseUInt32LE(source, &bits);
  *value = std::bit_cast<float>(bits);
  return 4;
}

int Memory_Float32ToBufferLE(const float* value, uint8_t* destination)
{
  return WriteLE(std::bit_cast<uint32_t>(*value), destination);
}

int Memory_Double64ToBufferLE(const double* value, uint8_t* destination)
{
  return WriteLE(std::bit_cast<uint64_t>(*value), destination);
}

int Memory_ParseDouble64LE(const uint8_t* source, double* value)
{
  uint64_t bits;
  Memory_ParseUInt64LE(source, &bits);
  *value = std::bit_cast<double>(bits);
  return 8;
}

int isLittleEndian() { return std::endian::native == std::endian::little ? 1 : 0; }
