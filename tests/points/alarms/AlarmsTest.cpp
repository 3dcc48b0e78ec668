// The alarm service: loading the folder "alarms", the task's ticks and paced saves, the block
// API with its codes, dynamic definitions merged with their stored files, and the session.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "PointBusFixture.h"
#include "Libs/Alarms/Alarms.h"
#include "Libs/Communication/ComMessage.h"
#include "OwnerRecords.h"
#include "SleepingWorker.h"

namespace {

using namespace points_test;
namespace fs = std::filesystem;

constexpr const char* kA = "aaaaaaaa-1111-4111-8111-000000000001";

class AlarmService : public PointBus {
protected:
  TestModel model_;
  VirtualDevice* device_ = nullptr;
  std::unique_ptr<vorn_test::OwnershipRecord> ownership_;
  static inline int s_renames = 0;

  void SetUp() override
  {
    PointBus::SetUp();
    ownership_ = std::make_unique<vorn_test::OwnershipRecord>();
    ASSERT_NE(model_.Register(), nullptr);
    device_ = MakeDevice(kA, "Plant", R"j([{"name":"temp","type":10,"value":"FLOAT(0.0)"}])j");
    ASSERT_NE(device_, nullptr);
    fs::create_directories("alarms");
    s_renames = 0;
  }

  void TearDown() override
  {
    Alarms_Dispose();
    ownership_.reset();
    PointBus::TearDown();
  }

  static void CountRenames(int step)
  {
    if (step == File_AtomicStep_Rename) s_renames++;
  }

  static void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

  static std::string Leaf(const char* op, const char* value)
  {
    return std::string(R"j({"logic":"AND","conditions":[{"point":")j") + kA + R"j(.temp","operator":")j" + op +
           R"j(","value":")j" + value + R"j("}]})j";
  }

  void SetTemp(const char* value)
  {
    const ComValue v = Value(value);
    VirtualPoint_ReceivedValue(PointOf(device_, "temp"), &v);
  }

  // Runs the alarm task (and the point bus) for ms in 10 ms steps.
  void RunAlarms(uint64_t ms)
  {
    for (uint64_t done = 0; done < ms; done += 10) {
      clock_.advance(10);
      Alarms_Work(g_Alarms->task, Now());
    }
  }

  static std::string Ids()
  {
    std::string ids;
    for (LinkedListNode* n = g_Alarms->definitions.first; n; n = n->next)
      ids += std::string(ids.empty() ? "" : ",") + static_cast<AlarmDefinition*>(n->item)->id;
    return ids;
  }

  static json_t* Stored(const std::string& id) { return LoadJson("alarms/" + id + ".alarm"); }

  // A session request; returns the code with the reply in *reply.
  static int Request(const char* method, const std::string& body, json_t** reply)
  {
    ComMessage message{};
    EXPECT_EQ(ComMessage_Initialize(&message, 0, 64), 0);
    if (method) ComMessage_SetMethodString(&message, method);
    json_t* json = body.empty() ? nullptr : Json(body);
    *reply = nullptr;
    const int code = Alarms_JSONMessageReceived(g_Alarms, &message, json, reply, Now());
    json_decref(json);
    ComMessage_Dispose(&message);
    return code;
  }
};

TEST_F(AlarmService, LoadsStoredFilesSkippingDynamicUnsafeAndBrokenOnes)
{
  Write("alarms/pump.alarm", R"({"title":"Pump"})");
  Write("alarms/b.alarm", R"({"id":"boiler","title":"Boiler"})");
  Write("alarms/dyn.alarm", R"({"id":"dyn","dynamic":true})");
  Write("alarms/escape.alarm", R"({"id":"../escape"})");
  Write("alarms/hidden.alarm", R"({"id":".hidden"})");
  Write("alarms/broken.alarm", R"({"id":"broken",)");
  Write("alarms/notes.txt", R"({"id":"notes"})");
  fs::create_directories("alarms/folder.alarm");
  // An interrupted first save: a complete scratch copy is promoted, a cut one is not.
  Write("alarms/saved.alarm.tmp", R"({"id":"saved"})");
  Write("alarms/cut.alarm.tmp", R"({"id":"cut","ti)");

  ASSERT_EQ(Alarms_Initialize(), 0);
  EXPECT_EQ(Alarms_Initialize(), 1);
  std::string ids = Ids();
  for (const char* id : {"pump", "boiler", "saved"})
    EXPECT_NE(ids.find(id), std::string::npos) << ids;
  for (const char* id : {"dyn", "escape", "hidden", "broken", "notes", "folder", "cut"})
    EXPECT_EQ(ids.find(id), std::string::npos) << ids;
  EXPECT_TRUE(fs::exists("alarms/saved.alarm"));
  EXPECT_FALSE(fs::exists("alarms/cut.alarm"));
  EXPECT_FALSE(fs::exists("alarms/cut.alarm.tmp"));  // removed
  EXPECT_TRUE(fs::is_directory("alarms"));
  EXPECT_NE(g_Alarms->session.session, nullptr);
  EXPECT_TRUE(log_.has("Alarms: Skipping alarms/broken.alarm: not a JSON object"));
}

