// Rights lists: the text codec (reading, matching, removing, setting) and the stored,
// normalised rights text the gate asks.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Rights.h"
#include "OwnerRecords.h"
#include "TestSupport.h"

namespace {

// Upper-case texts U, U1, U2 and their canonical forms u, u1, u2.
const std::string U = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
const std::string u = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
const std::string U1 = "AAAAAAAA-0000-4000-8000-0000000000A1";
const std::string u1 = "aaaaaaaa-0000-4000-8000-0000000000a1";
const std::string U2 = "BBBBBBBB-0000-4000-8000-0000000000B2";
const std::string u2 = "bbbbbbbb-0000-4000-8000-0000000000b2";
const std::string kEveryone = "00000000-0000-0000-0000-000000000000";

uuid Uuid(const std::string& text)
{
  uuid id;
  EXPECT_EQ(uuid_Parse(&id, text.c_str()), 0);
  return id;
}

std::string Stored()
{
  char out[OwnerTrust_RIGHTS_MAX];
  EXPECT_EQ(OwnerTrust_Rights_GetString(out, sizeof out), 0);
  return out;
}

class RightsTest : public ::testing::Test {
protected:
  vorn_test::TempRoot root_;
  vorn_test::OwnershipRecord record_;
};

TEST_F(RightsTest, TextsAreNormalisedAsStored)
{
  const std::string longId(40, 'f');
  struct Case {
    const char* what;
    std::string text;
    int result;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"prefix dropped, upper case lowered", "A-" + U + "#LR!!!;", 0, u + "#LR!!!;"},
      {"every prefix", "G-" + U1 + "#L!!!!;N-" + U2 + "#!R!!!;U-" + U + "#!!W!!;", 0,
       u1 + "#L!!!!;" + u2 + "#!R!!!;" + u + "#!!W!!;"},
      {"a later entry of the same uuid replaces the earlier", U1 + "#L!!!!;" + U2 + "#!R!!!;" + U1 + "#!!W!!;", 0,
       u2 + "#!R!!!;" + u1 + "#!!W!!;"},
      {"denials are kept", U + "#LRWCX;", 0, u + "#LRWCX;"},
      {"a sixth character closes the entry", U + "#LRWCDX;" + U1 + "#L!!!!;", 0, u + "#LRWCD;" + u1 + "#L!!!!;"},
      {"separators and short entries are dropped", ";;" + U + "#LR;" + U1 + "#L!!!!;", 0, u1 + "#L!!!!;"},
      {"entries that are no uuid are dropped", "someone#LRWCD;" + U + "#L!!!!;", 0, u + "#L!!!!;"},
      {"an over-long id ends the reading", longId + "#LRWCD;" + U + "#L!!!!;", 0, ""},
      {"'D' in position 3", U + "#LRWDC;", -1, "kept"},
      {"a letter out of place", U1 + "#L!!!!;" + U + "#RL!!!;", -1, "kept"},
      {"1024 characters", std::string(1024 - 1 - U.size() - 7, ';') + U + "#L!!!!;;", -2, "kept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(OwnerTrust_Rights_SetString((u2 + "#!!!!D;").c_str()), 0);
    vorn_test::LogCapture log;
    EXPECT_EQ(OwnerTrust_Rights_SetString(c.text.c_str()), c.result);
    EXPECT_EQ(Stored(), c.stored == "kept" ? u2 + "#!!!!D;" : c.stored);
    EXPECT_EQ(log.has("SetRights refused: malformed permission slot in the ACL"), c.result == -1);
  }
  // Exactly 1023 characters are read.
  const std::string text1023 = std::string(1023 - U.size() - 7, ';') + U + "#L!!!!;";
  ASSERT_EQ(text1023.size(), 1023u);
  EXPECT_EQ(OwnerTrust_Rights_SetString(text1023.c_str()), 0);
  EXPECT_EQ(Stored(), u + "#L!!!!;");
  const char* data = nullptr;
  uint16_t length = 0;
  OwnerTrust_GetRights(&data, &length);
  EXPECT_EQ(length, u.size() + 8);  // the NUL counts
}

TEST_F(RightsTest, AnUnterminatedOrEmptyTextClearsTheRights)
{
  for (const char* text : {"unterminated", "", "null"}) {
    SCOPED_TRACE(text);
    ASSERT_EQ(OwnerTrust_Rights_SetString((u + "#L!!!!;").c_str()), 0);
    const std::string given = std::string(text) == "unterminated" ? U + "#LRWCD" : "";
    EXPECT_EQ(OwnerTrust_Rights_SetString(std::string(text) == "null" ? nullptr : given.c_str()), 0);
    EXPECT_EQ(Stored(), "");
    EXPECT_EQ(g_OwnerTrust.rightsLength, 0);
  }
  char small[8];
  ASSERT_EQ(OwnerTrust_Rights_SetString((u + "#L!!!!;").c_str()), 0);
  EXPECT_EQ(OwnerTrust_Rights_GetString(small, sizeof small), -2);
  EXPECT_STREQ(small, "");
  EXPECT_EQ(OwnerTrust_Rights_GetString(nullptr, 10), -1);
  EXPECT_EQ(OwnerTrust_Rights_GetString(small, 0), -1);
  // Not written: the rights stay.
  std::filesystem::create_directories(root_.device("/etc/vorn/owner.trust.tmp/x"));
  EXPECT_EQ(OwnerTrust_Rights_SetString((u1 + "#L!!!!;").c_str()), -3);
  EXPECT_EQ(OwnerTrust_Rights_SetString(""), -3);
  EXPECT_EQ(Stored(), u + "#L!!!!;");
}

TEST_F(RightsTest, MatchingDecidesEachPermission)
{
  const uuid signer = Uuid(u), other = Uuid(u1);
  struct Case {
    const char* what;
    std::string text;
    const uuid* who;
    int expected[5];
  };
  const std::vector<Case> cases = {
      {"everyone LR, then the signer denied L", kEveryone + "#LR!!!;" + u + "#X!!!!;", &signer, {0, 2, 1, 1, 1}},
      {"everyone LR, another signer", kEveryone + "#LR!!!;" + u + "#X!!!!;", &other, {2, 2, 1, 1, 1}},
      {"a later denial overrides a grant", u + "#LRWCD;" + u + "#!!X!!;", &signer, {2, 2, 0, 2, 2}},
      {"a denial wins over a later grant", u + "#X!!!!;" + u + "#L!!!!;", &signer, {0, 1, 1, 1, 1}},
      {"ids compare exactly (upper case never matches)", U + "#LRWCD;", &signer, {1, 1, 1, 1, 1}},
      {"a prefix is ignored", "U-" + u + "#!!!!D;", &signer, {1, 1, 1, 1, 2}},
      {"letters out of place decide nothing", u + "#RLCWD;", &signer, {1, 1, 1, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int index = 0; index < 5; ++index)
      EXPECT_EQ(Rights_Match(c.who, c.text.c_str(), index), c.expected[index]) << index;
  }
  EXPECT_EQ(Rights_Match(&signer, (u + "#LRWCD;").c_str(), 5), Rights_UNDECIDED);
  EXPECT_EQ(Rights_Match(nullptr, "", 0), Rights_UNDECIDED);
}

TEST_F(RightsTest, AnyGrantedLetterAdmitsTheSignerToOrdinaryRequests)
{
  const uuid signer = Uuid(u), other = Uuid(u1), zero{};
  struct Case {
    const char* what;
    std::string text;
    const uuid* who;
    int scope;
    int expected;
  };
  const std::vector<Case> cases = {
      {"only one letter", u + "#!!!C!;", &signer, 0, 1},
      {"a denied letter and a granted one", u + "#X!!!D;", &signer, 0, 1},
      {"only denials", u + "#XXXXX;", &signer, 0, 0},
      {"not listed", u + "#LRWCD;", &other, 0, 0},
      {"owner scope", u + "#LRWCD;", &signer, 1, 0},
      {"everyone, then the signer denied L", kEveryone + "#LR!!!;" + u + "#X!!!!;", &signer, 0, 1},
      {"everyone admits any signer", kEveryone + "#L!!!!;", &other, 0, 1},
      {"but no unsigned request", kEveryone + "#L!!!!;", &zero, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(OwnerTrust_Rights_SetString(c.text.c_str()), 0);
    EXPECT_EQ(OwnerTrust_Rights_Authorizes(c.who->bytes, c.scope), c.expected);
  }
  EXPECT_EQ(OwnerTrust_Rights_Authorizes(nullptr, 0), 0);
  // A region that does not end in its NUL grants nothing.
  const std::string raw = u + "#LRWCD;";
  ASSERT_EQ(OwnerTrust_SetRightsRegion(reinterpret_cast<const uint8_t*>(raw.data()), uint16_t(raw.size())), 0);
  EXPECT_EQ(OwnerTrust_Rights_Authorizes(signer.bytes, 0), 0);
  ASSERT_EQ(OwnerTrust_SetRightsRegion(nullptr, 0), 0);
  EXPECT_EQ(OwnerTrust_Rights_Authorizes(signer.bytes, 0), 0);
}

TEST(RightsCodec, ReadRemoveAndSet)
{
  const std::string text = "x#LRWCD;" + U1 + "#L!!!!;" + std::string("A-") + U2 + "#!R!!!";
  uuid id;
  char perms[6];
  const char* next = Rights_GetNext(text.c_str(), &id, perms);
  ASSERT_NE(next, nullptr);
  EXPECT_STREQ(id.text, u1.c_str());
  EXPECT_STREQ(perms, "L!!!!");
  EXPECT_EQ(next - text.c_str(), long(8 + U1.size() + 7));
  EXPECT_EQ(Rights_GetNext(next, &id, perms), nullptr);  // cut off by the end of the text
  EXPECT_EQ(Rights_GetNext(nullptr, &id, perms), nullptr);

  char buffer[128];
  std::snprintf(buffer, sizeof buffer, "%s#L!!!!;%s#!R!!!;%s#!!W!!;", u1.c_str(), u2.c_str(), u1.c_str());
  EXPECT_EQ(Rights_Remove(buffer, U1.c_str()), 0);  // exact, case-sensitive
  EXPECT_EQ(Rights_Remove(buffer, u1.c_str()), 2);
  EXPECT_EQ(std::string(buffer), u2 + "#!R!!!;");
  EXPECT_EQ(Rights_Remove(nullptr, "x"), 0);

  EXPECT_EQ(Rights_Set(buffer, sizeof buffer, u2.c_str(), "LRWCD"), 0);
  EXPECT_EQ(Rights_Set(buffer, sizeof buffer, u1.c_str(), "X!!!!"), 0);
  EXPECT_EQ(std::string(buffer), u2 + "#LRWCD;" + u1 + "#X!!!!;");
  // 86 characters held: a third entry of 43 and the NUL need 130 bytes.
  EXPECT_EQ(Rights_Set(buffer, 129, u.c_str(), "L!!!!"), -1);
  EXPECT_EQ(Rights_Set(buffer, 128, nullptr, "L!!!!"), -1);
  char exact[44];
  exact[0] = '\0';
  EXPECT_EQ(Rights_Set(exact, sizeof exact, u.c_str(), "L!!!!"), 0);
  EXPECT_EQ(std::string(exact), u + "#L!!!!;");
}

}  // namespace
