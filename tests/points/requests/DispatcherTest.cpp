// The point bus's requests through real messages: every method with its codes, replies and
// warnings, the ownership gate, and the hashes the user interface compares.
#include <filesystem>
#include <functional>
#include <string>

#include "RequestFixture.h"

using namespace requests_test;
using points_test::Compact;
using points_test::Json;
using vorn_test::Exists;

namespace {

constexpr const char* kA = "aaaaaaaa-1111-4111-8111-000000000001";
constexpr const char* kS = "bbbbbbbb-2222-4222-8222-000000000002";
constexpr const char* kN = "dddddddd-4444-4444-8444-000000000004";  // a device without "data"
constexpr const char* kF = "cccccccc-3333-4333-8333-000000000003";  // another controller's
constexpr const char* kProcess = "0f1e2d3c-4b5a-4697-8899-aabbccddeeff";

const std::string kPoints =
    R"j([{"name":"temp","type":10,"direction":1,"value":"FLOAT(21.5)"},{"name":"cmd","type":7,"direction":1},)j"
    R"j({"name":"in","type":7},{"name":"pulse","type":9,"direction":1,"pulse":"BOOL(True)","default":"BOOL(False)"}])j";

// "$A", "$S", "$N", "$F" and "$P" stand for the ids above.
std::string Fill(std::string text)
{
  const std::pair<const char*, const char*> ids[] = {{"$A", kA}, {"$S", kS}, {"$N", kN}, {"$F", kF}, {"$P", kProcess}};
  for (const auto& [mark, id] : ids)
    for (size_t at; (at = text.find(mark)) != std::string::npos;)
      text.replace(at, 2, id);
  return text;
}

class Dispatcher : public BusStack {
protected:
  void SetUp() override
  {
    BusStack::SetUp();
    MakeDevice(Fill(R"({"id":"$A","name":"Boiler","model":"boiler-x","data":{"points":)") + kPoints + "}}");
    MakeDevice(Fill(R"({"id":"$S","name":"Slots","data":{}})"), "SLOTS");
    MakeDevice(Fill(R"({"id":"$N","name":"Bare"})"));
  }

  struct Case {
    const char* method;
    const char* body;
    const char* expected;  // "" for no response
    const char* warning = nullptr;
    std::function<void(Dispatcher&)> before = nullptr;
  };

  void RunTable(const std::vector<Case>& cases)
  {
    for (const Case& c : cases) {
      const std::string body = Fill(c.body);
      SCOPED_TRACE(std::string(c.method) + " " + body);
      if (c.before) c.before(*this);
      log_.clear();
      clock_.advance(VLOG_SITE_INTERVAL_MS);  // each warning site passes its limiter again
      EXPECT_EQ(Request(c.method, body), Fill(c.expected));
      if (c.warning) {
        EXPECT_TRUE(log_.has(Fill(std::string("VirtualManager_JSON_Received: ") + c.warning)));
      }
    }
  }

