// Manifest state: installing into the seen table and the caches, the token check in its
// order, blocking, and the persistent part of the state.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Libs/Mcp/McpManifest.h"
#include "LogCapture.h"
#include "McpFixture.h"

using namespace mcp_test;

namespace {

class McpStateTest : public ::testing::Test {
protected:
  static void TearDownTestSuite() { DropKeys(); }
  void SetUp() override { world_.AddOwner(kOwnerA, "a", true); }

  // The manifest id of number n: "6d000000-0000-4000-8000-0000000000nn".
  static std::string Id(int n)
  {
    char text[40];
    std::snprintf(text, sizeof text, "6d000000-0000-4000-8000-0000000000%02x", n);
    return text;
  }
  static uuid Uuid(const std::string& text)
  {
    uuid u;
    uuid_Parse(&u, text.c_str());
    return u;
  }
  McpManifestSeen Row(const std::string& id)
  {
    for (int i = 0; i < McpManifest_SeenCount(); i++) {
      McpManifestSeen row;
      McpManifest_GetSeen(i, &row);
      if (id == row.manifestId.text) return row;
    }
    ADD_FAILURE() << "no row " << id;
    return {};
  }
  int Authorize(const std::string& token, uint32_t claimed = 0, McpManifestAuth* result = nullptr,
                uint32_t* have = nullptr)
  {
    return McpManifest_Authorize(token.c_str(), claimed, result, have);
  }

