// The "MCP" service: registration, the open method "mcp" and its envelope, the owners'
// methods behind the gate, and the manifest state file across starts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/File.h"
#include "Libs/Mcp/McpService.h"
#include "Libs/Services/Services.h"
#include "Libs/StateMachineWorker.h"
#include "LogCapture.h"
#include "McpFixture.h"

using namespace mcp_test;

namespace {

const std::string kStatePath = std::string("apps/") + McpService_UUID + "/tokens.json";
constexpr const char* kList = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";

class McpServiceTest : public ::testing::Test {
protected:
  static void TearDownTestSuite() { DropKeys(); }

  void SetUp() override
  {
    world_.AddOwner(kOwnerA, "a", true);
    StateMachineWorker_Initialize();
    ASSERT_EQ(Services_InitializeGlobal(), 0);
    ASSERT_EQ(McpService_Initialize(), 0);
    EXPECT_EQ(McpService_Initialize(), 1);
    ASSERT_EQ(Services_Get(McpService_UUID, &service_), 0);
  }
  void TearDown() override
  {
    g_File_AtomicStepHook = nullptr;
    McpService_Dispose();
    Services_DisposeGlobal();
    StateMachineWorker_Dispose();
  }

  void Enable()
  {
    ASSERT_EQ(Service_Enable(service_), 0);
    for (int i = 0; i < 30 && !service_->started; i++) {
      StateMachineWorker_Work(nullptr);
      world_.clock_.advance(50);
    }
    ASSERT_TRUE(service_->started);
  }
  void Disable()
  {
    ASSERT_EQ(Service_Disable(service_), 0);
    for (int i = 0; i < 30 && service_->started; i++) {
      StateMachineWorker_Work(nullptr);
      world_.clock_.advance(50);
    }
    ASSERT_FALSE(service_->started);
  }

  // A request through the framework; the signer (none: unsigned) as the session validated it.
  int Send(const char* method, const std::string& body, std::string* reply, const char* signer = nullptr)
  {
    ComMessage m;
    ComMessage_Clear(&m);
    ComValue_SetString(&m.method, method, 1);
    m.type = ComMessage_Type_Request;
    m.cryptography.AES_Decrypted = 1;
    if (signer) {
      uuid id;
      uuid_Parse(&id, signer);
      m.cryptography.RSA_Validated = 1;
      std::memcpy(m.cryptography.signer, id.bytes, 16);
    }
    json_t* json = body.empty() ? nullptr : Json(body);
    json_t* out = nullptr;
    const int result = Service_MessageReceived(service_, &m, json, &out, 0);
    json_decref(json);
    *reply = Compact(out);
    json_decref(out);
    return result;
  }

  // The envelope around an rpc text; the manifest attached when given.
  std::string Envelope(const std::string& token, const std::string& rpc = kList, const std::string& manifest = "",
                       const std::string& version = "1")
  {
    std::string body = R"({"v":2,"token":")" + token + R"(","manifestVersion":)" + version + R"(,"rpc":)" + rpc;
    if (!manifest.empty()) body += R"(,"manifest":)" + manifest;
    return body + "}";
  }

  std::string Refusal(const char* reason, const char* id = nullptr, int have = -1)
  {
    std::string text = std::string(R"({"reason":")") + reason + "\"";
    if (id) text += std::string(R"(,"manifestId":")") + id + "\"";
    if (have >= 0) text += R"(,"have":)" + std::to_string(have);
    return text + "}";
  }