  static VirtualPoint* PointA(const char* name)
  {
    VirtualDevice* device = nullptr;
    VirtualPoint* point = nullptr;
    EXPECT_EQ(VirtualManager_GetDeviceByID(kA, &device), 0);
    EXPECT_EQ(VirtualDevice_GetPoint(device, name, &point), 0) << name;
    return point;
  }
};

TEST_F(Dispatcher, PointCommands)
{
  RunTable({
      {"point", "{}", R"({"code":-1,"data":{}})", "point > cmd missing"},
      {"point", R"({"cmd":"list"})", R"({"code":-1,"data":"Device id missing!"})", "point > list > id missing"},
      {"point", R"({"cmd":"list","id":"$F"})", R"({"code":-2,"data":"Device not found!"})"},
      {"point", R"({"cmd":"get","id":"junk"})", R"({"code":-1,"data":{}})", "point > ParseDestination failed: -4"},
      {"point", R"({"cmd":"get","id":"nouuid.temp"})", R"({"code":-1,"data":{}})",
       "point > ParseDestination failed: -5"},
      {"point", R"({"cmd":"get"})", R"({"code":-1,"data":{}})", "point > ParseDestination failed: -1"},
      {"point", R"({"cmd":"get","id":"$F.temp"})", ""},
      {"point", R"({"cmd":"get","id":"$A.nope"})", R"({"code":-2,"data":"Point not found!"})",
       "point > VirtualDevice_GetPoint failed: 1"},
      {"point", R"({"cmd":"get","id":"$A.temp"})", R"j({"code":0,"data":{"settings":{},"value":"FLOAT(21.50)"}})j"},
      {"point", R"({"cmd":"frob","id":"$A.temp"})", R"({"code":-3,"data":"Unknown command!"})"},
      // write
      {"point", R"({"cmd":"write","id":"$A.cmd"})", R"({"code":-1,"data":"Value missing!"})",
       "point > write > value missing"},
      {"point", R"j({"cmd":"write","id":"$A.cmd","value":"GARBAGE(1)"})j", R"({"code":-1,"data":"Invalid value!"})",
       "point > write > ComValue_Parse failed: "},
      {"point", R"({"cmd":"write","id":"$A.cmd","value":5})", R"({"code":-1,"data":"Invalid value!"})"},
      {"point", R"j({"cmd":"write","id":"$A.cmd","value":"NONE()"})j", R"({"code":-2,"data":"Invalid value!"})",
       "point > write > value invalid"},
      {"point", R"j({"cmd":"write","id":"$A.cmd","value":"I32(5)"})j", R"j({"code":0,"data":{"value":"I32(5)"}})j"},
      {"point", R"j({"cmd":"write","id":"$A.cmd","value":"I32(5)"})j", R"({"code":1,"data":"Failed to write value!"})"},
      {"point", R"j({"cmd":"write","id":"$A.cmd","value":"UI8(6)"})j", R"j({"code":0,"data":{"value":"I32(6)"}})j"},
      {"point", R"j({"cmd":"write","id":"$A.cmd","value":"STRING(x)"})j",
       R"({"code":1,"data":"Failed to write value!"})"},
      // set
      {"point", R"j({"cmd":"set","id":"$A.cmd","value":"I32(6)"})j",
       R"j({"code":0,"data":{"settings":{},"value":"I32(6)"}})j"},
      {"point", R"({"cmd":"set","id":"$A.cmd","settings":[1]})", R"({"code":-7,"data":"Settings must be an object!"})"},
      {"point", R"({"cmd":"set","id":"$A.cmd","value":"BAD"})", R"({"code":-6,"data":"Invalid value!"})",
       "point > set > ComValue_Parse failed: "},
      {"point", R"({"cmd":"set","id":"$A.cmd"})", R"({"code":-5,"data":"Value missing!"})",
       "point > set > value missing"},
      {"point", R"({"cmd":"set","id":"$A.cmd","settings":{"min":1}})",
       R"j({"code":0,"data":{"settings":{"min":1},"value":"I32(6)"}})j"},
      {"point", R"j({"cmd":"set","id":"$A.cmd","value":"I32(7)","settings":{"min":2}})j",
       R"j({"code":0,"data":{"settings":{"min":2},"value":"I32(7)"}})j"},
      {"point", R"j({"cmd":"set","id":"$A.cmd","value":"NONE()"})j", R"({"code":1,"data":"Failed to set value!"})",
       "point > set > VirtualPoint_ReceivedValue failed: -1"},
      {"point", R"j({"cmd":"set","id":"$A.in","value":"I32(1)"})j", R"({"code":1,"data":"Failed to set value!"})",
       "point > set > VirtualPoint_ReceivedValue failed: 2",
       [](Dispatcher&) { ASSERT_EQ(VirtualPoint_Connect(PointA("in"), (std::string(kA) + ".cmd").c_str()), 0); }},
      // pulse
      {"point", R"({"cmd":"pulse","id":"$A.pulse"})", R"j({"code":0,"data":{"settings":{},"value":"BOOL(True)"}})j"},
      {"point", R"({"cmd":"pulse","id":"$A.pulse","value":"BAD"})",
       R"j({"code":0,"data":{"settings":{},"value":"BOOL(True)"}})j"},
      {"point", R"({"cmd":"pulse","id":"$A.cmd"})", R"({"code":1,"data":"Failed to set value!"})"},
  });
  EXPECT_EQ(Compact(PointA("cmd")->settings), R"({"min":2})");
}

TEST_F(Dispatcher, ListingsAndTheHashesTheUserInterfaceCompares)
{
  const std::string points = Request("points", R"({"cmd":"get"})");
  EXPECT_EQ(points, Fill(R"({"code":0,"data":[{"id":"$A","name":"temp"},{"id":"$A","name":"cmd"},)"
                         R"({"id":"$A","name":"in"},{"id":"$A","name":"pulse"}]})"));
  RunTable({
      {"points", "{}", R"({"code":-1,"data":{}})", "points > cmd missing"},
      {"points", R"({"cmd":"set"})", R"({"code":0,"data":[]})"},
  });

  char hash[9], pointsHash[9], hashA[9];
  std::snprintf(hash, sizeof hash, "%x", VirtualManager_GetHash());
  std::snprintf(pointsHash, sizeof pointsHash, "%x", VirtualManager_GetCombinedPointsHash());
  VirtualDevice* a = nullptr;
  ASSERT_EQ(VirtualManager_GetDeviceByID(kA, &a), 0);
  std::snprintf(hashA, sizeof hashA, "%x", VirtualDevice_GetHash(a));
  json_t* list = Json(Request("list"));
  const json_t* data = json_object_get(list, "data");
  EXPECT_STREQ(json_string_value(json_object_get(data, "hash")), hash);
  EXPECT_STREQ(json_string_value(json_object_get(data, "pointsHash")), pointsHash);
  EXPECT_EQ(Compact(json_array_get(json_object_get(data, "devices"), 0)),
            Fill(R"({"id":"$A","model":"TEST","name":"Boiler","pointHash":")") + hashA + R"(","type":"device"})");
  EXPECT_EQ(json_array_size(json_object_get(data, "devices")), 3u);

  const std::string pointList = Request("point", Fill(R"({"cmd":"list","id":"$A"})"));
  json_t* listed = Json(pointList);
  EXPECT_STREQ(json_string_value(json_object_get(json_object_get(listed, "data"), "hash")), hashA);
  EXPECT_EQ(json_array_size(json_object_get(json_object_get(listed, "data"), "points")), 4u);
  json_decref(listed);

  // The hashes "list" gave match; a new connection changes the points hash.
  const std::string given = R"({"hash":")" + std::string(hash) + R"(","pointsHash":")" + pointsHash + R"("})";
  const uint64_t before = Now();
  EXPECT_EQ(Request("heartbeat", given), R"({"code":0,"data":{"hash":")" + std::string(hash) +
                                             R"(","match":true,"pointsHash":")" + pointsHash +
                                             R"(","status":"alive","version":1}})");
  EXPECT_GE(g_VirtualManager->heartbeatTime, before);
  EXPECT_LE(g_VirtualManager->heartbeatTime, Now());
  EXPECT_EQ(Request("connect", Fill(R"({"src":"$A.cmd","dst":"$F.x"})")), R"({"code":0,"data":{}})");
  json_t* beat = Json(Request("heartbeat", given));
  EXPECT_TRUE(json_is_false(json_object_get(json_object_get(beat, "data"), "match")));
  EXPECT_STRNE(json_string_value(json_object_get(json_object_get(beat, "data"), "pointsHash")), pointsHash);
  json_decref(beat);
  beat = Json(Request("heartbeat", R"({"hash":")" + std::string(hash) + R"("})"));
  EXPECT_TRUE(json_is_false(json_object_get(json_object_get(beat, "data"), "match")));
  json_decref(beat);
  json_decref(list);
}

