// The metrics engine on the point bus: its device and points, every method of the service
// with its replies, the rotating start of the shared read budget, shared points, and the
// service glue.
#include "Libs/Metrics/MetricsEngine.h"

#include "LocalZone.h"
#include "PointBusFixture.h"
#include "../SeriesFile.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/EngineSupport/EngineSupport.h"
#include "Libs/Metrics/MetricsService.h"
#include "Libs/Folder.h"
#include "core/Progress.h"
#include "Libs/Services/Services.h"
#include "Libs/TimeSeries/TimeSeries.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace points_test;

namespace {

constexpr const char* kMeterUuid = "6a2f0c1e-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr const char* kId = "0f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a";
constexpr uint64_t kMinute = 60000;
constexpr uint64_t kWall = 1767225600000;  // the fixture's clock, 2026-01-01 01:00 local

class MetricsEngineTest : public PointBus {
protected:
  void SetUp() override
  {
    PointBus::SetUp();
    Progress_InitializeGlobal();
    g_SystemTimeMS_IsSet = 1;
    std::vector<float> values;
    // Up to an hour past the clock, so the running slot has a meter at its end.
    for (int i = 0; i < 2 * 24 * 60 + 60; ++i)
      values.push_back(static_cast<float>(i));
    vorn_test::WriteFloatSeries(root_.work(), kMeterUuid, kWall - 2 * 24 * 60 * kMinute, kMinute, values);
    ComMessage_Initialize(&message_, ComMessage_Type_Request, 0);
  }
  void TearDown() override
  {
    MetricsEngine_Dispose(engine_);
    ComMessage_Dispose(&message_);
    g_SystemTimeMS_IsSet = 0;
    Progress_DisposeGlobal();
    PointBus::TearDown();
  }

  void Start() { ASSERT_EQ(MetricsEngine_Initialize(&engine_), 0); }

  // The reply (owned by the test) and the result of a request given as JSON text.
  std::string Call(const std::string& body, int* result = nullptr)
  {
    json_t* request = body.empty() ? nullptr : Json(body);
    json_t* reply = nullptr;
    const int r = MetricsEngine_HandleMessage(engine_, &message_, request, &reply);
    if (result) *result = r;
    const std::string text = Compact(reply);
    json_decref(reply);
    json_decref(request);
    return text;
  }

  static std::string Metric(const std::string& name, const std::string& extra = "",
                            const std::string& expression = "delta(m)")
  {
    return std::string(R"({"method": "create", "name": ")") + name + R"(", "sources": [{"id": "m", "source": ")" +
           kMeterUuid + R"("}], "expression": ")" + expression + "\"" + extra + "}";
  }

  VirtualPoint* Point(const std::string& name)
  {
    VirtualPoint* point = nullptr;
    return engine_->device && VirtualDevice_GetPoint(engine_->device, name.c_str(), &point) == 0 ? point : nullptr;
  }

  vorn_test::LocalZone zone_;
  MetricsEngine* engine_ = nullptr;
  ComMessage message_{};
};

// The id a "create" reply names.
std::string CreatedId(const std::string& reply)
{
  json_t* json = Json(reply);
  std::string id = json_string_value(json_object_get(json, "id")) ? json_string_value(json_object_get(json, "id")) : "";
  json_decref(json);
  return id;
}

