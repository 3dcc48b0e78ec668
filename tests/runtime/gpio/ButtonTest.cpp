// The push-button on the stand-in sysfs tree: debounce, series of presses, hold time,
// listeners.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>

#include "GpioTree.h"
#include "Libs/Button.h"

namespace {

struct Report {
  int presses;
  uint64_t firstPressMS;
  bool operator==(const Report&) const = default;
};

void Record(void* user, int presses, uint64_t firstPressMS)
{
  static_cast<std::vector<Report>*>(user)->push_back({presses, firstPressMS});
}

class ButtonTest : public testing::Test {
protected:
  static constexpr int k_gpio = 24;

  void SetUp() override
  {
    tree_.AddLine(k_gpio, "0");
    ASSERT_EQ(Button_InitiateLinux(&button_, k_gpio, 500, 1), 0);
    ASSERT_EQ(Button_Attach(&button_, Record, &reports_), 0);
  }
  void TearDown() override { Button_Dispose(&button_); }

  // Holds the level from the current time up to (not including) until, sampling every 10 ms.
  void Hold(int level, uint64_t until)
  {
    tree_.SetValue(k_gpio, level ? "1" : "0");
    for (; now_ < until; now_ += 10)
      Button_Work(&button_, now_);
  }

  vorn_test::TempRoot root_;
  vorn_test::LogCapture log_;
  GpioTree tree_{root_};
  Button button_{};
  std::vector<Report> reports_;
  uint64_t now_ = 10000;
};

TEST_F(ButtonTest, SetUpExportsAnActiveLowInput)
{
  EXPECT_EQ(tree_.Read(k_gpio, "direction"), "in");
  EXPECT_EQ(tree_.Read(k_gpio, "active_low"), "1");
  EXPECT_EQ(button_.activeLow, 1);
  EXPECT_GE(button_.fd, 0);
}

TEST_F(ButtonTest, SeriesOfPressesAreDebouncedAndReported)
{
  // Each script: (level, hold ms) pairs from a released start; then 1 s released.
  struct Case {
    const char* name;
    std::vector<std::pair<int, uint64_t>> script;
    std::vector<Report> expected;
  } cases[] = {
      {"bounce shorter than 51 ms", {{1, 40}, {0, 40}, {1, 30}}, {}},
      {"one press", {{1, 200}}, {{1, 200}}},
      {"five presses with short gaps",
       {{1, 300}, {0, 200}, {1, 100}, {0, 100}, {1, 100}, {0, 400}, {1, 100}, {0, 100}, {1, 100}},
       {{5, 300}}},
      {"bounce inside a press is ignored", {{1, 150}, {0, 20}, {1, 150}}, {{1, 320}}},
      {"two series", {{1, 100}, {0, 700}, {1, 100}, {0, 100}, {1, 100}}, {{1, 100}, {2, 100}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reports_.clear();
    for (const auto& [level, ms] : c.script)
      Hold(level, now_ + ms);
    Hold(0, now_ + 1000);
    EXPECT_EQ(reports_, c.expected);
    EXPECT_EQ(button_.pressCount, 0);
  }
}

// When the button must be sampled next, so that a worker sleeping in between loses nothing: the
// poll period while nothing is pending, the exact end of a debounce and of the idle time.
TEST_F(ButtonTest, NextDueKeepsThePollPeriodTheDebounceAndTheIdleTime)
{
  Button_Work(&button_, now_);
  EXPECT_EQ(Button_NextDue(&button_, now_), now_ + BUTTON_POLL_MS);
  tree_.SetValue(k_gpio, "1");
  const uint64_t change = now_ + 7;
  Button_Work(&button_, change);
  const uint64_t debounced = change + BUTTON_DEBOUNCE_MS + 1;
  EXPECT_EQ(Button_NextDue(&button_, change), change + BUTTON_POLL_MS) << "a bounce back is still sampled";
  Button_Work(&button_, change + 2 * BUTTON_POLL_MS);
  EXPECT_EQ(Button_NextDue(&button_, change + 2 * BUTTON_POLL_MS), debounced) << "the debounce's end comes first";
  Button_Work(&button_, debounced - 1);
  EXPECT_EQ(button_.pressed, 0) << "one ms early";
  Button_Work(&button_, debounced);
  EXPECT_EQ(button_.pressed, 1);
  EXPECT_EQ(Button_NextDue(&button_, debounced), debounced) << "the hold time grows on every sample";
  tree_.SetValue(k_gpio, "0");
  const uint64_t release = debounced + 100;
  Button_Work(&button_, release);
  Button_Work(&button_, release + BUTTON_DEBOUNCE_MS + 1);
  ASSERT_EQ(button_.reportPending, 1);
  EXPECT_EQ(Button_NextDue(&button_, release + 60), std::min(release + 60 + BUTTON_POLL_MS, button_.lastRelease + 500));
  Button_Work(&button_, button_.lastRelease + 500);
  EXPECT_EQ(reports_, (std::vector<Report>{{1, release + BUTTON_DEBOUNCE_MS + 1 - debounced}}));

  Button_Dispose(&button_);
  EXPECT_EQ(Button_NextDue(&button_, now_), UINT64_MAX) << "a line that cannot be read never changes";
}

TEST_F(ButtonTest, ReportWaitsForTheIdleTime)
{
  Hold(1, now_ + 100);
  const uint64_t release = now_;
  Hold(0, release + 70);  // debounced at release + 60 (51 ms steady, 10 ms steps)
  const uint64_t released = button_.lastRelease;
  ASSERT_GT(released, release);
  Hold(0, released + 500);
  EXPECT_TRUE(reports_.empty());
  Button_Work(&button_, released + 500);
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].presses, 1);
}

TEST_F(ButtonTest, LongHoldGrowsTheHoldTimeAndReportsItsDuration)
{
  const uint64_t start = now_;
  Hold(1, start + 1500);
  EXPECT_GE(button_.holdTime, 1400u);
  Hold(1, start + 3000);
  EXPECT_GE(button_.holdTime, 2900u);
  EXPECT_TRUE(reports_.empty());
  Hold(0, now_ + 1000);
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].presses, 1);
  EXPECT_EQ(reports_[0].firstPressMS, 3000u);
  EXPECT_EQ(button_.holdTime, 0u);
}

