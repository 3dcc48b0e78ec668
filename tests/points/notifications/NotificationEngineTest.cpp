// The notification engine and service on the point bus: loading the folder, the device
// "Notifications" with three points per definition, the methods with their reply texts,
// triggers, shared point names, and a restart that reuses model, device and points.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "PointBusFixture.h"
#include "SleepingWorker.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/DateTimeMS.h"
#include "Libs/EngineSupport/EngineSupport.h"
#include "Libs/Notification/NotificationDefinition.h"
#include "Libs/Notification/NotificationEngine.h"
#include "Libs/Notification/NotificationService.h"
#include "Libs/Services/Service.h"
#include "Libs/Services/Services.h"

namespace {

using namespace points_test;
namespace fs = std::filesystem;

constexpr const char* kDeviceId = "791a5eca-ee8c-498b-ea95-73963b17870f";
constexpr const char* kA = "0b6c1f7e-5a3d-4c2b-9e8f-1122334455aa";
constexpr const char* kB = "0b6c1f7e-5a3d-4c2b-9e8f-1122334455bb";
constexpr const char* kC = "0b6c1f7e-5a3d-4c2b-9e8f-1122334455cc";

class NotificationEngineTest : public PointBus {
protected:
  NotificationEngine* engine_ = nullptr;

  void SetUp() override
  {
    PointBus::SetUp();
    g_SystemTimeMS_IsSet = 1;
    fs::create_directories("notifications");
  }
  void TearDown() override
  {
    NotificationEngine_Dispose(engine_);
    g_SystemTimeMS_IsSet = 0;
    PointBus::TearDown();
  }

  static void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  static std::string Doc(const char* id, const char* name, const std::string& more = "")
  {
    return std::string(R"({"id":")") + id + R"(","name":")" + name + "\"" + more + "}";
  }

  void Start() { ASSERT_EQ(NotificationEngine_Initialize(&engine_), 0); }

  // A method call: the result, the reply in *reply.
  int Call(const char* method, const std::string& body, json_t** reply)
  {
    ComMessage message{};
    EXPECT_EQ(ComMessage_Initialize(&message, 0, 64), 0);
    if (method) ComMessage_SetMethodString(&message, method);
    json_t* json = body.empty() ? nullptr : Json(body);
    *reply = nullptr;
    const int result = NotificationEngine_HandleMessage(engine_, &message, json, reply);
    json_decref(json);
    ComMessage_Dispose(&message);
    return result;
  }
  std::string CallText(const char* method, const std::string& body, int expected = 0)
  {
    json_t* reply = nullptr;
    EXPECT_EQ(Call(method, body, &reply), expected) << method << " " << body;
    const std::string text = Compact(reply);
    json_decref(reply);
    return text;
  }