TEST_F(MetricsEngineTest, TheDeviceAndTheMetricsPoints)
{
  Start();
  ASSERT_NE(engine_->device, nullptr);
  uuid id{};
  uuid_GenerateHash(&id, "metrics-device");
  VirtualDevice* device = nullptr;
  ASSERT_EQ(VirtualManager_GetDeviceByID(id.text, &device), 0);
  EXPECT_EQ(device, engine_->device);
  json_t* description = MetricsEngine_DeviceGet(engine_);
  EXPECT_EQ(Compact(description), R"({"description":"Auto-generated Metrics device"})");
  json_decref(description);

  const std::string created = CreatedId(Call(Metric("Heat", R"(, "output": {"unit": "kWh"})")));
  ASSERT_EQ(created.size(), 36u);
  VirtualPoint* live = Point("metrics/Heat/live");
  VirtualPoint* trigger = Point("metrics/Heat/trigger");
  ASSERT_TRUE(live && trigger);
  EXPECT_EQ(live->direction, VirtualPoint_OUTPUT);
  EXPECT_EQ(live->value.type, ComValue_Type_DOUBLE);
  EXPECT_EQ(ComValue_ToDouble(&live->value), 0.0);
  EXPECT_STREQ(live->unit, "kWh");
  EXPECT_EQ(trigger->direction, VirtualPoint_INPUT);
  EXPECT_EQ(Text(trigger->pending), "BOOL(False)");
  EXPECT_EQ(Text(trigger->cold->pulse), "BOOL(True)");

  // The running slot's value reaches the live point: 5 minutes of a meter rising by one a
  // minute.
  clock_.advance(static_cast<int64_t>(5 * kMinute));
  for (int pass = 0; pass < 4; ++pass)
    MetricsEngine_Work(engine_, Now() + static_cast<uint64_t>(pass));
  EXPECT_EQ(engine_->definitions[0]->valueValid, 1);
  EXPECT_DOUBLE_EQ(ComValue_ToDouble(&live->value), 5.0);
}

