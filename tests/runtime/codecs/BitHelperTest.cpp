#include "Libs/BitHelper.h"

#include <gtest/gtest.h>

TEST(BitHelper, GetBitReadsOneBitWithTheNumberTakenModulo32)
{
  struct Case {
    uint32_t value;
    int bit;
    int expected;
  };
  const Case cases[] = {
      {0x00000001, 0, 1}, {0x00000001, 1, 0}, {0x80000000, 31, 1}, {0x00000002, 33, 1},  // 33 mod 32 = 1
      {0x00000000, 7, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BitHelper_GetBit(c.value, c.bit), c.expected) << c.value << " bit " << c.bit;
}

TEST(BitHelper, SetBitSetsOnlyForOneAndLeavesBitsAbove7Alone)
{
  struct Case {
    uint8_t before;
    int bit;
    int value;
    uint8_t after;
  };
  const Case cases[] = {
      {0x00, 0, 1, 0x01},  {0x00, 7, 1, 0x80},
      {0xFF, 3, 0, 0xF7},  {0x01, 0, 2, 0x00},   // any value other than 1 clears
      {0x5A, 8, 1, 0x5A},                        // bits 8 to 31 leave the byte unchanged
      {0x5A, 31, 0, 0x5A}, {0x00, 33, 1, 0x02},  // 33 mod 32 = 1
  };
  for (const auto& c : cases) {
    uint8_t b = c.before;
    BitHelper_SetBit(&b, c.bit, c.value);
    EXPECT_EQ(b, c.after) << int(c.before) << " bit " << c.bit << " = " << c.value;
  }
}

TEST(BitHelper, SixteenBitHelpersKeepLowBitsInTheLowByte)
{
  struct Case {
    uint16_t before;
    int bit;
    int value;
    uint16_t after;
  };
  const Case cases[] = {
      {0x0000, 9, 1, 0x0200}, {0x0001, 0, 2, 0x0000}, {0x0000, 15, 1, 0x8000},
      {0xFFFF, 8, 0, 0xFEFF}, {0x0000, 7, 1, 0x0080},
  };
  for (const auto& c : cases) {
    uint16_t v = c.before;
    BitHelper_SetBit16(&v, c.bit, c.value);
    EXPECT_EQ(v, c.after) << c.before << " bit " << c.bit;
    EXPECT_EQ(BitHelper_GetBit16(v, c.bit), c.value == 1 ? 1 : 0);
  }
}