  static VirtualDevice* Device()
  {
    VirtualDevice* device = nullptr;
    VirtualManager_GetDeviceByID(kDeviceId, &device);
    return device;
  }
  static VirtualPoint* Point(const std::string& name)
  {
    VirtualPoint* point = nullptr;
    if (Device()) VirtualDevice_GetPoint(Device(), name.c_str(), &point);
    return point;
  }
  NotificationDefinition* Definition(const char* id)
  {
    for (NotificationDefinition* d : engine_->definitions)
      if (std::string(d->id.text) == id) return d;
    return nullptr;
  }
  int PointCount() const { return Device() ? int(Device()->points.count) : -1; }
  // The definition "Alarm", loaded and scheduled by a first pass.
  NotificationDefinition* StartAlarm()
  {
    Write(std::string("notifications/") + kA + ".json", Doc(kA, "Alarm"));
    Start();
    NotificationEngine_Work(engine_, Now());  // the first pass schedules only
    return Definition(kA);
  }
  // A user's write of true: an edge into the pulse value.
  static void Pulse(VirtualPoint* trigger)
  {
    const ComValue on = Value("BOOL(True)"), off = Value("BOOL(False)");
    VirtualPoint_WriteValue(trigger, &off);
    EXPECT_EQ(VirtualPoint_WriteValue(trigger, &on), VirtualPoint_TAKEN);
  }
};

TEST_F(NotificationEngineTest, StartLoadsTheFolderAndSetsUpTheDeviceAndPoints)
{
  Write(std::string("notifications/") + kA + ".json", Doc(kA, "Energy", R"(,"interval":"daily")"));
  Write("notifications/bad.json", Doc(kB, "Bad", R"(,"interval":"hourly")"));
  Write("notifications/broken.json", "{\"id\":");
  Write("notifications/notes.txt", Doc(kB, "Notes"));
  fs::create_directories("notifications/sub.json");
  // Scratch copies of cut first saves: a complete one becomes the file, a cut one goes.
  Write(std::string("notifications/") + kC + ".json.tmp", Doc(kC, "Saved"));
  Write("notifications/cut.json.tmp", "{\"id\":");
  Start();
  ASSERT_EQ(engine_->definitions.size(), 2u);
  EXPECT_NE(Definition(kC), nullptr);
  EXPECT_TRUE(fs::exists(std::string("notifications/") + kC + ".json"));
  EXPECT_FALSE(fs::exists("notifications/cut.json.tmp"));
  EXPECT_FALSE(fs::exists("notifications/cut.json"));
  EXPECT_EQ(log_.count("NotificationEngine: Failed to parse notifications/bad.json (err=-4)"), 1);
  EXPECT_EQ(log_.count("NotificationEngine: Failed to load notifications/broken.json"), 1);

  ASSERT_NE(Device(), nullptr);
  ASSERT_EQ(engine_->device, Device());
  EXPECT_STREQ(json_string_value(json_object_get(Device()->json, "name")), "Notifications");
  ASSERT_NE(engine_->model, nullptr);
  EXPECT_STREQ(engine_->model->typeName, "notifications");
  EXPECT_STREQ(engine_->model->kind, "device");

  struct Case {
    const char* name;
    const char* value;
    int direction;
  };
  const Case cases[] = {{"notifications/Energy/trigger", "BOOL(False)", VirtualPoint_INPUT},
                        {"notifications/Energy/lastSent", "UI64(0)", VirtualPoint_OUTPUT},
                        {"notifications/Energy/lastStatus", "I32(0)", VirtualPoint_OUTPUT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualPoint* point = Point(c.name);
    ASSERT_NE(point, nullptr);
    EXPECT_EQ(Text(point->value), c.value);
    EXPECT_EQ(point->direction, c.direction);
  }
  EXPECT_EQ(Text(Point("notifications/Energy/trigger")->cold->pulse), "BOOL(True)");
  EXPECT_EQ(Text(Point("notifications/Energy/trigger")->pending), "BOOL(False)");
  NotificationDefinition* d = Definition(kA);
  EXPECT_EQ(d->triggerPoint, Point("notifications/Energy/trigger"));
  EXPECT_EQ(d->lastStatusPoint, Point("notifications/Energy/lastStatus"));
}

TEST_F(NotificationEngineTest, MethodsAnswerWithTheirTexts)
{
  Write(std::string("notifications/") + kA + ".json", Doc(kA, "Energy", R"(,"extra":{"kept":true})"));
  Start();
  std::string upper = kA;
  for (char& c : upper)
    c = char(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* method;
    std::string body;
    int result;
    std::string reply;
  };
  const Case cases[] = {
      {nullptr, "", -2, R"({"error":"Missing 'method'","ok":false})"},
      {nullptr, R"({"method":""})", -2, R"({"error":"Missing 'method'","ok":false})"},
      {"rename", "{}", -3, R"({"error":"Unknown method","ok":false})"},
      {nullptr, R"({"method":"rename"})", -3, R"({"error":"Unknown method","ok":false})"},
      {"get", "", 0, R"({"error":"Missing request body","ok":false})"},
      {"get", "{}", 0, R"({"error":"Missing 'id'","ok":false})"},
      {"get", R"({"id":")" + upper + "\"}", 0, R"({"error":"Notification not found","ok":false})"},
      {"get", R"({"id":")" + std::string(kA) + "\"}", 0,
       R"({"definition":{"extra":{"kept":true},"id":")" + std::string(kA) +
           R"(","name":"Energy"},"lastSent":0,"lastStatus":0})"},
      {"create", "", 0, R"({"error":"Missing request body","ok":false})"},
      {"create", R"({"id":")" + upper + "\"}", 0,
       R"({"error":"A notification with this id already exists","ok":false})"},
      {"create", R"({"definition":{"interval":"hourly"}})", 0,
       R"({"error":"Failed to initialize notification","ok":false})"},
      {"update", "[]", 0, R"({"error":"Missing request body","ok":false})"},
      {"update", R"({"name":"x"})", 0, R"({"error":"Missing 'id'","ok":false})"},
      {"update", R"({"id":")" + std::string(kB) + "\"}", 0, R"({"error":"Notification not found","ok":false})"},
      {"update", R"({"id":")" + std::string(kA) + R"(","interval":0})", 0,
       R"({"error":"Failed to initialize updated notification","ok":false})"},
      {"delete", "", 0, R"({"error":"Missing request body","ok":false})"},
      {"delete", "{}", 0, R"({"error":"Missing 'id'","ok":false})"},
      {"delete", R"({"id":")" + upper + "\"}", 0, R"({"error":"Notification not found","ok":false})"},
      {nullptr, R"({"method":"list"})", 0,
       R"([{"enabled":true,"id":")" + std::string(kA) +
           R"(","interval":"monthly","lastSent":0,"lastStatus":0,"name":"Energy","recipients":0}])"},
      {"list", R"({"definitions":true})", 0,
       R"([{"extra":{"kept":true},"id":")" + std::string(kA) + R"(","name":"Energy"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method ? c.method : "(body)") + " " + c.body);
    EXPECT_EQ(CallText(c.method, c.body, c.result), c.reply);
  }
  EXPECT_EQ(engine_->definitions.size(), 1u);  // failures change nothing
  EXPECT_EQ(PointCount(), 3);

  // Create without an id: a new one, its file and its points.
  json_t* reply = nullptr;
  ASSERT_EQ(Call("create", R"({"definition":{"name":"Daily","interval":"daily"},"ignored":1})", &reply), 0);
  ASSERT_TRUE(json_is_true(json_object_get(reply, "ok")));
  const std::string id = json_string_value(json_object_get(reply, "id"));
  json_decref(reply);
  EXPECT_EQ(uuid_Validate(id.c_str()), 1);
  json_t* stored = LoadJson("notifications/" + id + ".json");
  EXPECT_EQ(Compact(stored), R"({"id":")" + id + R"(","interval":"daily","name":"Daily"})");
  json_decref(stored);
  EXPECT_NE(Point("notifications/Daily/trigger"), nullptr);
  EXPECT_EQ(PointCount(), 6);

  // Update keeping the name: same points, connections kept; the definition moves to the end.
  VirtualPoint* trigger = Point("notifications/Energy/trigger");
  ASSERT_EQ(VirtualPoint_Connect(trigger, "aaaaaaaa-1111-4111-8111-000000000001.x"), 0);
  EXPECT_EQ(CallText("update", R"({"id":")" + std::string(kA) + R"(","title":"T","method":"update"})"),
            R"({"message":"Updated","ok":true})");
  EXPECT_EQ(Point("notifications/Energy/trigger"), trigger);
  EXPECT_EQ(VirtualPoint_IsConnected(trigger, nullptr), 1);
  EXPECT_EQ(Definition(kA)->triggerPoint, trigger);
  EXPECT_EQ(engine_->definitions.back(), Definition(kA));
  stored = LoadJson(std::string("notifications/") + kA + ".json");
  EXPECT_EQ(Compact(stored),
            R"({"extra":{"kept":true},"id":")" + std::string(kA) + R"(","name":"Energy","title":"T"})");
  json_decref(stored);

  // Update with another name: the old points go, three new ones come.
  EXPECT_EQ(CallText("update", R"({"id":")" + std::string(kA) + R"(","name":"Heat"})"),
            R"({"message":"Updated","ok":true})");
  EXPECT_EQ(Point("notifications/Energy/trigger"), nullptr);
  EXPECT_NE(Point("notifications/Heat/lastSent"), nullptr);
  EXPECT_EQ(PointCount(), 6);

  // Delete: file, points and definition.
  EXPECT_EQ(CallText("delete", R"({"id":")" + id + "\"}"), R"({"message":"Deleted","ok":true})");
  EXPECT_FALSE(fs::exists("notifications/" + id + ".json"));
  EXPECT_EQ(Point("notifications/Daily/trigger"), nullptr);
  EXPECT_EQ(PointCount(), 3);
  EXPECT_EQ(engine_->definitions.size(), 1u);
}

