// Access manifests: the parse rules, the transcript against the outside serialiser, base64
// of tokens and signatures, the refusal words and the owner signature check.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Libs/Mcp/McpManifest.h"
#include "LogCapture.h"
#include "McpFixture.h"

using namespace mcp_test;

namespace {

class McpManifestTest : public ::testing::Test {
protected:
  static void TearDownTestSuite() { DropKeys(); }
};

constexpr const char* kHash = "00112233445566778899aabbccddeeffFFEEDDCCBBAA99887766554433221100";

// The unsigned manifest every parse case starts from.
json_t* ParseBase()
{
  return json_pack("{s:i, s:s, s:i, s:s, s:[{s:s, s:s}], s:[{s:s, s:i, s:I, s:s}], s:i, s:s}", "v", 1, "manifestId",
                   kManifest, "version", 7, "signerId", kOwnerA, "sites", "name", "building", "network", kNetwork,
                   "tokens", "hash", kHash, "scope", 3, "expiresAt", json_int_t(1800000000), "label", "agent",
                   "signSize", 2, "signature", "AAEC");
}

TEST_F(McpManifestTest, ParseRules)
{
  using Edit = std::function<void(json_t*)>;
  auto set = [](const char* key, json_t* value) {
    return Edit([=](json_t* m) { json_object_set_new(m, key, value); });
  };
  auto drop = [](const char* key) { return Edit([=](json_t* m) { json_object_del(m, key); }); };
  auto site = [](const char* key, json_t* value) {
    return Edit([=](json_t* m) { json_object_set_new(json_array_get(json_object_get(m, "sites"), 0), key, value); });
  };
  auto token = [](const char* key, json_t* value) {
    return Edit([=](json_t* m) { json_object_set_new(json_array_get(json_object_get(m, "tokens"), 0), key, value); });
  };
  auto repeat = [](const char* key, int n) {
    return Edit([=](json_t* m) {
      json_t* list = json_object_get(m, key);
      json_t* first = json_deep_copy(json_array_get(list, 0));
      json_array_clear(list);
      for (int i = 0; i < n; i++)
        json_array_append(list, first);
      json_decref(first);
    });
  };
  const std::string name48(48, 'n'), name49(49, 'n');
  struct Case {
    const char* what;
    Edit edit;
    int result;
  };
  const std::vector<Case> cases = {
      {"as made", [](json_t*) {}, 0},
      {"not an object", nullptr, -4},
      {"v 2", set("v", json_integer(2)), -4},
      {"v 257 keeps its low byte", set("v", json_integer(257)), 0},
      {"v as a real", set("v", json_real(1.0)), -4},
      {"v as a text", set("v", json_string("1")), -4},
      {"no manifestId", drop("manifestId"), -4},
      {"zero manifestId", set("manifestId", json_string("00000000-0000-0000-0000-000000000000")), -4},
      {"manifestId not a uuid", set("manifestId", json_string("6d000000-0000-4000-8000-00000000000")), -4},
      {"version 0", set("version", json_integer(0)), -4},
      {"version 2^32 keeps its low 32 bits", set("version", json_integer(json_int_t(1) << 32)), -4},
      {"version as a real", set("version", json_real(7.0)), -4},
      {"no signerId", drop("signerId"), -4},
      {"zero signerId", set("signerId", json_string("00000000-0000-0000-0000-000000000000")), -4},
      {"no sites", drop("sites"), -4},
      {"sites empty", set("sites", json_array()), -4},
      {"sites not an array", set("sites", json_object()), -4},
      {"8 sites", repeat("sites", 8), 0},
      {"9 sites", repeat("sites", 9), -4},
      {"a site that is not an object", set("sites", json_pack("[s]", kNetwork)), -4},
      {"site name of 48 bytes", site("name", json_string(name48.c_str())), 0},
      {"site name of 49 bytes", site("name", json_string(name49.c_str())), -4},
      {"site without name",
       Edit([](json_t* m) { json_object_del(json_array_get(json_object_get(m, "sites"), 0), "name"); }), -4},
      {"zero site network", site("network", json_string("00000000-0000-0000-0000-000000000000")), -4},
      {"no tokens", drop("tokens"), 0},
      {"tokens not an array", set("tokens", json_string("x")), 0},
      {"32 tokens", repeat("tokens", 32), 0},
      {"33 tokens", repeat("tokens", 33), -4},
      {"hash of 63 digits", token("hash", json_string(std::string(kHash).substr(1).c_str())), -4},
      {"hash of 65 digits", token("hash", json_string((std::string(kHash) + "0").c_str())), -4},
      {"hash with a foreign digit", token("hash", json_string(("g" + std::string(kHash).substr(1)).c_str())), -4},
      {"scope 0", token("scope", json_integer(0)), -4},
      {"scope 4", token("scope", json_integer(4)), -4},
      {"scope 2^32 + 1 keeps its low bits", token("scope", json_integer((json_int_t(1) << 32) + 1)), 0},
      {"no expiresAt",
       Edit([](json_t* m) { json_object_del(json_array_get(json_object_get(m, "tokens"), 0), "expiresAt"); }), 0},
      {"label of 49 bytes", token("label", json_string(name49.c_str())), -4},
      {"label not a text", token("label", json_integer(1)), -4},
      {"no signSize", drop("signSize"), 0},
      {"signSize 1", set("signSize", json_integer(1)), 0},
      {"signSize 3", set("signSize", json_integer(3)), -4},
      {"signSize 0", set("signSize", json_integer(0)), -4},
      {"no signature", drop("signature"), 0},
      {"signature not base64", set("signature", json_string("AA*C")), -4},
      {"signature empty", set("signature", json_string("")), -4},
      {"signature of 257 bytes", set("signature", json_string(std::string(344, 'A').c_str())), -4},
      {"signature not a text", set("signature", json_integer(5)), -4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json_t* manifest = c.edit ? ParseBase() : json_array();
    if (c.edit) c.edit(manifest);
    McpManifest m;
    std::memset(&m, 0x5a, sizeof m);
    EXPECT_EQ(McpManifest_Parse(&m, manifest), c.result);
    json_decref(manifest);
  }
}

TEST_F(McpManifestTest, ParsedFields)
{
  json_t* json = ParseBase();
  McpManifest m;
  ASSERT_EQ(McpManifest_Parse(&m, json), 0);
  json_decref(json);
  EXPECT_EQ(m.v, 1);
  EXPECT_STREQ(m.id.text, kManifest);
  EXPECT_EQ(m.version, 7u);
  EXPECT_STREQ(m.signer.text, kOwnerA);
  ASSERT_EQ(m.siteCount, 1);
  EXPECT_STREQ(m.sites[0].name, "building");
  EXPECT_STREQ(m.sites[0].network.text, kNetwork);
  ASSERT_EQ(m.tokenCount, 1);
  EXPECT_EQ(m.tokens[0].hash[0], 0x00);
  EXPECT_EQ(m.tokens[0].hash[16], 0xff);  // upper-case digits too
  EXPECT_EQ(m.tokens[0].scope, 3u);
  EXPECT_EQ(m.tokens[0].expiresAt, 1800000000u);
  EXPECT_STREQ(m.tokens[0].label, "agent");
  EXPECT_EQ(m.signSize, 2);
  const uint8_t signature[] = {0, 1, 2, 0};  // "AAEC"; the rest of the area stays zero
  EXPECT_EQ(std::memcmp(m.signature, signature, sizeof signature), 0);
}

TEST_F(McpManifestTest, TranscriptMatchesTheOutsideSerialiser)
{
  McpWorld world;
  const std::string name48(48, 'x');
  json_t* manifest = json_pack("{s:i, s:s, s:I, s:s, s:[{s:s, s:s}, {s:s, s:s}], s:[{s:s, s:i, s:I, s:s}, {s:s, s:i}]}",
                               "v", 1, "manifestId", kManifest, "version", json_int_t(0x01020304), "signerId", kOwnerA,
                               "sites", "name", name48.c_str(), "network", kNetwork, "name", "b", "network",
                               kOtherNetwork, "tokens", "hash", kHash, "scope", 2, "expiresAt",
                               json_int_t(0x1122334455667788), "label", name48.c_str(), "hash", kHash, "scope", 1);
  McpManifest m;
  ASSERT_EQ(McpManifest_Parse(&m, manifest), 0);
  const std::string out = world.root_.base() + "/transcript";
  const std::string jobs = world.root_.base() + "/t.json";
  json_t* list = json_pack("[{s:O, s:s}]", "transcript", manifest, "out", out.c_str());
  char* text = json_dumps(list, JSON_COMPACT);
  vorn_test::WriteFile(jobs, text);
  free(text);
  json_decref(list);
  json_decref(manifest);
  ASSERT_EQ(
      ownership_test::Run({"/usr/bin/python3", std::string(VORN_SOURCE_DIR) + "/sim/mcp/mcpmanifest.py", "jobs", jobs}),
      0);
  const std::vector<uint8_t> expected = ownership_test::Bytes(out);
  ASSERT_EQ(expected.size(), 55u + 2 * 64 + 2 * 92);

  std::vector<uint8_t> buffer(expected.size());
  EXPECT_EQ(McpManifest_Transcript(&m, buffer.data(), buffer.size()), int(expected.size()));
  EXPECT_EQ(buffer, expected);
  // A 48-byte name fills its field: the network follows at once.
  EXPECT_EQ(buffer[55 + 47], 'x');
  EXPECT_EQ(buffer[55 + 48], 0x4e);
  EXPECT_EQ(McpManifest_Transcript(&m, buffer.data(), buffer.size() - 1), -4);
  m.siteCount = 9;
  EXPECT_EQ(McpManifest_Transcript(&m, buffer.data(), buffer.size()), -4);
}

TEST_F(McpManifestTest, Base64OfTokensAndSignatures)
{
  uint8_t out[48];
  struct Case {
    const char* what;
    std::string text;  // "null": none
    int capacity, exact, result;
  };
  const std::string token64(64, 'A');
  const std::vector<Case> cases = {
      {"null", "null", 48, 0, -1},
      {"only padding", "==", 48, 0, -2},
      {"empty", "", 48, 0, -2},
      {"63 characters", token64.substr(1), 48, 64, -3},
      {"65 characters", token64 + "A", 48, 64, -3},
      {"64 characters", token64, 48, 64, 48},
      {"padding stripped first", token64 + "==", 48, 64, 48},
      {"beyond the capacity", std::string(4 + 8 + 1, 'A'), 2, 0, -4},
      {"a foreign character", "AB.D", 48, 0, -6},
      {"a space", "AB D", 48, 0, -6},
      {"url alphabet", "-_-_", 48, 0, 3},
      {"missing final padding", "AAE", 48, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(McpManifest_DecodeBase64(c.text == "null" ? nullptr : c.text.c_str(), out, c.capacity, c.exact),
              c.result);
  }
  // "-" and "_" decode as "+" and "/".
  uint8_t a[3], b[3];
  ASSERT_EQ(McpManifest_DecodeBase64("-_9+", a, 3, 0), 3);
  ASSERT_EQ(McpManifest_DecodeBase64("+/9/", b, 3, 0), 3);
  EXPECT_EQ(a[0], b[0]);
  EXPECT_EQ(a[1], b[1]);
  EXPECT_EQ(McpManifest_DecodeBase64("-_9-", a, 3, 0), 3);
  EXPECT_EQ(a[2], 0x7e);
}

TEST_F(McpManifestTest, ReasonWords)
{
  const std::vector<std::pair<int, const char*>> words = {
      {0, ""},
      {-1, "badFormat"},
      {-2, "badEncoding"},
      {-3, "manifestNeeded"},
      {-4, "manifestFormat"},
      {-5, "staleManifest"},
      {-6, "wrongSigner"},
      {-7, "noOwnerKey"},
      {-8, "notVerified"},
      {-9, "badSignature"},
      {-10, "blocked"},
      {-11, "wrongSite"},
      {-12, "unknownSecret"},
      {-13, "timeUnknown"},
      {-14, "expired"},
      {-15, "scope"},
      {-16, "manifestsFull"},
      {-17, "internal"},
      {-18, "refused"},
      {1, "refused"},
  };
  for (const auto& [code, word] : words)
    EXPECT_STREQ(McpManifest_ReasonString(code), word) << code;
}

// Owners as listed, a manifest naming owner A as its signer signed with `key`.
struct SignCase {
  const char* what;
  std::vector<std::tuple<const char*, const char*, bool>> owners;  // id, key, verified
  const char* key;                                                 // none: unsigned
  int signSize;
  int result;
  const char* verifier;
};

TEST_F(McpManifestTest, SignatureByAnyVerifiedOwner)
{
  const std::vector<SignCase> cases = {
      {"the named owner", {{kOwnerA, "a", true}}, "a", 1, 0, kOwnerA},
      {"another verified owner", {{kOwnerA, "a", true}, {kOwnerB, "b", true}}, "b", 1, 0, kOwnerB},
      {"the named owner first", {{kOwnerB, "a", true}, {kOwnerA, "a", true}}, "a", 1, 0, kOwnerA},
      {"named owner pending, another verified", {{kOwnerA, "a", false}, {kOwnerB, "a", true}}, "a", 1, 0, kOwnerB},
      {"only pending", {{kOwnerA, "a", false}}, "a", 1, -8, nullptr},
      {"no owner", {}, "a", 1, -7, nullptr},
      {"a stranger's key", {{kOwnerA, "a", true}, {kOwnerB, "b", false}}, "master", 1, -9, nullptr},
      {"unsigned", {{kOwnerA, "a", true}}, nullptr, 1, -9, nullptr},
      {"signSize 2 against a 1024-bit key", {{kOwnerA, "a", true}}, "a", 2, -9, nullptr},
      {"RSA-2048", {{kOwnerBig, "big", true}}, "big", 2, 0, kOwnerBig},
      {"RSA-2048 signature checked as 1", {{kOwnerBig, "big", true}}, "big", 1, -9, nullptr},
      {"no signSize", {{kOwnerA, "a", true}}, "a", 0, -4, nullptr},
  };
  for (const SignCase& c : cases) {
    SCOPED_TRACE(c.what);
    McpWorld world;
    for (const auto& [id, key, verified] : c.owners)
      world.AddOwner(id, key, verified);
    json_t* manifest = BaseManifest();
    if (c.signSize)
      json_object_set_new(manifest, "signSize", json_integer(c.signSize));
    else
      json_object_del(manifest, "signSize");
    int parsed = 0;
    McpManifest m = Parsed(world.SignOne(manifest, c.key), &parsed);
    ASSERT_EQ(parsed, 0);
    uuid verifier;
    EXPECT_EQ(McpManifest_VerifySignature(&m, &verifier), c.result);
    EXPECT_STREQ(verifier.text, c.verifier ? c.verifier : "00000000-0000-0000-0000-000000000000");
  }
}

TEST_F(McpManifestTest, AnyChangeAfterSigningBreaksTheSignature)
{
  McpWorld world;
  world.AddOwner(kOwnerA, "a", true);
  const std::vector<std::string> texts =
      world.Sign({{BaseManifest(), "a"}, {BaseManifest(), "a"}}, "base64");  // standard alphabet, padded
  McpManifest m = Parsed(texts[0]);
  EXPECT_EQ(McpManifest_VerifySignature(&m, nullptr), 0);
  for (const std::function<void(McpManifest&)>& change : std::vector<std::function<void(McpManifest&)>>{
           [](McpManifest& x) { x.version++; },
           [](McpManifest& x) { x.tokens[1].scope = 3; },
           [](McpManifest& x) { x.sites[0].name[0] = 'B'; },
           [](McpManifest& x) { x.tokens[0].label[0] = 0; },
           [](McpManifest& x) { x.signature[5] ^= 1; },
       }) {
    McpManifest changed = Parsed(texts[1]);
    change(changed);
    EXPECT_EQ(McpManifest_VerifySignature(&changed, nullptr), -9);
  }
  // Unknown keys are not signed over.
  json_t* json = Json(texts[0]);
  json_object_set_new(json, "comment", json_string("added later"));
  McpManifest extra;
  ASSERT_EQ(McpManifest_Parse(&extra, json), 0);
  json_decref(json);
  EXPECT_EQ(McpManifest_VerifySignature(&extra, nullptr), 0);
}

}  // namespace