TEST_F(MetricsEngineTest, MethodsAndTheirReplies)
{
  Start();
  int result = 99;
  EXPECT_EQ(Call("{}", &result), R"({"error":"Missing 'method'","ok":false})");
  EXPECT_EQ(result, MetricsEngine_NO_METHOD);
  EXPECT_EQ(Call(R"({"method": "rename"})", &result), R"({"error":"Unknown method","ok":false})");
  EXPECT_EQ(result, MetricsEngine_UNKNOWN_METHOD);
  json_t* reply = nullptr;
  EXPECT_EQ(MetricsEngine_HandleMessage(engine_, nullptr, nullptr, &reply), MetricsEngine_NOT_RUNNING);
  EXPECT_EQ(reply, nullptr);

  struct Case {
    std::string body;
    std::string reply;
  } errors[] = {
      {R"({"method": "get"})", R"({"error":"Missing 'id'","ok":false})"},
      {R"({"method": "get", "id": "0f8e7d6c-5b4a-4392-8170-000000000000"})",
       R"({"error":"Metric not found","ok":false})"},
      {R"({"method": "create", "name": "x"})", R"({"error":"Failed to initialize metric","ok":false})"},
      {R"({"method": "update"})", R"({"error":"Missing 'id'","ok":false})"},
      {R"({"method": "update", "id": "../../etc"})", R"({"error":"Metric not found","ok":false})"},
      {R"({"method": "delete"})", R"({"error":"Missing 'id'","ok":false})"},
      {R"({"method": "delete", "id": "0f8e7d6c-5b4a-4392-8170-000000000000"})",
       R"({"error":"Metric not found","ok":false})"},
  };
  for (const Case& c : errors) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(Call(c.body, &result), c.reply);
    EXPECT_EQ(result, MetricsEngine_HANDLED);
  }
  // Without a body the method comes from the message.
  ComValue_SetString(&message_.method, "get", 0);
  EXPECT_EQ(Call(""), R"({"error":"Missing request body","ok":false})");
  ComValue_SetString(&message_.method, "create", 0);
  EXPECT_EQ(Call(""), R"({"error":"Missing request body","ok":false})");
  ComValue_SetString(&message_.method, "update", 0);
  EXPECT_EQ(Call(""), R"({"error":"Missing request body","ok":false})");
  ComValue_SetString(&message_.method, "delete", 0);
  EXPECT_EQ(Call(""), R"({"error":"Missing request body","ok":false})");
  ComValue_SetString(&message_.method, "list", 0);
  EXPECT_EQ(Call(""), "[]");
  ComValue_Clear(&message_.method);

  // "create" with an id that is no uuid gets a new one; an existing id is refused.
  const std::string a = CreatedId(Call(Metric("A", R"(, "id": "abc")", "sum(m)")));
  ASSERT_EQ(a.size(), 36u);
  EXPECT_NE(a, "abc");
  EXPECT_EQ(CreatedId(Call(Metric("B", std::string(R"(, "id": ")") + kId + "\""))), kId);
  EXPECT_EQ(Call(Metric("C", std::string(R"(, "id": ")") + kId + "\"")),
            R"({"error":"A metric with this id already exists","ok":false})");
  // Wrapped in "definition" for "create".
  const std::string wrapped = CreatedId(Call(
      std::string(
          R"({"method": "create", "definition": {"name": "W", "interval": "daily", "sources": [{"id": "m", "source": ")") +
      kMeterUuid + R"j("}], "expression": "max(m)"}})j"));
  ASSERT_EQ(wrapped.size(), 36u);

  // A new metric without a start time starts with the current slot, stored in its file.
  json_t* file = json_load_file((root_.work() + "/metrics/" + a + ".json").c_str(), 0, nullptr);
  ASSERT_NE(file, nullptr);
  EXPECT_STREQ(json_string_value(json_object_get(file, "startTime")), "2026-01-01 01:00:00");
  EXPECT_STREQ(json_string_value(json_object_get(file, "id")), a.c_str());
  json_decref(file);

  // "list": summaries unless "definitions" is JSON true.
  for (const char* body : {R"({"method": "list"})", R"({"method": "list", "definitions": 1})"}) {
    json_t* list = Json(Call(body));
    ASSERT_EQ(json_array_size(list), 3u);
    EXPECT_EQ(Compact(json_array_get(list, 0)),
              std::string(R"({"enabled":true,"id":")") + a + R"(","interval":900000,"name":"A"})");
    EXPECT_STREQ(json_string_value(json_object_get(json_array_get(list, 2), "interval")), "daily");
    json_decref(list);
  }
  json_t* documents = Json(Call(R"({"method": "list", "definitions": true})"));
  EXPECT_STREQ(json_string_value(json_object_get(json_array_get(documents, 1), "expression")), "delta(m)");
  json_decref(documents);

  // "update" takes its members from the body; "definition" is stored as a member.
  EXPECT_EQ(Call(std::string(R"({"method": "update", "id": ")") + kId +
                 R"j(", "expression": "sum(m)", "definition": {"x": 1}})j"),
            R"({"message":"Updated","ok":true})");
  file = json_load_file((root_.work() + "/metrics/" + kId + ".json").c_str(), 0, nullptr);
  EXPECT_STREQ(json_string_value(json_object_get(file, "expression")), "sum(m)");
  EXPECT_EQ(Compact(json_object_get(file, "definition")), R"({"x":1})");
  json_decref(file);
  EXPECT_EQ(Call(std::string(R"({"method": "update", "id": ")") + kId + R"j(", "expression": "nope(m)"})j"),
            R"({"error":"Failed to initialize updated metric","ok":false})");

  // "get": history clamped.
  for (int pass = 0; pass < 3; ++pass)
    MetricsEngine_Work(engine_, Now() + static_cast<uint64_t>(pass));
  clock_.advance(static_cast<int64_t>(20 * kMinute));
  for (int pass = 0; pass < 6; ++pass)
    MetricsEngine_Work(engine_, Now() + 100000 * static_cast<uint64_t>(pass));
  json_t* details = Json(Call(std::string(R"({"method": "get", "id": ")") + a + R"(", "history": 50000})"));
  EXPECT_STREQ(json_string_value(json_object_get(json_object_get(details, "definition"), "name")), "A");
  EXPECT_EQ(json_array_size(json_object_get(details, "history")), 1u);
  json_decref(details);
  details = Json(Call(std::string(R"({"method": "get", "id": ")") + a + R"(", "history": -1})"));
  EXPECT_EQ(json_object_get(details, "history"), nullptr);
  json_decref(details);

  // "delete": the file, the output series and both points go.
  MetricsDefinition* doomed = engine_->definitions[0];
  const std::string series = root_.work() + "/TS/" + doomed->outputId.text + ".ts";
  EXPECT_TRUE(vorn_test::Exists(series));
  EXPECT_EQ(Call(std::string(R"({"method": "delete", "id": ")") + a + "\"}"), R"({"message":"Deleted","ok":true})");
  EXPECT_FALSE(vorn_test::Exists(root_.work() + "/metrics/" + a + ".json"));
  EXPECT_FALSE(vorn_test::Exists(series));
  EXPECT_EQ(Point("metrics/A/live"), nullptr);
  EXPECT_EQ(Point("metrics/A/trigger"), nullptr);
  EXPECT_EQ(engine_->definitions.size(), 2u);
}

// "delete" names the files by the definition's own id, whatever form of it the request
// gives; a file named after the request's text is not touched.
TEST_F(MetricsEngineTest, DeleteWithANonCanonicalIdRemovesTheCanonicalFiles)
{
  Start();
  std::string upper = kId;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return char(std::toupper(c)); });
  for (const std::string& form : {upper, std::string(kId) + "-trailing"}) {
    SCOPED_TRACE(form);
    ASSERT_EQ(Call(Metric("Heat", std::string(R"(, "id": ")") + kId + "\"")),
              std::string(R"({"id":")") + kId + R"(","ok":true})");
    MetricsEngine_Work(engine_, Now());
    const std::string file = root_.work() + "/metrics/" + kId + ".json";
    const std::string series = root_.work() + "/TS/" + engine_->definitions[0]->outputId.text + ".ts";
    const std::string other = root_.work() + "/metrics/" + form + ".json";
    ASSERT_TRUE(vorn_test::Exists(file));
    ASSERT_TRUE(vorn_test::Exists(series));
    vorn_test::WriteFile(other, "{}");
    EXPECT_EQ(Call(R"({"method": "delete", "id": ")" + form + "\"}"), R"({"message":"Deleted","ok":true})");
    EXPECT_FALSE(vorn_test::Exists(file));
    EXPECT_FALSE(vorn_test::Exists(series));
    EXPECT_TRUE(vorn_test::Exists(other));
    EXPECT_TRUE(engine_->definitions.empty());
    EXPECT_EQ(Point("metrics/Heat/live"), nullptr);
    File_Remove(other.c_str());
  }
}

