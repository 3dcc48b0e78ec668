// The inline page block in a logic without the point bus: the outer values are set on the
// outer input blocks' records, as a point would.
#include <gtest/gtest.h>

#include <string>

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

}  // namespace
