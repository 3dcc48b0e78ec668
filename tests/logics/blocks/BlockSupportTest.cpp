// The one rule by which blocks turn reals into integers: truncation toward zero, saturation
// at the target's range, NaN as 0; never the low bits of a wider integer.
#include "Libs/Logics/Blocks/BlockSupport.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(BlockSupport, RealsBecomeSaturatedIntegers)
{
  struct Row {
    double value;
    int32_t asInt32;
    uint8_t asUInt8;
    uint16_t asUInt16;
  };
  const Row rows[] = {
      {kNaN, 0, 0, 0},
      {2.9, 2, 2, 2},
      {-2.9, -2, 0, 0},
      {-1.0, -1, 0, 0},
      {255.9, 255, 255, 255},
      {256.0, 256, 255, 256},
      {65536.0, 65536, 255, 65535},
      {1e10, INT32_MAX, 255, 65535},
      {-1e10, INT32_MIN, 0, 0},
      {kInf, INT32_MAX, 255, 65535},
      {-kInf, INT32_MIN, 0, 0},
      {4294967296.0 + 5.0, INT32_MAX, 255, 65535},  // low bits would give 5
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    EXPECT_EQ(Logics_ToInteger<int32_t>(row.value), row.asInt32);
    EXPECT_EQ(Logics_ToInteger<uint8_t>(row.value), row.asUInt8);
    EXPECT_EQ(Logics_ToInteger<uint16_t>(row.value), row.asUInt16);
  }
  EXPECT_EQ(Logics_ToInteger<uint32_t>(-1.0), 0u);
  EXPECT_EQ(Logics_ToInteger<uint32_t>(1e300), UINT32_MAX);
}

}  // namespace
