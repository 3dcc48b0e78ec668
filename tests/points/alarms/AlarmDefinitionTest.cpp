// Alarm definitions: condition leaves and groups against the point bus, the state table with
// its on-delay, latch, block and counter, and the JSON forms.
#include <gtest/gtest.h>

#include <string>

#include "PointBusFixture.h"
#include "Libs/Alarms/AlarmDefinition.h"

namespace {

using namespace points_test;

constexpr const char* kA = "aaaaaaaa-1111-4111-8111-000000000001";

std::string Path(const char* point) { return std::string(kA) + "." + point; }

class AlarmConditions : public PointBus {
protected:
  TestModel model_;
  VirtualDevice* device_ = nullptr;

  void SetUp() override
  {
    PointBus::SetUp();
    ASSERT_NE(model_.Register(), nullptr);
    device_ = MakeDevice(kA, "Plant",
                         R"j([{"name":"temp","type":10,"value":"FLOAT(0.0)"},
                              {"name":"mode","type":12,"value":"STRING(off)"},
                              {"name":"on","type":9,"value":"BOOL(False)"},
                              {"name":"count","type":3,"value":"UI32(0)"},
                              {"name":"level","type":11,"value":"DOUBLE(0.0)"}])j");
    ASSERT_NE(device_, nullptr);
  }

  void Set(const char* point, const char* value)
  {
    const ComValue v = Value(value);
    VirtualPoint_ReceivedValue(PointOf(device_, point), &v);
  }

  static AlarmConditionGroup* Group(const std::string& json)
  {
    json_t* document = Json(json);
    AlarmConditionGroup* group = nullptr;
    EXPECT_EQ(AlarmConditionGroup_Create(document, &group), 0) << json;
    json_decref(document);
    return group;
  }

  static std::string Leaf(const char* point, const char* op, const char* value)
  {
    return std::string(R"({"point":")") + Path(point) + R"(","operator":")" + op + R"(","value":")" + value + "\"}";
  }

  static int EvaluateOne(const char* point, const char* op, const char* value)
  {
    AlarmConditionGroup* group = Group(R"({"logic":"AND","conditions":[)" + Leaf(point, op, value) + "]}");
    const int result = AlarmConditionGroup_Evaluate(group);
    AlarmConditionGroup_Dispose(group);
    return result;
  }
};

TEST_F(AlarmConditions, LeavesCompareByTheValueTypes)
{
  struct Case {
    const char* point;
    const char* current;
    const char* op;
    const char* value;
    int expected;
  };
  const Case cases[] = {
      // Numbers as doubles, equality within 0.0001.
      {"level", "DOUBLE(20.00005)", "==", "FLOAT(20.0)", 1},
      {"level", "DOUBLE(20.0002)", "==", "FLOAT(20.0)", 0},
      {"level", "DOUBLE(20.00005)", "!=", "FLOAT(20.0)", 0},
      {"level", "DOUBLE(20.0002)", "!=", "FLOAT(20.0)", 1},
      {"temp", "FLOAT(20.5)", ">", "FLOAT(20.0)", 1},
      {"temp", "FLOAT(20.0)", ">", "FLOAT(20.0)", 0},
      {"temp", "FLOAT(19.5)", "<", "I32(20)", 1},
      {"temp", "FLOAT(20.0)", ">=", "FLOAT(20.0)", 1},
      {"temp", "FLOAT(20.0)", "<=", "FLOAT(20.0)", 1},
      {"temp", "FLOAT(20.1)", "<=", "FLOAT(20.0)", 0},
      {"count", "UI32(7)", "==", "FLOAT(7.0)", 1},
      {"temp", "FLOAT(3.0)", "=~", "FLOAT(3.0)", 1},  // an unknown operator is "=="
      {"temp", "FLOAT(4.0)", "=~", "FLOAT(3.0)", 0},
      // STRING and BOOL: equality only.
      {"mode", "STRING(on)", "==", "STRING(on)", 1},
      {"mode", "STRING(on)", "!=", "STRING(on)", 0},
      {"mode", "STRING(on)", "!=", "STRING(off)", 1},
      {"mode", "STRING(on)", ">", "STRING(on)", 0},
      {"mode", "STRING(on)", ">=", "STRING(on)", 0},
      {"on", "BOOL(True)", "==", "BOOL(True)", 1},
      {"on", "BOOL(True)", ">=", "BOOL(True)", 0},
      {"on", "BOOL(False)", "!=", "BOOL(True)", 1},
      {"on", "BOOL(False)", "<=", "BOOL(True)", 0},
      // Mixed types go through doubles.
      {"on", "BOOL(True)", "==", "UI8(1)", 1},
      {"mode", "STRING(on)", "==", "FLOAT(0.0)", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.point) + " " + c.current + " " + c.op + " " + c.value);
    Set(c.point, c.current);
    EXPECT_EQ(EvaluateOne(c.point, c.op, c.value), c.expected);
  }
}

