// Text helpers and codecs: comparison, duplication, hex and base64.
#include "Libs/WAllocator.h"
#include "Libs/wString.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(TextHelpers, Comparisons)
{
  struct Case {
    const char* a;
    const char* b;
    int n;  // strncmpi length
    bool cmpiEqual;
    bool ncmpiEqual;
  };
  const Case cases[] = {
      {"Abc", "aBC", 3, true, true},
      {"abc", "abd", 2, false, true},  // differs only after n bytes
      {"abc", "abd", 3, false, false},
      {"ab", "abc", 3, false, false},                                            // a ends first
      {"\xC3\x85\xC3\x84\xC3\x96", "\xC3\xA5\xC3\xA4\xC3\xB6", 6, false, true},  // ÅÄÖ vs åäö
      {"\x84", "\xA4", 1, false, false},                                         // folded only after 0xC3
      {"x", "y", 0, false, true},                                                // n 0 compares nothing
      {"x", "y", -3, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(strcmpi(c.a, c.b) == 0, c.cmpiEqual);
    EXPECT_EQ(strncmpi(c.a, c.b, c.n) == 0, c.ncmpiEqual);
  }
  EXPECT_LT(strcmpi("abc", "ABD"), 0);
  EXPECT_GT(strncmpi("b", "A", 1), 0);
}

TEST(TextHelpers, LowerAndEndsWith)
{
  char text[] = "MiXeD 123 \xC3\x84";
  strToLower(text);
  EXPECT_STREQ(text, "mixed 123 \xC3\x84");  // ASCII letters only

  EXPECT_EQ(strEndsWith("config.json", ".json"), 1);
  EXPECT_EQ(strEndsWith("config.json", "config.json"), 1);
  EXPECT_EQ(strEndsWith("json", ".json"), 0);
  EXPECT_EQ(strEndsWith("config.json", ""), 1);
}

TEST(TextHelpers, DuplicateAndReplaceOwnedText)
{
  char* owned = strdup_("old");
  ASSERT_NE(owned, nullptr);
  strset(&owned, "new");
  EXPECT_STREQ(owned, "new");
  strset(&owned, nullptr);  // no text: kept
  EXPECT_STREQ(owned, "new");
  WAllocator_Free(owned);

  char* none = nullptr;
  strset(&none, "first");
  EXPECT_STREQ(none, "first");
  WAllocator_Free(none);
  EXPECT_EQ(strdup_(nullptr), nullptr);
}

TEST(TextHelpers, HexParse)
{
  struct Case {
    const char* text;
    int maximum;
    int result;
    std::vector<uint8_t> bytes;
    int consumed;
  };
  const Case cases[] = {
      {"0a:1B:ff", 8, 3, {0x0A, 0x1B, 0xFF}, 8},
      {"abc", 8, 1, {0xAB}, 2},             // a single last character is not consumed
      {"00112233", 2, 2, {0x00, 0x11}, 4},  // stops at the maximum
      {"", 8, 0, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint8_t out[8] = {};
    int consumed = -1;
    ASSERT_EQ(hex_parse_string(c.text, out, c.maximum, &consumed), c.result);
    EXPECT_EQ(std::vector<uint8_t>(out, out + c.result), c.bytes);
    EXPECT_EQ(consumed, c.consumed);
  }
  uint8_t out[4];
  int consumed = 77;
  EXPECT_EQ(hex_parse_string("zz", out, 4, &consumed), -1);
  EXPECT_EQ(consumed, 77);  // untouched on failure
  EXPECT_EQ(hex_parse_string("01zz", out, 4, nullptr), -1);
}

TEST(TextHelpers, HexToStringLimits)
{
  const std::vector<uint8_t> bytes(2048, 0xA5);
  EXPECT_STREQ(hex_toString(bytes.data(), 0), "");
  EXPECT_STREQ(hex_toString("\x01\xfe", 2), "01fe");
  const char* text = hex_toString(bytes.data(), 2047);
  ASSERT_EQ(text, g_StringBuffer);
  EXPECT_EQ(std::string(text).size(), 4094u);
  EXPECT_EQ(hex_toString(bytes.data(), 2048), nullptr);
}

TEST(TextHelpers, Base64Encode)
{
  struct Case {
    std::string bytes;
    const char* text;
  };
  const Case cases[] = {
      {"", ""},        {"a", "YQ=="},        {"ab", "YWI="},
      {"abc", "YWJj"}, {"abcd", "YWJjZA=="}, {std::string("\xFB\xFF\x00", 3), "+/8A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char out[16];
    const int n = static_cast<int>(c.bytes.size());
    EXPECT_EQ(base64_encode_s(c.bytes.data(), n, out, sizeof(out)), static_cast<int>(std::string(c.text).size()));
    EXPECT_STREQ(out, c.text);
    EXPECT_EQ(base64_length(n), static_cast<int>(std::string(c.text).size()));
  }
  EXPECT_EQ(base64_length(4), 8);
  char out[8];
  EXPECT_EQ(base64_encode_s("abc", 3, out, 4), -1);  // no room for the NUL
  EXPECT_EQ(base64_encode_s("abc", 3, out, 5), 4);
  EXPECT_EQ(base64_encode_s("abc", 3, out, 0), 4);  // the caller vouches for the room
}

TEST(TextHelpers, Base64Decode)
{
  struct Case {
    const char* text;
    int length;  // text length given
    int outSize;
    int result;
    std::string bytes;
  };
  const Case cases[] = {
      {"YWJj", 4, 8, 3, "abc"},
      {"YWI=", 4, 8, 2, "ab"},  // stops at "="
      {"YW=J", 4, 8, 1, "a"},
      {"YQ", 2, 8, 1, "a"},           // partial group of 2
      {"YWJjZ", 5, 8, 3, "abc"},      // one leftover character gives nothing
      {"YWJj!ZGVm", 9, 8, 3, "abc"},  // a foreign character ends the text
      {"YWJjZGVm", 4, 8, 3, "abc"},   // only the given length
      {"+/8A", 4, 8, 3, std::string("\xFB\xFF\x00", 3)},
      {"YWJjZGVm", 8, 4, -1, ""},       // would exceed the output
      {"YWJjZGVm", 8, 0, 6, "abcdef"},  // size 0: the caller vouches for the room
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint8_t out[16] = {};
    const int result = base64_decode_s(c.text, c.length, out, c.outSize);
    EXPECT_EQ(result, c.result);
    if (result >= 0) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out), result), c.bytes);
    }
  }
}

TEST(TextHelpers, Base64DecodeNeverWritesPastTheOutput)
{
  uint8_t out[5] = {0, 0, 0, 0, 0xEE};
  EXPECT_EQ(base64_decode_s("YWJjZGVm", 8, out, 4), -1);
  EXPECT_EQ(out[4], 0xEE);
}

}  // namespace