TEST_F(NotificationEngineTest, AnUnconnectedTriggerSendsOnceAndIsReset)
{
  NotificationDefinition* d = StartAlarm();
  VirtualPoint* trigger = Point("notifications/Alarm/trigger");
  ASSERT_NE(trigger, nullptr);
  Pulse(trigger);
  const ComValue on = Value("BOOL(True)");
  clock_.advance(10);
  NotificationEngine_Work(engine_, Now());
  const uint64_t first = d->lastSent;
  EXPECT_EQ(first, uint64_t(Platform_WallClockMS()));
  EXPECT_EQ(d->lastStatus, NotificationDefinition_NO_CLIENT);
  EXPECT_EQ(Text(trigger->pending), "BOOL(False)");  // reset in the same pass
  EXPECT_EQ(Text(Point("notifications/Alarm/lastSent")->value), "UI64(" + std::to_string(first) + ")");
  EXPECT_EQ(Text(Point("notifications/Alarm/lastStatus")->value), "I32(-1)");

  // Another true within 1000 ms of that send: nothing; after it: a send.
  clock_.advance(500);
  trigger->pending = on;
  NotificationEngine_Work(engine_, Now());
  EXPECT_EQ(d->lastSent, first);
  EXPECT_EQ(Text(trigger->pending), "BOOL(False)");
  clock_.advance(500);
  trigger->pending = on;
  NotificationEngine_Work(engine_, Now());
  EXPECT_EQ(d->lastSent, first + 1000);
}