TEST_F(AlarmService, AFileNamedOtherThanItsIdTakesItsNameAtTheFirstSaveAndGoesOnDelete)
{
  Write("alarms/pump.alarm", R"({"id":"p2","title":"Pump"})");
  Write("alarms/fan.alarm", R"({"id":"f2","title":"Fan"})");
  ASSERT_EQ(Alarms_Initialize(), 0);
  json_t* reply = nullptr;
  EXPECT_EQ(Request("write", R"({"id":"p2","title":"Main pump"})", &reply), 0);
  json_decref(reply);
  RunAlarms(100);
  EXPECT_FALSE(fs::exists("alarms/pump.alarm"));
  json_t* stored = Stored("p2");
  EXPECT_STREQ(json_string_value(json_object_get(stored, "title")), "Main pump");
  json_decref(stored);

  EXPECT_EQ(Request("delete", R"({"id":"f2"})", &reply), 0);
  json_decref(reply);
  EXPECT_FALSE(fs::exists("alarms/fan.alarm"));

  // Neither comes back, nor twice, at the next start.
  Alarms_Dispose();
  ASSERT_EQ(Alarms_Initialize(), 0);
  EXPECT_EQ(Ids(), "p2");
}

TEST_F(AlarmService, ARemovedDynamicDefinitionKeepsItsLastChange)
{
  ASSERT_EQ(Alarms_Initialize(), 0);
  json_t* json = Json(R"({"id":"blk","dynamic":true})");
  ASSERT_EQ(Alarms_CreateDefinition(json), 0);
  ASSERT_EQ(Alarms_Block("blk"), 0);
  RunAlarms(100);  // the first save comes at once
  ASSERT_EQ(Alarms_Unblock("blk"), 0);
  // The logic is rebuilt before the next allowed save.
  ASSERT_EQ(Alarms_RemoveDefinition("blk"), 0);
  ASSERT_EQ(Alarms_CreateDefinition(json), 0);
  json_decref(json);
  uint8_t blocked = 1;
  ASSERT_EQ(Alarms_GetStatus("blk", nullptr, nullptr, &blocked, nullptr), 0);
  EXPECT_EQ(blocked, 0);
}