TEST_F(ButtonTest, ListenersAreCalledInAttachOrderAndDetachRemovesOne)
{
  std::vector<Report> second;
  ASSERT_EQ(Button_Attach(&button_, Record, &second), 0);
  EXPECT_EQ(Button_Attach(&button_, nullptr, &second), -1);
  static std::vector<int> order;
  order.clear();
  auto first = [](void*, int, uint64_t) { order.push_back(1); };
  auto last = [](void*, int, uint64_t) { order.push_back(2); };
  Button_Attach(&button_, first, nullptr);
  Button_Attach(&button_, last, nullptr);
  Button_Detach(&button_, Record, &reports_);

  Hold(1, now_ + 100);
  Hold(0, now_ + 1000);
  EXPECT_TRUE(reports_.empty());
  EXPECT_EQ(second, (std::vector<Report>{{1, 100}}));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(ButtonTest, UnavailableLineNeverFires)
{
  Button other{};
  tree_.AddLine(30);
  std::filesystem::remove(tree_.line(30) + "/value");
  EXPECT_EQ(Button_InitiateLinux(&other, 30, 500, 1), -1);
  EXPECT_TRUE(log_.has("Button_InitiateLinux: gpio30 open failed (-2); the button will never fire"));
  std::filesystem::remove(tree_.base() + "/export");
  EXPECT_EQ(Button_InitiateLinux(&other, 31, 500, 1), -1);
  EXPECT_TRUE(log_.has("Button_InitiateLinux: gpio31 export failed (-2); the button will never fire"));

  std::vector<Report> got;
  Button_Attach(&other, Record, &got);
  for (uint64_t t = 0; t < 2000; t += 10)
    Button_Work(&other, t);
  EXPECT_TRUE(got.empty());
  Button_Dispose(&other);
  EXPECT_EQ(other.gpio, -1);
  EXPECT_EQ(other.listeners.count, 0);
}

TEST_F(ButtonTest, GlobalButtonIsMadeOnce)
{
  ASSERT_EQ(Button_InitiateGlobal(24, 500), 0);
  ASSERT_NE(g_Button, nullptr);
  EXPECT_EQ(g_Button->fd, -1);  // the global pair opens no line
  EXPECT_EQ(Button_InitiateGlobal(24, 500), 1);
  Button_DisposeGlobal();
  EXPECT_EQ(g_Button, nullptr);
}

}  // namespace
