// The "BNS" service on a driven clock against the booking-server stand-in: configuration,
// links, one request at a time, statuses written into the calendars, names and hooks.
#include "Libs/BNS/BNSService.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "Libs/BNS/BNSProtocol.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/DateTimeMS.h"
#include "Libs/DeviceCalendar/DeviceCalendarService.h"
#include "Libs/Gate.h"
#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/OwnerTrust/OwnerTrust_Authorize.h"
#include "Libs/Services/Services.h"
#include "Libs/Settings.h"
#include "Libs/StateMachineWorker.h"
#include "CalendarRuntime.h"
#include "LocalZone.h"
#include "LogCapture.h"
#include "NetPeers.h"
#include "TestSupport.h"

namespace {

constexpr int64_t kWall = 1767258000000;  // 2026-01-01T09:00:00Z
constexpr int64_t kMono = 5000000;
constexpr const char* kCalendar = "4d6c7a93-155a-44b1-8d63-6881381473a6";
constexpr const char* kClient = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
constexpr const char* kKey = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr const char* kCustomer = "c0c0c0c0-0000-4000-8000-000000000001";
constexpr const char* kCourt1 = "11111111-2222-4333-8444-555555555555";
constexpr const char* kCourt2 = "11111111-2222-4333-8444-666666666666";
constexpr const char* kBooking = "b0000000-0000-4000-8000-000000000001";

std::string Compact(const json_t* value)
{
  char* text = json_dumps(value, JSON_COMPACT | JSON_SORT_KEYS | JSON_ENCODE_ANY);
  std::string out = text ? text : "";
  free(text);
  return out;
}

class BNSServiceTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    vorn_test::StartCalendarRuntime();
    ASSERT_EQ(BNSService_Initialize(), 0);
    served_ = root_.base() + "/bns";
    std::filesystem::create_directories(served_);
    vorn_test::WriteFile(served_ + "/clients.json", std::string("{\"") + kClient + "\":\"" + kKey + "\"}");
    vorn_test::WriteFile(served_ + "/customers.json",
                         std::string("[{\"id\":\"") + kCustomer + "\",\"name\":\"Hall\",\"resources\":[{\"id\":\"" +
                             kCourt1 + "\",\"name\":\"Court 1\"},{\"id\":\"" + kCourt2 + "\",\"name\":\"Court 2\"}]}]");
    vorn_test::WriteFile(served_ + "/bookings.json",
                         std::string("[{\"id\":\"") + kBooking + "\",\"resource\":\"" + kCourt1 +
                             "\",\"start\":1767261600,\"end\":1767265200,\"heat\":2,\"title\":\"Match\"}]");
  }
  void TearDown() override
  {
    if (HasFailure())
      for (const auto& line : log_.all())
        std::printf("log: %s: %s\n", line.tag.c_str(), line.text.c_str());
    Gate_Install(nullptr);
    vorn_test::StopCalendarRuntime();
    server_.Stop();
  }

  void StartServer()
  {
    port_ = net_test::FreePort(SOCK_STREAM);
    ASSERT_TRUE(
        server_.Start({"/usr/bin/python3", VORN_SOURCE_DIR "/sim/bns/bns-server.py", std::to_string(port_), served_}));
    ASSERT_TRUE(net_test::WaitForTcp(port_));
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  // Applies the configuration text through the framework; the stored "app" afterwards.
  std::string Configure(const std::string& text)
  {
    EXPECT_GE(Service_SetConfig(g_BNSService->service, json_loads(text.c_str(), JSON_DECODE_ANY, nullptr)), 0);
    return Compact(json_object_get(g_BNSService->service->configuration, "app"));
  }
  void ConfigureServer(const std::string& extra = "")
  {
    StartServer();
    Configure("{\"providers\":[{\"id\":\"hall\",\"url\":\"" + Url() + "\",\"clientID\":\"" + kClient +
              "\",\"clientKey\":\"" + kKey + "\"}]" + extra + "}");
  }

  static DeviceCalendar* Connect(const char* provider = "hall", const char* id = kCalendar)
  {
    DeviceCalendar* calendar = nullptr;
    EXPECT_EQ(DeviceCalendarService_Open(id, nullptr, &calendar), 0);
    DeviceCalendarBasConnection connection{};
    std::snprintf(connection.provider, sizeof connection.provider, "%s", provider);
    std::snprintf(connection.customer, sizeof connection.customer, "%s", kCustomer);
    std::snprintf(connection.resources[0], 37, "%s", kCourt1);
    std::snprintf(connection.resources[1], 37, "%s", kCourt2);
    connection.count = 2;
    connection.daysAhead = 7;
    EXPECT_EQ(DeviceCalendar_SetBas(calendar, &connection), 0);
    return calendar;
  }

  // One tick at wall + offset; waits for the request it started.
  bool Tick(int64_t offset = 0)
  {
    BNSService_Tick(kWall + offset, kMono + offset);
    return net_test::Pump([] { return !g_BNSService->request.active; }, 30000);
  }

  json_t* Call(const char* method, const char* body = nullptr)
  {
    ComMessage message;
    ComMessage_Clear(&message);
    ComValue_SetString(&message.method, method, 0);
    json_t* request = body ? json_loads(body, JSON_DECODE_ANY, nullptr) : nullptr;
    json_t* reply = nullptr;
    last_ = BNSService_Received(g_BNSService, &message, request, &reply, 0);
    json_decref(request);
    return reply;
  }
  std::string CallText(const char* method, const char* body = nullptr)
  {
    json_t* reply = Call(method, body);
    std::string text = std::to_string(last_) + " " + Compact(reply);
    json_decref(reply);
    return text;
  }
  // "write_config" through the framework, as an app sends it: the result and the reply's text.
  int WriteConfig(const std::string& body, std::string* data)
  {
    ComMessage message;
    ComMessage_Clear(&message);
    ComValue_SetString(&message.method, "write_config", 1);
    message.type = ComMessage_Type_Request;
    message.cryptography.AES_Decrypted = 1;
    json_t* request = json_loads(body.c_str(), 0, nullptr);
    json_t* reply = nullptr;
    const int code = Service_MessageReceived(g_BNSService->service, &message, request, &reply, 0);
    *data = Compact(reply);
    json_decref(reply);
    json_decref(request);
    return code;
  }
  // A refused write answers -1 with the reason and leaves the stored file as it was.
  void ExpectRefused(const std::string& body, const char* error)
  {
    const std::string file = std::string("apps/") + BNSService_UUID + "/config.json";
    const std::string before = vorn_test::ReadFile(file);
    std::string data;
    EXPECT_EQ(WriteConfig(body, &data), -1);
    json_t* refusal = json_pack("{s:s}", "error", error);
    EXPECT_EQ(data, Compact(refusal));
    json_decref(refusal);
    EXPECT_EQ(vorn_test::ReadFile(file), before);
  }
  void Mode(const char* mode) { vorn_test::WriteFile(served_ + "/mode", mode); }
  std::string Requests() const { return vorn_test::ReadFile(served_ + "/requests.log"); }

  vorn_test::TempRoot root_;
  vorn_test::ManualClock clock_{kWall, kMono};
  vorn_test::LocalZone zone_;
  vorn_test::LogCapture log_;
  net_test::Peer server_;
  std::string served_;
  uint16_t port_ = 0;
  int last_ = 0;
};

