// The report engine on the point bus: its device and points, the methods with their
// replies, deletion of a report's files and points, renaming, and the service glue.
#include "Libs/Report/ReportEngine.h"

#include "LocalZone.h"
#include "PointBusFixture.h"
#include "../SeriesFile.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/EngineSupport/EngineSupport.h"
#include "Libs/Report/ReportDefinition.h"
#include "Libs/Folder.h"
#include "core/Progress.h"
#include "Libs/Report/ReportService.h"
#include "Libs/Services/Services.h"

#include <cstdlib>
#include <string>
#include <vector>

using namespace points_test;

namespace {

constexpr const char* kSeries = "6a2f0c1e-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr uint64_t kWall = 1767225600000;  // the fixture's clock, 2026-01-01 01:00 local

class ReportEngineTest : public PointBus {
protected:
  void SetUp() override
  {
    PointBus::SetUp();
    Progress_InitializeGlobal();
    g_SystemTimeMS_IsSet = 1;
    vorn_test::WriteFloatSeries(root_.work(), kSeries, kWall - 48 * 3600000ull, 3600000, std::vector<float>(48, 2.0f));
    ComMessage_Initialize(&message_, ComMessage_Type_Request, 0);
  }
  void TearDown() override
  {
    ReportEngine_Dispose(engine_);
    ComMessage_Dispose(&message_);
    g_SystemTimeMS_IsSet = 0;
    Progress_DisposeGlobal();
    PointBus::TearDown();
  }

  std::string Call(const std::string& body)
  {
    json_t* request = Json(body);
    json_t* reply = nullptr;
    EXPECT_EQ(ReportEngine_HandleMessage(engine_, &message_, request, &reply), 0) << body;
    const std::string text = Compact(reply);
    json_decref(reply);
    json_decref(request);
    return text;
  }

  static std::string Report(const std::string& name)
  {
    return std::string(R"j({"method": "create", "name": ")j") + name + R"j(", "interval": "daily", "periods": 2,
        "sources": [{"id": "t", "ts": ")j" +
           kSeries + R"j("}], "columns": [{"id": "n", "expression": "count(t)"}]})j";
  }

  std::string Created(const std::string& name)
  {
    json_t* reply = Json(Call(Report(name)));
    const char* id = json_string_value(json_object_get(reply, "id"));
    std::string text = id ? id : "";
    json_decref(reply);
    return text;
  }

  VirtualPoint* Point(const std::string& name)
  {
    VirtualPoint* point = nullptr;
    return engine_->device && VirtualDevice_GetPoint(engine_->device, name.c_str(), &point) == 0 ? point : nullptr;
  }

  vorn_test::LocalZone zone_;
  ReportEngine* engine_ = nullptr;
  ComMessage message_{};
};

