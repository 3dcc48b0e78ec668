// A logic that waits between its ticks and a board output that appears meanwhile, on the
// driven clock with the scripted MCU: the channel block takes the channel before it follows
// its point, so the board never sees the point's value in place of the block's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../hardware/BoardFixture.h"
#include "../LogicsFixture.h"
#include "Libs/Logics/Logic.h"
#include "Libs/Logics/Logics.h"
#include "Libs/Logics/LogicsService.h"
#include "Libs/StateMachineWorker.h"

namespace {

using board_test::Pio;
using logics_test::Block;
using logics_test::Document;
using logics_test::Input;

constexpr const char* kApp = "5a3c1e2d-0000-4000-8000-000000000001";

class ChannelClaimTest : public board_test::Board {
protected:
  Logics* engine_ = nullptr;

  void SetUp() override
  {
    Board::SetUp();
    ASSERT_EQ(Logics_Initialize(&engine_), Logics_OK);
  }
  void TearDown() override
  {
    Logics_Dispose(engine_);
    g_Hardware = nullptr;
    Board::TearDown();
  }

  // Runs the board and, as the worker does, the logic's task whenever it is due.
  void Run(uint64_t ms)
  {
    StateMachineTask* task = Logics_GetApplication(engine_, kApp)->task;
    for (uint64_t done = 0; done < ms; done += 10) {
      Pump(10);
      if (task->resume_ms <= Now()) Logic_TaskWork(task, Now());
    }
  }
  // Every value the MCU received for the channel, in order.
  std::vector<std::string> ValuesSent(uint16_t index)
  {
    std::vector<std::string> values;
    for (const board_test::Got& got : peer_.Seen("")) {
      if (got.body.size() < 3 || (got.body[0] << 8 | got.body[1]) != index) continue;
      Buffer body{};
      Buffer_Set(&body, const_cast<uint8_t*>(got.body.data()) + 2, uint32_t(got.body.size() - 2));
      Buffer_ForwardWrite(&body, uint32_t(got.body.size() - 2));
      ComValue value;
      ComValue_Clear(&value);
      if (Buffer_ReadComValue(&body, &value) == 0) values.emplace_back(ComValue_ToString(&value));
    }
    return values;
  }
};

TEST_F(ChannelClaimTest, AnOutputThatAppearsBetweenTicksIsTakenBeforeItFollowsItsPoint)
{
  const std::string heat = Block(1, 2, R"("constant":{"Scope":3,"Name":"Heat","Value":true})");
  const std::string output =
      Block(2, 103, R"("constant":{"Channel":1},"input":[)" + Input("BOOL", "Input", "Output", 1) + "]");
  json_t* document = logics_test::Json(Document(heat + "," + output));
  ASSERT_EQ(LogicsService_RegisterLogic(kApp, "Heating", document), LogicsService_REGISTERED);
  json_decref(document);
  Logic* logic = Logics_GetApplication(engine_, kApp);
  ASSERT_NE(logic, nullptr);
  Logic_TaskWork(logic->task, Now());
  ASSERT_GT(logic->task->resume_ms, Now());  // no board yet: it waits for its next tick

  peer_.channels[0] = Pio(1767225600000ULL - 1, Peripheral_TYPE_DIGITAL_OUTPUT, 1, Peripheral_DIRECTION_MWSR, 3, "DO1",
                          0, board_test::DigitalSettings());
  McuHasChannels(1);
  ASSERT_TRUE(StartBoard());
  g_Hardware = hw_;
  Run(3000);

  Peripheral* channel = Hardware_GetPeripheral(hw_, 0);
  ASSERT_NE(channel, nullptr);
  EXPECT_EQ(channel->syncState, Peripheral_SYNC_DONE);
  EXPECT_NE(channel->owner, nullptr);
  const std::vector<std::string> sent = ValuesSent(0);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), "BOOL(True)");
  for (const std::string& value : sent)
    EXPECT_NE(value, "BOOL(False)");  // the point's value never reached the board
}

}  // namespace
