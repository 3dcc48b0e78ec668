#include "Libs/uuid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr const char* kText = "a3d1e733-06cb-4741-8570-15393e262402";
const Bytes kBytes = {0xa3, 0xd1, 0xe7, 0x33, 0x06, 0xcb, 0x47, 0x41, 0x85, 0x70, 0x15, 0x39, 0x3e, 0x26, 0x24, 0x02};

Bytes BytesOf(const uuid& u) { return Bytes(u.bytes, u.bytes + UUID_SIZE); }

// A uuid filled with a recognisable pattern, to see whether an operation touched it.
uuid Marked()
{
  uuid u;
  std::memset(u.bytes, 0x11, UUID_SIZE);
  uuid_Update(&u);
  return u;
}

uuid FromText(const char* text)
{
  uuid u;
  EXPECT_EQ(uuid_Parse(&u, text), 0) << text;
  return u;
}

}  // namespace

TEST(Uuid, ParseAcceptsCanonicalTextsAndRefreshesTheText)
{
  struct Case {
    std::string text;
    int parse;
  };
  const Case cases[] = {
      {kText, 0},
      {"A3D1E733-06CB-4741-8570-15393E262402", 0},  // upper case gives the same bytes
      {std::string(kText) + ")", 0},                // as inside "UUID(...)"
  };
  for (const auto& c : cases) {
    uuid u = Marked();
    ASSERT_EQ(uuid_Parse(&u, c.text.c_str()), c.parse) << c.text;
    EXPECT_EQ(BytesOf(u), kBytes) << c.text;
    EXPECT_STREQ(u.text, kText) << c.text;
    EXPECT_EQ(uuid_tryParse(&u, c.text.c_str()), 1);
  }
}

TEST(Uuid, ParseRejectsBadTextsAndLeavesTheUuidAlone)
{
  const char* cases[] = {
      "a3d1e73306cb4741857015393e262402",        // no dashes
      "a3d1e733-06cb-4741-8570-15393e26240",     // 35 characters
      "a3d1e733-06cb-4741-8570-15393e26240z",    // not hex at the end
      "g3d1e733-06cb-4741-8570-15393e262402",    // not hex at the start
      "a3d1e733-06cb47418570-15393e262402xxxx",  // dashes in the wrong places
      "",
      nullptr,
  };
  for (const char* text : cases) {
    uuid u = Marked();
    const uuid before = u;
    EXPECT_EQ(uuid_Parse(&u, text), 1) << (text ? text : "(none)");
    EXPECT_EQ(uuid_tryParse(&u, text), 0);
    EXPECT_EQ(std::memcmp(&u, &before, sizeof u), 0) << (text ? text : "(none)");
  }
}

TEST(Uuid, LowLevelParserReportsWhereItStopped)
{
  struct Case {
    const char* text;
    int result;
  };
  const Case cases[] = {
      {kText, 36},
      {"a3d1e733-06cb-4741-8570-15393e26240", UUID_PARSE_TOO_SHORT},
      {"a3d1e73306cb4741857015393e262402abcd", UUID_PARSE_NO_DASH},
      {"a3d1e733-06cb-4741-8570-15393e2624zz", UUID_PARSE_NOT_HEX},
      {"a3d1e733-06cb4741857015393e262402xxx", 33},  // one dash: 16 bytes in 33 characters
  };
  for (const auto& c : cases) {
    uuid u = Marked();
    EXPECT_EQ(uuid_ParseL(&u, c.text), c.result) << c.text;
  }
}