// A loaded worker can reach the engine's turn only after the bus has ended the pulse: the
// pulse written still sends, once.
TEST_F(NotificationEngineTest, APulseEndedBeforeTheEnginesTurnStillSendsOnce)
{
  NotificationDefinition* d = StartAlarm();
  VirtualPoint* trigger = Point("notifications/Alarm/trigger");
  ASSERT_NE(trigger, nullptr);
  Pulse(trigger);
  clock_.advance(VirtualPoint_PULSE_MS + 100);
  VirtualPoint_Work(trigger, Now());
  ASSERT_EQ(Text(trigger->pending), "BOOL(False)");  // the pulse is over
  NotificationEngine_Work(engine_, Now());
  const uint64_t sent = d->lastSent;
  EXPECT_EQ(sent, uint64_t(Platform_WallClockMS()));
  clock_.advance(2000);
  NotificationEngine_Work(engine_, Now());
  EXPECT_EQ(d->lastSent, sent);

  // A pulse the definition does not read while it is disabled is not kept for later.
  d->enabled = 0;
  Pulse(trigger);
  NotificationEngine_Work(engine_, Now());
  clock_.advance(VirtualPoint_PULSE_MS + 100);
  VirtualPoint_Work(trigger, Now());
  d->enabled = 1;
  NotificationEngine_Work(engine_, Now());
  EXPECT_EQ(d->lastSent, sent);
}

TEST_F(NotificationEngineTest, AConnectedTriggerSendsOnEveryRisingEdgeAndIsNotReset)
{
  NotificationDefinition* d = StartAlarm();
  VirtualPoint* trigger = d->triggerPoint;
  ASSERT_EQ(VirtualPoint_Connect(trigger, "aaaaaaaa-1111-4111-8111-000000000001.x"), 0);
  const ComValue on = Value("BOOL(True)"), off = Value("BOOL(False)");
  int sends = 0;
  uint64_t last = 0;
  const struct {
    const ComValue* value;
    int64_t after;
    int sends;
  } steps[] = {{&on, 10, 1},  {&on, 2000, 1}, {&off, 10, 1},
               {&on, 10, 2},  {&off, 10, 2},  {&on, 10, 2} /* within 1000 ms of the last send */,
               {&off, 10, 2}, {&on, 2000, 3}};
  for (const auto& step : steps) {
    clock_.advance(step.after);
    trigger->pending = *step.value;
    NotificationEngine_Work(engine_, Now());
    if (d->lastSent != last) {
      sends++;
      last = d->lastSent;
    }
    EXPECT_EQ(sends, step.sends);
    EXPECT_EQ(Text(trigger->pending), Text(*step.value));  // not reset
  }
}

