// The Alarm block on the real alarm manager: the dynamic definition named by its uuid, the
// on-delay it shows, signing and blocking on change only, the state kept across a rebuild
// (also one that comes before the manager's paced save), and a twin sharing one definition.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "../LogicsFixture.h"
#include "Libs/Alarms/Alarms.h"
#include "Libs/Folder.h"
#include "Libs/Platform.h"
#include "Libs/StateMachineWorker.h"
#include "TestSupport.h"

using logics_test::Block;
using logics_test::Json;

namespace {

constexpr unsigned kTail = 502;
constexpr const char* kId = "b10c0000-0000-4000-8000-000000000502";

// One Alarm block with cells the test drives.
class AlarmUnit {
public:
  AlarmUnit(Logic* logic, const std::string& settings) : logic_(logic)
  {
    object_ = Json(Block(1, 502, settings, kTail));
    Build();
  }
  ~AlarmUnit()
  {
    if (block_) LogicBlock_Dispose(block_);
    json_decref(object_);
  }
  void Build() { EXPECT_EQ(LogicBlock_Initialize(logic_, object_, &block_), LogicBlock_OK); }
  void Dispose()
  {
    LogicBlock_Dispose(block_);
    block_ = nullptr;
  }
  void Wire(const char* type, const char* name, void* cell)
  {
    void** slot = nullptr;
    ASSERT_EQ(LogicBlock_GetInput(block_, type, name, &slot), 1) << name;
    *slot = cell;
  }
  void WireFlags()
  {
    Wire("BOOL", "State", &state);
    Wire("BOOL", "Sign", &sign);
    Wire("BOOL", "Block", &blocked);
  }
  uint8_t Flag(const char* name)
  {
    void* address = nullptr;
    EXPECT_EQ(LogicBlock_GetOutput(block_, "BOOL", name, &address), 1) << name;
    return address ? *static_cast<uint8_t*>(address) : 0xff;
  }
  double Dec(const char* name)
  {
    void* address = nullptr;
    EXPECT_EQ(LogicBlock_GetOutput(block_, "DEC", name, &address), 1) << name;
    return address ? *static_cast<double*>(address) : -1.0;
  }
  LogicBlock* block() { return block_; }

  uint8_t state = 0, sign = 0, blocked = 0;
  double delay = 0.0;

private:
  Logic* logic_;
  json_t* object_ = nullptr;
  LogicBlock* block_ = nullptr;
};

class AlarmBlock : public ::testing::Test {
protected:
  vorn_test::TempRoot root_;
  vorn_test::ManualClock clock_;
  Logic logic_{};