TEST_F(BNSServiceTest, ConfigurationIsNormalisedWithItsWarnings)
{
  const std::string key = std::string("\"clientKey\":\"") + kKey + "\"";
  const std::string app =
      Configure(std::string("{\"url\":\"https://old.example\",\"clientKey\":\"") + kKey + "\",\"clientID\":\"" +
                kClient + "\",\"providers\":[" + "{\"id\":\"a\",\"url\":\"HTTPS://a.example\"," + key + "}," +  // used
                "{\"id\":\"a\",\"url\":\"https://b.example\"," + key + "}," +                     // id used twice
                "{\"id\":\"c\",\"url\":\"ftp://c.example\"," + key + "}," +                       // scheme
                "{\"id\":\"d\",\"url\":\"https://\"," + key + "}," +                              // only the scheme
                "{\"id\":\"e\",\"url\":\"https://e.example/a b\"," + key + "}," +                 // blank
                "{\"id\":\"f\",\"url\":\"https://f.example\",\"clientID\":\"x\"," + key + "}," +  // client id
                "{\"id\":\"g\",\"url\":\"https://g.example\",\"clientID\":\"\"," + key + "}," +   // default id
                "{\"id\":\"h i\",\"url\":\"https://h.example\"," + key + "}," +                   // id
                "{\"id\":\"j\",\"url\":\"https://j.example\",\"clientKey\":\"k\"}," +             // key
                "7]," + "\"pollInterval\":5000,\"requestTimeout\":900000,\"onlineTimeout\":-5,\"fetchFrom\":\"Day\"}");
  const struct {
    unsigned index;
    const char* reason;
  } kUnused[] = {{1, "the id is used twice"},      {2, "url is not an http(s) url"},
                 {3, "url is not an http(s) url"}, {4, "url is not an http(s) url"},
                 {5, "clientID is not a uuid"},    {7, "id is not [A-Za-z0-9._-]{1,64}"},
                 {8, "clientKey is not a uuid"},   {9, "not an object"}};
  for (const auto& c : kUnused) {
    char line[128];
    std::snprintf(line, sizeof line, "config: provider #%u is not used: %s", c.index, c.reason);
    EXPECT_TRUE(log_.has(line)) << line;
  }
  ASSERT_EQ(g_BNSService->providerCount, 3);
  EXPECT_STREQ(g_BNSService->providers[0].id, "a");
  EXPECT_STREQ(g_BNSService->providers[0].name, "a");
  EXPECT_STREQ(g_BNSService->providers[0].clientID, g_Settings.bnsDefaultClientID);
  EXPECT_STREQ(g_BNSService->providers[1].id, "g");
  EXPECT_STREQ(g_BNSService->providers[1].clientID, g_Settings.bnsDefaultClientID);
  // The old single-provider form became "default", with its client id.
  EXPECT_STREQ(g_BNSService->providers[2].id, "default");
  EXPECT_STREQ(g_BNSService->providers[2].name, "Default");
  EXPECT_STREQ(g_BNSService->providers[2].clientID, kClient);
  EXPECT_TRUE(log_.has("config: the old url/clientID/clientKey are now the provider \"default\" (P13)"));
  EXPECT_EQ(app.find("\"url\":\"https://old.example\",\"clientKey\""), std::string::npos);
  // Unused providers stay in the file; the times are clamped and written back.
  json_t* stored = json_object_get(g_BNSService->service->configuration, "app");
  EXPECT_EQ(json_array_size(json_object_get(stored, "providers")), 11u);
  EXPECT_EQ(json_object_get(stored, "url"), nullptr);
  EXPECT_EQ(json_integer_value(json_object_get(stored, "pollInterval")), 10000);
  EXPECT_EQ(json_integer_value(json_object_get(stored, "requestTimeout")), 600000);
  EXPECT_EQ(json_integer_value(json_object_get(stored, "onlineTimeout")), 900000);
  EXPECT_STREQ(json_string_value(json_object_get(stored, "fetchFrom")), "Day");
  EXPECT_STREQ(g_BNSService->fetchFrom, "day");
  EXPECT_TRUE(log_.has("config: \"pollInterval\" below 10000 ms, clamped"));
  EXPECT_TRUE(log_.has("config: \"requestTimeout\" above 600000 ms, clamped"));
  EXPECT_TRUE(log_.has("config: \"onlineTimeout\" is not a non-negative integer, using 900000"));
  EXPECT_TRUE(log_.has("config: fetchFrom is invalid, using \"day\""));
  EXPECT_TRUE(g_BNSService->configured);

  // An existing "default" provider swallows the old keys.
  clock_.advance(VLOG_SITE_INTERVAL_MS);  // a configure call's warnings come one burst a second
  log_.clear();
  Configure(std::string("{\"url\":\"https://old.example\",\"providers\":[{\"id\":\"default\",\"url\":\"http://x.y\",") +
            key + "}],\"pollInterval\":\"x\"}");
  EXPECT_TRUE(log_.has("config: the old url/clientID/clientKey are dropped: a provider \"default\" exists already"));
  EXPECT_EQ(g_BNSService->providerCount, 1);
  EXPECT_EQ(g_BNSService->pollInterval, 300000u);
  for (const auto& line : log_.all())
    EXPECT_EQ(line.text.find(kKey), std::string::npos) << line.text;
}

