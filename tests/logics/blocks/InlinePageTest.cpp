// The inline page block in a logic without the point bus: the outer values are set on the
// outer input blocks' records, as a point would.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../LogicsFixture.h"
#include "Libs/Logics/Blocks/Global/InlinePage.h"
#include "Libs/Logics/Blocks/Global/PointBlocks.h"
#include "LogCapture.h"
#include "TestSupport.h"

using logics_test::Block;
using logics_test::Blocks;
using logics_test::Document;
using logics_test::Input;
using logics_test::Json;

namespace {

std::string PageDocument(const char* name, const std::string& blocks)
{
  return std::string(R"({"version":3,"name":")") + name + R"(","block":[)" + blocks + "]}";
}

// Temp -> Result inside the page.
const std::string kPassThrough = PageDocument(
    "Inner",
    Block(1, 4, R"("constant":{"Name":"Temp"})", 101) + "," +
        Block(2, 5, R"("constant":{"Name":"Result"},"input":[)" + Input("DEC", "Input", "Output", 1) + "]", 102));

class InlinePageTest : public ::testing::Test {
protected:
  vorn_test::TempRoot root_;
  vorn_test::ManualClock clock_;
  vorn_test::LogCapture log_;
  Logic* logic_ = nullptr;
  double now_ = 10.0;

  void SetUp() override { StateMachineWorker_Initialize(); }
  void TearDown() override
  {
    Logic_Dispose(logic_);
    StateMachineWorker_Dispose();
  }

  // Outer: 1 value, 2 enable, 3 the page (extra members), 4 reads "Result", 5 reads "PageError".
  void Build(const std::string& pageMembers)
  {
    const std::string blocks = Block(1, 4) + "," + Block(2, 2) + "," +
                               Block(3, 0,
                                     pageMembers + R"("input":[)" + Input("DEC", "Temp", "Output", 1) + "," +
                                         Input("BOOL", "PageEnable", "Output", 2) + "]") +
                               "," + Block(4, 5, R"("input":[)" + Input("DEC", "Input", "Result", 3) + "]") + "," +
                               Block(5, 3, R"("input":[)" + Input("BOOL", "Input", "PageError", 3) + "]");
    json_t* document = Json(Document(blocks, "5a3c1e2d-0000-4000-8000-000000000001", "Top"));
    ASSERT_EQ(Logic_Initialize(nullptr, nullptr, document, nullptr, nullptr, &logic_), Logic_OK);
    json_decref(document);
  }
  Logics_PointBlock* Point(size_t index) { return static_cast<Logics_PointBlock*>(Blocks(logic_)[index]->instance); }
  Logics_InlinePage* Page() { return static_cast<Logics_InlinePage*>(Blocks(logic_)[2]->instance); }
  void Turn(int32_t cycle = -1)
  {
    clock_.advance(1100);  // past the pace of the ERR lines
    now_ += 1.1;
    Logic_Work(logic_, now_, cycle);
  }
};

TEST_F(InlinePageTest, EnablingBuildsThePageAndRewiresDisablingDisposesIt)
{
  Build(std::string(R"("pageData":)") + kPassThrough + ",");
  // Before the page exists the first wiring cannot reach its ports.
  EXPECT_TRUE(log_.has("Failed to connect output \"Output\" from block #1 to input \"Temp\" of block #3"));
  EXPECT_TRUE(log_.has("Failed to connect output \"Result\" from block #3 to input \"Input\" of block #4"));
  Point(0)->decValue = 21.5;
  Point(1)->boolValue = 1;
  Turn();
  ASSERT_NE(Page()->page, nullptr);
  EXPECT_EQ(Page()->error, 0);
  EXPECT_EQ(Point(3)->decValue, 21.5);
  Point(0)->decValue = 22.0;
  Turn();
  EXPECT_EQ(Point(3)->decValue, 22.0);
  EXPECT_STREQ(Logic_GetFullName(Page()->page), "Top/Inner");

  Point(1)->boolValue = 0;
  Turn();
  EXPECT_EQ(Page()->page, nullptr);
  EXPECT_EQ(Page()->enabled, 0);
  EXPECT_EQ(*Logics_PointBlock_InputSlot(Point(3)), nullptr);  // the page's output is gone
  EXPECT_EQ(Point(3)->decValue, 22.0);                         // and the last value stays
}

TEST_F(InlinePageTest, AFailedBuildSetsPageErrorAndIsRetriedOnEveryCall)
{
  for (const char* members : {R"("pageData":{"version":2,"block":[]},)", ""}) {
    SCOPED_TRACE(members);
    Build(members);
    Point(1)->boolValue = 1;
    log_.clear();
    Turn();
    Turn();
    EXPECT_EQ(Page()->page, nullptr);
    EXPECT_EQ(Page()->error, 1);
    EXPECT_EQ(Point(4)->boolValue, 1);
    EXPECT_EQ(log_.count("Failed to read Logics application! Errorcode: -2"), *members ? 2 : 0);
    Logic_Dispose(logic_);
    logic_ = nullptr;
  }
}

TEST_F(InlinePageTest, ADisabledPageWithNothingOnPageEnableIsNeverBuilt)
{
  const std::string blocks = Block(1, 0, std::string(R"("constant":{"Enabled":false},"pageData":)") + kPassThrough);
  json_t* document = Json(Document(blocks));
  ASSERT_EQ(Logic_Initialize(nullptr, nullptr, document, nullptr, nullptr, &logic_), Logic_OK);
  json_decref(document);
  auto* page = static_cast<Logics_InlinePage*>(Blocks(logic_)[0]->instance);
  for (int i = 0; i < 3; ++i)
    Turn();
  EXPECT_EQ(page->page, nullptr);
  EXPECT_EQ(page->enabled, 0);
  EXPECT_EQ(page->error, 0);
}

TEST_F(InlinePageTest, APageInAPageHasTheFullPathAndTheTopLevelCycle)
{
  const std::string inner = PageDocument("Own", Block(1, 4, R"("constant":{"Name":"X"})", 201));
  const std::string outer = PageDocument("Outer", Block(1, 0, std::string(R"("pageData":)") + inner, 202));
  json_t* document =
      Json(Document(Block(1, 0, std::string(R"("pageData":)") + outer), "5a3c1e2d-0000-4000-8000-000000000001", "Top"));
  ASSERT_EQ(Logic_Initialize(nullptr, nullptr, document, nullptr, nullptr, &logic_), Logic_OK);
  json_decref(document);
  Turn(1);
  Logic* outerPage = static_cast<Logics_InlinePage*>(Blocks(logic_)[0]->instance)->page;
  ASSERT_NE(outerPage, nullptr);
  Logic* innerPage = static_cast<Logics_InlinePage*>(Blocks(outerPage)[0]->instance)->page;
  ASSERT_NE(innerPage, nullptr);
  EXPECT_STREQ(Logic_GetFullName(innerPage), "Top/Outer/Own");
  EXPECT_TRUE(uuid_IsEmpty(&innerPage->id));
  EXPECT_EQ(innerPage->task, nullptr);

  logics_test::Probe probe(innerPage, 1);
  LinkedList_AddLast(&innerPage->blocks, &probe.block);
  Turn(2);
  Turn(-1);
  Turn(3);
  EXPECT_EQ(probe.cycles, (std::vector<int32_t>{2, 3}));
  LinkedList_Remove(&innerPage->blocks, &probe.block);
}

// Every connection's slot in the logic and its pages, in list and array order.
std::vector<void*> Slots(Logic* logic)
{
  std::vector<void*> slots;
  for (LogicBlock* block : Blocks(logic)) {
    size_t index = 0;
    json_t* connection = nullptr;
    json_array_foreach(block->inputs, index, connection)
    {
      void** slot = nullptr;
      const bool port = LogicBlock_GetInput(block, json_string_value(json_object_get(connection, "type")),
                                            json_string_value(json_object_get(connection, "name")), &slot) == 1;
      static int none;  // no such input now
      slots.push_back(port && slot ? *slot : &none);
    }
    if (block->type == Logics_InlinePage_TYPE)
      if (Logic* page = static_cast<Logics_InlinePage*>(block->instance)->page) {
        const std::vector<void*> inner = Slots(page);
        slots.insert(slots.end(), inner.begin(), inner.end());
      }
  }
  return slots;
}

void ConnectAll(Logic* logic)
{
  Logic_ConnectBlocks(logic);
  for (LogicBlock* block : Blocks(logic))
    if (block->type == Logics_InlinePage_TYPE)
      if (Logic* page = static_cast<Logics_InlinePage*>(block->instance)->page) ConnectAll(page);
}

// A page built or disposed rewires only the connections naming its block; after every turn
// the slots are those a full rewire of the logic and its pages leaves.
TEST_F(InlinePageTest, ThePagesRewireLeavesTheSlotsOfAFullRewire)
{
  const std::string both = PageDocument(
      "Both",
      Block(1, 4, R"("constant":{"Name":"Temp"})", 301) + "," +
          Block(2, 5, R"("constant":{"Name":"Result"},"input":[)" + Input("DEC", "Input", "Output", 1) + "]", 302) +
          "," + Block(3, 2, R"("constant":{"Name":"On"})", 303) + "," +
          Block(4, 3, R"("constant":{"Name":"OnOut"},"input":[)" + Input("BOOL", "Input", "Output", 3) + "]", 304));
  // A page holding a page: Temp -> inner page -> Result.
  const std::string nested = PageDocument(
      "Nest",
      Block(1, 4, R"("constant":{"Name":"Temp"})", 311) + "," +
          Block(2, 0, R"("pageData":)" + both + R"(,"input":[)" + Input("DEC", "Temp", "Output", 1) + "]", 312) + "," +
          Block(3, 5, R"("constant":{"Name":"Result"},"input":[)" + Input("DEC", "Input", "Result", 2) + "]", 313));
  const auto page = [&](unsigned id, const std::string& document, const std::string& inputs, unsigned tail) {
    return Block(id, 0, R"("pageData":)" + document + R"(,"input":[)" + inputs + "]", tail);
  };
  const auto output = [](unsigned id, unsigned type, const std::string& inputs) {
    return Block(id, type, R"("input":[)" + inputs + "]");
  };
  const std::string blocks =
      Block(1, 4) + "," + Block(2, 2) + "," + Block(3, 2) + "," +
      page(10, both,
           Input("DEC", "Temp", "Output", 1) + "," + Input("BOOL", "On", "Output", 2) + "," +
               Input("BOOL", "PageEnable", "Output", 2),
           10) +
      "," +
      page(11, both,
           Input("DEC", "Temp", "Output", 1) + "," + Input("DEC", "Temp", "Result", 10) + "," +
               Input("BOOL", "On", "OnOut", 10) + "," + Input("BOOL", "PageEnable", "Output", 3),
           11) +
      "," + output(20, 5, Input("DEC", "Input", "Result", 10)) + "," +
      // The last connection to an input decides, whichever of them names the page.
      output(21, 5, Input("DEC", "Input", "Result", 10) + "," + Input("DEC", "Input", "Output", 1)) + "," +
      output(22, 5, Input("DEC", "Input", "Output", 1) + "," + Input("DEC", "Input", "Result", 10)) + "," +
      output(23, 5, Input("DEC", "Input", "Missing", 10) + "," + Input("BOOL", "Input", "Result", 10)) + "," +
      output(24, 701, Input("DEC", "Input1", "Result", 10) + "," + Input("DEC", "Input2", "Result", 11)) + "," +
      output(25, 3, Input("BOOL", "Input", "PageError", 10) + "," + Input("BOOL", "Input", "OnOut", 11)) + "," +
      output(26, 3, Input("BOOL", "Input", "OnOut", 11) + "," + Input("BOOL", "Input", "OnOut", 10)) + "," +
      // A second block of id 10: connections take the page, the first.
      Block(10, 4, "", 110) + "," +
      // Id 30 is a page first and a point block after it.
      page(30, both, Input("DEC", "Temp", "Output", 1) + "," + Input("BOOL", "PageEnable", "Output", 3), 30) + "," +
      Block(30, 4, "", 130) + "," + output(31, 5, Input("DEC", "Input", "Result", 30)) + "," +
      page(40, nested, Input("DEC", "Temp", "Output", 1) + "," + Input("BOOL", "PageEnable", "Output", 2), 40) + "," +
      output(41, 5, Input("DEC", "Input", "Result", 40) + "," + Input("DEC", "Input", "Result", 11));
  json_t* document = Json(Document(blocks, "5a3c1e2d-0000-4000-8000-000000000001", "Top"));
  ASSERT_EQ(Logic_Initialize(nullptr, nullptr, document, nullptr, nullptr, &logic_), Logic_OK);
  json_decref(document);

  Point(0)->decValue = 7.5;
  const struct {
    uint8_t first, second;
  } steps[] = {{1, 0}, {1, 1}, {0, 1}, {1, 1}, {0, 0}, {0, 1}, {1, 0}, {1, 1}, {0, 0}};
  for (const auto& step : steps) {
    SCOPED_TRACE(std::to_string(step.first) + std::to_string(step.second));
    Point(1)->boolValue = step.first;
    Point(2)->boolValue = step.second;
    Turn();
    const std::vector<void*> narrowed = Slots(logic_);
    ConnectAll(logic_);
    EXPECT_EQ(narrowed, Slots(logic_));
  }
  // The pages carry the value through: 10 feeds 11, and the nested page its Result.
  Point(1)->boolValue = 1;
  Point(2)->boolValue = 1;
  Turn();
  Turn();
  const std::vector<LogicBlock*> outer = Blocks(logic_);
  const auto value = [&](unsigned id) {
    for (LogicBlock* block : outer)
      if (block->blockId == id) return static_cast<Logics_PointBlock*>(block->instance)->decValue;
    return -1.0;
  };
  EXPECT_EQ(value(20), 7.5);
  EXPECT_EQ(value(41), 7.5);
}

}  // namespace
