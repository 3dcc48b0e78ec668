// Byte-order codecs and raw memory helpers.
//
// Every binary format of the program puts its integers and reals through these codecs,
// big-endian unless the name ends in LE. They work with shifts only, so the result does
// not depend on the processor's byte order. Every codec returns the number of bytes it
// wrote or read, so that callers walk a record by adding the results to their offset.
// Reads never fail and never look past their width.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

// Zeroes count bytes (also to wipe secrets); returns count.
int Memory_SetZero(void* bytes, int count);
// Fills count bytes with fill; returns count.
int Memory_Set(void* bytes, uint8_t fill, int count);
// Copies count bytes from source to destination; returns count.
int Memory_Copy(void* destination, const void* source, int count);
// Copies count bytes from source + sourceOffset to destination + destinationOffset.
void Memory_CopyS(void* destination, int destinationOffset, const void* source, int sourceOffset, int count);
// Position of the first byte equal to value among the first count bytes; -1 when none.
int Memory_Find(const void* bytes, uint8_t value, int count);

// Big-endian writers: most significant byte first. Each returns its width.
int Memory_UInt8ToBuffer(const uint8_t* value, uint8_t* destination);
int Memory_Int8ToBuffer(const int8_t* value, uint8_t* destination);
int Memory_UInt16ToBuffer(const uint16_t* value, uint8_t* destination);
int Memory_Int16ToBuffer(const int16_t* value, uint8_t* destination);
// Writes the low 24 bits of the value (bits 16-23 first); returns 3.
int Memory_UInt24ToBuffer(const uint32_t* value, uint8_t* destination);
int Memory_UInt32ToBuffer(const uint32_t* value, uint8_t* destination);
int Memory_Int32ToBuffer(const int32_t* value, uint8_t* destination);
int Memory_UInt64ToBuffer(const uint64_t* value, uint8_t* destination);
int Memory_Int64ToBuffer(const int64_t* value, uint8_t* destination);

// Big-endian readers; a signed result is the two's-complement reading of the same bytes.
int Memory_ParseUInt8(const uint8_t* source, uint8_t* value);
int Memory_ParseInt8(const uint8_t* source, int8_t* value);
int Memory_ParseUInt16(const uint8_t* source, uint16_t* value);
int Memory_ParseInt16(const uint8_t* source, int16_t* value);
int Memory_ParseUInt32(const uint8_t* source, uint32_t* value);
int Memory_ParseInt32(const uint8_t* source, int32_t* value);
int Memory_ParseUInt64(const uint8_t* source, uint64_t* value);
int Memory_ParseInt64(const uint8_t* source, int64_t* value);

// Little-endian writers: least significant byte first.
int Memory_UInt16ToBufferLE(const uint16_t* value, uint8_t* destination);
int Memory_Int16ToBufferLE(const int16_t* value, uint8_t* destination);
// Writes the low 24 bits of the value (bits 0-7 first); returns 3.
int Memory_UInt24ToBufferLE(const uint32_t* value, uint8_t* destination);
int Memory_UInt32ToBufferLE(const uint32_t* value, uint8_t* destination);
int Memory_Int32ToBufferLE(const int32_t* value, uint8_t* destination);
int Memory_UInt64ToBufferLE(const uint64_t* value, uint8_t* destination);
int Memory_Int64ToBufferLE(const int64_t* value, uint8_t* destination);

// Little-endian readers, inline: digests read sixteen words a block with them. The bytes are
// or-ed in one expression, which compilers turn into a single load where the processor is
// little-endian.
namespace memory_detail {
template <typename T, size_t... I>
inline int ReadLE(const uint8_t* source, T* value, std::index_sequence<I...>)
{
  using Bits = std::make_unsigned_t<T>;
  *value = static_cast<T>(static_cast<Bits>(((static_cast<Bits>(source[I]) << (8 * I)) | ...)));  // two's complement
  return sizeof(T);
}
template <typename T>
inline int ReadLE(const uint8_t* source, T* value)
{
  return ReadLE(source, value, std::make_index_sequence<sizeof(T)>{});
}
}  // namespace memory_detail
inline int Memory_ParseUInt16LE(const uint8_t* source, uint16_t* value) { return memory_detail::ReadLE(source, value); }
inline int Memory_ParseInt16LE(const uint8_t* source, int16_t* value) { return memory_detail::ReadLE(source, value); }
inline int Memory_ParseUInt32LE(const uint8_t* source, uint32_t* value) { return memory_detail::ReadLE(source, value); }
inline int Memory_ParseInt32LE(const uint8_t* source, int32_t* value) { return memory_detail::ReadLE(source, value); }
inline int Memory_ParseUInt64LE(const uint8_t* source, uint64_t* value) { return memory_detail::ReadLE(source, value); }
inline int Memory_ParseInt64LE(const uint8_t* source, int64_t* value) { return memory_detail::ReadLE(source, value); }

// IEEE-754 bit patterns in big-endian byte order (sign and exponent first).
int Memory_Float32ToBuffer(const float* value, uint8_t* destination);
int Memory_ParseFloat32(const uint8_t* source, float* value);
int Memory_Double64ToBuffer(const double* value, uint8_t* destination);
int Memory_ParseDouble64(const uint8_t* source, double* value);
// The IEEE-754 single read in little-endian byte order; returns 4.
int Memory_ParseRealFloat32LE(const uint8_t* source, float* value);
// IEEE-754 bit patterns in little-endian byte order; each returns its width.
int Memory_Float32ToBufferLE(const float* value, uint8_t* destination);
int Memory_Double64ToBufferLE(const double* value, uint8_t* destination);
int Memory_ParseDouble64LE(const uint8_t* source, double* value);

// 1 on a little-endian processor, 0 on a big-endian one (the device: 0).
int isLittleEndian();
