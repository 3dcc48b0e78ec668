#include "Libs/Random.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

TEST(Random, IntegerDrawsStayInsideMinToMaxMinusOne)
{
  std::set<uint16_t> seen;
  for (int i = 0; i < 5000; ++i) {
    const uint16_t v = getRandomUInt16(0, 10000);
    ASSERT_LT(v, 10000);
    seen.insert(v);
    const uint8_t b = getRandomUInt8(10, 13);
    ASSERT_GE(b, 10);
    ASSERT_LE(b, 12);
  }
  EXPECT_GT(seen.size(), 3000u);
}

TEST(Random, EmptyOrInvertedRangeGivesMinInsteadOfDividingByZero)
{
  EXPECT_EQ(getRandomUInt16(7, 7), 7);
  EXPECT_EQ(getRandomUInt8(200, 200), 200);
  EXPECT_EQ(getRandomUInt16(9, 3), 9);
  EXPECT_EQ(getRandomUInt8(9, 3), 9);
}

TEST(Random, FloatDrawsStayInHalfOpenRange)
{
  for (int i = 0; i < 5000; ++i) {
    const float v = getRandomFloat(30, 90);
    ASSERT_GE(v, 30.0f);
    ASSERT_LT(v, 90.0f);
  }
  EXPECT_EQ(getRandomFloat(5, 5), 5.0f);
  EXPECT_EQ(getRandomFloat(5, 4), 0.0f);
}

TEST(Random, BufferFillersWriteExactlyTheCount)
{
  for (int count : {0, 1, 15, 16, 31, 45}) {
    std::vector<uint8_t> bytes(count + 1, 0xEE);
    generateRandom(bytes.data(), count);
    EXPECT_EQ(bytes[count], 0xEE) << count;
    std::fill(bytes.begin(), bytes.end(), 0xEE);
    EXPECT_EQ(Random_Buffer(bytes.data(), count), 0);
    EXPECT_EQ(bytes[count], 0xEE) << count;
  }
}
