#include "Libs/RealConvert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

TEST(RealConvert, TruncatesSaturatesAndMapsNaNToZero)
{
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    int64_t expected;
  };
  const Case cases[] = {
      {2.9, 2},
      {-2.9, -2},
      {0.0, 0},
      {-0.0, 0},
      {NAN, 0},
      {-NAN, 0},
      {inf, INT64_MAX},
      {-inf, INT64_MIN},
      {9223372036854775808.0, INT64_MAX},   // 2^63 does not fit
      {-9223372036854775808.0, INT64_MIN},  // -2^63 does
      {1e300, INT64_MAX},
      {-1e300, INT64_MIN},
      {9007199254740993.0, 9007199254740992},  // nearest double of 2^53 + 1
  };
  for (const auto& c : cases)
    EXPECT_EQ(RealConvert_ToInt64(c.value), c.expected) << c.value;
}

TEST(RealConvert, NarrowTargetsKeepTheLowBits)
{
  EXPECT_EQ(static_cast<uint8_t>(RealConvert_ToInt64(-1.0)), 255);
  EXPECT_EQ(static_cast<uint8_t>(RealConvert_ToInt64(300.7)), 44);
  EXPECT_EQ(static_cast<int8_t>(RealConvert_ToInt64(200.0)), -56);
  EXPECT_EQ(static_cast<uint32_t>(RealConvert_ToInt64(-1.5)), 0xFFFFFFFFu);
  EXPECT_EQ(static_cast<int32_t>(RealConvert_ToInt64(4294967297.0)), 1);
  EXPECT_EQ(static_cast<uint16_t>(RealConvert_ToInt64(NAN)), 0);
}

TEST(RealConvert, UnsignedSixtyFourBitSaturatesAboveTwoTo63)
{
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    uint64_t expected;
  };
  const Case cases[] = {
      {NAN, 0},
      {2.9, 2},
      {-1.0, UINT64_MAX},
      {-inf, 0x8000000000000000u},
      {9223372036854775808.0, 0x8000000000000000u},
      {1e19, 10000000000000000000u},
      {18446744073709551616.0, UINT64_MAX},  // 2^64
      {inf, UINT64_MAX},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RealConvert_ToUInt64(c.value), c.expected) << c.value;
}

TEST(RealConvert, SinglesTakeInfinityBeyondTheirRange)
{
  constexpr float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(RealConvert_ToFloat(1e300), inf);
  EXPECT_EQ(RealConvert_ToFloat(-1e300), -inf);
  EXPECT_EQ(RealConvert_ToFloat(2.5), 2.5f);
  EXPECT_EQ(RealConvert_ToFloat(std::numeric_limits<float>::max()), std::numeric_limits<float>::max());
  EXPECT_TRUE(std::isnan(RealConvert_ToFloat(NAN)));
}
