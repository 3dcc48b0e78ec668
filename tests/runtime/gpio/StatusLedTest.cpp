// Status LEDs on the stand-in sysfs tree: set-up, the four modes, shared blink clocks.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "GpioTree.h"
#include "Libs/Linux/StatusLed.h"

namespace {

class StatusLedTest : public testing::Test {
protected:
  void SetUp() override
  {
    for (int gpio : {22, 18, 23})
      tree_.AddLine(gpio, "x");
  }
  void TearDown() override { StatusLed_Dispose(); }

  // The three value files after one work call at now.
  std::string At(uint64_t now)
  {
    StatusLed_Work(now);
    return tree_.Read(22, "value") + tree_.Read(18, "value") + tree_.Read(23, "value");
  }

  vorn_test::TempRoot root_;
  vorn_test::LogCapture log_;
  GpioTree tree_{root_};
};

TEST_F(StatusLedTest, InitiateExportsOutputsAndWritesThemOff)
{
  ASSERT_EQ(StatusLed_Initiate(22, 18, 23), 0);
  for (int gpio : {22, 18, 23}) {
    EXPECT_EQ(tree_.Read(gpio, "direction"), "out");
    EXPECT_EQ(tree_.Read(gpio, "active_low"), "0");
    EXPECT_EQ(tree_.Read(gpio, "value"), "0");
  }
  StatusLed_Dispose();
  EXPECT_EQ(tree_.Read(22, "value"), "0");
}

TEST_F(StatusLedTest, ModesFollowTheirBlinkClocks)
{
  ASSERT_EQ(StatusLed_Initiate(22, 18, 23), 0);
  StatusLed_Set(0, STATUSLED_BLINK_FAST);
  StatusLed_Set(1, STATUSLED_BLINK_SLOW);
  StatusLed_Set(2, STATUSLED_ON);
  // Both clocks toggle at the first call, then every 100 / 500 ms.
  struct Step {
    uint64_t now;
    const char* levels;  // channels 0, 1, 2
  } steps[] = {
      {1000, "111"}, {1099, "111"}, {1100, "011"}, {1200, "111"}, {1300, "011"},
      {1400, "111"}, {1499, "111"}, {1500, "001"}, {1600, "101"}, {2000, "011"},  // one flip per call, however late
  };
  for (const Step& s : steps)
    EXPECT_EQ(At(s.now), s.levels) << "at " << s.now;

  // Unknown modes are off; back to off writes 0.
  StatusLed_Set(0, 9);
  StatusLed_Set(2, STATUSLED_OFF);
  EXPECT_EQ(At(2001), "010");
}

TEST_F(StatusLedTest, ChannelsInTheSameModeBlinkTogether)
{
  ASSERT_EQ(StatusLed_Initiate(22, 18, 23), 0);
  StatusLed_Set(0, STATUSLED_BLINK_SLOW);
  EXPECT_EQ(At(0), "100");
  EXPECT_EQ(At(300), "100");
  StatusLed_Set(2, STATUSLED_BLINK_SLOW);  // joins the running clock
  EXPECT_EQ(At(301), "101");
  EXPECT_EQ(At(500), "000");
}

TEST_F(StatusLedTest, OnlyChangedLevelsAreWrittenUntilTheModeChanges)
{
  ASSERT_EQ(StatusLed_Initiate(22, 18, 23), 0);
  StatusLed_Set(0, STATUSLED_BLINK_FAST);
  EXPECT_EQ(At(0), "100");
  tree_.SetValue(22, "x");  // marks whether the next call writes
  EXPECT_EQ(At(50), "x00");
  // Back to on: written at the next call although the blink last wrote 1.
  StatusLed_Set(0, STATUSLED_ON);
  EXPECT_EQ(At(60), "100");
  tree_.SetValue(22, "x");
  StatusLed_Set(0, STATUSLED_ON);  // same mode: no write due
  EXPECT_EQ(At(70), "x00");
}

TEST_F(StatusLedTest, IgnoredBeforeInitiationAndBeyondChannelTwo)
{
  StatusLed_Set(0, STATUSLED_ON);
  StatusLed_Work(100);
  EXPECT_EQ(tree_.Read(22, "value"), "x");

  ASSERT_EQ(StatusLed_Initiate(22, 18, 23), 0);
  StatusLed_Set(3, STATUSLED_ON);
  StatusLed_Set(-1, STATUSLED_ON);
  EXPECT_EQ(At(200), "000");
}

TEST_F(StatusLedTest, MissingLineStaysDarkAndOthersWork)
{
  std::filesystem::remove_all(tree_.line(18));
  EXPECT_EQ(StatusLed_Initiate(22, 18, 23), -ENOENT);
  EXPECT_TRUE(log_.has("channel 1 (gpio18) unavailable: -2"));
  EXPECT_EQ(log_.find("unavailable")->tag, "StatusLed");
  for (int channel = 0; channel < 3; ++channel)
    StatusLed_Set(channel, STATUSLED_ON);
  StatusLed_Work(0);
  EXPECT_EQ(tree_.Read(22, "value"), "1");
  EXPECT_EQ(tree_.Read(23, "value"), "1");
  EXPECT_FALSE(std::filesystem::exists(tree_.line(18)));
}

}  // namespace

TEST_F(StatusLedTest, WorkOnlyAtTheDueTimesKeepsEveryEdgeOnTime)
{
  ASSERT_EQ(StatusLed_Initiate(22, 18, 23), 0);
  EXPECT_EQ(StatusLed_NextDue(5), UINT64_MAX);  // all off and written
  StatusLed_Set(2, STATUSLED_ON);
  EXPECT_EQ(StatusLed_NextDue(5), 5u);
  StatusLed_Work(5);
  EXPECT_EQ(StatusLed_NextDue(6), UINT64_MAX);

  // The clocks run from the first work call (5 ms): the fast one flips every 100 ms, the slow
  // one every 500 ms. Work runs only when due; the value files, read every ms, show each flip
  // at its exact time.
  StatusLed_Set(0, STATUSLED_BLINK_FAST);
  StatusLed_Set(1, STATUSLED_BLINK_SLOW);
  int works = 0;
  for (uint64_t now = 10; now < 2010; ++now) {
    if (StatusLed_NextDue(now) <= now) {
      StatusLed_Work(now);
      ++works;
    }
    const std::string expected = std::string((now - 5) / 100 % 2 ? "0" : "1") + ((now - 5) / 500 % 2 ? "0" : "1") + "1";
    ASSERT_EQ(tree_.Read(22, "value") + tree_.Read(18, "value") + tree_.Read(23, "value"), expected) << "at " << now;
  }
  EXPECT_EQ(works, 21);  // the new modes, then the flips of the fast clock, the slow one's among them
}

TEST_F(StatusLedTest, AMissingLineIsNeverDue)
{
  std::filesystem::remove_all(tree_.line(18));
  EXPECT_EQ(StatusLed_Initiate(22, 18, 23), -ENOENT);
  StatusLed_Set(1, STATUSLED_ON);
  StatusLed_Set(0, STATUSLED_ON);
  StatusLed_Work(0);
  EXPECT_EQ(StatusLed_NextDue(1), UINT64_MAX);
  StatusLed_Set(1, STATUSLED_BLINK_FAST);
  EXPECT_EQ(StatusLed_NextDue(1), UINT64_MAX);
}