TEST_F(ReportEngineTest, MethodsPointsAndOutputs)
{
  ASSERT_EQ(ReportEngine_Initialize(&engine_), 0);
  EXPECT_TRUE(Folder_Exists("reports/output"));
  uuid id{};
  uuid_GenerateHash(&id, "reports-device");
  ASSERT_NE(engine_->device, nullptr);
  EXPECT_STREQ(engine_->device->id.text, id.text);

  struct Case {
    std::string body;
    std::string reply;
  } errors[] = {
      {"{}", R"({"error":"Missing 'method'","ok":false})"},
      {R"({"method": "get"})", R"({"error":"Missing 'id'","ok":false})"},
      {R"({"method": "get", "id": "3c1d7a52-9e84-4b6f-a0d2-000000000000"})",
       R"({"error":"Report not found","ok":false})"},
      {R"({"method": "create", "name": "x"})", R"({"error":"Failed to initialize report","ok":false})"},
      {R"({"method": "update", "id": "3c1d7a52-9e84-4b6f-a0d2-000000000000"})",
       R"({"error":"Report not found","ok":false})"},
      {R"({"method": "delete"})", R"({"error":"Missing 'id'","ok":false})"},
      {R"({"method": "other"})", R"({"error":"Unknown method","ok":false})"},
  };
  for (const Case& c : errors) {
    json_t* request = Json(c.body);
    json_t* reply = nullptr;
    ReportEngine_HandleMessage(engine_, &message_, request, &reply);
    EXPECT_EQ(Compact(reply), c.reply) << c.body;
    json_decref(reply);
    json_decref(request);
  }

  const std::string report = Created("Daily");
  ASSERT_EQ(report.size(), 36u);
  json_t* stored = json_load_file(("reports/" + report + ".json").c_str(), 0, nullptr);
  EXPECT_EQ(json_object_get(stored, "startTime"), nullptr) << "no start time is added";
  json_decref(stored);
  EXPECT_EQ(Call(R"({"method": "create", "id": ")" + report + R"("})"),
            R"({"error":"A report with this id already exists","ok":false})");
  VirtualPoint* trigger = Point("reports/Daily/trigger");
  VirtualPoint* last = Point("reports/Daily/lastGenerated");
  ASSERT_TRUE(trigger && last);
  EXPECT_EQ(Text(trigger->pending), "BOOL(False)");
  EXPECT_EQ(last->value.type, ComValue_Type_UI64);

  // Before any output: the details hold no "output".
  json_t* details = Json(Call(R"({"method": "get", "id": ")" + report + R"("})"));
  EXPECT_EQ(Compact(json_object_get(details, "lastGenerated")), "0");
  EXPECT_EQ(json_object_get(details, "output"), nullptr);
  json_decref(details);

  for (int pass = 0; pass < 4; ++pass)
    ReportEngine_Work(engine_, Now() + 1000 * static_cast<uint64_t>(pass));
  EXPECT_TRUE(vorn_test::Exists(root_.work() + "/reports/output/" + report + "/2026-01-01_00-00-00.json"));
  EXPECT_EQ(ComValue_ToUInt64(&last->value), kWall);
  details = Json(Call(R"({"method": "get", "id": ")" + report + R"("})"));
  EXPECT_STREQ(json_string_value(json_object_get(json_object_get(details, "output"), "state")), "open");
  json_decref(details);
  json_t* list = Json(Call(R"({"method": "list"})"));
  EXPECT_EQ(Compact(json_array_get(list, 0)), R"({"enabled":true,"id":")" + report +
                                                  R"(","interval":"daily","lastGenerated":)" + std::to_string(kWall) +
                                                  R"(,"name":"Daily","periods":2})");
  json_decref(list);

  // Renaming replaces the points; deleting removes the file, the points and every output.
  EXPECT_EQ(Call(R"({"method": "update", "id": ")" + report + R"(", "name": "Renamed"})"),
            R"({"message":"Updated","ok":true})");
  EXPECT_EQ(Point("reports/Daily/trigger"), nullptr);
  EXPECT_EQ(Point("reports/Daily/lastGenerated"), nullptr);
  EXPECT_NE(Point("reports/Renamed/trigger"), nullptr);
  EXPECT_TRUE(vorn_test::Exists(root_.work() + "/reports/output/" + report + "/2026-01-01_00-00-00.json"))
      << "an update keeps the outputs";
  EXPECT_EQ(Call(R"({"method": "delete", "id": ")" + report + R"("})"), R"({"message":"Deleted","ok":true})");
  EXPECT_FALSE(vorn_test::Exists(root_.work() + "/reports/" + report + ".json"));
  EXPECT_FALSE(Folder_Exists(("reports/output/" + report).c_str()));
  EXPECT_EQ(Point("reports/Renamed/trigger"), nullptr);
  EXPECT_EQ(Point("reports/Renamed/lastGenerated"), nullptr);
  EXPECT_TRUE(engine_->definitions.empty());
}

