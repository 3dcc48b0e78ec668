#include "Libs/Memory.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Writes the value with the writer, checks count and bytes, reads it back with the reader.
template <typename T, typename Writer, typename Reader>
void CheckRoundTrip(T value, Writer write, Reader read, const Bytes& expected)
{
  std::array<uint8_t, 12> out;
  out.fill(0xEE);
  ASSERT_EQ(write(&value, out.data()), static_cast<int>(expected.size()));
  EXPECT_EQ(Bytes(out.begin(), out.begin() + expected.size()), expected);
  EXPECT_EQ(out[expected.size()], 0xEE) << "wrote past its width";
  T back{};
  ASSERT_EQ(read(expected.data(), &back), static_cast<int>(expected.size()));
  if constexpr (std::is_floating_point_v<T>) {
    if (std::isnan(value)) {
      EXPECT_TRUE(std::isnan(back));
      return;
    }
  }
  EXPECT_EQ(back, value);
}

}  // namespace

TEST(Memory, BigEndianCodecsWriteMostSignificantByteFirstForEveryWidth)
{
  CheckRoundTrip<uint8_t>(0xA5, Memory_UInt8ToBuffer, Memory_ParseUInt8, {0xA5});
  CheckRoundTrip<int8_t>(-2, Memory_Int8ToBuffer, Memory_ParseInt8, {0xFE});
  CheckRoundTrip<uint16_t>(0x1234, Memory_UInt16ToBuffer, Memory_ParseUInt16, {0x12, 0x34});
  CheckRoundTrip<int16_t>(-2, Memory_Int16ToBuffer, Memory_ParseInt16, {0xFF, 0xFE});
  CheckRoundTrip<int16_t>(INT16_MIN, Memory_Int16ToBuffer, Memory_ParseInt16, {0x80, 0x00});
  CheckRoundTrip<uint32_t>(0x12345678, Memory_UInt32ToBuffer, Memory_ParseUInt32, {0x12, 0x34, 0x56, 0x78});
  CheckRoundTrip<int32_t>(-2, Memory_Int32ToBuffer, Memory_ParseInt32, {0xFF, 0xFF, 0xFF, 0xFE});
  CheckRoundTrip<int32_t>(INT32_MIN, Memory_Int32ToBuffer, Memory_ParseInt32, {0x80, 0, 0, 0});
  CheckRoundTrip<uint64_t>(0x0102030405060708, Memory_UInt64ToBuffer, Memory_ParseUInt64, {1, 2, 3, 4, 5, 6, 7, 8});
  CheckRoundTrip<int64_t>(-2, Memory_Int64ToBuffer, Memory_ParseInt64,
                          {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE});
  CheckRoundTrip<int64_t>(INT64_MIN, Memory_Int64ToBuffer, Memory_ParseInt64, {0x80, 0, 0, 0, 0, 0, 0, 0});
}

TEST(Memory, LittleEndianCodecsWriteLeastSignificantByteFirstForEveryWidth)
{
  CheckRoundTrip<uint16_t>(0x1234, Memory_UInt16ToBufferLE, Memory_ParseUInt16LE, {0x34, 0x12});
  CheckRoundTrip<int16_t>(-2, Memory_Int16ToBufferLE, Memory_ParseInt16LE, {0xFE, 0xFF});
  CheckRoundTrip<uint32_t>(0x12345678, Memory_UInt32ToBufferLE, Memory_ParseUInt32LE, {0x78, 0x56, 0x34, 0x12});
  CheckRoundTrip<int32_t>(-2, Memory_Int32ToBufferLE, Memory_ParseInt32LE, {0xFE, 0xFF, 0xFF, 0xFF});
  CheckRoundTrip<uint64_t>(0x0102030405060708, Memory_UInt64ToBufferLE, Memory_ParseUInt64LE, {8, 7, 6, 5, 4, 3, 2, 1});
  CheckRoundTrip<int64_t>(-2, Memory_Int64ToBufferLE, Memory_ParseInt64LE,
                          {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
}

TEST(Memory, SameBytesReadSignedAndUnsigned)
{
  const uint8_t be[] = {0xFF, 0xFE};
  const uint8_t le[] = {0xFE, 0xFF};
  int16_t s;
  uint16_t u;
  EXPECT_EQ(Memory_ParseInt16(be, &s), 2);
  EXPECT_EQ(s, -2);
  EXPECT_EQ(Memory_ParseUInt16(be, &u), 2);
  EXPECT_EQ(u, 65534);
  EXPECT_EQ(Memory_ParseUInt16LE(le, &u), 2);
  EXPECT_EQ(u, 65534);
}

TEST(Memory, TwentyFourBitWritersTakeTheLowBitsOnly)
{
  const uint32_t value = 0xAABBCCDD;
  uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(Memory_UInt24ToBuffer(&value, out), 3);
  EXPECT_EQ(Bytes(out, out + 4), (Bytes{0xBB, 0xCC, 0xDD, 0xEE}));
  std::memset(out, 0xEE, sizeof out);
  EXPECT_EQ(Memory_UInt24ToBufferLE(&value, out), 3);
  EXPECT_EQ(Bytes(out, out + 4), (Bytes{0xDD, 0xCC, 0xBB, 0xEE}));
}

TEST(Memory, RealsTravelAsTheirBigEndianBitPattern)
{
  CheckRoundTrip<float>(1.0f, Memory_Float32ToBuffer, Memory_ParseFloat32, {0x3F, 0x80, 0, 0});
  CheckRoundTrip<float>(-2.5f, Memory_Float32ToBuffer, Memory_ParseFloat32, {0xC0, 0x20, 0, 0});
  CheckRoundTrip<float>(NAN, Memory_Float32ToBuffer, Memory_ParseFloat32, {0x7F, 0xC0, 0, 0});
  CheckRoundTrip<double>(1.0, Memory_Double64ToBuffer, Memory_ParseDouble64, {0x3F, 0xF0, 0, 0, 0, 0, 0, 0});
  CheckRoundTrip<double>(-0.0, Memory_Double64ToBuffer, Memory_ParseDouble64, {0x80, 0, 0, 0, 0, 0, 0, 0});

  const uint8_t le[] = {0, 0, 0x80, 0x3F};
  float f = 0;
  EXPECT_EQ(Memory_ParseRealFloat32LE(le, &f), 4);
  EXPECT_EQ(f, 1.0f);
}

TEST(Memory, RawHelpersReturnTheirCountAndFindTheFirstMatch)
{
  uint8_t bytes[6] = {1, 2, 3, 2, 1, 0};
  EXPECT_EQ(Memory_Find(bytes, 2, 6), 1);
  EXPECT_EQ(Memory_Find(bytes, 0, 5), -1);  // only the first count bytes are searched
  EXPECT_EQ(Memory_Find(bytes, 9, 6), -1);

  uint8_t copy[6] = {};
  EXPECT_EQ(Memory_Copy(copy, bytes, 6), 6);
  EXPECT_EQ(std::memcmp(copy, bytes, 6), 0);
  Memory_CopyS(copy, 4, bytes, 1, 2);
  EXPECT_EQ(Bytes(copy, copy + 6), (Bytes{1, 2, 3, 2, 2, 3}));
  EXPECT_EQ(Memory_Set(copy, 0x7A, 3), 3);
  EXPECT_EQ(Bytes(copy, copy + 6), (Bytes{0x7A, 0x7A, 0x7A, 2, 2, 3}));
  EXPECT_EQ(Memory_SetZero(copy, 6), 6);
  EXPECT_EQ(Bytes(copy, copy + 6), Bytes(6, 0));
}