TEST_F(NotificationEngineTest, AFileNamedOtherThanItsIdTakesItsNameAtTheFirstSaveAndGoesOnDelete)
{
  Write("notifications/energy.json", Doc(kA, "Energy"));
  Write("notifications/old.json", Doc(kB, "Old"));
  Start();
  EXPECT_EQ(CallText("update", R"({"id":")" + std::string(kA) + R"(","name":"Power"})"),
            R"({"message":"Updated","ok":true})");
  EXPECT_FALSE(fs::exists("notifications/energy.json"));
  json_t* stored = LoadJson(std::string("notifications/") + kA + ".json");
  EXPECT_STREQ(json_string_value(json_object_get(stored, "name")), "Power");
  json_decref(stored);
  EXPECT_EQ(CallText("delete", R"({"id":")" + std::string(kB) + "\"}"), R"({"message":"Deleted","ok":true})");
  EXPECT_FALSE(fs::exists("notifications/old.json"));

  // Neither comes back, nor twice, at the next start.
  NotificationEngine_Dispose(engine_);
  engine_ = nullptr;
  Start();
  EXPECT_EQ(engine_->definitions.size(), 1u);
  ASSERT_NE(Definition(kA), nullptr);
  EXPECT_STREQ(Definition(kA)->name, "Power");
}

TEST_F(NotificationEngineTest, DefinitionsSharingANameSetTheirPointsUpAgainAfterADelete)
{
  Write(std::string("notifications/") + kA + ".json", Doc(kA, "Same"));
  Write(std::string("notifications/") + kB + ".json", Doc(kB, "Same"));
  Start();
  EXPECT_EQ(PointCount(), 3);
  NotificationDefinition* b = Definition(kB);
  EXPECT_EQ(Definition(kA)->triggerPoint, b->triggerPoint);
  EXPECT_EQ(CallText("delete", R"({"id":")" + std::string(kA) + "\"}"), R"({"message":"Deleted","ok":true})");
  EXPECT_EQ(b->triggerPoint, nullptr);  // forgotten, not left dangling
  EXPECT_EQ(b->lastSentPoint, nullptr);
  NotificationEngine_Work(engine_, Now());
  EXPECT_EQ(PointCount(), 3);
  EXPECT_EQ(b->triggerPoint, Point("notifications/Same/trigger"));
  EXPECT_EQ(b->lastStatusPoint, Point("notifications/Same/lastStatus"));
}

TEST_F(NotificationEngineTest, TheServiceReusesModelDeviceAndPointsAfterARestart)
{
  ASSERT_EQ(Services_InitializeGlobal(), 0);
  ASSERT_EQ(NotificationService_Initialize(), 0);
  EXPECT_EQ(NotificationService_Initialize(), 1);
  Service* service = nullptr;
  ASSERT_EQ(Services_Get(NotificationService_UUID, &service), 0);
  EXPECT_STREQ(service->name, "Notification");
  EXPECT_EQ(service->enabled, 0);
  EXPECT_EQ(service->context, g_NotificationService);

  json_t* reply = nullptr;
  ComMessage message{};
  ComMessage_Initialize(&message, 0, 16);
  ComMessage_SetMethodString(&message, "list");
  EXPECT_EQ(service->received(service->context, &message, nullptr, &reply, Now()), -1);  // stopped

  Write(std::string("notifications/") + kA + ".json", Doc(kA, "Energy"));
  ASSERT_EQ(service->start(service->context), 0);
  NotificationEngine* engine = g_NotificationService->engine;
  ASSERT_NE(engine, nullptr);
  VirtualModel* model = engine->model;
  VirtualDevice* device = engine->device;
  VirtualPoint* trigger = Point("notifications/Energy/trigger");
  ASSERT_NE(trigger, nullptr);
  EXPECT_EQ(service->received(service->context, &message, nullptr, &reply, Now()), 0);
  EXPECT_EQ(json_array_size(reply), 1u);
  json_decref(reply);

  ASSERT_EQ(service->stop(service->context), 0);
  EXPECT_EQ(g_NotificationService->engine, nullptr);
  EXPECT_EQ(model->owner, nullptr);
  EXPECT_EQ(Device(), device);  // device and points stay
  EXPECT_EQ(Point("notifications/Energy/trigger"), trigger);

  ASSERT_EQ(service->start(service->context), 0);
  engine = g_NotificationService->engine;
  EXPECT_EQ(engine->model, model);
  EXPECT_EQ(model->owner, engine);
  EXPECT_EQ(engine->device, device);
  int models = 0;
  for (LinkedListNode* n = g_VirtualManager->models.first; n; n = n->next)
    models += std::string(static_cast<VirtualModel*>(n->item)->typeName) == "notifications";
  EXPECT_EQ(models, 1);
  EXPECT_EQ(PointCount(), 3);
  EXPECT_EQ(engine->definitions.front()->triggerPoint, trigger);
  EXPECT_EQ(service->work(service->context, Now()), 0);

  ComMessage_Dispose(&message);
  NotificationService_Dispose();
  EXPECT_EQ(g_NotificationService, nullptr);
  Services_DisposeGlobal();
}

