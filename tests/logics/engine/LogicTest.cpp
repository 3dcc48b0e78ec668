// A logic application without the point bus: reading its document, building and wiring its
// blocks, and the tick of its task.
#include <gtest/gtest.h>

#include <string>

#include "../LogicsFixture.h"
#include "Libs/Logics/Blocks/Global/PointBlocks.h"
#include "Libs/Logics/LogicBlockTypes.h"
#include "Libs/Platform.h"
#include "Libs/StateMachineWorker.h"
#include "LogCapture.h"
#include "TestSupport.h"

using logics_test::Block;
using logics_test::Blocks;
using logics_test::Document;
using logics_test::Input;
using logics_test::Json;
using logics_test::Probe;

namespace {

class LogicTest : public ::testing::Test {
protected:
  vorn_test::TempRoot root_;
  vorn_test::ManualClock clock_;
  vorn_test::LogCapture log_;
  Logic* logic_ = nullptr;

  void SetUp() override { StateMachineWorker_Initialize(); }
  void TearDown() override
  {
    Logic_Dispose(logic_);
    StateMachineWorker_Dispose();
  }

  int Build(const std::string& text)
  {
    json_t* document = Json(text);
    const int result = Logic_Initialize(nullptr, nullptr, document, nullptr, nullptr, &logic_);
    json_decref(document);
    return result;
  }
};

TEST_F(LogicTest, DocumentsAreReadOrRejectedWithTheirCode)
{
  struct Case {
    const char* document;
    int result;
    const char* logged;  // the code in the ERR line, or none
    size_t blocks;
  };
  const Case cases[] = {
      {R"({"version":2,"block":[]})", Logic_REJECTED, "Errorcode: -2", 0},
      {R"({"block":[]})", Logic_REJECTED, "Errorcode: -2", 0},
      {R"({"version":"3","block":[]})", Logic_REJECTED, "Errorcode: -2", 0},
      {R"({"version":3})", Logic_REJECTED, "Errorcode: -4", 0},
      {R"({"version":3,"enabled":true,"block":{}})", Logic_REJECTED, "Errorcode: -4", 0},
      {R"({"version":3,"enabled":false})", Logic_OK, nullptr, 0},
      {R"({"version":3,"enabled":false,"block":[{"id":1,"type":4,"uuid":"u"}]})", Logic_OK, nullptr, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    clock_.advance(2000);  // the ERR line is paced per second
    log_.clear();
    EXPECT_EQ(Build(c.document), c.result);
    if (c.logged) {
      EXPECT_TRUE(log_.has(std::string("Failed to read Logics application! ") + c.logged));
      EXPECT_EQ(logic_, nullptr);
    } else {
      ASSERT_NE(logic_, nullptr);
      EXPECT_EQ(Blocks(logic_).size(), c.blocks);
      EXPECT_STREQ(logic_->name.text, Logic_DEFAULT_NAME);
    }
    Logic_Dispose(logic_);
    logic_ = nullptr;
  }
  Logic probe{};
  EXPECT_EQ(Logic_Read(&probe), Logic_NO_DOCUMENT);
}

TEST_F(LogicTest, TheUuidComesFromTheDocumentOrIsFreshOnEveryBuild)
{
  ASSERT_EQ(Build(Document("")), Logic_OK);
  EXPECT_STREQ(logic_->id.text, "5a3c1e2d-0000-4000-8000-000000000001");
  EXPECT_STREQ(Logic_GetFullName(logic_), "Plant");
  Logic_Dispose(logic_);
  std::string first;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(Build(R"({"version":3,"id":"not-a-uuid","block":[]})"), Logic_OK);
    EXPECT_FALSE(uuid_IsEmpty(&logic_->id));
    EXPECT_NE(first, logic_->id.text);
    first = logic_->id.text;
    Logic_Dispose(logic_);
  }
  logic_ = nullptr;
}

TEST_F(LogicTest, BlocksThatFailAreLeftOutAndConnectionsToThemSkippedSilently)
{
  // 605 and 9999 name no kind (within the table's range and beyond it).
  const std::string blocks = Block(1, 4) + "," + Block(2, 1) + "," + Block(3, 605) + "," + Block(4, 9999) + "," +
                             R"({"id":5,"type":4})" + "," + R"({"id":-6,"type":4,"uuid":"u"})" + "," +
                             Block(7, 5, "\"input\":[" + Input("DEC", "Input", "Output", 2) + "]");
  ASSERT_EQ(Build(Document(blocks)), Logic_OK);
  std::vector<uint32_t> ids;
  for (LogicBlock* block : Blocks(logic_))
    ids.push_back(block->blockId);
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 7}));
  EXPECT_FALSE(log_.has("Failed to connect"));
}