// Configure runs for every "write_config": a flood of them writes one call's warnings a second.
TEST_F(BNSServiceTest, AFloodOfConfigurationsWritesOneBurstOfWarningsASecond)
{
  const std::string unused = "{\"providers\":[{\"id\":\"a\",\"url\":\"https://a.example\"},7],\"pollInterval\":1}";
  clock_.advance(VLOG_SITE_INTERVAL_MS);
  log_.clear();
  for (int i = 0; i < 200; ++i)
    Configure(unused);
  EXPECT_EQ(log_.count("config: provider #0 is not used: clientKey is not a uuid"), 1);
  EXPECT_EQ(log_.count("config: provider #1 is not used: not an object"), 1);
  EXPECT_EQ(log_.count("config: \"pollInterval\" below 10000 ms, clamped"), 1);
  clock_.advance(VLOG_SITE_INTERVAL_MS);
  Configure(unused);
  EXPECT_EQ(log_.count("config: provider #0 is not used: clientKey is not a uuid"), 2);
  EXPECT_TRUE(log_.has("(199 similar lines suppressed)"));
  EXPECT_EQ(log_.all().size(), 7u);
}

TEST_F(BNSServiceTest, KeysAreNeverShownAndKeptWhenWrittenBackWithoutThem)
{
  Configure(std::string("{\"providers\":[{\"id\":\"a\",\"url\":\"https://a.example\",\"clientKey\":\"") + kKey +
            "\"}]}");
  Service* service = g_BNSService->service;
  json_t* shown = service->configReply(json_object_get(service->configuration, "app"));
  EXPECT_EQ(Compact(shown).find("clientKey"), std::string::npos);
  // Written back as read: the stored key stays; with another url it is needed again.
  EXPECT_GE(Service_UpdateConfig(service, shown), 0);
  json_decref(shown);
  ASSERT_EQ(g_BNSService->providerCount, 1);
  EXPECT_STREQ(g_BNSService->providers[0].clientKey, kKey);
  // The file holding the key is the owner's alone.
  const std::string file = std::string("apps/") + BNSService_UUID + "/config.json";
  EXPECT_NE(vorn_test::ReadFile(file).find(kKey), std::string::npos);
  struct stat info {};
  ASSERT_EQ(0, stat(file.c_str(), &info));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  Configure("{\"providers\":[{\"id\":\"a\",\"url\":\"https://evil.example\"}]}");
  EXPECT_EQ(g_BNSService->providerCount, 0);
  EXPECT_TRUE(log_.has("config: provider #0 is not used: clientKey is not a uuid"));
}