// After a pass the engine tells the earliest of its definitions' timers: a scheduled send on the
// wall clock, a trigger's next read; at once for what the next pass must do whatever the time.
TEST_F(NotificationEngineTest, EachPassTellsTheEarliestOfItsDefinitionsTimers)
{
  constexpr uint64_t kNone = UINT64_MAX;
  struct Case {
    const char* what;
    void (*setUp)(NotificationEngine* engine, NotificationDefinition* d, uint64_t wall);
    uint64_t due;  // ms after now, or kNone
  };
  // Without a device the definition has no trigger to read.
  static const auto withoutPoints = [](NotificationEngine* engine, NotificationDefinition* d) {
    engine->device = nullptr;
    d->triggerPoint = d->lastSentPoint = d->lastStatusPoint = nullptr;
  };
  const Case cases[] = {
      {"its trigger's next read", [](NotificationEngine*, NotificationDefinition*, uint64_t) {},
       EngineSupport_TRIGGER_READ_MS},
      {"without a trigger: its scheduled send on the wall clock",
       [](NotificationEngine* engine, NotificationDefinition* d, uint64_t wall) {
         withoutPoints(engine, d);
         d->nextDue = wall + 4321;
       },
       4321},
      {"a send already due: at once",
       [](NotificationEngine* engine, NotificationDefinition* d, uint64_t wall) {
         withoutPoints(engine, d);
         d->nextDue = wall - 5;
       },
       0},
      {"not scheduled yet: at once",
       [](NotificationEngine* engine, NotificationDefinition* d, uint64_t) {
         withoutPoints(engine, d);
         d->scheduled = 0;
       },
       0},
      {"its points to be set up again: at once",
       [](NotificationEngine*, NotificationDefinition* d, uint64_t) { d->lastStatusPoint = nullptr; }, 0},
      {"disabled: nothing timed",
       [](NotificationEngine* engine, NotificationDefinition* d, uint64_t) {
         withoutPoints(engine, d);
         d->enabled = 0;
       },
       kNone},
      {"the wall clock not set: nothing timed",
       [](NotificationEngine* engine, NotificationDefinition* d, uint64_t) {
         withoutPoints(engine, d);
         g_SystemTimeMS_IsSet = 0;
       },
       kNone},
  };
  Write(std::string("notifications/") + kA + ".json", Doc(kA, "Alarm", R"(,"interval":60000)"));
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NotificationDefinition* d = Definition(kA);
    NotificationEngine_Work(engine_, Now());  // schedules
    c.setUp(engine_, d, uint64_t(Platform_WallClockMS()));
    const uint64_t due = NotificationEngine_NextDue(engine_, Now());
    EXPECT_EQ(due, c.due == kNone ? kNone : Now() + c.due);
    NotificationEngine_Dispose(engine_);
    engine_ = nullptr;
    g_SystemTimeMS_IsSet = 1;
    Start();
  }
}