TEST_F(MetricsEngineTest, RenamingReplacesThePointsAndSharedPointsAreForgotten)
{
  Start();
  const std::string first = CreatedId(Call(Metric("Same")));
  const std::string second = CreatedId(Call(Metric("Same")));
  ASSERT_EQ(engine_->definitions.size(), 2u);
  EXPECT_EQ(engine_->definitions[0]->livePoint, engine_->definitions[1]->livePoint) << "one name, one point";
  VirtualPoint* shared = engine_->definitions[0]->livePoint;
  ASSERT_NE(shared, nullptr);

  // An "update" of the expression only keeps the points.
  EXPECT_EQ(Call(R"({"method": "update", "id": ")" + first + R"j(", "expression": "sum(m)"})j"),
            R"({"message":"Updated","ok":true})");
  EXPECT_EQ(Point("metrics/Same/live"), shared);

  // Renaming destroys "Same"'s points; the other metric of that name forgets them and
  // sets them up again on its next pass.
  EXPECT_EQ(Call(R"({"method": "update", "id": ")" + first + R"(", "name": "Other"})"),
            R"({"message":"Updated","ok":true})");
  ASSERT_NE(Point("metrics/Other/live"), nullptr);
  ASSERT_NE(Point("metrics/Other/trigger"), nullptr);
  MetricsDefinition* remaining = engine_->definitions[0];
  EXPECT_STREQ(remaining->id.text, second.c_str());
  EXPECT_EQ(remaining->livePoint, nullptr);
  EXPECT_EQ(remaining->triggerPoint, nullptr);
  MetricsEngine_Work(engine_, Now());
  EXPECT_NE(remaining->livePoint, nullptr);
  EXPECT_EQ(remaining->livePoint, Point("metrics/Same/live"));
  EXPECT_EQ(remaining->triggerPoint, Point("metrics/Same/trigger"));

  // Deleting one of two sharing metrics: the survivor never touches the destroyed point.
  const std::string third = CreatedId(Call(Metric("Other")));
  EXPECT_EQ(Call(R"({"method": "delete", "id": ")" + third + "\"}"), R"({"message":"Deleted","ok":true})");
  MetricsDefinition* renamed = engine_->definitions[1];
  EXPECT_EQ(renamed->livePoint, nullptr);
  for (int pass = 0; pass < 3; ++pass)
    MetricsEngine_Work(engine_, Now() + static_cast<uint64_t>(pass));
  EXPECT_EQ(renamed->livePoint, Point("metrics/Other/live"));
}

