// The core session's six methods through two stacks, and the home network's gate.
#include <filesystem>

#include "Libs/Auth/Auth_Client.h"
#include "Libs/BNS/BNSService.h"
#include "Libs/JSON/JSON.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "OwnerRecords.h"
#include "Libs/Services/Services.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/wCom/Client/CloudClientSession.h"
#include "core/VornCoreRuntime.h"
#include "LogCapture.h"
#include "StackFixture.h"

namespace {

using vorn_test::Exists;

constexpr const char* kNetwork = "UUID(0511f1e8-1169-4bcb-a59b-a6ef7c3eeb38)";
constexpr const char* kClient = "aaaaaaaa-0000-4000-8000-00000000000a";
constexpr const char* kDevice = "bbbbbbbb-0000-4000-8000-00000000000b";
constexpr const char* kService = "562a23a1-c255-4bc3-9736-7579831030db";
constexpr const char* kOwnerOnly = "db065994-2082-4904-9381-ffdc428d8324";

json_t* Keep(void*, json_t* app) { return app; }

class CoreSessionTest : public stack_test::StackPair {
protected:
  vorn_test::TempRoot root_;
  vorn_test::LogCapture log_;
  wComDevice* devA_ = nullptr;
  wComDevice* devB_ = nullptr;
  wComSession* core_ = nullptr;
  wComSession* client_ = nullptr;
  CloudClientSession coreRecord_{};
  Service* services_[2] = {};

  static ComValue Uuid(const char* text) { return stack_test::Parse((std::string("UUID(") + text + ")").c_str()); }