// The service asleep between its engine's timers: a trigger written while it sleeps sends at the
// trigger's next read, and a request that creates a definition has it scheduled at once.
TEST_F(NotificationEngineTest, WhileTheServiceSleepsATriggerAndARequestAreHandledInTime)
{
  static uint64_t s_start;
  static std::vector<uint64_t> s_runs;
  static StateMachineTaskFn s_task;
  static Service* s_service;
  s_runs.clear();
  Write(std::string("notifications/") + kA + ".json", Doc(kA, "Alarm", R"(,"interval":"yearly")"));
  ASSERT_EQ(Services_InitializeGlobal(), 0);
  ASSERT_EQ(NotificationService_Initialize(), 0);
  ASSERT_EQ(Services_Get(NotificationService_UUID, &s_service), 0);
  ASSERT_EQ(Service_Enable(s_service), 0);
  s_task = s_service->task->callback;
  s_service->task->callback = [](StateMachineTask* task, uint64_t now) {
    s_runs.push_back(now - s_start);
    s_task(task, now);
  };
  {
    vorn_test::SleepingWorker worker;
    s_start = Now();
    vorn_test::TimedEvents events(
        s_start, {{1234,
                   [](uint64_t) {
                     const ComValue on = Value("BOOL(True)"), off = Value("BOOL(False)");
                     VirtualPoint_WriteValue(Point("notifications/Alarm/trigger"), &off);
                     EXPECT_EQ(VirtualPoint_WriteValue(Point("notifications/Alarm/trigger"), &on), VirtualPoint_TAKEN);
                   }},
                  {2345, [](uint64_t now) {
                     ComMessage message{};
                     ComMessage_Initialize(&message, ComMessage_Type_Request, 64);
                     ComMessage_SetMethodString(&message, "create");
                     message.cryptography.AES_Decrypted = 1;
                     json_t* body = Json(std::string(R"({"definition":{"id":")") + kB + R"(","name":"New"}})");
                     json_t* reply = nullptr;
                     EXPECT_EQ(Service_MessageReceived(s_service, &message, body, &reply, now), 0);
                     json_decref(reply);
                     json_decref(body);
                     ComMessage_Dispose(&message);
                   }}});
    vorn_test::SleepingWorker::RunUntil(static_cast<int64_t>(s_start + 3000));
  }
  NotificationEngine* engine = g_NotificationService->engine;
  ASSERT_NE(engine, nullptr);
  ASSERT_EQ(engine->definitions.size(), 2u);
  // The pulse was read at the first trigger read after it, within 100 ms: its send's time.
  const uint64_t sent = engine->definitions[0]->lastSent;
  EXPECT_GT(sent, 0u);
  EXPECT_LE(sent - (uint64_t(Platform_WallClockMS()) - (Now() - s_start) + 1234), EngineSupport_TRIGGER_READ_MS);
  // The request's definition was scheduled by the service's next turn (the next cycle), not at its
  // next trigger read.
  EXPECT_EQ(engine->definitions[1]->scheduled, 1);
  bool ranAtRequest = false;
  for (uint64_t at : s_runs)
    ranAtRequest = ranAtRequest || (at >= 2345 && at <= 2345 + 20);
  EXPECT_TRUE(ranAtRequest) << ::testing::PrintToString(s_runs);
  EXPECT_LT(s_runs.size(), 40u) << "the service ran about every cycle: 150 cycles in 3 s";
  NotificationService_Dispose();
  Services_DisposeGlobal();
}

// The controller disposes its services from the framework's own teardown, which keeps the
// service past the unregistration: it must not call into the freed context.
TEST_F(NotificationEngineTest, DisposingDuringTheFrameworksTeardownLeavesNothingToCallBack)
{
  ASSERT_EQ(Services_InitializeGlobal(), 0);
  ASSERT_EQ(NotificationService_Initialize(), 0);
  Service* service = nullptr;
  ASSERT_EQ(Services_Get(NotificationService_UUID, &service), 0);
  ASSERT_EQ(Service_Start(service), 0);
  ASSERT_NE(g_NotificationService->engine, nullptr);
  g_Services->tearingDown = 1;
  NotificationService_Dispose();
  EXPECT_EQ(g_NotificationService, nullptr);
  EXPECT_EQ(service->context, nullptr);
  Services_DisposeGlobal();  // stops the remaining service
}

}  // namespace