TEST_F(Dispatcher, ConnectionsModelsAndScans)
{
  RunTable({
      {"connect", R"({"src":"$A.cmd","dst":"$F.x"})", R"({"code":0,"data":{}})"},
      {"connect", R"({"src":"$A.cmd","dst":"$F.x"})", R"({"code":1,"data":{}})"},
      {"connect", R"({"src":"$A.nope","dst":"$F.x"})", R"({"code":-1,"data":{}})"},
      {"connect", R"({"src":"$F.cmd","dst":"$A.x"})", ""},
      {"connect", R"({"src":"$A.","dst":"$F.x"})", ""},
      {"connect", R"({"src":"$A","dst":"$F.x"})", ""},
      {"connect", R"({"src":"junk","dst":"$F.x"})", "", "connect > uuid_tryParse failed"},
      {"connect", R"({"src":"$A.cmd"})", "", "connect > uuid_tryParse failed"},
      {"disconnect", R"({"src":"$A.cmd","dst":"junk"})", "", "disconnect > uuid_tryParse failed"},
      {"disconnect", R"({"src":"$A.cmd","dst":"$F.x"})", R"({"code":0,"data":{}})"},
      {"disconnect", R"({"src":"$A.cmd","dst":"$F.x"})", R"({"code":1,"data":{}})"},
      {"model", "{}", R"({"code":-1,"data":{}})", "model > cmd missing"},
      {"model", R"({"cmd":"list"})",
       R"({"code":0,"data":[{"model":"process","name":"Process controller","type":"process"},)"
       R"({"model":"TEST","name":"Test device","type":"device"},{"model":"SLOTS","name":"Slot device","type":"device"}]})"},
      {"model", R"({"cmd":"drop"})", R"({"code":-3})", "model > unknown cmd: drop"},
      {"model", R"({"cmd":"get"})", R"({"code":-1})"},
      {"model", R"({"cmd":"get","model":"NOPE"})", R"({"code":-2})"},
      {"model", R"({"cmd":"get","model":"TEST"})",
       R"({"code":0,"data":{"model":"TEST","name":"Test device","type":"device"}})"},
      {"model", R"({"cmd":"get","model":"SLOTS"})",
       R"({"code":0,"data":{"data":{"slots":true},"model":"SLOTS","name":"Slot device","type":"device"}})"},
      {"scan", R"({"echo":7})", R"({"code":0,"data":{"devices":[{"echo":7}],"done":false}})"},
  });
}