// "write_config" on an unowned device (any sender passes the gate) refuses provider texts the
// start-up check would never use, and stores nothing of them; good ones still go through.
TEST_F(BNSServiceTest, WriteConfigRefusesProvidersThatFailTheStartUpCheck)
{
  OwnerTrust_InstallGate();
  const std::string key = std::string("\"clientKey\":\"") + kKey + "\"";
  struct Case {
    const char* what;
    std::string body;
    const char* error;  // none: stored
  };
  const Case cases[] = {
      {"a path as id", "{\"providers\":[{\"id\":\"../x\",\"url\":\"https://a.example\"," + key + "}]}",
       "provider #0: id is not [A-Za-z0-9._-]{1,64}"},
      {"a 65-character id",
       "{\"providers\":[{\"id\":\"" + std::string(65, 'a') + "\",\"url\":\"https://a.example\"," + key + "}]}",
       "provider #0: id is not [A-Za-z0-9._-]{1,64}"},
      {"a file url",
       "{\"providers\":[{\"id\":\"a\",\"url\":\"https://a.example\"," + key +
           "},{\"id\":\"b\",\"url\":\"file:///etc/passwd\"," + key + "}]}",
       "provider #1: url is not an http(s) url"},
      {"a 4096-byte client id",
       "{\"providers\":[{\"id\":\"a\",\"url\":\"https://a.example\",\"clientID\":\"" + std::string(4096, 'c') + "\"," +
           key + "}]}",
       "provider #0: clientID is not a uuid"},
      {"a key that is no uuid", "{\"providers\":[{\"id\":\"a\",\"url\":\"https://a.example\",\"clientKey\":\"k\"}]}",
       "provider #0: clientKey is not a uuid"},
      {"an old-form url", "{\"url\":\"ftp://old.example\"," + key + "}", "url is not an http(s) url"},
      {"a good provider",
       "{\"providers\":[{\"id\":\"a.b_c-1\",\"url\":\"HTTPS://a.example/x\",\"clientID\":\"\"," + key + "}]}", nullptr},
      {"written back without its key", "{\"providers\":[{\"id\":\"a.b_c-1\",\"url\":\"HTTPS://a.example/x\"}]}",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.error) {
      ExpectRefused(c.body, c.error);
    } else {
      std::string data;
      EXPECT_EQ(WriteConfig(c.body, &data), 0);
      EXPECT_NE(data.find("\"id\":\"a.b_c-1\""), std::string::npos) << data;
      EXPECT_EQ(data.find("clientKey"), std::string::npos) << data;
      ASSERT_EQ(g_BNSService->providerCount, 1);
      EXPECT_STREQ(g_BNSService->providers[0].clientKey, kKey);
    }
  }
}