TEST_F(AlarmService, AStoredAlarmFiresAfterItsDelayAndIsSavedAtOnce)
{
  Write("alarms/hot.alarm", R"({"id":"hot","delay":3000,"conditions":)" + Leaf(">", "FLOAT(80.0)") + "}");
  ASSERT_EQ(Alarms_Initialize(), 0);
  RunAlarms(1000);
  SetTemp("FLOAT(90.0)");
  RunAlarms(2990);
  uint8_t alarming = 9;
  uint64_t remaining = 0;
  EXPECT_EQ(Alarms_GetStatus("hot", &alarming, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(alarming, 0);
  EXPECT_EQ(Alarms_GetRemainingDelay("hot", Now(), &remaining), 0);
  EXPECT_GT(remaining, 0u);
  EXPECT_LE(remaining, 3000u);
  RunAlarms(1100);
  uint32_t counter = 0;
  EXPECT_EQ(Alarms_GetStatus("hot", &alarming, nullptr, nullptr, &counter), 0);
  EXPECT_EQ(alarming, 1);
  EXPECT_EQ(counter, 1u);
  json_t* stored = Stored("hot");
  EXPECT_TRUE(json_is_true(json_object_get(stored, "alarming")));
  EXPECT_EQ(json_integer_value(json_object_get(stored, "counter")), 1);
  json_decref(stored);
  // Written with an indent of one space.
  std::ifstream in("alarms/hot.alarm");
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_EQ(first, "{");
  EXPECT_EQ(second, R"( "id": "hot",)");
}

TEST_F(AlarmService, TicksComeEvery100msAndSavesAtMostEvery5000ms)
{
  Write("alarms/pump.alarm", R"({"id":"pump","eval_interval":50})");
  ASSERT_EQ(Alarms_Initialize(), 0);
  AlarmDefinition* pump = static_cast<AlarmDefinition*>(LinkedList_GetFirst(&g_Alarms->definitions));
  clock_.advance(10);
  Alarms_Work(g_Alarms->task, Now());
  const uint64_t first = AlarmDefinition_GetNextEvalTime(pump);
  EXPECT_EQ(first, Now() + 50);
  RunAlarms(90);
  EXPECT_EQ(AlarmDefinition_GetNextEvalTime(pump), first);  // no tick within 100 ms
  RunAlarms(10);
  EXPECT_EQ(AlarmDefinition_GetNextEvalTime(pump), Now() + 50);

  g_File_AtomicStepHook = CountRenames;
  EXPECT_EQ(Alarms_Block("pump"), 0);
  RunAlarms(100);
  EXPECT_EQ(s_renames, 1);  // the first save goes at once
  EXPECT_EQ(Alarms_Unblock("pump"), 0);
  RunAlarms(500);
  EXPECT_EQ(Alarms_Block("pump"), 0);
  RunAlarms(500);
  EXPECT_EQ(s_renames, 1);
  RunAlarms(4000);
  EXPECT_EQ(s_renames, 2);  // both changes in one write
  json_t* stored = Stored("pump");
  EXPECT_TRUE(json_is_true(json_object_get(stored, "blocked")));
  json_decref(stored);
  RunAlarms(10000);
  EXPECT_EQ(s_renames, 2);  // nothing changed
}

// Run by the worker that sleeps through idle cycles, the task sleeps until the tick at which a
// definition is next evaluated: the same ticks as one every 100 ms, none in between.
TEST_F(AlarmService, TheTaskSleepsUntilTheTickOfTheNextEvaluation)
{
  struct Case {
    uint32_t interval;
    uint64_t step;  // between evaluations: the interval rounded up to whole ticks
  } cases[] = {{1000, 1000}, {150, 200}, {50, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval);
    Write("alarms/pump.alarm", R"({"id":"pump","eval_interval":)" + std::to_string(c.interval) + "}");
    ASSERT_EQ(Alarms_Initialize(), 0);
    vorn_test::SleepingWorker worker;
    auto* pump = static_cast<AlarmDefinition*>(LinkedList_GetFirst(&g_Alarms->definitions));
    worker.RunFor(1);
    for (int n = 0; n < 3; ++n) {
      const uint64_t at = AlarmDefinition_GetNextEvalTime(pump) - c.interval;  // the last tick
      EXPECT_EQ(g_Alarms->task->resume_ms, at + c.step);
      worker.RunUntil(int64_t(at + c.step) - 1);
      EXPECT_EQ(AlarmDefinition_GetNextEvalTime(pump), at + c.interval) << "not before its tick";
      worker.RunFor(21);  // ordinary tasks run at the next cycle's start
      const uint64_t next = AlarmDefinition_GetNextEvalTime(pump) - c.interval;
      EXPECT_GE(next, at + c.step);
      EXPECT_LE(next, at + c.step + 20);
    }
    Alarms_Dispose();
  }
  // Nothing to evaluate: asleep until a definition or a change comes.
  fs::remove("alarms/pump.alarm");
  ASSERT_EQ(Alarms_Initialize(), 0);
  vorn_test::SleepingWorker worker;
  worker.RunFor(100);
  EXPECT_EQ(g_Alarms->task->resume_ms, STATEMACHINE_SUSPENDED);
}

// What arrives while the task sleeps is done at the next tick, as with a tick every 100 ms:
// a change is saved, a definition a block creates is evaluated.
TEST_F(AlarmService, AChangeOrANewDefinitionWakesTheSleepingTask)
{
  Write("alarms/pump.alarm", R"({"id":"pump","eval_interval":60000})");
  ASSERT_EQ(Alarms_Initialize(), 0);
  vorn_test::SleepingWorker worker;
  worker.RunFor(6000);  // past the first save's limit
  g_File_AtomicStepHook = CountRenames;
  const int64_t blocked = worker.Now();
  EXPECT_EQ(Alarms_Block("pump"), 0);
  worker.RunFor(100);
  EXPECT_EQ(s_renames, 1) << "saved at the next tick";

  json_t* reply = nullptr;
  EXPECT_EQ(Request("unblock", R"({"id":"pump"})", &reply), 0);
  json_decref(reply);
  worker.RunUntil(blocked + 5000 - 1);
  EXPECT_EQ(s_renames, 1) << "the 5000 ms limit holds";
  worker.RunUntil(blocked + 5000 + 120);
  EXPECT_EQ(s_renames, 2) << "saved once the limit allows it";

  json_t* json = Json(R"({"id":"blk","dynamic":true})");
  ASSERT_EQ(Alarms_CreateDefinition(json), 0);
  json_decref(json);
  auto* blk = static_cast<AlarmDefinition*>(LinkedList_GetLast(&g_Alarms->definitions));
  ASSERT_EQ(AlarmDefinition_GetNextEvalTime(blk), 0u);
  worker.RunFor(100);
  EXPECT_NE(AlarmDefinition_GetNextEvalTime(blk), 0u) << "evaluated at the next tick";
}

TEST_F(AlarmService, AFailedSaveIsRetriedAtTheNextAllowedSave)
{
  Write("alarms/pump.alarm", R"({"id":"pump"})");
  ASSERT_EQ(Alarms_Initialize(), 0);
  fs::create_directories("alarms/pump.alarm.tmp");  // the scratch file cannot be opened
  EXPECT_EQ(Alarms_Block("pump"), 0);
  RunAlarms(100);
  EXPECT_EQ(log_.count("Alarms: Failed to save definition pump"), 1);
  fs::remove("alarms/pump.alarm.tmp");
  RunAlarms(4800);
  json_t* stored = Stored("pump");
  EXPECT_FALSE(json_is_true(json_object_get(stored, "blocked")));
  json_decref(stored);
  RunAlarms(300);
  stored = Stored("pump");
  EXPECT_TRUE(json_is_true(json_object_get(stored, "blocked")));
  json_decref(stored);
}

TEST_F(AlarmService, DisposeSavesChangedDefinitionsAtOnce)
{
  Write("alarms/pump.alarm", R"({"id":"pump"})");
  ASSERT_EQ(Alarms_Initialize(), 0);
  g_File_AtomicStepHook = CountRenames;
  EXPECT_EQ(Alarms_Block("pump"), 0);
  RunAlarms(100);
  EXPECT_EQ(Alarms_Unblock("pump"), 0);
  RunAlarms(100);
  EXPECT_EQ(s_renames, 1);
  Alarms_Dispose();
  EXPECT_EQ(s_renames, 2);
  json_t* stored = Stored("pump");
  EXPECT_FALSE(json_is_true(json_object_get(stored, "blocked")));
  json_decref(stored);
}

TEST_F(AlarmService, TheBlockApiAnswersWithItsCodes)
{
  EXPECT_EQ(Alarms_CreateDefinition(nullptr), -1);
  EXPECT_EQ(Alarms_RemoveDefinition("x"), -1);
  EXPECT_EQ(Alarms_SetState("x", 1), -1);
  EXPECT_EQ(Alarms_Sign("x"), -1);
  EXPECT_EQ(Alarms_Block("x"), -1);
  EXPECT_EQ(Alarms_SetDelay("x", 1), -1);
  EXPECT_EQ(Alarms_GetStatus("x", nullptr, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(Alarms_GetRemainingDelay("x", 0, nullptr), -1);

  Write("alarms/stored.alarm", R"({"id":"stored"})");
  ASSERT_EQ(Alarms_Initialize(), 0);
  struct Case {
    std::string json;
    int code;
  };
  const std::string longest(Alarms_ID_MAX, 'a');
  const Case cases[] = {
      {R"({"title":"no id"})", -3},
      {R"({"id":5})", -3},
      {R"({"id":""})", -3},
      {R"({"id":"../up"})", -3},
      {R"({"id":"a\\b"})", -3},
      {R"({"id":".dot"})", -3},
      {R"({"id":"tab\there"})", -3},
      {R"({"id":")" + longest + R"(a"})", -3},
      {R"({"id":")" + longest + R"("})", 0},
      {R"({"id":"blk","dynamic":true,"delay":1000})", 0},
      {R"({"id":"blk","dynamic":true})", -4},
      {R"({"id":"stored"})", -4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    json_t* json = Json(c.json);
    EXPECT_EQ(Alarms_CreateDefinition(json), c.code);
    json_decref(json);
  }
  EXPECT_EQ(Alarms_CreateDefinition(nullptr), -2);

  EXPECT_EQ(Alarms_SetState(nullptr, 1), -2);
  EXPECT_EQ(Alarms_SetState("nope", 1), -3);
  EXPECT_EQ(Alarms_RemoveDefinition(nullptr), -2);
  EXPECT_EQ(Alarms_RemoveDefinition("nope"), -3);
  EXPECT_EQ(Alarms_RemoveDefinition("stored"), -4);
  for (auto op : {Alarms_Sign, Alarms_Unsign, Alarms_Block, Alarms_Unblock})
    EXPECT_EQ(op("nope"), -2);
  EXPECT_EQ(Alarms_SetDelay("nope", 1), -2);
  EXPECT_EQ(Alarms_GetStatus("nope", nullptr, nullptr, nullptr, nullptr), -2);
  EXPECT_EQ(Alarms_GetRemainingDelay("nope", 0, nullptr), -2);
  EXPECT_EQ(Alarms_Sign("blk"), -2);  // not active

  // The block drives its definition: state, delay, then signing.
  EXPECT_EQ(Alarms_SetDelay("blk", 200), 0);
  EXPECT_EQ(Alarms_SetState("blk", 1), 0);
  EXPECT_FALSE(g_Alarms->saveRequested);
  RunAlarms(100);
  uint64_t remaining = 0;
  EXPECT_EQ(Alarms_GetRemainingDelay("blk", Now(), &remaining), 0);
  EXPECT_EQ(remaining, 110u);  // the on-delay began at the first tick, 10 ms in
  RunAlarms(1200);
  uint8_t alarming = 0, isSigned = 9, blocked = 9;
  uint32_t counter = 0;
  EXPECT_EQ(Alarms_GetStatus("blk", &alarming, &isSigned, &blocked, &counter), 0);
  EXPECT_EQ(alarming, 1);
  EXPECT_EQ(isSigned, 0);
  EXPECT_EQ(blocked, 0);
  EXPECT_EQ(counter, 1u);
  EXPECT_EQ(Alarms_Sign("blk"), 0);
  EXPECT_TRUE(g_Alarms->saveRequested);
  RunAlarms(100);
  EXPECT_TRUE(fs::exists("alarms/blk.alarm"));  // dynamic definitions are saved too
  EXPECT_EQ(Alarms_RemoveDefinition("blk"), 0);
  EXPECT_EQ(Alarms_SetState("blk", 1), -3);
  EXPECT_TRUE(fs::exists("alarms/blk.alarm"));  // its file stays
}

TEST_F(AlarmService, ADynamicDefinitionMergesItsStoredFile)
{
  Write("alarms/blk.alarm",
        R"({"id":"blk","dynamic":true,"title":"Old","description":"Old text","delay":9000,"alarming":true,)"
        R"("counter":3,"blocked":true,"priority":4})");
  ASSERT_EQ(Alarms_Initialize(), 0);
  EXPECT_EQ(Ids(), "");  // skipped at load
  json_t* json = Json(R"({"id":"blk","dynamic":true,"title":"Pump","description":"Pump stopped","delay":2000})");
  g_File_AtomicStepHook = CountRenames;
  ASSERT_EQ(Alarms_CreateDefinition(json), 0);
  json_decref(json);
  auto* d = static_cast<AlarmDefinition*>(LinkedList_GetFirst(&g_Alarms->definitions));
  EXPECT_TRUE(AlarmDefinition_IsAlarming(d));
  EXPECT_EQ(AlarmDefinition_GetCounter(d), 3u);
  EXPECT_TRUE(AlarmDefinition_IsBlocked(d));
  EXPECT_EQ(d->priority, 4);
  EXPECT_STREQ(d->title, "Pump");
  EXPECT_STREQ(d->description, "Pump stopped");
  EXPECT_EQ(d->delay, 2000u);
  EXPECT_FALSE(AlarmDefinition_IsDirty(d));
  RunAlarms(200);
  EXPECT_EQ(s_renames, 0);  // not marked changed
}

TEST_F(AlarmService, TheSessionServesEveryMethodWithItsTexts)
{
  Write("alarms/pump.alarm", R"({"id":"pump","title":"Pump","priority":2})");
  Write("alarms/fan.alarm", R"({"id":"fan","title":"Fan"})");
  ASSERT_EQ(Alarms_Initialize(), 0);
  json_t* blk = Json(R"({"id":"blk","dynamic":true})");
  ASSERT_EQ(Alarms_CreateDefinition(blk), 0);
  json_decref(blk);

  json_t* reply = nullptr;
  EXPECT_EQ(Request("list", "", &reply), 0);
  ASSERT_TRUE(json_is_array(reply));
  EXPECT_EQ(json_array_size(reply), 3u);
  EXPECT_EQ(
      Compact(json_array_get(reply, 2)),
      R"({"aid":0,"alarming":false,"blocked":false,"counter":0,"id":"blk","priority":0,"signed":false,"title":""})");
  json_decref(reply);

  struct Case {
    const char* method;
    std::string body;
    int code;
    std::string reply;  // compact, sorted; "none" for no data
  };
  const Case cases[] = {
      {"read", R"({})", -1, R"("Missing id")"},
      {"read", "", -1, R"("Missing id")"},
      {"read", R"({"id":"nope"})", -1, R"("Definition not found")"},
      {"write", R"({"id":"nope"})", -1, R"("Definition not found")"},
      {"write", R"({"id":"blk","title":"x"})", -1, R"("Dynamic definitions are read-only")"},
      {"delete", R"({"id":"blk"})", -1, R"("Dynamic definitions cannot be deleted")"},
      {"sign", R"({"id":"pump"})", -1, R"("Cannot sign: alarm is not active")"},
      {"unsign", R"({"id":7})", -1, R"("Missing id")"},
      {"block", R"({"id":"nope"})", -1, R"("Definition not found")"},
      {"create", R"({"id":"pump"})", -1, R"("Unknown method")"},
      {nullptr, R"({"id":"pump"})", -1, "none"},
      {"block", R"({"id":"fan"})", 0, R"({"ok":true})"},
      {"unblock", R"({"id":"fan"})", 0, R"({"ok":true})"},
      {"unsign", R"({"id":"fan"})", 0, R"({"ok":true})"},
      {"write", R"({"id":"pump","priority":"high","title":"Main pump"})", 0,
       R"({"aid":0,"alarming":false,"blocked":false,"counter":0,"delay":0,"description":"","dynamic":false,)"
       R"("eval_interval":1000,"id":"pump","priority":2,"signed":false,"state":false,"title":"Main pump"})"},
      {"read", R"({"id":"pump"})", 0,
       R"({"aid":0,"alarming":false,"blocked":false,"counter":0,"delay":0,"description":"","dynamic":false,)"
       R"("eval_interval":1000,"id":"pump","priority":2,"signed":false,"state":false,"title":"Main pump"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method ? c.method : "(no method)") + " " + c.body);
    EXPECT_EQ(Request(c.method, c.body, &reply), c.code);
    EXPECT_EQ(Compact(reply), c.reply);
    json_decref(reply);
  }
  EXPECT_TRUE(AlarmDefinition_IsDirty(static_cast<AlarmDefinition*>(LinkedList_GetFirst(&g_Alarms->definitions))));

  // Sign an active alarm through the session.
  EXPECT_EQ(Alarms_SetState("blk", 1), 0);
  RunAlarms(1200);
  EXPECT_EQ(Request("sign", R"({"id":"blk"})", &reply), 0);
  EXPECT_EQ(Compact(reply), R"({"ok":true})");
  json_decref(reply);
  uint8_t isSigned = 0;
  Alarms_GetStatus("blk", nullptr, &isSigned, nullptr, nullptr);
  EXPECT_EQ(isSigned, 1);

  // Delete removes the file and the definition.
  RunAlarms(100);
  ASSERT_TRUE(fs::exists("alarms/fan.alarm"));
  EXPECT_EQ(Request("delete", R"({"id":"fan"})", &reply), 0);
  EXPECT_EQ(Compact(reply), R"({"ok":true})");
  json_decref(reply);
  EXPECT_FALSE(fs::exists("alarms/fan.alarm"));
  EXPECT_EQ(Ids(), "pump,blk");
}

TEST_F(AlarmService, RefusedRequestsGet403AndChangeNothing)
{
  Write("alarms/pump.alarm", R"({"id":"pump"})");
  ASSERT_EQ(Alarms_Initialize(), 0);
  ownership_->OwnedByAStranger();
  for (const char* method : {"list", "block", "delete"}) {
    json_t* reply = nullptr;
    EXPECT_EQ(Request(method, R"({"id":"pump"})", &reply), -403) << method;
    EXPECT_EQ(reply, nullptr);
  }
  EXPECT_EQ(Ids(), "pump");
  EXPECT_FALSE(g_Alarms->saveRequested);
}

}  // namespace