// Any sender can repeat a bad request at will: 10,000 of them in 10 s write about one
// warning a second.
TEST_F(Dispatcher, TenThousandBadRequestsWriteABoundedNumberOfWarnings)
{
  json_t* request = Json(R"({"src":"junk","dst":"junk"})");
  ComMessage message;
  ComMessage_Clear(&message);
  message.type = ComMessage_Type_Request;
  ComMessage_SetMethodString(&message, "connect");
  log_.clear();
  for (int i = 0; i < 10000; ++i) {
    json_t* reply = nullptr;
    EXPECT_EQ(VirtualManager_JSON_Received(g_VirtualManager, &message, request, &reply, Now()), 0);
    json_decref(reply);
    clock_.advance(1);
  }
  json_decref(request);
  EXPECT_GE(log_.count("connect > uuid_tryParse failed"), 9);
  EXPECT_LE(log_.count("connect > uuid_tryParse failed"), 11);
  EXPECT_LE(log_.count(""), 30);
}

TEST_F(Dispatcher, DevicesAreCreatedReadStagedCommittedAndDeleted)
{
  RunTable({
      {"create", "{}", R"({"code":-1})"},
      {"create", R"({"model":"NOPE","data":{}})", R"({"code":-2})"},
      {"create", R"({"model":"process","data":{}})", R"({"code":-3})"},
      {"create", R"({"model":"TEST"})", R"({"code":-4})"},
      {"create", R"({"model":"TEST","id":"$A","data":{"points":[]}})", R"({"code":-5})",
       "create > VirtualManager_CreateDevice failed: 1"},
      {"create", R"({"model":"TEST","name":"Boiler","data":{}})", R"({"code":-5})"},
      // A value text of another type than its point's is refused, never converted.
      {"create", R"j({"model":"TEST","id":"$F","data":{"points":[{"name":"p","type":9,"value":"FLOAT(21)"}]}})j",
       R"({"code":-5})", "create > value \"FLOAT(21)\" is not of its point's type"},
      {"create", R"({"model":"TEST","id":"$F","data":{"points":[{"name":"p","type":10,"value":"21.5"}]}})",
       R"({"code":-5})"},
      {"get", "{}", R"({"code":-1})"},
      {"get", R"({"id":"$F"})", R"({"code":-2})", "get > VirtualManager_GetDeviceByID($F) failed: 1"},
      {"get", R"({"id":"$N"})", R"({"code":-3})", "VirtualDevice_GetData failed!"},
      {"set", "{}", R"({"code":-1})"},
      {"set", R"({"id":"$F"})", R"({"code":-2})", "set > VirtualManager_GetDeviceByID($F) failed: 1"},
      {"commit", "{}", R"({"code":-1})"},
      {"commit", R"({"id":"$F"})", R"({"code":-2})", "commit > VirtualManager_GetDeviceByID($F) failed: 1"},
      {"commit", R"({"id":"$A"})", R"({"code":-4})", "commit > VirtualDevice_CommitData failed: -1"},
      {"set", R"({"id":"$A","data":{"points":[{"name":"extra","type":3}]},"bindings":{"tile":1}})",
       R"({"code":0,"data":{}})"},
      {"get", R"({"id":"$A"})", R"({"code":0,"data":{"commited":false,"points":[{"name":"extra","type":3}]}})"},
      {"commit", R"({"id":"$A"})", R"({"code":0,"data":{}})"},
      {"delete", "{}", R"({"code":-1})"},
      {"delete", R"({"id":"$F"})", R"({"code":-2})", "delete > VirtualManager_GetDeviceByID($F) failed: 1"},
  });
  VirtualDevice* a = nullptr;
  ASSERT_EQ(VirtualManager_GetDeviceByID(kA, &a), 0);
  EXPECT_EQ(Compact(VirtualDevice_GetBindings(a)), R"({"tile":1})");
  EXPECT_EQ(Request("get", Fill(R"({"id":"$A"})")),
            R"({"code":0,"data":{"commited":true,"points":[{"name":"extra","type":3}]}})");
  EXPECT_EQ(g_VirtualManager->devicesHashDirty, 1);

  // A device of its own id and name, whose summary carries its points.
  json_t* created = Json(Request("create", Fill(R"({"model":"TEST","id":"$F","name":"New","model":"TEST",)"
                                                R"("data":{"points":[{"name":"p","type":7}]}})")));
  json_t* summary = json_object_get(created, "data");
  EXPECT_EQ(json_integer_value(json_object_get(created, "code")), 0);
  EXPECT_STREQ(json_string_value(json_object_get(summary, "id")), kF);
  EXPECT_STREQ(json_string_value(json_object_get(summary, "model")), "TEST");
  EXPECT_STREQ(json_string_value(json_object_get(summary, "name")), "New");
  EXPECT_STREQ(json_string_value(json_object_get(summary, "type")), "device");
  EXPECT_STREQ(json_string_value(json_object_get(json_array_get(json_object_get(summary, "points"), 0), "name")), "p");
  json_decref(created);
  EXPECT_EQ(Request("get", Fill(R"({"id":"$F","type":"device"})")).find(R"("name":"New")") != std::string::npos, true);
  // An id given in upper case with trailing text is kept in its canonical form.
  const std::string canonical = "0d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6";
  json_t* raw = Json(Request("create", R"({"model":"TEST","id":"0D1E2F3A-4B5C-4D6E-8F70-8192A3B4C5D6 and more",)"
                                       R"("name":"Raw","data":{"points":[]}})"));
  EXPECT_STREQ(json_string_value(json_object_get(json_object_get(raw, "data"), "id")), canonical.c_str());
  json_decref(raw);
  json_t* stored = points_test::LoadJson("virtual/" + canonical + ".TEST");
  EXPECT_STREQ(json_string_value(json_object_get(stored, "id")), canonical.c_str());
  json_decref(stored);
  // Without a name the summary says so; a device JSON without "model" gives "".
  json_t* bare = Json(Request("get", Fill(R"({"id":"$N","type":"device"})")));
  EXPECT_EQ(Compact(json_object_get(bare, "data")),
            Fill(R"({"id":"$N","model":"","name":"Bare","points":[],"type":"device"})"));
  json_decref(bare);

  // Deleting calls the model's destroy slot and removes the file; a file that cannot be
  // removed keeps the device.
  ASSERT_TRUE(Exists(std::string("virtual/") + kS + ".SLOTS"));
  slots_.results = {9};
  EXPECT_EQ(Request("delete", Fill(R"({"id":"$S"})")), R"({"code":0,"data":{}})");
  EXPECT_EQ(slots_.calls.back(), std::string("destroy ") + kS);
  EXPECT_FALSE(Exists(std::string("virtual/") + kS + ".SLOTS"));
  EXPECT_EQ(VirtualManager_GetDeviceByID(kS, nullptr), 1);
  std::filesystem::remove(std::string("virtual/") + kN + ".TEST");
  EXPECT_EQ(Request("delete", Fill(R"({"id":"$N"})")), R"({"code":-3})");
  EXPECT_TRUE(log_.has("VirtualManager_JSON_Received: delete > VirtualManager_DestroyDevice failed: -2"));
  EXPECT_EQ(VirtualManager_GetDeviceByID(kN, nullptr), 0);
}