  McpWorld world_;
  Service* service_ = nullptr;
};

TEST_F(McpServiceTest, RegisteredDisabledWithTheOpenMethod)
{
  EXPECT_STREQ(service_->name, "MCP");
  EXPECT_STREQ(service_->icon, "0000000");
  EXPECT_EQ(service_->enabled, 0);
  EXPECT_STREQ(service_->openMessageType, "mcp");
  json_t* stored = json_load_file((std::string("apps/") + McpService_UUID + "/config.json").c_str(), 0, nullptr);
  EXPECT_EQ(Compact(json_object_get(stored, "enabled")), "false");
  json_decref(stored);

  // Stopped: "mcp" fails without a reply, the owners' methods still answer.
  vorn_test::LogCapture log;
  std::string reply;
  EXPECT_EQ(Send("mcp", Envelope(world_.Token()), &reply), -1);
  EXPECT_EQ(reply, "none");
  EXPECT_TRUE(log.has("mcp: the service is not enabled"));
  EXPECT_EQ(Send("status", "{}", &reply, kOwnerA), 0);
  EXPECT_EQ(reply, R"({"enabled":false,"tools":0,"manifests":[]})");
  // Any other method is answered at once.
  EXPECT_EQ(Send("other", "{}", &reply, kOwnerA), -1);
  EXPECT_EQ(reply, R"("Unknown method")");
}

// "mcp" is open and ungated: a flood of it to the stopped service writes one line a second.
TEST_F(McpServiceTest, AFloodToTheStoppedServiceWritesABoundedNumberOfLines)
{
  vorn_test::LogCapture log;
  world_.clock_.advance(VLOG_SITE_INTERVAL_MS);
  const std::string envelope = Envelope(world_.Token());
  std::string reply;
  for (int i = 0; i < 1000; i++)
    ASSERT_EQ(Send("mcp", envelope, &reply), -1);
  EXPECT_EQ(log.count("mcp: the service is not enabled"), 1);
  world_.clock_.advance(VLOG_SITE_INTERVAL_MS);
  ASSERT_EQ(Send("mcp", envelope, &reply), -1);
  EXPECT_EQ(log.count("mcp: the service is not enabled"), 2);
  EXPECT_TRUE(log.has("(999 similar lines suppressed)"));
  EXPECT_EQ(log.all().size(), 3u);
}

TEST_F(McpServiceTest, EnvelopeRefusals)
{
  Enable();
  const std::string token = world_.Token();
  json_t* unsigned_ = Json(world_.Sign({{BaseManifest(), nullptr}})[0]);
  json_object_set_new(unsigned_, "signature", json_string("AAAA"));
  const std::string badSignature = Compact(unsigned_);
  json_decref(unsigned_);
  vorn_test::LogCapture log;
  struct Case {
    const char* what;
    std::string body;
    std::string reply;
    const char* log;
  };
  const std::vector<Case> cases = {
      {"v 1", R"({"v":1,"token":"x","manifestVersion":1,"rpc":{}})", Refusal("badFormat"),
       "mcp: unsupported envelope version 1"},
      {"no v", R"({"token":"x","manifestVersion":1,"rpc":{}})", Refusal("badFormat"),
       "mcp: unsupported envelope version 0"},
      {"no token", R"({"v":2,"manifestVersion":1,"rpc":{}})", Refusal("badEncoding"), nullptr},
      {"token not a text", R"({"v":2.7,"token":5,"manifestVersion":1,"rpc":{}})", Refusal("badEncoding"), nullptr},
      {"manifestVersion real", R"({"v":"2","token":"x","manifestVersion":3.0,"rpc":{}})", Refusal("badFormat"),
       "mcp: manifestVersion is missing or not an integer"},
      {"no rpc", R"({"v":2,"token":"x","manifestVersion":1,"rpc":[]})", Refusal("badFormat"),
       "mcp: no rpc object in the request"},
      {"bad token", Envelope("abc"), Refusal("badEncoding"), "MCP request refused: badEncoding"},
      {"not cached", Envelope(token), Refusal("manifestNeeded", kManifest, 0), nullptr},
      {"manifest that does not parse", Envelope(token, kList, R"({"v":1})"), Refusal("manifestFormat"),
       "mcp: the attached manifest does not parse"},
      {"manifest not signed", Envelope(token, kList, badSignature), Refusal("badSignature", kManifest),
       "MCP request refused: badSignature"},
      {"manifest not an object is ignored", Envelope(token, kList, "[1]"), Refusal("manifestNeeded", kManifest, 0),
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    world_.clock_.advance(VLOG_SITE_INTERVAL_MS);  // each refusal site passes its limiter again
    std::string reply;
    EXPECT_EQ(Send("mcp", c.body, &reply), -403);
    EXPECT_EQ(reply, c.reply);
    if (c.log) {
      EXPECT_TRUE(log.has(c.log)) << c.log;
    }
  }
  EXPECT_FALSE(log.has(token));
  EXPECT_FALSE(vorn_test::Exists(kStatePath));
}

// Any sender can repeat a refused envelope at will: each refusal's line is written once a second.
TEST_F(McpServiceTest, RepeatedRefusalsWriteOneLineASecond)
{
  Enable();
  vorn_test::LogCapture log;
  const std::string oldVersion = R"({"v":1,"token":"x","manifestVersion":1,"rpc":{}})";
  for (int i = 0; i < 1000; i++) {
    std::string reply;
    ASSERT_EQ(Send("mcp", oldVersion, &reply), -403);
    ASSERT_EQ(Send("mcp", Envelope("abc"), &reply), -403);
  }
  EXPECT_EQ(log.count("mcp: unsupported envelope version 1"), 1);
  EXPECT_EQ(log.count("MCP request refused: badEncoding"), 1);
  world_.clock_.advance(VLOG_SITE_INTERVAL_MS);
  std::string reply;
  EXPECT_EQ(Send("mcp", oldVersion, &reply), -403);
  EXPECT_EQ(log.count("(999 similar lines suppressed)"), 1);
  EXPECT_EQ(log.count("mcp: unsupported envelope version 1"), 2);
}

TEST_F(McpServiceTest, ServedOnceTheManifestIsAttached)
{
  Enable();
  const std::string manifest = world_.SignOne(BaseManifest(1));
  const std::string reader = world_.Token(kManifest, kSecret1), writer = world_.Token(kManifest, kSecret2);
  std::string reply;
  // An unsigned sender the gate refuses: "mcp" is not gated, "status" is.
  EXPECT_EQ(Send("mcp", Envelope(reader), &reply), -403);
  EXPECT_EQ(reply, Refusal("manifestNeeded", kManifest, 0));
  EXPECT_EQ(Send("mcp", Envelope(reader, kList, manifest), &reply), 0);
  json_t* served = Json(reply);
  EXPECT_EQ(json_array_size(json_object_get(json_object_get(json_object_get(served, "rpc"), "result"), "tools")), 3u);
  json_decref(served);
  EXPECT_EQ(reply.rfind(R"({"rpc":{"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"list_devices")", 0), 0u);
  EXPECT_TRUE(vorn_test::Exists(kStatePath));
  EXPECT_EQ(vorn_test::ReadFile(kStatePath).find("{\n \"manifests\": [\n  {\n   \"manifestId\""), 0u);

  // Without the manifest now; a notification gets {}.
  EXPECT_EQ(Send("mcp", Envelope(reader, R"({"jsonrpc":"2.0","method":"notifications/initialized"})"), &reply), 0);
  EXPECT_EQ(reply, "{}");
  // A newer version than the cached one is asked for.
  EXPECT_EQ(Send("mcp", Envelope(reader, kList, "", "2"), &reply), -403);
  EXPECT_EQ(reply, Refusal("manifestNeeded", kManifest, 1));
  // The scope of the token decides the tools.
  const std::string write =
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"write_point","arguments":{"point":"x/y","value":1}}})";
  EXPECT_EQ(Send("mcp", Envelope(reader, write), &reply), -403);
  EXPECT_EQ(reply, Refusal("scope", kManifest));
  EXPECT_EQ(Send("mcp", Envelope(writer, write), &reply), 0);
  EXPECT_NE(reply.find("Unknown point \\\"x/y\\\""), std::string::npos);
  EXPECT_EQ(Send("status", "{}", &reply), -403);