// A key of the wrong type is refused whole and leaves the stored providers and keys as they
// were; a merged "providers" that is not an array would have replaced them all.
TEST_F(BNSServiceTest, WriteConfigRefusesWronglyTypedKeysAndKeepsTheProviders)
{
  OwnerTrust_InstallGate();
  const std::string key = std::string("\"clientKey\":\"") + kKey + "\"";
  const std::string url = "\"url\":\"https://a.example\"";
  std::string data;
  ASSERT_EQ(WriteConfig("{\"providers\":[{\"id\":\"a\"," + url + "," + key + "}]}", &data), 0);
  const struct {
    const char* what;
    std::string body;
    const char* error;  // none: taken, normalised
  } cases[] = {
      {"providers a number", "{\"providers\":5}", "\"providers\" is not an array"},
      {"providers a text", "{\"providers\":\"a\"}", "\"providers\" is not an array"},
      {"providers an object", "{\"providers\":{\"id\":\"a\"," + url + "," + key + "}}",
       "\"providers\" is not an array"},
      {"providers a boolean", "{\"providers\":true}", "\"providers\" is not an array"},
      {"providers null", "{\"providers\":null}", "\"providers\" is not an array"},
      {"providers a number beside the old keys", "{\"url\":\"https://old.example\"," + key + ",\"providers\":5}",
       "\"providers\" is not an array"},
      {"a provider a number", "{\"providers\":[5]}", "provider #0: not an object"},
      {"an id a number", "{\"providers\":[{\"id\":5," + url + "," + key + "}]}",
       "provider #0: id is not [A-Za-z0-9._-]{1,64}"},
      {"a url a number", "{\"providers\":[{\"id\":\"a\",\"url\":5," + key + "}]}",
       "provider #0: url is not an http(s) url"},
      {"a clientKey a number", "{\"providers\":[{\"id\":\"a\"," + url + ",\"clientKey\":5}]}",
       "provider #0: clientKey is not a uuid"},
      {"a clientID a number", "{\"providers\":[{\"id\":\"a\"," + url + ",\"clientID\":5," + key + "}]}",
       "provider #0: clientID is not a uuid"},
      {"an old clientKey a number", "{\"url\":\"https://old.example\",\"clientKey\":5}", "clientKey is not a uuid"},
      {"pollInterval a text", "{\"pollInterval\":\"x\"}", nullptr},
      {"fetchFrom a number", "{\"fetchFrom\":5}", nullptr},
  };
  const std::string file = std::string("apps/") + BNSService_UUID + "/config.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.error)
      ExpectRefused(c.body, c.error);
    else
      EXPECT_EQ(WriteConfig(c.body, &data), 0);
    ASSERT_EQ(g_BNSService->providerCount, 1);
    EXPECT_STREQ(g_BNSService->providers[0].clientKey, kKey);
    EXPECT_NE(vorn_test::ReadFile(file).find(kKey), std::string::npos);
  }
}