TEST_F(Dispatcher, AFailedStagedWriteStopsBeforeTheBindings)
{
  std::filesystem::create_directories(std::string("virtual/") + kA + ".save/x");
  EXPECT_EQ(Request("set", Fill(R"({"id":"$A","data":{"points":[]},"bindings":{"b":1}})")), R"({"code":-4})");
  EXPECT_TRUE(log_.has("VirtualManager_JSON_Received: set > VirtualDevice_SetData failed: -1"));
  VirtualDevice* a = nullptr;
  ASSERT_EQ(VirtualManager_GetDeviceByID(kA, &a), 0);
  EXPECT_EQ(VirtualDevice_GetBindings(a), nullptr);
}

TEST_F(Dispatcher, ModelSlotsOfADevice)
{
  auto results = [this](std::initializer_list<int> r) {
    return [this, queued = std::deque<int>(r)](Dispatcher&) { slots_.results = queued; };
  };
  auto status = [this](const char* s) { return [this, s](Dispatcher&) { slots_.statuses.push_back(Json(s)); }; };
  RunTable({
      {"reset", "{}", R"({"code":-1})"},
      {"reset", R"({"id":"$F"})", R"({"code":-2})", "reset > VirtualManager_GetDeviceByID($F) failed: 1"},
      {"reset", R"({"id":"$A"})", R"({"code":-5})", "reset > model has no reset handler"},
      {"reset", R"({"id":"$S"})", R"({"code":0,"data":{}})"},
      {"reset", R"({"id":"$S"})", R"({"code":-4})", "reset > model->reset failed: 3", results({3})},
      {"resetStatus", R"({"id":"$A"})", R"({"code":-5})", "resetStatus > model has no resetStatus handler"},
      {"resetStatus", R"({"id":"$S"})", R"({"code":-4})", "resetStatus > handler returned NULL"},
      {"resetStatus", R"({"id":"$S"})", R"({"code":0,"data":{"r":1}})", nullptr, status(R"({"r":1})")},
      {"resetStatus", "{}", R"({"code":-1})"},
      {"firmwareStatus", R"({"id":"$F"})", R"({"code":-2})",
       "firmwareStatus > VirtualManager_GetDeviceByID($F) failed: 1"},
      {"firmwareStatus", R"({"id":"$A"})", R"({"code":-5})", "firmwareStatus > model has no firmwareStatus handler"},
      {"firmwareStatus", R"({"id":"$S"})", R"({"code":-4})", "firmwareStatus > handler returned NULL"},
      {"firmwareStatus", R"({"id":"$S"})", R"({"code":0,"data":{"v":2}})", nullptr, status(R"({"v":2})")},
      {"firmwareStart", R"({"id":"$A"})", R"({"code":-5})", "firmwareStart > model has no firmwareStart handler"},
      {"firmwareStart", R"({"id":"$S","url":"u"})", R"({"code":0,"data":{}})"},
      {"firmwareStart", R"({"id":"$S"})", R"({"code":-4})", "firmwareStart > handler failed: 2", results({2})},
      {"installSensor", R"({"id":"$A","name":"n","curve":{}})", R"({"code":-5})",
       "installSensor > model has no sensorInstall handler"},
      {"installSensor", R"({"id":"$S","name":"n"})", R"({"code":-3})", "installSensor > missing name/curve"},
      {"installSensor", R"({"id":"$S","curve":{}})", R"({"code":-3})"},
      {"installSensor", R"({"id":"$S","name":"pt1000","curve":{"k":1}})", R"({"code":0,"data":{}})"},
      {"installSensor", R"({"id":"$S","name":"n","curve":{}})", R"({"code":-4})", "installSensor > handler failed: 5",
       results({5})},
      {"installSensor", R"({"id":"$F"})", R"({"code":-2})",
       "installSensor > VirtualManager_GetDeviceByID($F) failed: 1"},
      {"deleteSensor", R"({"id":"$A","name":"n"})", R"({"code":-5})",
       "deleteSensor > model has no sensorDelete handler"},
      {"deleteSensor", R"({"id":"$S"})", R"({"code":-3})", "deleteSensor > missing name"},
      {"deleteSensor", R"({"id":"$S","name":"pt1000"})", R"({"code":0,"data":{}})"},
      {"deleteSensor", R"({"id":"$S","name":"n"})", R"({"code":-4})", "deleteSensor > handler failed: 4", results({4})},
      {"deleteSensor", "{}", R"({"code":-1})"},
  });
  EXPECT_EQ(slots_.calls,
            (std::vector<std::string>{std::string("reset ") + kS, std::string("reset ") + kS,
                                      std::string("firmware ") + kS + " \"u\"", std::string("firmware ") + kS + " none",
                                      "install pt1000 {\"k\":1}", "install n {}", "delete pt1000", "delete n"}));
}

