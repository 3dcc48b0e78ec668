// Point blocks on the point bus: the points they publish, values in and out, stored values
// across a new registration, and scope-1 links.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../LogicBusFixture.h"
#include "Libs/DateTimeMS.h"
#include "Libs/Logics/Blocks/Global/PointBlocks.h"
#include "Libs/TimeSeries/TimeSeries.h"

using logics_test::Block;
using logics_test::Document;
using logics_test::Input;
using points_test::Text;
using points_test::Value;

namespace {

class PointBlocksTest : public logics_test::LogicBus {};

TEST_F(PointBlocksTest, PointsArePublishedWithTheBlocksSettings)
{
  // Logged points take their series once the wall clock counts as set.
  struct ClockSet {
    ClockSet() { g_SystemTimeMS_IsSet = 1; }
    ~ClockSet() { g_SystemTimeMS_IsSet = 0; }
  } clockSet;
  struct Row {
    unsigned type;
    const char* settings;  // the "constant" object's members
    int direction;
    const char* value;  // the point's value after building
    const char* unit;
    const char* description;
    uint8_t mcp;
    const char* pulse;
    const char* fallback;
    uint64_t logInterval;  // ms of the point's log series, 0 none
  };
  const Row rows[] = {
      {2, R"("Name":"Lamp","Description":"d","ExposeToMCP":true,"Pulse":true,"Value":true,"LogInterval":2.5)", 0,
       "BOOL(True)", "", "d", 1, "BOOL(True)", "BOOL(False)", 2500},
      {2, R"("Name":"Plain")", 0, "BOOL(False)", "", "", 0, "NONE()", "NONE()", 0},
      {4, R"("Name":"Temp","Unit":"C","Value":"21.5","LogInterval":-1)", 0, "DOUBLE(21.5000)", "C", "", 0, "NONE()",
       "NONE()", 0},
      {6, R"("Name":"Text","Value":"hello","ExposeToMCP":1)", 0, "STRING(hello)", "", "", 1, "NONE()", "NONE()", 0},
      {3, R"("Name":"Alarm","Description":"out","LogInterval":60)", 1, "BOOL(False)", "", "out", 0, "NONE()", "NONE()",
       60000},
      {5, R"("Name":"Power","Unit":"kW")", 1, "DOUBLE(0.0000)", "kW", "", 0, "NONE()", "NONE()", 0},
      {7, R"("Name":"State")", 1, "STRING()", "", "", 0, "NONE()", "NONE()", 0},
      // Beyond the unsigned 64-bit range: saturated, never an undefined conversion.
      {3, R"("Name":"Huge","LogInterval":1e300)", 1, "BOOL(False)", "", "", 0, "NONE()", "NONE()", UINT64_MAX},
  };
  std::string blocks;
  unsigned id = 0;
  for (const Row& row : rows) {
    if (id) blocks += ",";
    ++id;
    blocks += Block(id, row.type,
                    std::string(R"("constant":{"Scope":)") + std::to_string(3 + id % 3) + "," + row.settings + "}");
  }
  // Scopes that publish nothing: 0, 1, 2, and 7 (counts as 0).
  for (int scope : {0, 1, 2, 7})
    blocks += "," + Block(++id, 4,
                          R"("constant":{"Name":"None)" + std::to_string(scope) + R"(","Scope":)" +
                              std::to_string(scope) + "}");
  ASSERT_EQ(Register(Document(blocks)), LogicsService_REGISTERED);
  ASSERT_NE(App(), nullptr);
  EXPECT_EQ(Device()->points.count, 8);

  for (const Row& row : rows) {
    const char* name = std::strstr(row.settings, "\"Name\":\"") + 8;
    const std::string pointName(name, std::strchr(name, '"'));
    SCOPED_TRACE(pointName);
    VirtualPoint* point = Point(pointName.c_str());
    ASSERT_NE(point, nullptr);
    EXPECT_EQ(point->direction, row.direction);
    EXPECT_EQ(Text(point->value), row.value);
    EXPECT_STREQ(point->unit, row.unit);
    EXPECT_STREQ(point->description, row.description);
    EXPECT_EQ(point->mcp, row.mcp);
    const ComValue none{};
    EXPECT_EQ(Text(point->cold ? point->cold->pulse : none), row.pulse);
    EXPECT_EQ(Text(point->cold ? point->cold->defaultValue : none), row.fallback);
    EXPECT_EQ(point->logHeld ? point->cold->logSeries->interval : 0, row.logInterval);
  }
}

// In -> Out and an unconnected output block that never writes its point.
std::string Chain()
{
  return Document(
      Block(1, 4, R"("constant":{"Scope":3,"Name":"In","Value":1.5})") + "," +
      Block(2, 5, R"("constant":{"Scope":3,"Name":"Out"},"input":[)" + Input("DEC", "Input", "Output", 1) + "]") + "," +
      Block(3, 3, R"("constant":{"Scope":3,"Name":"Idle"})"));
}

TEST_F(PointBlocksTest, AValueWrittenToTheInputPointIsOnTheOutputAfterTheNextTurn)
{
  ASSERT_EQ(Register(Chain()), LogicsService_REGISTERED);
  Turn();
  EXPECT_EQ(Text(Point("Out")->value), "DOUBLE(1.5000)");  // the initial value, taken on the first turn
  const ComValue written = Value("DOUBLE(7.25)");
  ASSERT_EQ(VirtualPoint_WriteValue(Point("In"), &written), VirtualPoint_TAKEN);
  Turn();
  EXPECT_EQ(Text(Point("Out")->value), "DOUBLE(7.2500)");
  EXPECT_EQ(Text(Point("Idle")->value), "BOOL(False)");
  EXPECT_EQ(Point("Idle")->saveUrgency, VirtualDevice_URGENCY_NONE);
}

TEST_F(PointBlocksTest, AValueWrittenToTheInputPointWakesTheWaitingLogicAtOnce)
{
  ASSERT_EQ(Register(Chain()), LogicsService_REGISTERED);
  Turn();
  StateMachineTask* task = App()->task;
  ASSERT_GT(task->resume_ms, Now());  // waiting for its next tick
  const ComValue written = Value("DOUBLE(3.5)");
  ASSERT_EQ(VirtualPoint_WriteValue(Point("In"), &written), VirtualPoint_TAKEN);
  EXPECT_EQ(task->resume_ms, 0u);
  Turn();
  EXPECT_EQ(Text(Point("Out")->value), "DOUBLE(3.5000)");
  // Gone with its logic: a write to a point of a new registration finds no stale owner.
  EXPECT_EQ(Device()->modelData, App());
}

TEST_F(PointBlocksTest, StoredInputValuesComeBackWhenTheApplicationIsRegisteredAgain)
{
  ASSERT_EQ(Register(Chain()), LogicsService_REGISTERED);
  Turn();
  const ComValue written = Value("DOUBLE(3.5)");
  ASSERT_EQ(VirtualPoint_WriteValue(Point("In"), &written), VirtualPoint_TAKEN);
  Run(20);                                                  // the bus saves the written value
  EXPECT_EQ(Register(Chain()), LogicsService_NOT_CREATED);  // running already: unchanged
  EXPECT_TRUE(log_.has("VirtualManager_CreateDevice(LOGIC/5a3c1e2d-0000-4000-8000-000000000001): 1"));
  ASSERT_EQ(LogicsService_UnregisterLogic(kApp), LogicsService_UNREGISTERED);
  EXPECT_EQ(App(), nullptr);
  EXPECT_EQ(Device(), nullptr);

  ASSERT_EQ(Register(Chain()), LogicsService_REGISTERED);
  Turn();
  EXPECT_EQ(Text(Point("Out")->value), "DOUBLE(3.5000)");
}

// A value the logic produced waits for the device's save period; the logic's end writes it.
TEST_F(PointBlocksTest, ValuesTheLogicProducedAreSavedWhenItIsUnregistered)
{
  ASSERT_EQ(Register(Chain()), LogicsService_REGISTERED);
  Turn();
  Run(20);
  ASSERT_EQ(Text(Point("Out")->value), "DOUBLE(1.5000)");
  ASSERT_EQ(LogicsService_UnregisterLogic(kApp), LogicsService_UNREGISTERED);
  json_t* file = points_test::LoadJson(DeviceFile(kApp, "LOGIC"));
  EXPECT_STREQ(json_string_value(json_object_get(json_object_get(json_object_get(file, "values"), "Out"), "value")),
               "DOUBLE(1.5000)");
  EXPECT_EQ(json_object_get(file, "data"), nullptr);  // the bundle brings the document again
  json_decref(file);
}

TEST_F(PointBlocksTest, ALinkedInputFollowsTheOutputBlockItNames)
{
  const char* target = "b10c0000-0000-4000-8000-000000000002";
  const std::string source = Block(1, 4, R"("constant":{"Scope":3,"Name":"In"})");
  const std::string follower = Block(2, 5, R"("input":[)" + Input("DEC", "Input", "Output", 1) + "]");
  auto linked = [](unsigned id, const char* link) {
    return Block(id, 4, std::string(R"("constant":{"Scope":1},"link":")") + link + "\"");
  };
  auto reader = [](unsigned id, unsigned from, const char* name) {
    return Block(id, 5,
                 std::string(R"("constant":{"Scope":3,"Name":")") + name + R"("},"input":[)" +
                     Input("DEC", "Input", "Output", from) + "]");
  };
  const std::string blocks = source + "," + follower + "," + linked(3, target) + "," + reader(4, 3, "Linked") + "," +
                             linked(5, "b10c0000-0000-4000-8000-00000000dead") + "," + reader(6, 5, "Lost") + "," +
                             linked(7, "b10c0000-0000-4000-8000-000000000001") + "," + reader(8, 7, "Wrong");
  ASSERT_EQ(Register(Document(blocks)), LogicsService_REGISTERED);
  EXPECT_EQ(log_.count("Logics_DecimalInput: Failed to find linked block!"), 1);
  EXPECT_FALSE(log_.has("Failed to get output from linked block"));  // another type: no message
  const ComValue written = Value("DOUBLE(4)");
  ASSERT_EQ(VirtualPoint_WriteValue(Point("In"), &written), VirtualPoint_TAKEN);
  Turn();
  Turn();
  EXPECT_EQ(Text(Point("Linked")->value), "DOUBLE(4.0000)");
  EXPECT_EQ(Text(Point("Lost")->value), "DOUBLE(0.0000)");
  EXPECT_EQ(Text(Point("Wrong")->value), "DOUBLE(0.0000)");
}

}  // namespace