TEST_F(BNSServiceTest, ASyncFetchesNamesThenBookingsAndReportsThem)
{
  ConfigureServer();
  DeviceCalendar* calendar = Connect();
  EXPECT_NE(CallText("list").find("\"customerName\":\"\""), std::string::npos);
  ASSERT_TRUE(Tick());  // GetCustomerData
  EXPECT_STREQ(calendar->name, "Hall \xE2\x80\x93 Court 1, Court 2");
  EXPECT_TRUE(BNSService_IsBusy());  // the continuation waits
  ASSERT_TRUE(Tick(1000));           // GetResourceData with the same request time
  EXPECT_FALSE(BNSService_IsBusy());
  EXPECT_EQ(calendar->basStatus, 200);
  EXPECT_GE(DeviceCalendar_Find(calendar, (std::string("bas-") + kBooking + ".ics").c_str()), 0);
  EXPECT_NE(Requests().find("\"method\":\"GetResourceData\""), std::string::npos);
  EXPECT_EQ(g_BNSService->links[0]->nextDue, static_cast<uint64_t>(kWall) + 300000);

  json_t* list = Call("list");
  ASSERT_EQ(last_, 0);
  const json_t* entry = json_array_get(list, 0);
  EXPECT_STREQ(json_string_value(json_object_get(entry, "customerName")), "Hall");
  EXPECT_EQ(Compact(json_object_get(entry, "resources")), std::string("[{\"id\":\"") + kCourt1 +
                                                              "\",\"name\":\"Court 1\"},{\"id\":\"" + kCourt2 +
                                                              "\",\"name\":\"Court 2\"}]");
  EXPECT_EQ(json_integer_value(json_object_get(entry, "lastStatus")), 200);
  EXPECT_TRUE(json_is_true(json_object_get(entry, "online")));
  json_decref(list);
  EXPECT_EQ(CallText("status"),
            "0 {\"busy\":false,\"calendars\":1,\"clockSet\":true,\"configured\":true,\"providers\":1}");

  // Not due before the poll interval; names are not asked again within a day.
  BNSService_Tick(kWall + 299000, kMono + 299000);
  EXPECT_FALSE(g_BNSService->request.active);
  BNSService_Tick(kWall + 300000, kMono + 300000);
  ASSERT_TRUE(g_BNSService->request.active);
  EXPECT_EQ(g_BNSService->request.kind, BNSService_RESOURCE);
  ASSERT_TRUE(Tick(300000));
}