TEST_F(AlarmConditions, AMissingPointIsFalseAndOrGroupsLetTheOthersDecide)
{
  Set("temp", "FLOAT(30.0)");
  const std::string missing =
      R"j({"point":"bbbbbbbb-2222-4222-8222-000000000002.temp","operator":"<","value":"FLOAT(99.0)"})j";
  const std::string noPoint =
      R"({"point":")" + std::string(kA) + R"j(.nothing","operator":"<","value":"FLOAT(99.0)"})j";
  struct Case {
    std::string json;
    int expected;
  };
  const Case cases[] = {
      {R"({"logic":"OR","conditions":[)" + missing + "]}", 0},
      {R"({"logic":"OR","conditions":[)" + noPoint + "]}", 0},
      {R"({"logic":"OR","conditions":[)" + missing + "," + Leaf("temp", ">", "FLOAT(25.0)") + "]}", 1},
      {R"({"logic":"and","conditions":[)" + missing + "," + Leaf("temp", ">", "FLOAT(25.0)") + "]}", 0},
      {R"({"logic":"AND","conditions":[]})", 0},
      {R"({"logic":"OR","conditions":[]})", 0},
      {R"({"logic":"xor","conditions":[)" + Leaf("temp", "<", "FLOAT(0.0)") + "," + Leaf("temp", ">", "FLOAT(0.0)") +
           "]}",
       1},  // any other logic text is OR
      {R"({"logic":"And","conditions":[)" + Leaf("temp", ">", "FLOAT(0.0)") + R"(,{"logic":"OR","conditions":[)" +
           Leaf("temp", "<", "FLOAT(0.0)") + "," + Leaf("temp", "==", "FLOAT(30.0)") + "]}]}",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    AlarmConditionGroup* group = Group(c.json);
    EXPECT_EQ(AlarmConditionGroup_Evaluate(group), c.expected);
    AlarmConditionGroup_Dispose(group);
  }
}

// A leaf that is read takes the point's pending value over; one that is skipped does not.
TEST_F(AlarmConditions, GroupsStopAtTheFirstDecidingChild)
{
  VirtualPoint* count = PointOf(device_, "count");
  Set("count", "UI32(1)");
  const ComValue received = Value("UI32(5)");
  struct Case {
    const char* logic;
    const char* firstOp;  // temp (0.0) against 0.0
    int expected;
    const char* countAfter;
  };
  const Case cases[] = {
      {"AND", "!=", 0, "UI32(1)"},  // first false: stops
      {"OR", "==", 1, "UI32(1)"},   // first true: stops
      {"AND", "==", 1, "UI32(5)"},  // goes on to the second leaf
      {"OR", "!=", 1, "UI32(5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.logic) + " " + c.firstOp);
    Set("count", "UI32(1)");
    VirtualPoint_GetValue(count, nullptr);  // current 1
    ASSERT_EQ(VirtualPoint_ReceivedValue(count, &received), VirtualPoint_TAKEN);
    AlarmConditionGroup* group =
        Group(std::string(R"({"logic":")") + c.logic + R"(","conditions":[)" + Leaf("temp", c.firstOp, "FLOAT(0.0)") +
              "," + Leaf("count", ">", "UI32(0)") + "]}");
    EXPECT_EQ(AlarmConditionGroup_Evaluate(group), c.expected);
    ComValue now;
    VirtualPoint_PeekValue(count, &now);
    EXPECT_EQ(Text(now), c.countAfter);
    AlarmConditionGroup_Dispose(group);
  }
}

TEST_F(AlarmConditions, BuildingRefusesBadGroupsAndDropsBadChildren)
{
  struct Refused {
    const char* json;
    int code;
  };
  const Refused refused[] = {
      {R"({"conditions":[]})", AlarmCondition_NO_LOGIC},
      {R"({"logic":1,"conditions":[]})", AlarmCondition_NO_LOGIC},
      {R"({"logic":"AND"})", AlarmCondition_NO_CONDITIONS},
      {R"({"logic":"AND","conditions":{}})", AlarmCondition_NO_CONDITIONS},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.json);
    json_t* json = Json(r.json);
    AlarmConditionGroup* group = nullptr;
    EXPECT_EQ(AlarmConditionGroup_Create(json, &group), r.code);
    EXPECT_EQ(group, nullptr);
    json_decref(json);
  }
  AlarmConditionGroup* group = nullptr;
  EXPECT_EQ(AlarmConditionGroup_Create(nullptr, &group), AlarmCondition_NULL_ARGUMENT);

  const std::string good = Leaf("temp", ">=", "FLOAT(1.50)");
  group = Group(R"({"logic":"and","conditions":[)" + good +
                R"(,{"point":"x","operator":">"},{"point":"x","operator":">","value":"nonsense"},)"
                R"j({"point":1,"operator":">","value":"UI8(1)"},{"logic":"OR"},{"logic":"OR","conditions":[]},7]})j");
  ASSERT_NE(group, nullptr);
  json_t* json = AlarmConditionGroup_ToJSON(group);
  json_t* expected = Json(R"({"logic":"AND","conditions":[)" + good + R"(,{"logic":"OR","conditions":[]}]})");
  EXPECT_EQ(Compact(json), Compact(expected));
  json_decref(expected);
  json_decref(json);
  AlarmConditionGroup_Dispose(group);
}

// A dynamic definition: the state comes from SetState.
AlarmDefinition* Dynamic(uint32_t delay, uint32_t interval = 1000)
{
  json_t* json = Json(R"({"id":"block-1","dynamic":true,"delay":)" + std::to_string(delay) + R"(,"eval_interval":)" +
                      std::to_string(interval) + "}");
  AlarmDefinition* definition = nullptr;
  EXPECT_EQ(AlarmDefinition_Create(json, &definition), 0);
  json_decref(json);
  return definition;
}

TEST(AlarmDefinitionState, TheOnDelayRunsFromTheFirstTrueEvaluation)
{
  AlarmDefinition* d = Dynamic(5000);
  const uint64_t t = 100000;
  AlarmDefinition_Evaluate(d, t - 1000);
  AlarmDefinition_SetState(d, 1);
  for (uint64_t now = t; now < t + 5000; now += 1000) {
    AlarmDefinition_Evaluate(d, now);
    EXPECT_FALSE(AlarmDefinition_IsAlarming(d)) << now - t;
    EXPECT_EQ(AlarmDefinition_GetRemainingDelay(d, now), t + 5000 - now);
    EXPECT_EQ(AlarmDefinition_GetNextEvalTime(d), now + 1000);
  }
  EXPECT_FALSE(AlarmDefinition_IsDirty(d));
  AlarmDefinition_Evaluate(d, t + 5000);
  EXPECT_TRUE(AlarmDefinition_IsAlarming(d));
  EXPECT_EQ(AlarmDefinition_GetCounter(d), 1u);
  EXPECT_TRUE(AlarmDefinition_IsDirty(d));
  EXPECT_EQ(AlarmDefinition_GetRemainingDelay(d, t + 5000), 0u);
  AlarmDefinition_Dispose(d);

  // Turning false at t + 3000: nothing fires, the remaining delay reads 0 from then on.
  d = Dynamic(5000);
  AlarmDefinition_SetState(d, 1);
  AlarmDefinition_Evaluate(d, t);
  AlarmDefinition_Evaluate(d, t + 2000);
  EXPECT_EQ(AlarmDefinition_GetRemainingDelay(d, t + 2500), 2500u);
  AlarmDefinition_SetState(d, 0);
  AlarmDefinition_Evaluate(d, t + 3000);
  EXPECT_EQ(AlarmDefinition_GetRemainingDelay(d, t + 3000), 0u);
  AlarmDefinition_SetState(d, 1);
  AlarmDefinition_Evaluate(d, t + 5000);  // a new on-delay starts here
  AlarmDefinition_Evaluate(d, t + 6000);
  EXPECT_FALSE(AlarmDefinition_IsAlarming(d));
  EXPECT_EQ(AlarmDefinition_GetRemainingDelay(d, t + 6000), 4000u);
  AlarmDefinition_Dispose(d);

  // Delay 0 fires one evaluation after the state was first seen true.
  d = Dynamic(0);
  AlarmDefinition_SetState(d, 1);
  AlarmDefinition_Evaluate(d, t);
  EXPECT_FALSE(AlarmDefinition_IsAlarming(d));
  AlarmDefinition_Evaluate(d, t + 1000);
  EXPECT_TRUE(AlarmDefinition_IsAlarming(d));
  AlarmDefinition_Dispose(d);
}

// Fires the alarm of a delay-0 definition at t and t + 1.
void Fire(AlarmDefinition* d, uint64_t& t)
{
  AlarmDefinition_SetState(d, 1);
  AlarmDefinition_Evaluate(d, t++);
  AlarmDefinition_Evaluate(d, t++);
}

TEST(AlarmDefinitionState, TheAlarmLatchesUntilSignedAndBlockingOnlyStopsNewOnes)
{
  uint64_t t = 1000;
  AlarmDefinition* d = Dynamic(0);
  EXPECT_EQ(AlarmDefinition_Sign(d), -2);  // not active: nothing changes
  EXPECT_FALSE(AlarmDefinition_IsSigned(d));
  EXPECT_FALSE(AlarmDefinition_IsDirty(d));
  EXPECT_EQ(AlarmDefinition_Sign(nullptr), -1);

  Fire(d, t);
  ASSERT_TRUE(AlarmDefinition_IsAlarming(d));
  AlarmDefinition_SetState(d, 0);  // not signed: stays active
  AlarmDefinition_Evaluate(d, t++);
  EXPECT_TRUE(AlarmDefinition_IsAlarming(d));

  AlarmDefinition_SetState(d, 1);
  AlarmDefinition_Evaluate(d, t++);
  AlarmDefinition_Evaluate(d, t++);
  EXPECT_EQ(AlarmDefinition_GetCounter(d), 1u);  // no second alarm while one is active

  AlarmDefinition_ClearDirty(d);
  EXPECT_EQ(AlarmDefinition_Sign(d), 0);
  EXPECT_TRUE(AlarmDefinition_IsSigned(d));
  EXPECT_EQ(AlarmDefinition_GetCounter(d), 0u);
  EXPECT_TRUE(AlarmDefinition_IsDirty(d));
  AlarmDefinition_Evaluate(d, t++);  // signed, still true: stays active
  EXPECT_TRUE(AlarmDefinition_IsAlarming(d));
  AlarmDefinition_ClearDirty(d);
  AlarmDefinition_SetState(d, 0);
  AlarmDefinition_Evaluate(d, t++);  // signed and false: back to normal
  EXPECT_FALSE(AlarmDefinition_IsAlarming(d));
  EXPECT_FALSE(AlarmDefinition_IsSigned(d));
  EXPECT_TRUE(AlarmDefinition_IsDirty(d));

  Fire(d, t);
  EXPECT_EQ(AlarmDefinition_GetCounter(d), 1u);
  EXPECT_EQ(AlarmDefinition_Block(d), 0);
  EXPECT_TRUE(AlarmDefinition_IsAlarming(d));  // blocking does not end an active alarm
  AlarmDefinition_Sign(d);
  AlarmDefinition_SetState(d, 0);
  AlarmDefinition_Evaluate(d, t++);
  Fire(d, t);
  AlarmDefinition_Evaluate(d, t++);
  EXPECT_FALSE(AlarmDefinition_IsAlarming(d));  // blocked: no new alarm, no on-delay
  EXPECT_EQ(AlarmDefinition_GetRemainingDelay(d, t), 0u);
  EXPECT_EQ(AlarmDefinition_Unblock(d), 0);
  Fire(d, t);
  EXPECT_TRUE(AlarmDefinition_IsAlarming(d));
  EXPECT_EQ(AlarmDefinition_GetCounter(d), 1u);
  EXPECT_EQ(AlarmDefinition_Unsign(d), 0);
  EXPECT_FALSE(AlarmDefinition_IsSigned(d));
  AlarmDefinition_Dispose(d);
}

// A signed flag left over without an active alarm (stored so, or written so) must not
// acknowledge the next alarm: it rises unsigned and latches until signed.
TEST(AlarmDefinitionState, AStaleSignedFlagDoesNotAcknowledgeTheNextAlarm)
{
  struct Case {
    const char* name;
    const char* created;
    const char* update;
  };
  const Case cases[] = {
      {"stored signed", R"({"id":"a","signed":true})", nullptr},
      {"stored signed and alarming", R"({"id":"a","alarming":true,"signed":true})", nullptr},
      {"written signed", R"({"id":"a"})", R"({"signed":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json_t* json = Json(c.created);
    AlarmDefinition* d = nullptr;
    ASSERT_EQ(AlarmDefinition_Create(json, &d), 0);
    json_decref(json);
    if (c.update) {
      json = Json(c.update);
      ASSERT_EQ(AlarmDefinition_UpdateFromJSON(d, json), 0);
      json_decref(json);
    }
    uint64_t t = 1000;
    AlarmDefinition_SetState(d, 0);
    AlarmDefinition_Evaluate(d, t++);  // a stored active, signed alarm returns to normal first
    Fire(d, t);
    ASSERT_TRUE(AlarmDefinition_IsAlarming(d));
    EXPECT_FALSE(AlarmDefinition_IsSigned(d));
    AlarmDefinition_SetState(d, 0);
    AlarmDefinition_Evaluate(d, t++);
    EXPECT_TRUE(AlarmDefinition_IsAlarming(d));  // the point went back; not acknowledged yet
    ASSERT_EQ(AlarmDefinition_Sign(d), 0);
    AlarmDefinition_Evaluate(d, t++);
    EXPECT_FALSE(AlarmDefinition_IsAlarming(d));
    AlarmDefinition_Dispose(d);
  }
}

TEST_F(AlarmConditions, AStoredDefinitionTakesItsStateFromTheTree)
{
  json_t* json = Json(R"({"id":"hot","delay":2000,"conditions":{"logic":"AND","conditions":[)" +
                      Leaf("temp", ">", "FLOAT(80.0)") + "]}}");
  AlarmDefinition* d = nullptr;
  ASSERT_EQ(AlarmDefinition_Create(json, &d), 0);
  json_decref(json);
  AlarmDefinition_SetState(d, 1);  // the tree decides
  AlarmDefinition_Evaluate(d, 1000);
  EXPECT_FALSE(d->state);
  Set("temp", "FLOAT(85.0)");
  for (uint64_t now = 2000; now <= 4000; now += 1000)
    AlarmDefinition_Evaluate(d, now);
  EXPECT_TRUE(d->state);
  EXPECT_TRUE(AlarmDefinition_IsAlarming(d));
  AlarmDefinition_Dispose(d);
}

TEST(AlarmDefinitionJson, FormsKeepTheirKeyOrderAndDefaults)
{
  json_t* json = Json(R"({"title":5})");
  AlarmDefinition* d = nullptr;
  ASSERT_EQ(AlarmDefinition_Create(json, &d), 0);
  json_decref(json);
  EXPECT_EQ(uuid_Validate(AlarmDefinition_GetID(d)), 1) << AlarmDefinition_GetID(d);
  json_t* full = AlarmDefinition_ToJSON(d);
  char* text = json_dumps(full, JSON_COMPACT);
  EXPECT_EQ(std::string(text), std::string(R"({"id":")") + AlarmDefinition_GetID(d) +
                                   R"(","dynamic":false,"priority":0,"aid":0,"title":"","description":"","delay":0,)"
                                   R"("eval_interval":1000,"state":false,"alarming":false,"signed":false,)"
                                   R"("blocked":false,"counter":0})");
  free(text);
  json_decref(full);
  AlarmDefinition_Dispose(d);

  const char* stored =
      R"({"id":"pump","dynamic":false,"priority":3,"aid":200,"title":"Pump","description":"Pump stopped","delay":5000,)"
      R"("eval_interval":500,"state":true,"alarming":true,"signed":false,"blocked":true,"counter":4,)"
      R"("conditions":{"logic":"OR","conditions":[{"point":"aaaaaaaa-1111-4111-8111-000000000001.on",)"
      R"j("operator":"!=","value":"BOOL(True)"},{"logic":"AND","conditions":[]}]}})j";
  json = Json(stored);
  ASSERT_EQ(AlarmDefinition_Create(json, &d), 0);
  json_decref(json);
  full = AlarmDefinition_ToJSON(d);
  text = json_dumps(full, JSON_COMPACT);
  EXPECT_EQ(std::string(text), stored);
  free(text);
  json_decref(full);
  json_t* list = AlarmDefinition_ToListJSON(d);
  text = json_dumps(list, JSON_COMPACT);
  EXPECT_EQ(std::string(text),
            R"({"id":"pump","priority":3,"aid":200,"title":"Pump","alarming":true,"signed":false,"blocked":true,)"
            R"("counter":4})");
  free(text);
  json_decref(list);
  AlarmDefinition_Dispose(d);

  // Numbers keep their low bits; booleans count only as true or false.
  json = Json(R"({"id":"x","priority":259,"aid":-1,"delay":4294967297,"alarming":1,"blocked":"true","dynamic":1})");
  ASSERT_EQ(AlarmDefinition_Create(json, &d), 0);
  json_decref(json);
  EXPECT_EQ(d->priority, 3);
  EXPECT_EQ(d->aid, 255);
  EXPECT_EQ(d->delay, 1u);
  EXPECT_FALSE(d->alarming);
  EXPECT_FALSE(d->blocked);
  EXPECT_FALSE(AlarmDefinition_IsDynamic(d));
  AlarmDefinition_Dispose(d);

  EXPECT_EQ(AlarmDefinition_Create(nullptr, &d), AlarmDefinition_NULL_ARGUMENT);
  EXPECT_EQ(AlarmDefinition_ToJSON(nullptr), nullptr);
  EXPECT_EQ(AlarmDefinition_GetID(nullptr), nullptr);
  EXPECT_EQ(AlarmDefinition_GetCounter(nullptr), 0u);
}

TEST(AlarmDefinitionJson, UpdatesReplacePresentKeysOfTheirType)
{
  json_t* json = Json(R"({"id":"pump","priority":2,"title":"Pump","delay":100,)"
                      R"("conditions":{"logic":"AND","conditions":[]}})");
  AlarmDefinition* d = nullptr;
  ASSERT_EQ(AlarmDefinition_Create(json, &d), 0);
  json_decref(json);

  json = Json(R"({"id":"other","dynamic":true,"priority":"high","title":7,"description":"Main pump",)"
              R"("delay":250,"blocked":true,"conditions":{"logic":"OR","conditions":[]}})");
  EXPECT_EQ(AlarmDefinition_UpdateFromJSON(d, json), 0);
  json_decref(json);
  EXPECT_STREQ(d->id, "pump");
  EXPECT_FALSE(d->dynamic);
  EXPECT_EQ(d->priority, 2);
  EXPECT_STREQ(d->title, "Pump");
  EXPECT_STREQ(d->description, "Main pump");
  EXPECT_EQ(d->delay, 250u);
  EXPECT_TRUE(d->blocked);
  EXPECT_TRUE(AlarmDefinition_IsDirty(d));
  json_t* tree = AlarmConditionGroup_ToJSON(d->conditions);
  EXPECT_EQ(Compact(tree), R"({"conditions":[],"logic":"OR"})");
  json_decref(tree);

  AlarmDefinition_ClearDirty(d);
  json = Json(R"({"priority":"high"})");
  EXPECT_EQ(AlarmDefinition_UpdateFromJSON(d, json), 0);  // nothing taken, still changed
  EXPECT_TRUE(AlarmDefinition_IsDirty(d));
  EXPECT_EQ(AlarmDefinition_UpdateFromJSON(d, nullptr), -1);
  EXPECT_EQ(AlarmDefinition_UpdateFromJSON(nullptr, json), -1);
  AlarmDefinition_Dispose(d);

  d = Dynamic(0);
  EXPECT_EQ(AlarmDefinition_UpdateFromJSON(d, json), -2);
  EXPECT_FALSE(AlarmDefinition_IsDirty(d));
  AlarmDefinition_SetDelay(d, 700);
  EXPECT_EQ(d->delay, 700u);
  EXPECT_FALSE(AlarmDefinition_IsDirty(d));
  json_decref(json);
  AlarmDefinition_Dispose(d);
}

}  // namespace