TEST(Uuid, ValidateWantsExactlyTheDashedHexForm)
{
  struct Case {
    const char* text;
    int valid;
  };
  const Case cases[] = {
      {kText, 1},
      {"A3D1E733-06CB-4741-8570-15393E262402", 1},
      {"a3d1e733-06cb-4741-8570-15393e262402)", 0},
      {"a3d1e73306cb4741857015393e262402", 0},
      {"a3d1e733-06cb-4741-8570_15393e262402", 0},
      {"a3d1e733-06cb-4741-8570-15393e26240g", 0},
      {"", 0},
      {nullptr, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(uuid_Validate(c.text), c.valid) << (c.text ? c.text : "(none)");

  uint8_t zero[16] = {};
  EXPECT_EQ(uuid_ValidateData(kBytes.data(), 16), 1);
  EXPECT_EQ(uuid_ValidateData(kBytes.data(), 15), 0);
  EXPECT_EQ(uuid_ValidateData(zero, 16), 0);
}

TEST(Uuid, SettersKeepTheTextInStepWithTheBytes)
{
  uuid u;
  uuid_Clear(&u);
  EXPECT_EQ(uuid_IsEmpty(&u), 1);
  EXPECT_STREQ(u.text, "00000000-0000-0000-0000-000000000000");

  uuid_Set(&u, kBytes.data());
  EXPECT_STREQ(u.text, kText);
  EXPECT_EQ(uuid_IsEmpty(&u), 0);
  EXPECT_EQ(uuid_GetData(&u), reinterpret_cast<uint8_t*>(&u));

  uuid other;
  uuid_Clear(&other);
  uuid_Copy(&other, &u);  // a uuid is also its 16 bytes
  EXPECT_EQ(uuid_Compare(&u, &other), 0);

  const uint8_t head[2] = {0xff, 0xee};
  uuid_SetData(&other, head, 2);
  EXPECT_STREQ(other.text, "ffeee733-06cb-4741-8570-15393e262402");
  uuid_SetData(&other, kBytes.data(), 40);  // at most 16 bytes are taken
  EXPECT_STREQ(other.text, kText);

  uint8_t out[16];
  uuid_Export(out, &u);
  EXPECT_EQ(Bytes(out, out + 16), kBytes);

  char plain[33];
  EXPECT_EQ(uuid_ToStringEx(kBytes.data(), plain), 0);
  EXPECT_STREQ(plain, "a3d1e73306cb4741857015393e262402");
}

TEST(Uuid, CompareOrdersByteWise)
{
  const uuid low = FromText("00000000-0000-0000-0000-0000000000ff");
  const uuid high = FromText("01000000-0000-0000-0000-000000000000");
  EXPECT_LT(uuid_Compare(&low, &high), 0);
  EXPECT_GT(uuid_Compare(&high, &low), 0);
  EXPECT_EQ(uuid_Compare(&low, &low), 0);
}

TEST(Uuid, GenerateGivesDistinctVersion4Uuids)
{
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    uuid u;
    uuid_Generate(&u);
    EXPECT_EQ(u.bytes[6] >> 4, 4);
    EXPECT_EQ(u.bytes[8] & 0xC0, 0x80);
    EXPECT_EQ(uuid_Validate(u.text), 1);
    seen.insert(u.text);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(Uuid, HashUuidIsTheBareMd5OfTheText)
{
  uuid a, b;
  uuid_GenerateHash(&a, "abc");
  uuid_GenerateHash(&b, "abc");
  EXPECT_STREQ(a.text, "90015098-3cd2-4fb0-d696-3f7d28e17f72");  // no version bits set
  EXPECT_EQ(uuid_Compare(&a, &b), 0);
}

TEST(Uuid, Version5MatchesRfc4122)
{
  const uuid dns = FromText("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  const uuid url = FromText("6ba7b811-9dad-11d1-80b4-00c04fd430c8");
  struct Case {
    const uuid* ns;
    std::string name;
    const char* expected;
  };
  const Case cases[] = {
      {&dns, "python.org", "886313e1-3b8a-5372-9b90-0c9aee199e5d"},
      {&dns, "", "4ebd0208-8328-5d69-8c44-ec50939c0967"},  // the namespace alone
      {&url, "http://vorn.example/a", "4af067dc-c55b-56f9-8edf-7a8f1a2854d7"},
  };
  for (const auto& c : cases) {
    uuid u;
    ASSERT_EQ(
        uuid_GenerateV5(&u, c.ns, reinterpret_cast<const uint8_t*>(c.name.data()), static_cast<int>(c.name.size())), 0);
    EXPECT_STREQ(u.text, c.expected) << c.name;
  }
  uuid u;
  EXPECT_EQ(uuid_GenerateV5(&u, &dns, nullptr, 0), 0);
  EXPECT_STREQ(u.text, "4ebd0208-8328-5d69-8c44-ec50939c0967");
}

TEST(Uuid, Version5RejectsMissingArguments)
{
  const uuid dns = FromText("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  const uint8_t name[] = {'a', 'b', 'c'};
  uuid u;
  EXPECT_EQ(uuid_GenerateV5(&u, &dns, nullptr, 3), -1);
  EXPECT_EQ(uuid_GenerateV5(&u, &dns, name, -1), -1);
  EXPECT_EQ(uuid_GenerateV5(&u, nullptr, name, 3), -1);
  EXPECT_EQ(uuid_GenerateV5(nullptr, &dns, name, 3), -1);
}
