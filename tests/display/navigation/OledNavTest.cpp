// Navigation over a scripted port: presses of 600 and 2000 ms, the 16-page stack, focus and
// scrolling, the homepage selection and removal of open pages.
#include "Libs/Veltrum/Oled/OledNav.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

struct FakePage {
  int height = 64;
  std::vector<OledBox> focusables;
  std::vector<std::string> links;
};

struct Pages {
  std::map<std::string, FakePage> pages;
  std::vector<std::string> home;

  static Pages* Of(void* user) { return static_cast<Pages*>(user); }
  static int Exists(void* u, const char* id) { return Of(u)->pages.count(id) ? 1 : 0; }
  static int Focusable(void* u, const char* id) { return static_cast<int>(Of(u)->pages[id].focusables.size()); }
  static int Height(void* u, const char* id) { return Of(u)->pages[id].height; }
  static int Bounds(void* u, const char* id, int focus, OledBox* out)
  {
    const auto& f = Of(u)->pages[id].focusables;
    if (focus < 0 || focus >= static_cast<int>(f.size())) return 0;
    *out = f[focus];
    return 1;
  }
  static const char* Link(void* u, const char* id, int focus)
  {
    const auto& l = Of(u)->pages[id].links;
    return focus >= 0 && focus < static_cast<int>(l.size()) && !l[focus].empty() ? l[focus].c_str() : nullptr;
  }
  static int HomeCount(void* u) { return static_cast<int>(Of(u)->home.size()); }
  static const char* HomeAt(void* u, int i)
  {
    const auto& h = Of(u)->home;
    return i >= 0 && i < static_cast<int>(h.size()) ? h[i].c_str() : nullptr;
  }
};

class NavTest : public ::testing::Test {
protected:
  Pages pages_;
  OledNav nav_{};
  uint64_t now_ = 100000;

  void SetUp() override
  {
    pages_.pages["a"] = {64, {{0, 0, 10, 10}}, {"b"}};
    pages_.pages["b"] = {64, {}, {}};
    pages_.pages["tall"] = {100, {}, {}};
    pages_.pages["focus"] = {100, {{0, 0, 10, 10}, {0, 40, 10, 10}, {0, 90, 10, 10}}, {}};
    pages_.home = {"a", "b", "tall"};
    const OledNavPort port{&pages_,       Pages::Exists, Pages::Focusable, Pages::Height,
                           Pages::Bounds, Pages::Link,   Pages::HomeCount, Pages::HomeAt};
    OledNav_Initialize(&nav_, &port);
  }
  // A press held for ms with ticks every 10 ms, released at the end.
  void Press(uint64_t ms)
  {
    OledNav_OnButtonDown(&nav_, now_);
    for (uint64_t held = 10; held < ms; held += 10)
      OledNav_OnButtonTick(&nav_, now_ + held);
    now_ += ms;
    OledNav_OnButtonUp(&nav_, now_);
    now_ += 100;
  }
  std::string Top() const
  {
    const char* id = OledNav_CurrentPageId(&nav_);
    return id ? id : "";
  }
};

TEST_F(NavTest, StartsOnTheHomepageWithARedrawRequested)
{
  EXPECT_EQ(nav_.depth, 0);
  EXPECT_EQ(nav_.focus, -1);
  EXPECT_EQ(nav_.redraw, 1);
  EXPECT_EQ(OledNav_CurrentPageId(&nav_), nullptr);
}

TEST_F(NavTest, PressesAreClassifiedByHowLongTheButtonIsHeld)
{
  const struct {
    uint64_t held;
    int kind;
  } cases[] = {{0, 0}, {599, 0}, {600, 1}, {1999, 1}, {2000, 2}, {UINT32_MAX, 2}, {uint64_t{UINT32_MAX} + 1, 2}};
  for (const auto& c : cases)
    EXPECT_EQ(OledNav_ClassifyPress(c.held), c.kind) << c.held;
}

TEST_F(NavTest, AShortPressSelectsAndHoldingGoesBackThenHome)
{
  Press(599);  // homepage selection 0: "a"
  EXPECT_EQ(Top(), "a");
  EXPECT_EQ(nav_.focus, 0);
  Press(100);  // the focused element links to "b"
  EXPECT_EQ(Top(), "b");
  EXPECT_EQ(nav_.focus, -1);
  EXPECT_EQ(nav_.depth, 2);

  // Held: back one page at 600 ms; the release does nothing more.
  OledNav_OnButtonDown(&nav_, now_);
  OledNav_OnButtonTick(&nav_, now_ + 590);
  EXPECT_EQ(nav_.depth, 2);
  OledNav_OnButtonTick(&nav_, now_ + 600);
  EXPECT_EQ(Top(), "a");
  EXPECT_EQ(nav_.pressState, OledNav_WENT_BACK);
  OledNav_OnButtonTick(&nav_, now_ + 1000);
  EXPECT_EQ(nav_.depth, 1);
  OledNav_OnButtonUp(&nav_, now_ + 1200);
  EXPECT_EQ(Top(), "a");
  now_ += 2000;

  OledNav_Push(&nav_, "b");
  Press(2500);  // back at 600, home at 2000
  EXPECT_EQ(nav_.depth, 0);
  EXPECT_EQ(nav_.focus, -1);
}