  EXPECT_EQ(Send("status", "{}", &reply, kOwnerA), 0);
  const std::string now = std::to_string(SystemTime());
  EXPECT_EQ(reply, std::string(R"({"enabled":true,"tools":0,"manifests":[{"manifestId":")") + kManifest +
                       R"(","version":1,"signerId":")" + kOwnerA +
                       R"(","sites":1,"tokens":3,"blocked":false,"firstSeen":)" + now + R"(,"lastUse":)" + now +
                       R"(,"calls":4}]})");
}

TEST_F(McpServiceTest, OwnersBlockAndUnblock)
{
  Enable();
  const std::string manifest = world_.SignOne(BaseManifest(1));
  const std::string reader = world_.Token();
  std::string reply;
  ASSERT_EQ(Send("mcp", Envelope(reader, kList, manifest), &reply), 0);
  const std::string body = std::string(R"({"manifestId":")") + kManifest + "\"}";
  // Owners only: an unsigned sender is refused.
  EXPECT_EQ(Send("block", body, &reply), -403);
  EXPECT_EQ(Send("block", body, &reply, kOwnerA), 0);
  EXPECT_EQ(reply, std::string(R"({"manifestId":")") + kManifest + R"(","blocked":true})");
  EXPECT_NE(vorn_test::ReadFile(kStatePath).find("\"blocked\": true"), std::string::npos);
  EXPECT_EQ(Send("mcp", Envelope(reader), &reply), -403);
  EXPECT_EQ(reply, Refusal("blocked", kManifest));
  EXPECT_EQ(Send("mcp", Envelope(reader, kList, manifest), &reply), -403);
  EXPECT_EQ(reply, Refusal("blocked", kManifest));

  EXPECT_EQ(Send("unblock", body, &reply, kOwnerA), 0);
  EXPECT_EQ(reply, std::string(R"({"manifestId":")") + kManifest + R"(","blocked":false})");
  EXPECT_EQ(Send("mcp", Envelope(reader), &reply), 0);

  const std::vector<std::tuple<std::string, int, std::string>> bad = {
      {"{}", -2, R"({"error":"manifestId required"})"},
      {R"({"manifestId":"nope"})", -3, R"({"error":"manifestId is not a uuid"})"},
      {R"({"manifestId":"00000000-0000-0000-0000-000000000000"})", -3, R"({"error":"manifestId is not a uuid"})"},
      {R"({"manifestId":7})", -3, R"({"error":"manifestId is not a uuid"})"},
  };
  for (const auto& [request, code, answer] : bad) {
    EXPECT_EQ(Send("block", request, &reply, kOwnerA), code) << request;
    EXPECT_EQ(reply, answer);
  }
  // A never-seen id: unblocked fine, and the file is written.
  std::filesystem::remove(kStatePath);
  const std::string stranger = R"({"manifestId":"6d000000-0000-4000-8000-0000000000aa"})";
  EXPECT_EQ(Send("unblock", stranger, &reply, kOwnerA), 0);
  EXPECT_EQ(reply, R"({"manifestId":"6d000000-0000-4000-8000-0000000000aa","blocked":false})");
  EXPECT_TRUE(vorn_test::Exists(kStatePath));
  // Eight blocked rows: the ninth block is refused.
  for (int n = 1; n <= 8; n++) {
    char id[64];
    std::snprintf(id, sizeof id, R"({"manifestId":"6d000000-0000-4000-8000-0000000001%02x"})", n);
    ASSERT_EQ(Send("block", id, &reply, kOwnerA), 0);
  }
  EXPECT_EQ(Send("block", stranger, &reply, kOwnerA), -4);
  EXPECT_EQ(reply, R"({"reason":"manifestsFull","manifests":8})");
}

TEST_F(McpServiceTest, StateAcrossStartsAndRestarts)
{
  Enable();
  const std::string manifest = world_.SignOne(BaseManifest(3));
  const std::string reader = world_.Token();
  std::string reply;
  ASSERT_EQ(Send("mcp", Envelope(reader, kList, manifest, "3"), &reply), 0);
  // A stop and a start empty the caches.
  Disable();
  Enable();
  EXPECT_EQ(Send("mcp", Envelope(reader, kList, "", "3"), &reply), -403);
  EXPECT_EQ(reply, Refusal("manifestNeeded", kManifest, 0));
  ASSERT_EQ(Send("block", std::string(R"({"manifestId":")") + kManifest + "\"}", &reply, kOwnerA), 0);

  // A restart of the program reads the seen table back: still blocked.
  McpService_Dispose();
  json_t* empty = json_object();
  McpManifest_ImportState(empty);
  json_decref(empty);
  ASSERT_EQ(McpService_Initialize(), 0);
  ASSERT_EQ(Services_Get(McpService_UUID, &service_), 0);
  EXPECT_EQ(McpManifest_SeenCount(), 1);
  Enable();
  EXPECT_EQ(Send("mcp", Envelope(reader, kList, manifest, "3"), &reply), -403);
  EXPECT_EQ(reply, Refusal("blocked", kManifest));

  // An unusable file is reported and left for the next save.
  McpService_Dispose();
  vorn_test::WriteFile(kStatePath, "{\"manifests\": [");
  vorn_test::LogCapture log;
  ASSERT_EQ(McpService_Initialize(), 0);
  ASSERT_EQ(Services_Get(McpService_UUID, &service_), 0);
  EXPECT_TRUE(log.has("tokens.json is not usable ("));
  EXPECT_TRUE(log.has("): every manifest is refused as blocked until an owner blocks or unblocks one"));
  EXPECT_EQ(vorn_test::ReadFile(kStatePath), "{\"manifests\": [");
  vorn_test::WriteFile(kStatePath, "[]");
  McpService_Dispose();
  ASSERT_EQ(McpService_Initialize(), 0);
  ASSERT_EQ(Services_Get(McpService_UUID, &service_), 0);
  EXPECT_TRUE(log.has("tokens.json is not usable (not an object): every manifest is refused as blocked"));

  // A left-over scratch file with the file missing: promoted when complete, else dropped.
  McpService_Dispose();
  std::filesystem::remove(kStatePath);
  const std::string row = std::string(R"({"manifests":[{"manifestId":")") + kManifest + R"(","blocked":true}]})";
  vorn_test::WriteFile(kStatePath + ".tmp", row);
  ASSERT_EQ(McpService_Initialize(), 0);
  EXPECT_EQ(McpManifest_SeenCount(), 1);
  EXPECT_EQ(vorn_test::ReadFile(kStatePath), row);
  McpService_Dispose();
  std::filesystem::remove(kStatePath);
  vorn_test::WriteFile(kStatePath + ".tmp", row.substr(0, row.size() - 3));
  empty = json_object();
  McpManifest_ImportState(empty);
  json_decref(empty);
  ASSERT_EQ(McpService_Initialize(), 0);
  EXPECT_EQ(McpManifest_SeenCount(), 0);
  EXPECT_FALSE(vorn_test::Exists(kStatePath + ".tmp"));
  EXPECT_FALSE(vorn_test::Exists(kStatePath));
}

// A state file that exists but cannot be used keeps every manifest blocked, across
// restarts, until an owner decides; that decision's state keeps the other manifests blocked.
TEST_F(McpServiceTest, AnUnusableStateFileBlocksEveryManifestUntilAnOwnerDecides)
{
  json_t* empty = json_object();
  McpManifest_ImportState(empty);
  json_decref(empty);
  constexpr const char* kOther = "6d000000-0000-4000-8000-000000000002";
  const std::string manifest = world_.SignOne(BaseManifest(1));
  const std::string other = world_.SignOne(BaseManifest(1, kOther));
  const std::string reader = world_.Token();
  const std::string otherReader = world_.Token(kOther);
  struct Case {
    const char* contents;
    const char* why;
  };
  const Case cases[] = {
      {"{\"manifests\": [", "tokens.json is not usable ("},
      {"", "tokens.json is not usable ("},
      {"[]", "tokens.json is not usable (not an object)"},
      {"{\"manifests\": 5}", "tokens.json is not usable (manifests is not an array)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contents);
    McpService_Dispose();
    std::filesystem::remove(kStatePath + ".bad");
    vorn_test::WriteFile(kStatePath, c.contents);
    vorn_test::LogCapture log;
    ASSERT_EQ(McpService_Initialize(), 0);
    ASSERT_EQ(Services_Get(McpService_UUID, &service_), 0);
    Enable();
    EXPECT_EQ(log.count(c.why), 1);
    if (*c.contents) {
      EXPECT_EQ(vorn_test::ReadFile(kStatePath + ".bad"), c.contents);
    }
    std::string reply;
    for (const auto& [sent, token, id] : {std::tuple{manifest, reader, kManifest}, {other, otherReader, kOther}}) {
      EXPECT_EQ(Send("mcp", Envelope(token, kList, sent), &reply), -403);
      EXPECT_EQ(reply, Refusal("blocked", id));
    }
    EXPECT_EQ(Send("status", "{}", &reply, kOwnerA), 0);
    EXPECT_NE(reply.find("\"blocked\":true"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("\"blocked\":false"), std::string::npos) << reply;
    // Nothing overwrote the file, and a restart finds it unusable again.
    EXPECT_EQ(vorn_test::ReadFile(kStatePath), c.contents);
    McpService_Dispose();
    ASSERT_EQ(McpService_Initialize(), 0);
    ASSERT_EQ(Services_Get(McpService_UUID, &service_), 0);
    Enable();
    EXPECT_EQ(Send("mcp", Envelope(reader, kList, manifest), &reply), -403);
    EXPECT_EQ(reply, Refusal("blocked", kManifest));
    EXPECT_EQ(Send("mcp", Envelope(otherReader, kList, other), &reply), -403);

    // An owner unblocks one: it is served, the other stays blocked, on disk too.
    EXPECT_EQ(Send("unblock", std::string(R"({"manifestId":")") + kManifest + "\"}", &reply, kOwnerA), 0);
    EXPECT_EQ(Send("mcp", Envelope(reader), &reply), 0);
    EXPECT_EQ(Send("mcp", Envelope(otherReader), &reply), -403);
    EXPECT_EQ(reply, Refusal("blocked", kOther));
    json_t* state = json_load_file(kStatePath.c_str(), 0, nullptr);
    ASSERT_TRUE(json_is_object(state));
    for (const json_t* row : {json_array_get(json_object_get(state, "manifests"), 0),
                              json_array_get(json_object_get(state, "manifests"), 1)}) {
      const bool mine = std::strcmp(json_string_value(json_object_get(row, "manifestId")), kManifest) == 0;
      EXPECT_EQ(json_is_true(json_object_get(row, "blocked")), !mine) << Compact(row);
    }
    json_decref(state);
    // The next owner decision is an ordinary one.
    EXPECT_EQ(Send("unblock", std::string(R"({"manifestId":")") + kOther + "\"}", &reply, kOwnerA), 0);
    EXPECT_EQ(Send("mcp", Envelope(otherReader), &reply), 0);
    EXPECT_EQ(Send("mcp", Envelope(reader), &reply), 0);
  }
}

// A save cut at any step of the atomic write leaves the old or the new state, so a blocked
// manifest never comes back to life.
TEST_F(McpServiceTest, SavesCutAtEveryStepKeepTheBlock)
{
  const std::string first = R"({"manifestId":"6d000000-0000-4000-8000-000000000001"})";
  const std::string second = R"({"manifestId":"6d000000-0000-4000-8000-000000000002"})";
  std::string reply;
  ASSERT_EQ(Send("block", first, &reply, kOwnerA), 0);
  const std::string before = vorn_test::ReadFile(kStatePath);
  for (int step = 1; step <= 8; step++) {
    SCOPED_TRACE(step);
    vorn_test::WriteFile(kStatePath, before);
    static int s_cut;
    s_cut = step;
    const int status = vorn_test::RunInChild([&] {
      g_File_AtomicStepHook = [](int at) {
        if (at == s_cut) _exit(100);
      };
      std::string childReply;
      return Send("block", second, &childReply, kOwnerA);
    });
    ASSERT_EQ(status, 100);
    json_t* state = json_load_file(kStatePath.c_str(), 0, nullptr);
    ASSERT_TRUE(json_is_object(state));
    const json_t* rows = json_object_get(state, "manifests");
    EXPECT_EQ(json_array_size(rows), step <= 6 ? 1u : 2u);
    EXPECT_TRUE(json_is_true(json_object_get(json_array_get(rows, 0), "blocked")));
    json_decref(state);
  }
}

}  // namespace