// After a pass the engine tells its next work: at once while a report catches up, then the
// earliest of its next run, the end of its period on the wall clock and its trigger's next read.
TEST_F(ReportEngineTest, EachPassTellsTheEarliestOfItsReportsTimers)
{
  ASSERT_EQ(ReportEngine_Initialize(&engine_), 0);
  json_t* created = Json(Report("Daily"));
  json_object_set_new(created, "startTime", json_integer(json_int_t(kWall - 48 * 3600000ull)));
  char* text = json_dumps(created, JSON_COMPACT);
  Call(text);
  std::free(text);
  json_decref(created);
  ReportDefinition* d = engine_->definitions.front();
  int busy = 0;
  for (; busy < 1000; ++busy) {
    ReportEngine_Work(engine_, Now());
    if (ReportEngine_NextDue(engine_, Now()) != uint64_t(Now())) break;
  }
  EXPECT_GT(busy, 0) << "the past periods are generated pass by pass";
  EXPECT_LT(busy, 1000);
  constexpr uint64_t kNone = UINT64_MAX;
  struct Case {
    const char* what;
    void (*setUp)(ReportEngine* engine, ReportDefinition* d, uint64_t now, uint64_t wall);
    uint64_t due;  // ms after now, or kNone
  };
  // Without a device the report has no trigger to read.
  static const auto withoutPoints = [](ReportEngine* engine, ReportDefinition* d) {
    engine->device = nullptr;
    d->triggerPoint = nullptr;
  };
  const Case cases[] = {
      {"caught up: its trigger's next read", [](ReportEngine*, ReportDefinition*, uint64_t, uint64_t) {},
       EngineSupport_TRIGGER_READ_MS},
      {"without a trigger: its next run",
       [](ReportEngine* engine, ReportDefinition* d, uint64_t, uint64_t) { withoutPoints(engine, d); },
       ReportDefinition_RUN_MS},
      {"the end of its period before its next run",
       [](ReportEngine* engine, ReportDefinition* d, uint64_t now, uint64_t wall) {
         withoutPoints(engine, d);
         d->nextRun = now + 5000;
         d->nextDue = wall + 1200;
         d->scheduleOffsetMs = 300;
       },
       1500},
      {"its sources not found yet: looked for again at the next read",
       [](ReportEngine* engine, ReportDefinition* d, uint64_t, uint64_t) {
         withoutPoints(engine, d);
         d->initialised = 0;
       },
       EngineSupport_TRIGGER_READ_MS},
      {"its points to be set up again: at once",
       [](ReportEngine*, ReportDefinition* d, uint64_t, uint64_t) { d->triggerPoint = nullptr; }, 0},
      {"disabled: nothing timed",
       [](ReportEngine* engine, ReportDefinition* d, uint64_t, uint64_t) {
         withoutPoints(engine, d);
         d->enabled = 0;
       },
       kNone},
  };
  ReportEngine saved = *engine_;
  const ReportDefinition kept = *d;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.setUp(engine_, d, Now(), uint64_t(Platform_WallClockMS()));
    EXPECT_EQ(ReportEngine_NextDue(engine_, Now()), c.due == kNone ? kNone : Now() + c.due);
    engine_->device = saved.device;
    d->triggerPoint = kept.triggerPoint;
    d->enabled = kept.enabled;
    d->initialised = kept.initialised;
    d->nextRun = kept.nextRun;
    d->nextDue = kept.nextDue;
    d->scheduleOffsetMs = kept.scheduleOffsetMs;
  }
}

TEST_F(ReportEngineTest, TheServiceIsDisabledByDefault)
{
  ASSERT_EQ(Services_InitializeGlobal(), 0);
  ASSERT_EQ(ReportService_Initialize(), 0);
  Service* service = g_ReportService->service;
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->enabled, 0);
  EXPECT_STREQ(service->name, "Report");
  EXPECT_STREQ(service->identity.text, ReportService_UUID);
  json_t* reply = nullptr;
  EXPECT_EQ(service->received(service->context, &message_, nullptr, &reply, Now()), -1);
  ASSERT_EQ(service->start(service->context), 0);
  EXPECT_NE(g_ReportService->engine, nullptr);
  EXPECT_EQ(service->work(service->context, Now()), 0);
  EXPECT_EQ(service->stop(service->context), 0);
  ReportService_Dispose();
  Services_DisposeGlobal();
}

}  // namespace