  void SetUp() override
  {
    StateMachineWorker_Initialize();
    ASSERT_GE(Folder_Create(Logic_STORAGE_FOLDER), 0);
    ASSERT_EQ(Alarms_Initialize(), 0);
  }
  void TearDown() override
  {
    Alarms_Dispose();
    StateMachineWorker_Dispose();
  }
  static double Now() { return static_cast<double>(Platform_MonotonicMS()) / 1000.0; }
  // ms in 100 ms steps, each the alarm manager's pass and then a turn of every block.
  void Run(int64_t ms, std::initializer_list<AlarmUnit*> units)
  {
    for (int64_t done = 0; done < ms; done += 100) {
      clock_.advance(100);
      Alarms_Work(g_Alarms->task, static_cast<uint64_t>(Platform_MonotonicMS()));
      for (AlarmUnit* unit : units)
        LogicBlock_Work(unit->block(), Now(), -1);
    }
  }
  static std::string Stored() { return vorn_test::ReadFile(std::string("alarms/") + kId + ".alarm"); }
};

TEST_F(AlarmBlock, RaisesAfterItsDelayAndSignsOnARisingSign)
{
  AlarmUnit unit(&logic_, R"("constant":{"Title":"Pump","Description":"Pump failed","Delay":5000})");
  unit.WireFlags();
  unit.state = 1;
  Run(100, {&unit});  // the manager's first evaluation starts the on-delay
  Run(1000, {&unit});
  EXPECT_GT(unit.Dec("Delay"), 3500);
  EXPECT_LE(unit.Dec("Delay"), 5000);
  EXPECT_EQ(unit.Flag("Active"), 0);
  Run(5000, {&unit});
  EXPECT_EQ(unit.Flag("Active"), 1);
  EXPECT_EQ(unit.Dec("Delay"), 0);
  EXPECT_EQ(unit.Dec("Counter"), 1);
  EXPECT_EQ(unit.Flag("Signed"), 0);

  unit.sign = 1;
  Run(100, {&unit});
  EXPECT_EQ(unit.Flag("Signed"), 1);
  EXPECT_EQ(unit.Dec("Counter"), 0);
  // Signed and back to normal, the alarm goes.
  unit.state = 0;
  Run(1100, {&unit});
  EXPECT_EQ(unit.Flag("Active"), 0);

  // The definition carries the block's settings under its uuid text.
  Run(5000, {&unit});
  json_t* stored = Json(Stored());
  ASSERT_NE(stored, nullptr);
  EXPECT_STREQ(json_string_value(json_object_get(stored, "id")), kId);
  EXPECT_TRUE(json_is_true(json_object_get(stored, "dynamic")));
  EXPECT_STREQ(json_string_value(json_object_get(stored, "title")), "Pump");
  EXPECT_STREQ(json_string_value(json_object_get(stored, "description")), "Pump failed");
  EXPECT_EQ(json_integer_value(json_object_get(stored, "delay")), 5000);
  json_decref(stored);
}

TEST_F(AlarmBlock, ASignHeldBeforeTheAlarmIsNotRepeatedAndTheDelayInputWins)
{
  AlarmUnit unit(&logic_, R"("constant":{"Delay":60000})");
  unit.WireFlags();
  unit.Wire("DEC", "Delay", &unit.delay);
  unit.delay = 1000;
  unit.state = 1;
  unit.sign = 1;  // refused: not active yet
  Run(2500, {&unit});
  EXPECT_EQ(unit.Flag("Active"), 1);
  Run(1000, {&unit});
  EXPECT_EQ(unit.Flag("Signed"), 0);
  EXPECT_EQ(unit.Dec("Counter"), 1);
  unit.sign = 0;
  Run(100, {&unit});
  unit.sign = 1;
  Run(100, {&unit});
  EXPECT_EQ(unit.Flag("Signed"), 1);
}

TEST_F(AlarmBlock, SignedAndBlockedStateSurvivesARebuildEvenBeforeTheSave)
{
  for (const int64_t wait : {int64_t{6000}, int64_t{200}}) {
    SCOPED_TRACE(wait);
    auto unit = std::make_unique<AlarmUnit>(&logic_, "");
    unit->WireFlags();
    unit->state = 1;
    Run(2500, {unit.get()});
    ASSERT_EQ(unit->Flag("Active"), 1);
    unit->sign = 1;
    unit->blocked = 1;
    Run(wait, {unit.get()});
    EXPECT_EQ(unit->Flag("Signed"), 1);
    EXPECT_EQ(unit->Flag("Blocked"), 1);
    if (wait < int64_t(Alarms_SAVE_INTERVAL_MS)) {  // the change waits for the paced save
      const std::string path = std::string("alarms/") + kId + ".alarm";
      json_t* stored = vorn_test::Exists(path) ? Json(Stored()) : nullptr;
      EXPECT_FALSE(json_is_true(json_object_get(stored, "signed")));
      json_decref(stored);
    }

    unit.reset();  // the logic goes, its definition with it
    EXPECT_EQ(Alarms_GetStatus(kId, nullptr, nullptr, nullptr, nullptr), -2);
    unit = std::make_unique<AlarmUnit>(&logic_, "");
    Run(100, {unit.get()});
    EXPECT_EQ(unit->Flag("Active"), 1);
    EXPECT_EQ(unit->Flag("Signed"), 1);
    EXPECT_EQ(unit->Flag("Blocked"), 1);
    // Unblocked through the new block's input once it changes.
    unit->WireFlags();
    unit->blocked = 1;
    Run(100, {unit.get()});
    unit->blocked = 0;
    Run(100, {unit.get()});
    EXPECT_EQ(unit->Flag("Blocked"), 0);
    // The next round starts from no stored state.
    unit.reset();
    std::filesystem::remove(std::string("alarms/") + kId + ".alarm");
  }
}

TEST_F(AlarmBlock, ATwinWithTheSameUuidSharesTheDefinitionAndEitherDisposeRemovesIt)
{
  AlarmUnit first(&logic_, "");
  AlarmUnit twin(&logic_, "");
  twin.WireFlags();
  twin.state = 1;
  Run(2500, {&first, &twin});
  EXPECT_EQ(first.Flag("Active"), 1);
  EXPECT_EQ(twin.Flag("Active"), 1);
  twin.Dispose();
  EXPECT_EQ(Alarms_GetStatus(kId, nullptr, nullptr, nullptr, nullptr), -2);
  Run(100, {&first});
  EXPECT_EQ(first.Flag("Active"), 0);
}

TEST_F(AlarmBlock, WithoutTheManagerItReadsClear)
{
  Alarms_Dispose();
  AlarmUnit unit(&logic_, R"("constant":{"Delay":1000})");
  unit.WireFlags();
  unit.state = 1;
  unit.sign = 1;
  for (int i = 1; i <= 3; ++i)
    LogicBlock_Work(unit.block(), 1000.0 + i, -1);
  EXPECT_EQ(unit.Flag("Active"), 0);
  EXPECT_EQ(unit.Flag("Signed"), 0);
  EXPECT_EQ(unit.Dec("Delay"), 0);
}

}  // namespace