  McpWorld world_;
};

TEST_F(McpStateTest, InstallRecordsTheVersionAndTheSigner)
{
  world_.AddOwner(kOwnerB, "b", true);
  vorn_test::LogCapture log;
  const std::vector<std::string> m = world_.Sign({{BaseManifest(5), "a"},
                                                  {BaseManifest(4), "a"},
                                                  {BaseManifest(6), "a"},
                                                  {BaseManifest(7), "b"},
                                                  {BaseManifest(5, Id(2).c_str()), "b"}});
  uint8_t changed = 9;
  EXPECT_EQ(Install(m[0], &changed), 0);
  EXPECT_EQ(changed, 1);
  EXPECT_TRUE(log.has(std::string("MCP manifest ") + kManifest +
                      ": installed v5 (was v0, 1 sites, 3 tokens, signer 0a000000)"));
  EXPECT_EQ(Install(m[0], &changed), 0);
  EXPECT_EQ(changed, 0);
  EXPECT_TRUE(log.has("re-sent v5 (was v5"));
  EXPECT_EQ(Install(m[1], &changed), -5);
  EXPECT_TRUE(log.has(std::string("MCP request refused: staleManifest (") + kManifest + ")"));
  EXPECT_EQ(Install(m[2], &changed), 0);
  EXPECT_EQ(changed, 1);
  EXPECT_TRUE(log.has("upgraded v6 (was v5"));
  // The id was verified by A: a manifest of the same id verified by B is refused.
  EXPECT_EQ(Install(m[3], &changed), -6);
  EXPECT_TRUE(log.has("MCP request refused: wrongSigner"));
  // Signed by B although it names A: B is what the row remembers.
  EXPECT_EQ(Install(m[4], &changed), 0);
  EXPECT_STREQ(Row(Id(2)).signer.text, kOwnerB);
  const McpManifestSeen row = Row(kManifest);
  EXPECT_STREQ(row.signer.text, kOwnerA);
  EXPECT_EQ(row.version, 6u);
  EXPECT_EQ(row.firstSeen, kNowMS / 1000);
  EXPECT_EQ(row.calls, 0u);
  int sites = 0, tokens = 0;
  const uuid id = Uuid(kManifest);
  EXPECT_EQ(McpManifest_CachedCounts(&id, &sites, &tokens), 0);
  EXPECT_EQ(sites, 1);
  EXPECT_EQ(tokens, 3);

  // Refusals of the shape and of the signature, none of which touches the table.
  json_t* noSignSize = BaseManifest(9, Id(3).c_str());
  json_object_del(noSignSize, "signSize");
  const std::vector<std::string> bad = world_.Sign({{noSignSize, "a"}, {BaseManifest(9, Id(4).c_str()), "master"}});
  EXPECT_EQ(Install(bad[0], &changed), -4);
  EXPECT_TRUE(log.has(std::string("MCP request refused: manifestFormat (") + Id(3) + ")"));
  EXPECT_EQ(Install(bad[1], &changed), -9);
  EXPECT_EQ(changed, 0);
  EXPECT_EQ(McpManifest_SeenCount(), 2);
  EXPECT_EQ(McpManifest_Install(nullptr, &changed), -17);
}

TEST_F(McpStateTest, TokenCheckInOrder)
{
  json_t* expiring = BaseManifest(3);
  json_t* tokens = json_object_get(expiring, "tokens");
  json_object_set_new(json_array_get(tokens, 1), "expiresAt", json_integer(json_int_t(kNowMS / 1000 + 60)));
  ASSERT_EQ(Install(world_.SignOne(expiring)), 0);
  const std::string reader = world_.Token(kManifest, kSecret1);
  const std::string writer = world_.Token(kManifest, kSecret2);
  const std::string stranger = world_.Token(kManifest, std::string(64, 'f').c_str());
  const std::string uncached = world_.Token(Id(9).c_str(), kSecret1);
  const std::string zero = world_.Token("00000000-0000-0000-0000-000000000000", kSecret1);

  McpManifestAuth result;
  uint32_t have = 99;
  EXPECT_EQ(Authorize(reader, 3, &result, &have), 0);
  EXPECT_EQ(have, 3u);
  EXPECT_STREQ(result.manifestId.text, kManifest);
  EXPECT_STREQ(result.signer.text, kOwnerA);
  EXPECT_EQ(result.version, 3u);
  EXPECT_EQ(result.scope, 1u);
  EXPECT_EQ(result.expiresAt, 0u);
  EXPECT_EQ(McpManifest_HasScope(&result, 1), 1);
  EXPECT_EQ(McpManifest_HasScope(&result, 2), 0);
  EXPECT_EQ(McpManifest_HasScope(&result, 3), 0);
  EXPECT_EQ(McpManifest_HasScope(nullptr, 0), 0);

  std::string unpadded = reader;
  std::string urlFree = reader;
  for (char& c : urlFree)
    c = c == '-' ? '+' : c == '_' ? '/' : c;
  struct Case {
    const char* what;
    std::string token;
    uint32_t claimed;
    int result;
    uint32_t have;
  };
  const std::vector<Case> cases = {
      {"63 characters", reader.substr(1), 0, -2, 0},
      {"65 characters", reader + "A", 0, -2, 0},
      {"a foreign character", "*" + reader.substr(1), 0, -2, 0},
      {"empty", "", 0, -2, 0},
      {"padding ignored", reader + "=", 0, 0, 3},
      {"standard alphabet", urlFree, 0, 0, 3},
      {"zero manifest id", zero, 0, -1, 0},
      {"not cached", uncached, 0, -3, 0},
      {"claims a newer version", reader, 4, -3, 3},
      {"claims the cached version", reader, 3, 0, 3},
      {"unknown secret", stranger, 0, -12, 3},
      {"an expiring token", writer, 0, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    have = 99;
    EXPECT_EQ(Authorize(c.token, c.claimed, &result, &have), c.result);
    EXPECT_EQ(have, c.have);
  }
  EXPECT_EQ(McpManifest_Authorize(nullptr, 0, nullptr, nullptr), -2);

  // Expiry: unknown while the clock is unset, expired from its second on.
  g_SystemTimeMS_IsSet = 0;
  EXPECT_EQ(Authorize(writer), -13);
  EXPECT_EQ(Authorize(reader), 0);  // no expiry: fine without a clock
  g_SystemTimeMS_IsSet = 1;
  world_.clock_.advance(59999);
  EXPECT_EQ(Authorize(writer), 0);
  world_.clock_.advance(1);
  EXPECT_EQ(Authorize(writer), -14);

  // The site: this controller's network must be listed.
  McpWorld::SetNetwork(kOtherNetwork);
  EXPECT_EQ(Authorize(reader), -11);
  McpWorld::SetNetwork(nullptr);
  EXPECT_EQ(Authorize(reader), -11);
  McpWorld::SetNetwork(kNetwork);

  // Blocked before the site and the secret are looked at.
  const uuid id = Uuid(kManifest);
  EXPECT_EQ(McpManifest_Block(&id), 0);
  McpWorld::SetNetwork(kOtherNetwork);
  EXPECT_EQ(Authorize(stranger), -10);
  McpWorld::SetNetwork(kNetwork);
  EXPECT_EQ(Authorize(reader), -10);
  EXPECT_EQ(McpManifest_Unblock(&id), 0);
  EXPECT_EQ(Authorize(reader), 0);
}

TEST_F(McpStateTest, NoTokenReachesTheLog)
{
  ASSERT_EQ(Install(world_.SignOne(BaseManifest())), 0);
  const std::string reader = world_.Token(kManifest, kSecret1);
  const std::string stranger = world_.Token(kManifest, std::string(64, 'f').c_str());
  vorn_test::LogCapture log;
  EXPECT_EQ(Authorize(stranger), -12);
  EXPECT_EQ(Authorize(reader.substr(1)), -2);
  EXPECT_TRUE(log.has(std::string("MCP request refused: unknownSecret (") + kManifest + ")"));
  EXPECT_TRUE(log.has("MCP request refused: badEncoding"));
  EXPECT_FALSE(log.has(stranger.substr(22)));  // the secret's part of the text
  EXPECT_FALSE(log.has(reader.substr(22)));
  EXPECT_FALSE(log.has("ffffffff"));
}

TEST_F(McpStateTest, TwoCachedManifestsAndTheirVerdicts)
{
  const std::vector<std::string> m = world_.Sign({{BaseManifest(1, Id(1).c_str()), "a"},
                                                  {BaseManifest(1, Id(2).c_str()), "a"},
                                                  {BaseManifest(1, Id(3).c_str()), "a"},
                                                  {BaseManifest(2, Id(1).c_str()), "a"}});
  const std::string t1 = world_.Token(Id(1).c_str()), t2 = world_.Token(Id(2).c_str()),
                    t3 = world_.Token(Id(3).c_str());
  ASSERT_EQ(Install(m[0]), 0);
  ASSERT_EQ(Install(m[1]), 0);
  EXPECT_EQ(Authorize(t2), 0);
  EXPECT_EQ(Authorize(t1), 0);  // 1 is now the more recently used
  ASSERT_EQ(Install(m[2]), 0);  // evicts 2
  EXPECT_EQ(Authorize(t1), 0);
  EXPECT_EQ(Authorize(t2), -3);
  EXPECT_EQ(Authorize(t3), 0);
  int sites, tokens;
  const uuid two = Uuid(Id(2));
  EXPECT_EQ(McpManifest_CachedCounts(&two, &sites, &tokens), -1);
  // A newer version replaces the cached one in place.
  ASSERT_EQ(Install(m[3]), 0);
  uint32_t have = 0;
  EXPECT_EQ(Authorize(t1, 2, nullptr, &have), 0);
  EXPECT_EQ(have, 2u);
  EXPECT_EQ(Authorize(t3), 0);
  // Emptied caches keep the seen table.
  McpManifest_ClearCache();
  EXPECT_EQ(Authorize(t1, 0, nullptr, &have), -3);
  EXPECT_EQ(have, 0u);
  EXPECT_EQ(McpManifest_SeenCount(), 3);
}

TEST_F(McpStateTest, EightSeenRowsDropTheLeastRecentlyUsed)
{
  std::vector<std::pair<json_t*, const char*>> jobs;
  for (int n = 1; n <= 9; n++)
    jobs.push_back({BaseManifest(5, Id(n).c_str()), "a"});
  jobs.push_back({BaseManifest(4, Id(2).c_str()), "a"});
  const std::vector<std::string> m = world_.Sign(jobs);
  for (int n = 1; n <= 8; n++) {
    ASSERT_EQ(Install(m[size_t(n - 1)]), 0);
    McpManifestAuth use{};
    uuid_Parse(&use.manifestId, Id(n).c_str());
    use.version = 5;
    EXPECT_EQ(McpManifest_NoteUse(&use, 100 + uint64_t(n == 2 ? 0 : n)), 0);
  }
  // Row 1 is blocked; row 2 was used least recently of the others.
  const uuid one = Uuid(Id(1));
  ASSERT_EQ(McpManifest_Block(&one), 0);
  vorn_test::LogCapture log;
  uint8_t changed = 0;
  EXPECT_EQ(Install(m[8], &changed), 0);
  EXPECT_EQ(changed, 1);
  EXPECT_TRUE(log.has("The manifest table is full: dropping " + Id(2) + " (its version high-water mark goes with it)"));
  EXPECT_EQ(McpManifest_SeenCount(), 8);
  // Its high-water mark went with it: an older version is taken again.
  EXPECT_EQ(Install(m[9]), 0);
  EXPECT_EQ(Row(Id(2)).version, 4u);
  EXPECT_TRUE(Row(Id(1)).blocked);
}

TEST_F(McpStateTest, BlockingFillsTheTable)
{
  ASSERT_EQ(Install(world_.SignOne(BaseManifest(1, Id(20).c_str()))), 0);
  for (int n = 1; n <= 7; n++) {
    const uuid id = Uuid(Id(n));
    ASSERT_EQ(McpManifest_Block(&id), 0);
  }
  const uuid twenty = Uuid(Id(20));
  EXPECT_EQ(McpManifest_Block(&twenty), 0);
  EXPECT_EQ(McpManifest_SeenCount(), 8);
  EXPECT_EQ(Row(Id(5)).firstSeen, kNowMS / 1000);
  vorn_test::LogCapture log;
  const uuid ninth = Uuid(Id(9));
  EXPECT_EQ(McpManifest_Block(&ninth), -16);
  EXPECT_TRUE(log.has("Every manifest row is already blocked (8) - refusing; the escape is unblock"));
  const std::string fresh = world_.SignOne(BaseManifest(1, Id(9).c_str()));
  EXPECT_EQ(Install(fresh), -16);
  EXPECT_TRUE(log.has("MCP request refused: manifestsFull (" + Id(9) + ")"));
  // A blocked id cannot be installed again either.
  EXPECT_EQ(Install(world_.SignOne(BaseManifest(2, Id(20).c_str()))), -10);
  const uuid zero{};
  EXPECT_EQ(McpManifest_Block(&zero), -1);
  EXPECT_EQ(McpManifest_Block(nullptr), -1);
  EXPECT_EQ(McpManifest_Unblock(&zero), -1);
  EXPECT_EQ(McpManifest_Unblock(&ninth), 0);  // unknown: nothing to do
  const uuid three = Uuid(Id(3));
  EXPECT_EQ(McpManifest_Unblock(&three), 0);
  EXPECT_EQ(Install(fresh), 0);
  EXPECT_EQ(McpManifest_SeenCount(), 8);
}

TEST_F(McpStateTest, ExportAndImport)
{
  ASSERT_EQ(Install(world_.SignOne(BaseManifest(4))), 0);
  McpManifestAuth result;
  ASSERT_EQ(McpManifest_Authorize(world_.Token().c_str(), 0, &result, nullptr), 0);
  world_.clock_.advance(5000);
  ASSERT_EQ(McpManifest_NoteUse(&result, kNowMS / 1000 + 5), 0);
  ASSERT_EQ(McpManifest_NoteUse(&result, kNowMS / 1000 + 6), 0);
  const uuid blocked = Uuid(Id(7));
  ASSERT_EQ(McpManifest_Block(&blocked), 0);
  EXPECT_EQ(McpManifest_NoteUse(nullptr, 0), -1);

  json_t* state = nullptr;
  ASSERT_EQ(McpManifest_ExportState(&state), 0);
  const std::string expected =
      std::string(R"({"manifests":[{"manifestId":")") + kManifest + R"(","signerId":")" + kOwnerA +
      R"(","version":4,"blocked":false,"firstSeen":1767225600,"lastUse":1767225606,"calls":2},)" +
      R"({"manifestId":")" + Id(7) +
      R"(","signerId":"","version":0,"blocked":true,"firstSeen":1767225605,"lastUse":0,"calls":0}]})";
  EXPECT_EQ(Compact(state), expected);
  EXPECT_EQ(McpManifest_ExportState(nullptr), -1);

  // Import replaces the table and empties the caches.
  EXPECT_EQ(McpManifest_ImportState(state), 0);
  json_decref(state);
  EXPECT_EQ(McpManifest_Authorize(world_.Token().c_str(), 0, nullptr, nullptr), -3);
  ASSERT_EQ(McpManifest_ExportState(&state), 0);
  EXPECT_EQ(Compact(state), expected);
  json_decref(state);

  // Rows that are not objects or whose id is unusable are skipped; at most eight are taken.
  std::string rows = R"({"manifests":[1,{"manifestId":"00000000-0000-0000-0000-000000000000"},{"manifestId":"x"},)";
  rows += R"({"manifestId":")" + Id(1) + R"(","signerId":"nope","version":2.5,"blocked":1,"calls":3})";
  for (int n = 2; n <= 9; n++)
    rows += R"(,{"manifestId":")" + Id(n) + R"("})";
  rows += "]}";
  json_t* in = Json(rows);
  EXPECT_EQ(McpManifest_ImportState(in), 0);
  json_decref(in);
  EXPECT_EQ(McpManifest_SeenCount(), 8);
  const McpManifestSeen first = Row(Id(1));
  EXPECT_TRUE(uuid_IsEmpty(&first.signer));
  EXPECT_EQ(first.version, 0u);
  EXPECT_EQ(first.blocked, 0);
  EXPECT_EQ(first.calls, 3u);
  EXPECT_EQ(McpManifest_ImportState(nullptr), -1);
  in = Json("{}");
  EXPECT_EQ(McpManifest_ImportState(in), 0);
  json_decref(in);
  EXPECT_EQ(McpManifest_SeenCount(), 0);
  McpManifestSeen row;
  EXPECT_EQ(McpManifest_GetSeen(0, &row), -1);
}

}  // namespace