  void SetUp() override
  {
    StackPair::SetUp();
    VornCore_ResetRecord(nullptr);
    VornCore_ReadConfig(nullptr);
    StateMachineWorker_Initialize();
    ComValue network = stack_test::Parse(kNetwork), a = Uuid(kClient), b = Uuid(kDevice);
    ASSERT_EQ(wComTransport_CreateDevice(a_.transport(), &a, &network, &devA_), 0);
    ASSERT_EQ(wComTransport_CreateDevice(b_.transport(), &b, &network, &devB_), 0);
    ComValue core = stack_test::Str("Core");
    ASSERT_EQ(wComDevice_CreateSession(devB_, nullptr, &core, nullptr, nullptr, &core_), 0);
    core_->user = &g_VornCore;
    core_->jsonHandler = VornCore_JSONMessageReceived;
    coreRecord_.session = core_;
    g_VornCore.coreSession = &coreRecord_;
    ASSERT_EQ(wComDevice_CreateSession(devA_, nullptr, &core, nullptr, &b, &client_), 0);
    ASSERT_EQ(Services_InitializeGlobal(), 0);
    ASSERT_EQ(Services_Register(kService, "Spotprice", "0000000", 1, &services_[0]), 0);
    ASSERT_EQ(Services_Register(kOwnerOnly, "Weather", "0000000", 1, &services_[1]), 0);
    for (Service* s : services_)
      s->configure = Keep;
    services_[1]->ownerOnly = 1;
    json_t* app = json_pack("{s:i}", "k", 1);
    ASSERT_EQ(Service_SetConfig(services_[1], app), 0);
  }
  void TearDown() override
  {
    Services_DisposeGlobal();
    g_VornCore.coreSession = nullptr;
    StackPair::TearDown();
    StateMachineWorker_Dispose();
    OwnerTrust_Dispose();
    VornCore_ResetRecord(nullptr);
    unsetenv("TZ");
  }
  // A request signed with the client's key pair (made on first use).
  std::string AskSigned(const char* method, json_t* body = nullptr)
  {
    vorn_test::EnsureKeyPair(kClient);
    ComPrivateKey* key = nullptr;
    EXPECT_EQ(ComPrivateKey_InitializePtr(kClient, 0, &key), 1);
    stack_test::Recorder r;
    ComMessage* m = nullptr;
    json_t* value = body ? body : json_object();
    EXPECT_EQ(wComSession_CreateJSONMessage(client_, nullptr, ComMessage_Type_Request, method, value, &m), 0);
    json_decref(value);
    EXPECT_EQ(wComSession_SendSignedMessage(client_, key, m, 3000, 1, stack_test::Recorder::Callback, &r), 0);
    Pump(300);
    ComPrivateKey_DisposePtr(&key);
    return r.Find(ComMessage_Event_RESPONSE).otherJson;
  }
  std::string Ask(const char* method, json_t* body = nullptr)
  {
    stack_test::Recorder r;
    ComMessage* m = nullptr;
    json_t* value = body ? body : json_object();
    EXPECT_EQ(wComSession_CreateJSONMessage(client_, nullptr, ComMessage_Type_Request, method, value, &m), 0);
    json_decref(value);
    EXPECT_EQ(wComSession_SendMessage(client_, m, 3000, 1, stack_test::Recorder::Callback, &r), 0);
    Pump(300);
    return r.Find(ComMessage_Event_RESPONSE).otherJson;
  }
  bool Logged(const std::string& part) const { return log_.has(part); }
};

TEST_F(CoreSessionTest, DiscoverAndHardwareForAnySender)
{
  EXPECT_EQ(Ask("Discover"),
            R"({"code":0,"data":{"location":"","name":"ZED01","ownership":{"capabilities":{"multiOwner":false,)"
            R"("ownerAddOverSession":false,"resetRequiredForNewOwner":true,"transfer":false,"v":1},"deniedCerts":0,)"
            R"("owner":"","owners":[],"state":"unowned"}}})");
  // Owned by somebody else: the gate refuses this sender, and Discover lists the owner.
  vorn_test::OwnershipRecord record;
  record.OwnedByAStranger();
  EXPECT_EQ(Ask("Discover"),
            R"({"code":0,"data":{"location":"","name":"ZED01","ownership":{"capabilities":{"multiOwner":false,)"
            R"("ownerAddOverSession":false,"resetRequiredForNewOwner":true,"transfer":false,"v":1},"deniedCerts":0,)"
            R"("owner":"5e5e5e5e-0000-4000-8000-00000000005e","owners":[{"keyType":2,"mail":"owner@example.com",)"
            R"("state":"pending","uuid":"5e5e5e5e-0000-4000-8000-00000000005e"}],"state":"pending"}}})");
  EXPECT_EQ(Ask("Hardware"),
            R"({"code":0,"data":{"connection":{"cloud":false,"wifi":false},"hardware":{"pro":false,"revision":1,)"
            R"("type":"a3d1e733-06cb-4741-8570-15393e262402"},"name":"ZED01","software":{"channel":"stable",)"
            R"("ota":false,"tree":"software","version":132396}}})");
  // "cloud" follows the authentication client's encrypted session to its server.
  ASSERT_EQ(Auth_Client_InitializeGlobal(), 0);
  for (wComSession* encrypted : {static_cast<wComSession*>(nullptr), core_, static_cast<wComSession*>(nullptr)}) {
    g_AuthClient->encryptedSession = encrypted;
    EXPECT_NE(Ask("Hardware").find(encrypted != nullptr ? R"("cloud":true)" : R"("cloud":false)"), std::string::npos);
  }
  Auth_Client_DisposeGlobal();
  EXPECT_EQ(Ask("Read"), R"({"code":-403})");
  EXPECT_EQ(Ask("Write"), R"({"code":-403})");
  EXPECT_EQ(Ask("Nope"), R"({"code":-1,"data":"Unknown method"})");
}

TEST_F(CoreSessionTest, ReadListsServicesWithSettingsAndHidesOwnerOnlyOnes)
{
  const std::string unowned = Ask("Read");
  EXPECT_NE(unowned.find(std::string("\"services_data\":[{\"config\":{},\"type\":\"") + kService + "\"}]"),
            std::string::npos)
      << unowned;
  vorn_test::TestMaster master;
  vorn_test::OwnershipRecord record;
  record.AddOwner(kClient, &master);
  EXPECT_EQ(Ask("Read"), R"({"code":-403})");  // unsigned
  const std::string owner = AskSigned("Read");
  EXPECT_NE(owner.find(std::string("{\"config\":{\"k\":1},\"type\":\"") + kOwnerOnly + "\"}"), std::string::npos)
      << owner;
  EXPECT_NE(owner.find("\"name\":\"ZED01\""), std::string::npos);
}

// "Read" shows each service's settings as the service lets apps read them: the booking
// system's client key stays in its file.
TEST_F(CoreSessionTest, ReadShowsNoClientKeyOfTheBookingSystem)
{
  ASSERT_EQ(BNSService_Initialize(), 0);
  constexpr const char* kKey = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  Service* bns = g_BNSService->service;
  json_t* app =
      json_pack("{s:[{s:s, s:s, s:s}]}", "providers", "id", "hall", "url", "https://bas.example", "clientKey", kKey);
  ASSERT_EQ(Service_UpdateConfig(bns, app), 0);
  json_decref(app);
  ASSERT_NE(vorn_test::ReadFile(std::string("apps/") + BNSService_UUID + "/config.json").find(kKey), std::string::npos);
  const std::string read = Ask("Read");
  BNSService_Dispose();
  EXPECT_NE(read.find(std::string("{\"config\":{\"fetchFrom\":\"day\",\"onlineTimeout\":900000,") +
                      "\"pollInterval\":300000,\"providers\":[{\"id\":\"hall\",\"url\":\"https://bas.example\"}]," +
                      "\"requestTimeout\":20000},\"type\":\"" + BNSService_UUID + "\"}"),
            std::string::npos)
      << read;
  EXPECT_EQ(read.find("clientKey"), std::string::npos) << read;
  EXPECT_EQ(read.find(kKey), std::string::npos) << read;
}

// A service's settings in "Write" pass the same check as its "write_config": a refused one is
// skipped and logged, the rest of the request is still applied.
TEST_F(CoreSessionTest, WriteSkipsServiceSettingsTheServiceRefuses)
{
  ASSERT_EQ(BNSService_Initialize(), 0);
  const std::string file = std::string("apps/") + BNSService_UUID + "/config.json";
  const std::string before = vorn_test::ReadFile(file);
  json_t* body = json_pack("{s:s, s:[{s:s, s:{s:[{s:s, s:s, s:s}]}}]}", "name", "Hall", "services_data", "type",
                           BNSService_UUID, "config", "providers", "id", "../x", "url", "file:///etc/passwd",
                           "clientKey", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
  const std::string written = Ask("Write", body);
  BNSService_Dispose();
  EXPECT_NE(written.find("\"name\":\"Hall\""), std::string::npos) << written;
  EXPECT_EQ(vorn_test::ReadFile(file), before);
  EXPECT_TRUE(Logged(std::string("Write: refused config for service ") + BNSService_UUID +
                     ": provider #0: id is not [A-Za-z0-9._-]{1,64}"));
}

TEST_F(CoreSessionTest, WriteStoresTheRestAndGuardsKeys)
{
  const std::string network = JSON_getString(g_VornCore.config, "network", "", nullptr);
  json_t* body =
      json_pack("{s:s, s:s, s:s, s:s, s:s, s:{s:s}, s:{s:i}, s:[{s:s, s:{s:i}}, {s:s, s:{s:i}}]}", "name", "Plant",
                "users", "u", "owner", "o", "rights", "r", "network", "UUID(11111111-2222-3333-4444-555555555555)",
                "timezone", "TZ", "EST5EDT", "software", "version", 1, "services_data", "type", kService, "config", "x",
                2, "type", kOwnerOnly, "config", "y", 3);
  const std::string reply = Ask("Write", body);
  EXPECT_NE(reply.find("\"name\":\"Plant\""), std::string::npos) << reply;
  json_t* stored = json_load_file("config.json", 0, nullptr);
  EXPECT_STREQ(JSON_getString(stored, "name", "", nullptr), "Plant");
  for (const char* key : {"users", "owner", "rights", "services_data"})
    EXPECT_FALSE(json_object_get(stored, key)) << key;
  EXPECT_EQ(JSON_getString(stored, "network", "", nullptr), network);
  EXPECT_EQ(JSON_getInt(stored, "software/version", 0, nullptr), VornCore_SOFTWARE_VERSION);
  EXPECT_STREQ(JSON_getString(stored, "timezone/TZ", "", nullptr), "EST5EDT");
  json_decref(stored);
  EXPECT_STREQ(getenv("TZ"), "EST5EDT");
  json_t* app = Service_GetConfig(services_[0]);
  EXPECT_EQ(JSON_getInt(app, "x", 0, nullptr), 2);
  json_decref(app);
  app = Service_GetConfig(services_[1]);
  EXPECT_EQ(JSON_getInt(app, "y", 0, nullptr), 0);
  json_decref(app);
  EXPECT_TRUE(Logged(std::string("Write: refused config for owner-gated service ") + kOwnerOnly));
}

TEST_F(CoreSessionTest, WriteRefusesAnUnsafeTimeZoneBeforeStoring)
{
  for (const char* tz : {":/etc/passwd", "../../../tmp/x", "Europe/Berlin"}) {
    const std::string before = vorn_test::ReadFile("config.json");
    EXPECT_EQ(Ask("Write", json_pack("{s:s, s:{s:s}}", "name", "Changed", "timezone", "TZ", tz)), R"({"code":-1})")
        << tz;
    EXPECT_EQ(vorn_test::ReadFile("config.json"), before) << tz;
  }
}

// A key the program reads, given another JSON type, refuses the whole write: nothing of it is
// stored, a service's settings included. Keys the program does not read merge as they come.
TEST_F(CoreSessionTest, WriteRefusesKeysOfTheWrongTypeAndMergesForeignOnes)
{
  struct Case {
    const char* body;
    const char* path;  // the refused key, or nullptr: stored
  };
  const Case cases[] = {
      {R"({"name":7})", "name"},
      {R"({"name":null})", "name"},
      {R"({"location":[1,2]})", "location"},
      {R"({"location":"Oslo"})", "location"},
      {R"({"location":{"lat":"59.9","lon":10.7}})", "location/lat"},
      {R"({"location":{"lat":59.9,"lon":true}})", "location/lon"},
      {R"({"timezone":["CET"]})", "timezone"},
      {R"({"timezone":{"TZ":1}})", "timezone/TZ"},
      {R"({"timezone":{"region":{}}})", "timezone/region"},
      {R"({"area":"4"})", "area"},
      {R"({"area":4.5})", "area"},
      {R"({"version":"1"})", "version"},
      {R"({"index":false})", "index"},
      {R"({"id":1})", "id"},
      {R"({"log":"ERR"})", "log"},
      {R"({"log":{"level":4}})", "log/level"},
      {R"({"software":{"channel":2}})", "software/channel"},
      {R"({"network":5})", "network"},
      {R"({"name":"Hall","location":{"lat":59,"lon":10.5},"area":2,"timezone":{"TZ":"EST5EDT","region":"Oslo"},)"
       R"("location/lat":"a key, not a path","colour":[1,{"x":null}]})",
       nullptr},
      {R"({"location":null})", nullptr},
  };
  for (const Case& c : cases) {
    const std::string before = vorn_test::ReadFile("config.json");
    json_t* body = json_loads(c.body, 0, nullptr);
    ASSERT_TRUE(body) << c.body;
    json_object_set_new(body, "services_data", json_pack("[{s:s, s:{s:i}}]", "type", kService, "config", "x", 9));
    const std::string reply = Ask("Write", body);
    json_t* app = Service_GetConfig(services_[0]);
    const int x = JSON_getInt(app, "x", 0, nullptr);
    json_decref(app);
    if (c.path) {
      EXPECT_EQ(reply, R"({"code":-1})") << c.body;
      EXPECT_EQ(vorn_test::ReadFile("config.json"), before) << c.body;
      EXPECT_EQ(x, 0) << c.body;
      EXPECT_TRUE(Logged(std::string("Write: refused \"") + c.path + "\" of the wrong type")) << c.body;
    } else {
      EXPECT_NE(reply.find(R"("code":0)"), std::string::npos) << c.body << reply;
      EXPECT_EQ(x, 9) << c.body;
      Service_SetConfig(services_[0], json_object());
    }
    log_.clear();
    clock_.advance(VLOG_SITE_INTERVAL_MS);  // the refusal's log site passes again
  }
  json_t* stored = json_load_file("config.json", 0, nullptr);
  EXPECT_STREQ(JSON_getString(stored, "name", "", nullptr), "Hall");
  EXPECT_EQ(JSON_getInt(stored, "area", 0, nullptr), 2);
  EXPECT_STREQ(JSON_getString(stored, "timezone/region", "", nullptr), "Oslo");
  EXPECT_TRUE(json_is_null(json_object_get(stored, "location")));
  EXPECT_STREQ(json_string_value(json_object_get(stored, "location/lat")), "a key, not a path");
  EXPECT_TRUE(json_is_array(json_object_get(stored, "colour")));
  json_decref(stored);
}

TEST_F(CoreSessionTest, Rights)
{
  EXPECT_EQ(Ask("GetRights"), R"({"code":-403})");
  EXPECT_EQ(Ask("SetRights", json_pack("{s:s}", "rights", "x")), R"({"code":-403})");
  vorn_test::TestMaster master;
  vorn_test::OwnershipRecord record;
  record.AddOwner(kClient, &master);
  EXPECT_EQ(Ask("GetRights"), R"({"code":-403})");  // unsigned
  EXPECT_EQ(AskSigned("GetRights"), R"({"code":0,"data":{"result":0,"rights":""}})");
  const std::string stored = "0e0e0e0e-0000-4000-8000-0000000000ab#LR!!!;";
  EXPECT_EQ(AskSigned("SetRights", json_pack("{s:s}", "rights", "A-0E0E0E0E-0000-4000-8000-0000000000AB#LR!!!;")),
            R"({"code":0,"data":{"result":0,"rights":")" + stored + R"("}})");
  EXPECT_EQ(AskSigned("GetRights"), R"({"code":0,"data":{"result":0,"rights":")" + stored + R"("}})");
  struct Case {
    const char* what;
    std::string rights;
    int result;
    const char* error;
  };
  const Case cases[] = {
      {"D in position 3", "0e0e0e0e-0000-4000-8000-0000000000ab#LRWDC;", -1, "malformed"},
      {"1024 characters", std::string(1024, ';'), -2, "too_large"},
      {"not written", "0e0e0e0e-0000-4000-8000-0000000000ab#L!!!!;", -3, "persist_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A folder in the scratch copy's place makes the write fail.
    if (c.result == -3) std::filesystem::create_directories(root_.device("/etc/vorn/owner.trust.tmp/x"));
    EXPECT_EQ(AskSigned("SetRights", json_pack("{s:s}", "rights", c.rights.c_str())),
              std::string("{\"code\":0,\"data\":{\"error\":\"") + c.error +
                  "\",\"result\":" + std::to_string(c.result) + "}}");
    EXPECT_EQ(AskSigned("GetRights"), R"({"code":0,"data":{"result":0,"rights":")" + stored + R"("}})");
  }
}

TEST_F(CoreSessionTest, HomeNetworkGate)
{
  ComMessage m;
  ComMessage_Clear(&m);
  EXPECT_EQ(VornCore_HomeNetwork_Gate(nullptr), 1);
  EXPECT_EQ(VornCore_HomeNetwork_Gate(&m), 1);  // wrong network
  ComID_ToComValue(&g_VornCore.deviceId, &m.network);
  EXPECT_EQ(VornCore_HomeNetwork_Gate(&m), 1);  // not encrypted
  m.cryptography.AES_Decrypted = 1;
  EXPECT_EQ(VornCore_HomeNetwork_Gate(&m), 3);
  ComValue_SetString(&m.method, "Network", 1);
  EXPECT_EQ(VornCore_HomeNetwork_Gate(&m), 0);
  vorn_test::OwnershipRecord record;
  record.OwnedByAStranger();
  EXPECT_EQ(VornCore_HomeNetwork_Gate(&m), 2);
}

}  // namespace