TEST_F(NavTest, TheStackHoldsSixteenExistingPages)
{
  OledNav_Push(&nav_, "missing");
  OledNav_Push(&nav_, nullptr);
  EXPECT_EQ(nav_.depth, 0);
  for (int i = 0; i < 17; ++i)
    OledNav_Push(&nav_, i % 2 ? "a" : "b");
  EXPECT_EQ(nav_.depth, OledNav_STACK);
  EXPECT_EQ(Top(), "a");  // the 16th; the 17th was ignored

  const std::string longId(50, 'x');
  pages_.pages[longId.substr(0, 36)] = {};
  pages_.pages[longId] = {};
  OledNav_PopToHome(&nav_, now_);
  OledNav_Push(&nav_, longId.c_str());
  EXPECT_EQ(Top(), longId.substr(0, 36));
}

TEST_F(NavTest, TheKnobScrollsAPageWithoutFocusableElementsBy8)
{
  OledNav_Push(&nav_, "tall");
  nav_.redraw = 0;
  OledNav_OnRotary(&nav_, 1);
  EXPECT_EQ(nav_.scroll, 8);
  EXPECT_EQ(nav_.redraw, 1);
  OledNav_OnRotary(&nav_, 4);
  EXPECT_EQ(nav_.scroll, 36);
  OledNav_OnRotary(&nav_, -100);
  EXPECT_EQ(nav_.scroll, 0);
  nav_.redraw = 0;
  OledNav_OnRotary(&nav_, 0);
  EXPECT_EQ(nav_.redraw, 0);
}

TEST_F(NavTest, TheFocusMovesAndScrollsItsElementIntoView)
{
  OledNav_Push(&nav_, "focus");
  OledNav_OnRotary(&nav_, 1);
  EXPECT_EQ(nav_.focus, 1);
  EXPECT_EQ(nav_.scroll, 0);  // 40 + 10 fits the screen
  OledNav_OnRotary(&nav_, 5);
  EXPECT_EQ(nav_.focus, 2);
  EXPECT_EQ(nav_.scroll, 36);  // 90 + 10 - 64
  OledNav_OnRotary(&nav_, -4);
  EXPECT_EQ(nav_.focus, 0);
  EXPECT_EQ(nav_.scroll, 0);
}

TEST_F(NavTest, TheHomepageSelectionStaysWithinThePinnedPages)
{
  OledNav_OnRotary(&nav_, 10);
  EXPECT_EQ(nav_.homeSelection, 2);
  EXPECT_EQ(nav_.homeSelectionCopy, 2);
  OledNav_OnRotary(&nav_, -1);
  EXPECT_EQ(nav_.homeSelection, 1);
  Press(100);
  EXPECT_EQ(Top(), "b");

  pages_.home.clear();
  OledNav_PopToHome(&nav_, now_);
  nav_.redraw = 0;
  OledNav_OnRotary(&nav_, 3);
  EXPECT_EQ(nav_.homeSelection, 0);
  EXPECT_EQ(nav_.redraw, 0);
  Press(100);  // nothing to open
  EXPECT_EQ(nav_.depth, 0);
}

TEST_F(NavTest, ReturningToAPageStartsAtItsTopWithTheFirstElementFocused)
{
  OledNav_Push(&nav_, "focus");
  OledNav_OnRotary(&nav_, 2);
  OledNav_Push(&nav_, "b");
  OledNav_Pop(&nav_, now_);
  EXPECT_EQ(Top(), "focus");
  EXPECT_EQ(nav_.focus, 0);
  EXPECT_EQ(nav_.scroll, 0);
}

TEST_F(NavTest, RemovingAPageClosesItAndEverythingAboveIt)
{
  OledNav_Push(&nav_, "a");
  OledNav_Push(&nav_, "tall");
  OledNav_Push(&nav_, "b");
  OledNav_ReconcileAfterRemoval(&nav_, "tall");
  EXPECT_EQ(nav_.depth, 1);
  EXPECT_EQ(Top(), "a");
  EXPECT_EQ(nav_.focus, 0);

  // Pages that no longer exist are dropped from the top as well.
  OledNav_Push(&nav_, "b");
  OledNav_Push(&nav_, "tall");
  pages_.pages.erase("tall");
  pages_.pages.erase("b");
  OledNav_ReconcileAfterRemoval(&nav_, "elsewhere");
  EXPECT_EQ(Top(), "a");

  OledNav_Push(&nav_, "focus");
  OledNav_ReconcileAfterRemoval(&nav_, "a");
  EXPECT_EQ(nav_.depth, 0);
}

TEST_F(NavTest, WithoutCallbacksTheDefaultsHold)
{
  OledNav bare{};
  OledNav_Initialize(&bare, nullptr);
  OledNav_Push(&bare, "anything");
  EXPECT_EQ(bare.depth, 1);  // exists by default
  EXPECT_EQ(bare.focus, -1);
  OledNav_OnRotary(&bare, 3);  // height 64: nothing to scroll
  EXPECT_EQ(bare.scroll, 0);
  OledNav_OnButton(&bare, OledNav_PRESS_SELECT, 0);
  EXPECT_EQ(bare.depth, 1);
  OledNav_ReconcileAfterRemoval(&bare, "other");  // nothing confirms the page: dropped
  EXPECT_EQ(bare.depth, 0);
}

}  // namespace