TEST_F(Dispatcher, ProcessDocumentsAreReachedThroughTheBus)
{
  RunTable({
      {"processGet", R"({"id":"$P"})", R"({"code":-2})"},
      {"processGet", R"({"id":"NOT-AN-ID"})", R"({"code":-1})"},
      {"processSave", R"({"process":{"v":1,"id":"$P","name":"Hall","rev":2,"blocks":[]}})",
       R"({"code":0,"data":{"rev":2}})"},
      {"processSave", R"({"process":{"v":1,"id":"$P","name":"Hall","rev":2,"blocks":[]}})",
       R"({"code":1,"data":{"rev":2}})"},
      {"processSave", R"({"process":{"v":1,"id":"$P","name":"Hall","rev":3}})",
       R"({"code":-3,"data":{"field":"blocks"}})"},
      {"processList", "{}", R"({"code":0,"data":{"processes":[{"id":"$P","name":"Hall","rev":2}]}})"},
      {"processDelete", R"({"id":"$P","rev":3,"tombstone":true})", R"({"code":0,"data":{}})"},
      {"processGet", R"({"id":"$P"})", R"({"code":0,"data":{"deleted":true,"id":"$P","rev":3,"v":1}})"},
      {"processList", "{}", R"({"code":0,"data":{"processes":[{"deleted":true,"id":"$P","rev":3}]}})"},
  });
  EXPECT_TRUE(Exists(std::string("virtual/processes/") + kProcess + ".json"));
}