TEST_F(BNSServiceTest, FailuresGiveTheirStatusesAndRetryDelays)
{
  ConfigureServer();
  DeviceCalendar* calendar = Connect();
  ASSERT_TRUE(Tick());
  ASSERT_TRUE(Tick(1000));
  const struct {
    const char* mode;
    int status;
    const char* text;
  } kCases[] = {
      {"busy", 503, "status 503: busy"},
      {"html", -1, "GetResourceData: transport error: "},
      {"huge", -5, "GetResourceData: response above 4194304 bytes"},
      {"huge-error", -1, "GetResourceData: transport error: "},
  };
  int64_t at = 400000;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mode);
    Mode(c.mode);
    g_BNSService->links[0]->nextDue = 0;
    g_BNSService->links[0]->failures = 0;
    ASSERT_TRUE(Tick(at));
    EXPECT_EQ(calendar->basStatus, c.status);
    EXPECT_EQ(std::string(calendar->basError ? calendar->basError : "").rfind(c.text, 0), 0u) << calendar->basError;
    EXPECT_EQ(g_BNSService->links[0]->nextDue, static_cast<uint64_t>(kWall + at) + 60000);
    at += 1000;
  }
  // The second failure in a row waits the poll interval; a success resets the count.
  ASSERT_TRUE(Tick(at + 60000));
  EXPECT_EQ(g_BNSService->links[0]->failures, 2u);
  EXPECT_EQ(g_BNSService->links[0]->nextDue, static_cast<uint64_t>(kWall + at + 60000) + 300000);
  EXPECT_TRUE(log_.has("(status -1: GetResourceData: transport error: "));
  EXPECT_TRUE(log_.has("2 in a row), retry in 300 s"));
  std::filesystem::remove(served_ + "/mode");
  ASSERT_TRUE(Tick(at + 360000));
  EXPECT_EQ(calendar->basStatus, 200);
  EXPECT_EQ(g_BNSService->links[0]->failures, 0u);
}

TEST_F(BNSServiceTest, EmptyListsClearTheWindowAnd299IsAccepted)
{
  ConfigureServer();
  DeviceCalendar* calendar = Connect();
  ASSERT_TRUE(Tick());
  ASSERT_TRUE(Tick(1000));
  const std::string file = std::string("bas-") + kBooking + ".ics";
  ASSERT_GE(DeviceCalendar_Find(calendar, file.c_str()), 0);
  Mode("299");
  g_BNSService->links[0]->nextDue = 0;
  ASSERT_TRUE(Tick(2000));
  EXPECT_EQ(calendar->basStatus, 299);
  EXPECT_TRUE(log_.has("GetResourceData: status 299 (deprecated) from the BAS"));
  Mode("empty");
  g_BNSService->links[0]->nextDue = 0;
  ASSERT_TRUE(Tick(3000));
  EXPECT_EQ(calendar->basStatus, 200);
  EXPECT_LT(DeviceCalendar_Find(calendar, file.c_str()), 0);
}

TEST_F(BNSServiceTest, AnUnknownProviderIsReportedOnceAndNeverAsked)
{
  ConfigureServer();
  DeviceCalendar* calendar = Connect("nosuch");
  for (int i = 0; i < 3; ++i)
    BNSService_Tick(kWall + i * 1000, kMono + i * 1000);
  EXPECT_FALSE(g_BNSService->request.active);
  EXPECT_EQ(calendar->basStatus, -6);
  EXPECT_STREQ(calendar->basError, "the provider \"nosuch\" is not configured");
  EXPECT_EQ(log_.count("; not synced"), 1);
  EXPECT_EQ(Requests(), "");
}

TEST_F(BNSServiceTest, ADeadlineEndsATricklingAnswer)
{
  ConfigureServer(",\"requestTimeout\":1000");
  DeviceCalendar* calendar = Connect();
  Mode("trickle");
  BNSService_Tick(kWall, kMono);
  ASSERT_TRUE(g_BNSService->request.active);
  BNSService_Tick(kWall + 2000, kMono + 2000);
  EXPECT_TRUE(g_BNSService->request.active);
  BNSService_Tick(kWall + 2001, kMono + 2001);
  EXPECT_FALSE(g_BNSService->request.active);
  EXPECT_FALSE(BNSService_IsBusy());
  EXPECT_EQ(calendar->basStatus, -1);
  EXPECT_STREQ(calendar->basError, "GetCustomerData: transport error: request deadline (HTTP 0)");
  EXPECT_EQ(g_BNSService->links[0]->nextDue, static_cast<uint64_t>(kWall) + 60000);
}