TEST_F(MetricsEngineTest, PassesBeginWithTheNextMetricInTurn)
{
  Start();
  for (const char* name : {"One", "Two", "Three"})
    CreatedId(Call(Metric(name)));
  std::vector<int> starts;
  for (int pass = 0; pass < 5; ++pass) {
    MetricsEngine_Work(engine_, Now());
    starts.push_back(engine_->startIndex);
  }
  EXPECT_EQ(starts, (std::vector<int>{1, 2, 0, 1, 2}));
}

// After a pass the engine tells its next work: at once while a metric's catch-up is left over
// from its read budget, then the earliest of its poll and its trigger's next read.
TEST_F(MetricsEngineTest, EachPassTellsTheEarliestOfItsMetricsTimers)
{
  Start();
  const std::string start = std::to_string(kWall - 2 * 24 * 60 * kMinute);
  CreatedId(Call(Metric("Energy", R"(, "interval": 60000, "pollInterval": 30000, "startTime": )" + start)));
  MetricsDefinition* d = engine_->definitions.front();
  int busy = 0;
  for (; busy < 1000; ++busy) {
    MetricsEngine_Work(engine_, Now());
    if (MetricsEngine_NextDue(engine_, Now()) != uint64_t(Now())) break;
  }
  EXPECT_GT(busy, 0) << "two days of minutes take more than one read budget";
  EXPECT_LT(busy, 1000);
  constexpr uint64_t kNone = UINT64_MAX;
  struct Case {
    const char* what;
    void (*setUp)(MetricsEngine* engine, MetricsDefinition* d);
    uint64_t due;  // ms after now, or kNone
  };
  const Case cases[] = {
      {"caught up: its trigger's next read", [](MetricsEngine*, MetricsDefinition*) {}, EngineSupport_TRIGGER_READ_MS},
      {"without a trigger: its next poll",
       [](MetricsEngine* engine, MetricsDefinition* d) {
         engine->device = nullptr;
         d->triggerPoint = nullptr;
       },
       30000},
      {"its points to be set up again: at once",
       [](MetricsEngine*, MetricsDefinition* d) { d->triggerPoint = nullptr; }, 0},
      {"disabled: nothing timed",
       [](MetricsEngine* engine, MetricsDefinition* d) {
         engine->device = nullptr;
         d->enabled = 0;
       },
       kNone},
      {"the wall clock not set: nothing timed",
       [](MetricsEngine* engine, MetricsDefinition*) {
         engine->device = nullptr;
         g_SystemTimeMS_IsSet = 0;
       },
       kNone},
  };
  MetricsEngine saved = *engine_;
  const MetricsDefinition kept = *d;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.setUp(engine_, d);
    EXPECT_EQ(MetricsEngine_NextDue(engine_, Now()), c.due == kNone ? kNone : Now() + c.due);
    engine_->device = saved.device;
    d->triggerPoint = kept.triggerPoint;
    d->enabled = kept.enabled;
    g_SystemTimeMS_IsSet = 1;
  }
}

TEST_F(MetricsEngineTest, StoredDefinitionsLoadAtStart)
{
  ASSERT_EQ(Folder_Create("metrics"), 0);
  vorn_test::WriteFile(root_.work() + "/metrics/" + kId + ".json",
                       std::string(R"({"id": ")") + kId +
                           R"(", "name": "Stored", "sources": [{"id": "m", "source": ")" + kMeterUuid +
                           R"j("}], "expression": "delta(m)"})j");
  vorn_test::WriteFile(root_.work() + "/metrics/broken.json", "{");
  vorn_test::WriteFile(root_.work() + "/metrics/refused.json", R"({"id": "nope"})");
  vorn_test::WriteFile(root_.work() + "/metrics/notes.txt", "{}");
  // Saves cut after the scratch file: a complete one is taken, a torn one is not.
  const char* scratchId = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
  const std::string scratch = std::string(R"j({"id": ")j") + scratchId +
                              R"j(", "name": "Scratch", "sources": [{"id": "m", "source": ")j" + kMeterUuid +
                              R"j("}], "expression": "sum(m)"})j";
  vorn_test::WriteFile(root_.work() + "/metrics/" + scratchId + ".json.tmp", scratch);
  vorn_test::WriteFile(root_.work() + "/metrics/2b3c4d5e-6f7a-4b8c-9d0e-1f2a3b4c5d6e.json.tmp",
                       scratch.substr(0, scratch.size() / 2));
  Start();
  ASSERT_EQ(engine_->definitions.size(), 2u);
  std::vector<std::string> names = {engine_->definitions[0]->name, engine_->definitions[1]->name};
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Scratch", "Stored"}));
  EXPECT_TRUE(vorn_test::Exists(root_.work() + "/metrics/" + scratchId + ".json"));
  EXPECT_FALSE(vorn_test::Exists(root_.work() + "/metrics/2b3c4d5e-6f7a-4b8c-9d0e-1f2a3b4c5d6e.json"));
  EXPECT_EQ(log_.count("MetricsEngine: Failed to load metrics/broken.json"), 1);
  EXPECT_EQ(log_.count("MetricsEngine: Failed to parse metrics/refused.json (err=-3)"), 1);
  EXPECT_NE(Point("metrics/Stored/live"), nullptr);
}