TEST_F(Dispatcher, EveryMethodButValuePassesTheGate)
{
  // "value" is never answered and counts as no request.
  EXPECT_EQ(Request("value", Fill(R"j({"src":"$A.temp","value":"I32(1)"})j")), "");
  EXPECT_EQ(g_VirtualManager->lastAuthorizedRequest, 0u);
  const uint64_t before = Now();
  RunTable({
      {"frob", "{}", R"({"code":-1,"data":"Unknown method"})"},
      {"", "{}", R"({"code":-1,"data":"Unknown method"})"},
  });
  EXPECT_GE(g_VirtualManager->lastAuthorizedRequest, before);
  const uint64_t admitted = g_VirtualManager->lastAuthorizedRequest;
  Pump(100);
  RefuseEveryone();
  for (const char* method :
       {"list",        "heartbeat",      "points",        "point",         "connect",       "disconnect",
        "model",       "create",         "get",           "set",           "commit",        "reset",
        "resetStatus", "firmwareStatus", "firmwareStart", "installSensor", "deleteSensor",  "delete",
        "scan",        "processList",    "processGet",    "processSave",   "processDelete", "frob"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(Request(method, Fill(R"({"id":"$S","cmd":"list"})")), R"({"code":-403})");
  }
  EXPECT_EQ(Request("value", "{}"), "");
  EXPECT_EQ(g_VirtualManager->lastAuthorizedRequest, admitted);
  EXPECT_EQ(VirtualManager_GetDeviceByID(kS, nullptr), 0);
  EXPECT_EQ(g_VirtualManager->heartbeatTime, 0u);
}

}  // namespace