TEST_F(LogicTest, WiringLogsPortsThatDoNotMatchAndTheLastConnectionDecides)
{
  // Block 3 has two blocks with id 1 before it; connections take the first.
  const std::string blocks =
      Block(1, 4) + "," + Block(1, 2, "", 11) + "," + Block(2, 2) + "," +
      Block(3, 5, "\"input\":[" + Input("DEC", "Input", "Output", 1) + "]") + "," +
      Block(4, 3, "\"input\":[" + Input("DEC", "Input", "Output", 1) + "]") + "," +
      Block(5, 5, "\"input\":[" + Input("DEC", "Input", "Output", 1) + "," + Input("DEC", "Input", "Nope", 1) + "]") +
      "," + Block(6, 5, "\"input\":[{\"type\":\"DEC\",\"name\":\"Input\",\"block\":1}]");
  ASSERT_EQ(Build(Document(blocks)), Logic_OK);
  const auto built = Blocks(logic_);
  auto slotOf = [](LogicBlock* block) { return *Logics_PointBlock_InputSlot(block->instance); };
  EXPECT_EQ(slotOf(built[3]), Logics_PointBlock_Value(built[0]->instance));
  EXPECT_TRUE(log_.has(
      "Failed to connect output \"Output\" from block #1 to input \"Input\" of block #4 (GetInput returned False)"));
  EXPECT_TRUE(log_.has(
      "Failed to connect output \"Nope\" from block #1 to input \"Input\" of block #5 (GetOutput returned False)"));
  EXPECT_EQ(slotOf(built[5]), nullptr);
  EXPECT_EQ(slotOf(built[6]), nullptr);
  EXPECT_EQ(log_.count("Failed to connect"), 2);
}

TEST_F(LogicTest, TheFirstTurnTicksWithCycleOneAndTicksAreNeverCaughtUp)
{
  ASSERT_EQ(Build(Document("")), Logic_OK);
  ASSERT_NE(logic_->task, nullptr);
  EXPECT_STREQ(logic_->task->name.text, "Logic/5a3c1e2d-0000-4000-8000-000000000001");
  Probe every(logic_, 0), ticks(logic_, 1);
  LinkedList_AddLast(&logic_->blocks, &every.block);
  LinkedList_AddLast(&logic_->blocks, &ticks.block);
  for (uint64_t ms : {5000, 5500, 5999, 6000, 9000, 9999, 10000})
    Logic_TaskWork(logic_->task, ms);
  EXPECT_EQ(every.cycles, (std::vector<int32_t>{1, -1, -1, 2, 3, -1, 4}));
  EXPECT_EQ(ticks.cycles, (std::vector<int32_t>{1, 2, 3, 4}));
  LinkedList_Remove(&logic_->blocks, &every.block);
  LinkedList_Remove(&logic_->blocks, &ticks.block);
}

TEST_F(LogicTest, BetweenTicksTheTaskWaitsForTheNextTickOrAStoreToWrite)
{
  // A constant into a span: kinds that change nothing between ticks.
  ASSERT_EQ(Build(Document(Block(1, 708) + "," + Block(2, 703))), Logic_OK);
  StateMachineTask* task = logic_->task;
  const uint64_t start = Platform_MonotonicMS();
  Logic_TaskWork(task, start);
  EXPECT_EQ(logic_->cycle, 1);
  EXPECT_EQ(task->resume_ms, start + 1000 + Logic_TICK_SLACK_MS);
  // The turn at that time ticks: no turn in between is needed for the next cycle.
  clock_.advance(1000 + Logic_TICK_SLACK_MS);
  Logic_TaskWork(task, Platform_MonotonicMS());
  EXPECT_EQ(logic_->cycle, 2);
  const uint64_t now = Platform_MonotonicMS();
  EXPECT_EQ(Logic_NextDue(logic_, now), now + 1000 + Logic_TICK_SLACK_MS);

  // A store waiting for its save time brings the turn forward to it; an urgent one to now.
  LogicBlock* span = Blocks(logic_)[1];
  ASSERT_EQ(LogicBlock_SetStorage_WLDEC(span, "Last", 2.5, 0), LogicBlock_STORED);
  span->nextSave = double(now) / 1000.0 + 0.25;
  EXPECT_EQ(Logic_NextDue(logic_, now), now + 250);
  span->urgent = 1;
  EXPECT_EQ(Logic_NextDue(logic_, now), now);
  span->dirty = span->urgent = 0;

  // A kind that needs the turns between ticks (a pulser) keeps the logic on every turn.
  Logic_Dispose(logic_);
  ASSERT_EQ(Build(Document(Block(1, 708) + "," + Block(2, 602))), Logic_OK);
  Logic_TaskWork(logic_->task, now);
  EXPECT_EQ(logic_->task->resume_ms, 0u);
  EXPECT_EQ(Logic_NextDue(logic_, now + 300), now + 300);
}

TEST_F(LogicTest, TheTypeTableHasEveryCodeOnceAndRefusesUnknownOrUnbuiltKinds)
{
  const auto types = LogicBlockTypes_All();
  ASSERT_EQ(types.size(), LogicBlockTypes_COUNT);
  for (size_t i = 1; i < types.size(); ++i)
    EXPECT_LT(types[i - 1].code, types[i].code);
  for (uint32_t unknown : {1u, 8u, 605u, 615u, 1002u, 9999u})
    EXPECT_EQ(LogicBlockTypes_Find(unknown), nullptr) << unknown;
  EXPECT_STREQ(LogicBlockTypes_Find(1601)->name, "Weather");
  EXPECT_EQ(LogicBlockTypes_Find(501)->tickDivisor, 1);

  Logic logic{};
  for (const LogicBlockType& type : types) {
    json_t* object = Json(Block(1, type.code));
    LogicBlock* block = nullptr;
    const int result = LogicBlock_Initialize(&logic, object, &block);
    EXPECT_EQ(result, type.initialize ? LogicBlock_OK : LogicBlock_REJECTED) << type.name;
    LogicBlock_Dispose(block);
    json_decref(object);
  }
}

}  // namespace