TEST_F(BNSServiceTest, SyncWhileRunningFollowsAndAChangedConnectionDropsTheResult)
{
  ConfigureServer();
  DeviceCalendar* calendar = Connect();
  ASSERT_TRUE(Tick());
  BNSService_Tick(kWall + 1000, kMono + 1000);
  ASSERT_TRUE(g_BNSService->request.active);
  EXPECT_EQ(CallText("sync"), "0 {\"clockSet\":true,\"configured\":true,\"inFlight\":1,\"queued\":0}");
  ASSERT_TRUE(net_test::Pump([] { return !g_BNSService->request.active; }, 30000));
  EXPECT_EQ(g_BNSService->links[0]->nextDue, 0u);  // the asked sync follows at once

  EXPECT_EQ(CallText("sync", "{\"id\":\"x\"}"), "-1 {\"error\":\"id is not a uuid\"}");
  EXPECT_EQ(CallText("sync", "{\"id\":\"0b1d2c3e-0000-4000-8000-0000000000c1\"}"),
            "-2 {\"error\":\"no connected open calendar with that id\"}");
  EXPECT_EQ(CallText("nosuch"), "-3 {\"error\":\"unknown method\"}");
  EXPECT_EQ(CallText("list", "[1]"), "-1 {\"error\":\"the request must be an object\"}");

  // Disconnected while its request runs: the result leaves the status alone.
  BNSService_Tick(kWall + 2000, kMono + 2000);
  ASSERT_TRUE(g_BNSService->request.active);
  ASSERT_EQ(DeviceCalendar_SetBas(calendar, nullptr), 0);
  DeviceCalendar_SetBasStatus(calendar, 7, "before");
  ASSERT_TRUE(net_test::Pump([] { return !g_BNSService->request.active; }, 30000));
  EXPECT_EQ(calendar->basStatus, 7);
  BNSService_Tick(kWall + 3000, kMono + 3000);
  EXPECT_EQ(g_BNSService->linkCount, 0);
}

TEST_F(BNSServiceTest, HooksAreFilledAndEmptied)
{
  Configure(std::string("{\"providers\":[{\"id\":\"a\",\"name\":\"Arena\",\"url\":\"https://a.example\","
                        "\"clientKey\":\"") +
            kKey + "\"}],\"onlineTimeout\":5000}");
  ASSERT_EQ(g_DeviceCalendarService_ProvidersHook, BNSService_ProvidersJSON);
  json_t* providers = g_DeviceCalendarService_ProvidersHook();
  EXPECT_EQ(Compact(providers), "[{\"id\":\"a\",\"name\":\"Arena\",\"url\":\"https://a.example\"}]");
  json_decref(providers);
  EXPECT_EQ(g_DeviceCalendarService_OnlineTimeoutHook(), 5000u);
  DeviceCalendar* calendar = Connect("a");
  EXPECT_EQ(g_DeviceCalendar_SyncHook(calendar, 0, 0), 0);
  EXPECT_EQ(calendar->onlineTimeout, 5000u);
  BNSService_Dispose();
  EXPECT_EQ(g_DeviceCalendar_SyncHook, nullptr);
  EXPECT_EQ(g_DeviceCalendarService_ProvidersHook, nullptr);
  EXPECT_EQ(g_DeviceCalendarService_OnlineTimeoutHook, nullptr);
}

TEST(BNSServiceName, AutomaticNames)
{
  char name[BNSService_NAME_LIMIT + 1];
  char court1[] = "Court 1", court2[] = "Court\x01 2", empty[] = "";
  char* both[] = {court1, court2};
  BNSService_MakeName("Hall", both, 2, name);
  EXPECT_STREQ(name, "Hall \xE2\x80\x93 Court 1, Court 2");
  char* none[] = {empty};
  BNSService_MakeName("Hall", none, 1, name);
  EXPECT_STREQ(name, "Hall");
  BNSService_MakeName("", both, 1, name);
  EXPECT_STREQ(name, "Court 1");
  // A long customer name: the dash does not fit and the characters stay whole.
  std::string longName(126, 'h');
  longName += "\xC3\xA5\xC3\xA5";
  BNSService_MakeName(longName.c_str(), both, 2, name);
  EXPECT_EQ(std::string(name), std::string(126, 'h') + "\xC3\xA5");
}

}  // namespace