TEST_F(MetricsEngineTest, AFileNamedOtherThanItsIdTakesItsNameAtTheFirstSaveAndGoesOnDelete)
{
  const char* otherId = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
  const auto document = [](const char* id, const char* name) {
    return std::string(R"({"id": ")") + id + R"(", "name": ")" + name + R"(", "sources": [{"id": "m", "source": ")" +
           kMeterUuid + R"j("}], "expression": "delta(m)"})j";
  };
  ASSERT_EQ(Folder_Create("metrics"), 0);
  vorn_test::WriteFile(root_.work() + "/metrics/boiler.json", document(kId, "Boiler"));
  vorn_test::WriteFile(root_.work() + "/metrics/old.json", document(otherId, "Old"));
  Start();
  EXPECT_EQ(Call(std::string(R"({"method": "update", "id": ")") + kId + R"(", "name": "Heat"})"),
            R"({"message":"Updated","ok":true})");
  EXPECT_FALSE(vorn_test::Exists(root_.work() + "/metrics/boiler.json"));
  EXPECT_NE(vorn_test::ReadFile(root_.work() + "/metrics/" + kId + ".json").find("Heat"), std::string::npos);
  EXPECT_EQ(Call(std::string(R"({"method": "delete", "id": ")") + otherId + "\"}"),
            R"({"message":"Deleted","ok":true})");
  EXPECT_FALSE(vorn_test::Exists(root_.work() + "/metrics/old.json"));

  // Neither comes back, nor twice, at the next start.
  MetricsEngine_Dispose(engine_);
  engine_ = nullptr;
  Start();
  ASSERT_EQ(engine_->definitions.size(), 1u);
  EXPECT_STREQ(engine_->definitions[0]->name, "Heat");
}

TEST_F(MetricsEngineTest, TheServiceIsDisabledByDefaultAndAnswersOnlyWhileRunning)
{
  ASSERT_EQ(Services_InitializeGlobal(), 0);
  ASSERT_EQ(MetricsService_Initialize(), 0);
  ASSERT_NE(g_MetricsService, nullptr);
  Service* service = g_MetricsService->service;
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->enabled, 0);
  EXPECT_STREQ(service->name, "Metrics");
  EXPECT_STREQ(service->identity.text, MetricsService_UUID);
  json_t* reply = nullptr;
  EXPECT_EQ(service->received(service->context, &message_, nullptr, &reply, Now()), -1);
  EXPECT_EQ(reply, nullptr);
  ASSERT_EQ(service->start(service->context), 0);
  ASSERT_NE(g_MetricsService->engine, nullptr);
  json_t* body = Json(R"({"method": "list"})");
  EXPECT_EQ(service->received(service->context, &message_, body, &reply, Now()), 0);
  EXPECT_EQ(Compact(reply), "[]");
  json_decref(reply);
  json_decref(body);
  EXPECT_EQ(service->work(service->context, Now()), 0);
  EXPECT_EQ(service->stop(service->context), 0);
  EXPECT_EQ(g_MetricsService->engine, nullptr);
  MetricsService_Dispose();
  EXPECT_EQ(g_MetricsService, nullptr);
  Services_DisposeGlobal();
}

}  // namespace
