// The "Oled" service on the driven clock: pages and fonts by bundle with their counts, the
// resolvers (points from the point bus), the render tick's modes (pages, homepage, PIN dial,
// setup code) and the screen switched off after 30 s without input.
#include "Libs/Veltrum/Oled/OledService.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "PointBusFixture.h"
#include "Libs/Services/Services.h"
#include "Libs/Veltrum/Oled/SH1106.h"
#include "OledTestFonts.h"

namespace {

using points_test::Json;

constexpr const char* kDevice = "6f0e6a3e-0a43-4a47-9a56-3b0d1f5e2c11";

// The panel's bus: every command byte the service sent.
struct PanelBus {
  std::vector<uint8_t> commands;
  static int Ready(void*) { return 1; }
  static int Write(void* b, uint8_t, const uint8_t* data, int length)
  {
    if (length == 2 && data[0] == 0x80) static_cast<PanelBus*>(b)->commands.push_back(data[1]);
    return 0;
  }
  int Count(uint8_t command) const { return static_cast<int>(std::count(commands.begin(), commands.end(), command)); }
};

class ServiceTest : public points_test::PointBus {
protected:
  points_test::TestModel model_;
  PanelBus panelBus_;
  SH1106* panel_ = nullptr;
  Display* canvas_ = nullptr;
  std::vector<int> updates_;  // dirty chunk count of each update
  bool busy_ = false;         // the panel's bus refuses updates
  std::vector<json_t*> documents_;

  void SetUp() override
  {
    PointBus::SetUp();
    ASSERT_NE(model_.Register(), nullptr);
    ASSERT_EQ(Services_InitializeGlobal(), 0);
    ASSERT_EQ(OledService_Initialize(), 0);
    ASSERT_EQ(SH1106_Initialize(0x78, 0, PanelBus::Ready, PanelBus::Write, &panelBus_, &panel_), 0);
    g_OledService->driver = panel_;
    ASSERT_EQ(Display_Initialize(128, 64, OnUpdate, this, &canvas_), 0);
  }
  void TearDown() override
  {
    OledService_Dispose();
    for (json_t* d : documents_)
      json_decref(d);
    Display_Dispose(canvas_);
    SH1106_Dispose(panel_);
    Services_DisposeGlobal();
    PointBus::TearDown();
  }
  static int OnUpdate(const uint8_t*, const uint8_t* dirty, void* user)
  {
    auto* self = static_cast<ServiceTest*>(user);
    if (self->busy_) return SH1106_UPDATE_BUSY;
    self->updates_.push_back(static_cast<int>(std::count(dirty, dirty + 64, 1)));
    return 0;
  }
  json_t* Doc(const std::string& text)
  {
    json_t* d = Json(text);
    documents_.push_back(d);
    return d;
  }
  int Register(const char* bundle, const std::string& page) { return OledService_RegisterPage(bundle, Doc(page)); }
  // Render ticks every 10 ms for ms of driven time.
  void Tick(uint64_t ms)
  {
    for (uint64_t done = 0; done < ms; done += 10) {
      clock_.advance(10);
      OledService_RenderTick(canvas_, Now());
    }
  }
  void Press(uint64_t ms)
  {
    OledService_OnButtonDown(Now());
    Tick(ms);
    OledService_OnButtonUp(Now());
    Tick(50);
  }
  bool Lit(int x, int y) const { return (canvas_->buffer[x + 128 * (y / 8)] >> (y % 8)) & 1; }
  // Leftmost and rightmost lit columns within rows from..to, or {-1, -1}.
  std::pair<int, int> Span(int from, int to) const
  {
    int left = -1, right = -1;
    for (int y = from; y <= to; ++y)
      for (int x = 0; x < 128; ++x)
        if (Lit(x, y)) {
          left = left < 0 ? x : std::min(left, x);
          right = std::max(right, x);
        }
    return {left, right};
  }
  std::vector<std::string> HomeIds() const
  {
    std::vector<std::string> ids;
    for (int i = 0; i < OledNavPort_HomepageCount(g_OledService); ++i)
      ids.push_back(OledNavPort_HomepagePageIdAt(g_OledService, i));
    return ids;
  }
};

TEST_F(ServiceTest, RegisteredAsTheOledService)
{
  Service* service = nullptr;
  ASSERT_EQ(Services_Get(OledService_UUID, &service), 0);
  EXPECT_STREQ(service->name, "Oled");
  EXPECT_STREQ(service->icon, "3132438");
  EXPECT_EQ(service->enabled, 1);
  EXPECT_EQ(service->start(service->context), 0);
  EXPECT_EQ(OledService_Initialize(), 1);

  OledService_Dispose();
  EXPECT_EQ(g_OledService, nullptr);
  EXPECT_EQ(Services_Get(OledService_UUID, &service), 1);
  EXPECT_EQ(OledService_Stop(), -1);
  EXPECT_EQ(OledService_RegisterPage("b", Doc(R"({"id":"x"})")), -1);
  EXPECT_EQ(OledService_SystemCodeActive(), 0);

  Services_DisposeGlobal();
  EXPECT_EQ(OledService_Initialize(), -2);
  EXPECT_TRUE(log_.has("Services_Register: Failed to initialize Service for Oled. Errorcode: -1"));
  EXPECT_EQ(g_OledService, nullptr);
}

TEST_F(ServiceTest, PagesByBundleAndId)
{
  EXPECT_EQ(OledService_RegisterPage(nullptr, Doc("{}")), -1);
  EXPECT_EQ(OledService_RegisterPage("b", nullptr), -1);
  EXPECT_EQ(Register("b", R"({"name":"no id"})"), -2);
  EXPECT_EQ(Register("b", R"({"id":7})"), -2);

  EXPECT_EQ(Register("one", R"({"id":"p","name":"first"})"), 0);
  EXPECT_EQ(Register("one", R"({"id":"p","name":"again"})"), 0);  // replaces
  EXPECT_EQ(Register("two", R"({"id":"p","name":"other"})"), 0);  // stays beside
  ASSERT_EQ(g_OledService->pages.count, 2);
  EXPECT_STREQ(static_cast<OledPageEntry*>(g_OledService->pages.first->item)->name, "again");
  EXPECT_EQ(OledService_UnregisterPage("one", "p"), 0);
  EXPECT_EQ(OledService_UnregisterPage("one", "p"), -1);
  EXPECT_EQ(OledService_UnregisterPage("two", "p"), 0);
  EXPECT_EQ(g_OledService->pages.count, 0);
}

TEST_F(ServiceTest, PinnedPagesNeedAnIconAndAreOrderedByNameThenId)
{
  const char* icon = R"("icon":{"w":8,"h":8,"xbm":"AAAAAAAAAAA="})";
  Register("b", std::string(R"({"id":"z","name":"beta","pinnedToHome":true,)") + icon + "}");
  Register("b", std::string(R"({"id":"y","name":"Alpha","pinnedToHome":true,)") + icon + "}");
  Register("b", std::string(R"({"id":"x","name":"alpha","pinnedToHome":true,)") + icon + "}");
  Register("b", std::string(R"({"id":"w","pinnedToHome":true,)") + icon + "}");  // no name: ""
  Register("b", std::string(R"({"id":"v","name":"aa","pinnedToHome":false,)") + icon + "}");
  Register("b", R"({"id":"u","name":"aa","pinnedToHome":true})");  // no icon
  EXPECT_EQ(HomeIds(), (std::vector<std::string>{"w", "x", "y", "z"}));
  EXPECT_EQ(OledNavPort_HomepagePageIdAt(g_OledService, 4), nullptr);
  EXPECT_EQ(OledNavPort_HomepagePageIdAt(g_OledService, -1), nullptr);
}

TEST_F(ServiceTest, FontsAreCountedByNameAndGoWithTheBundleThatBroughtThem)
{
  const std::vector<uint8_t> first = vorn_test::BlockFont(10, 3, 4), second = vorn_test::BlockFont(12, 2, 3);
  EXPECT_EQ(OledService_RegisterFont("b", "f", nullptr, 4), -1);
  EXPECT_EQ(OledService_RegisterFont("b", "f", first.data(), 0), -1);
  EXPECT_EQ(OledService_RegisterFont("one", "big", first.data(), first.size()), 0);
  EXPECT_EQ(OledService_RegisterFont("two", "big", second.data(), second.size()), 0);
  const OledFont* resolved = OledService_FontResolver("big", g_OledService);
  EXPECT_EQ(OledFont_Height(resolved), 10);  // the first bytes stay
  EXPECT_NE(resolved, first.data());         // a private copy
  EXPECT_EQ(OledService_FontResolver(nullptr, g_OledService), Monospaced_plain_8);
  EXPECT_EQ(OledService_FontResolver("unknown", g_OledService), Monospaced_plain_8);
  EXPECT_EQ(OledService_FontResolver("ArialMT_Plain_16", g_OledService), Monospaced_plain_8);

  EXPECT_EQ(OledService_UnregisterBundle("one"), 0);  // gone, although "two" counts on it
  EXPECT_EQ(OledService_FontResolver("big", g_OledService), Monospaced_plain_8);
  EXPECT_EQ(OledService_UnregisterFont("two", "big"), -1);

  EXPECT_EQ(OledService_RegisterFont("one", "f", first.data(), first.size()), 0);
  EXPECT_EQ(OledService_RegisterFont("two", "f", first.data(), first.size()), 0);
  EXPECT_EQ(OledService_UnregisterFont("two", "f"), 0);
  EXPECT_NE(OledService_FontResolver("f", g_OledService), Monospaced_plain_8);
  EXPECT_EQ(OledService_UnregisterFont("one", "f"), 0);
  EXPECT_EQ(OledService_FontResolver("f", g_OledService), Monospaced_plain_8);
  EXPECT_EQ(OledService_UnregisterBundle(nullptr), -1);
}

TEST_F(ServiceTest, AFontThatDoesNotHoldItsBitmapsIsRefused)
{
  std::vector<uint8_t> font = vorn_test::BlockFont(10, 3, 4);
  EXPECT_EQ(OledService_RegisterFont("b", "cut", font.data(), font.size() - 1), OledService_FONT_REFUSED);
  EXPECT_TRUE(log_.has("OledService_RegisterFont(b, cut): not a whole font (-5); refused"));
  font[1] = 0;
  EXPECT_EQ(OledService_RegisterFont("b", "flat", font.data(), font.size()), OledService_FONT_REFUSED);
  EXPECT_EQ(g_OledService->fonts.count, 0);
  EXPECT_EQ(OledService_RegisterFont("b", "mono", Monospaced_plain_8, Monospaced_plain_8_Length), 0);
  EXPECT_EQ(OledService_RegisterFont("b", "arial", ArialMT_Plain_16, ArialMT_Plain_16_Length), 0);
}

TEST_F(ServiceTest, PointsAreReadFromThePointBus)
{
  points_test::PointBus::MakeDevice(kDevice, "dev",
                                    R"j([{"name":"t","type":10,"direction":1,"unit":"C","value":"FLOAT(21.5)"},)j"
                                    R"j({"name":"on","type":9,"direction":0,"value":"BOOL(False)"},)j"
                                    R"j({"name":"s","type":12,"direction":1,"value":"STRING(hello)"}])j");
  const std::string base = std::string(kDevice) + ".";
  OledPointValue value;
  ASSERT_EQ(OledService_PointResolver((base + "t").c_str(), &value, g_OledService), 1);
  EXPECT_EQ(value.kind, OledPointValue_NUMBER);
  EXPECT_DOUBLE_EQ(value.number, 21.5);
  EXPECT_STREQ(value.unit, "C");
  ASSERT_EQ(OledService_PointResolver((base + "s").c_str(), &value, g_OledService), 1);
  EXPECT_EQ(value.kind, OledPointValue_TEXT);
  EXPECT_STREQ(value.text, "hello");

  // An input takes its pending value over when read; an output is only peeked.
  VirtualDevice* device = nullptr;
  ASSERT_EQ(VirtualManager_GetDeviceByID(kDevice, &device), 0);
  ComValue on = points_test::Value("BOOL(True)"), hot = points_test::Value("FLOAT(30)");
  VirtualPoint_ReceivedValue(PointOf(device, "on"), &on);
  VirtualPoint_ReceivedValue(PointOf(device, "t"), &hot);
  ASSERT_EQ(OledService_PointResolver((base + "on").c_str(), &value, g_OledService), 1);
  EXPECT_EQ(value.kind, OledPointValue_BOOLEAN);
  EXPECT_EQ(value.boolean, 1);
  ASSERT_EQ(OledService_PointResolver((base + "t").c_str(), &value, g_OledService), 1);
  EXPECT_DOUBLE_EQ(value.number, 21.5);

  EXPECT_EQ(OledService_PointResolver((base + "nothing").c_str(), &value, g_OledService), 0);
  EXPECT_EQ(value.kind, OledPointValue_NONE);
  EXPECT_EQ(OledService_PointResolver("not a destination", &value, g_OledService), 0);
}

TEST_F(ServiceTest, TheScreenGoesDarkOnceAfter30SecondsAndTheNextInputWakesIt)
{
  const char* icon = R"("icon":{"w":8,"h":8,"xbm":"AAAAAAAAAAA="},"pinnedToHome":true)";
  Register("b", std::string(R"({"id":"a","name":"a",)") + icon + "}");
  Register("b", std::string(R"({"id":"b","name":"b",)") + icon + "}");
  Tick(29980);
  EXPECT_EQ(panelBus_.Count(0xAE), 0);
  Tick(40);
  EXPECT_EQ(panelBus_.Count(0xAE), 1);
  EXPECT_EQ(g_OledService->screenOff, 1);
  const size_t updates = updates_.size();
  Tick(60000);
  EXPECT_EQ(panelBus_.Count(0xAE), 1);
  EXPECT_EQ(updates_.size(), updates);

  OledService_OnRotary(1);
  Tick(10);
  EXPECT_EQ(panelBus_.Count(0xAF), 1);
  EXPECT_EQ(g_OledService->screenOff, 0);
  EXPECT_EQ(g_OledService->nav.homeSelection, 1);  // the step was acted on too
  ASSERT_GT(updates_.size(), updates);
  EXPECT_EQ(updates_.back(), 64);  // everything redrawn
}

TEST_F(ServiceTest, TheSetupCodeShowsAtOnceIgnoresInputAndEndsAfterItsDuration)
{
  Tick(1000);
  OledService_ShowSystemCode("1234-5678-9012-3456", 120000);
  EXPECT_EQ(OledService_SystemCodeActive(), 1);
  Tick(10);
  const auto title = Span(5, 14);  // "SETUP CODE": 50 pixels centred on 64
  EXPECT_GE(title.first, 39);
  EXPECT_LE(title.second, 88);
  EXPECT_GT(title.second - title.first, 40);
  // Too wide for one line: split at the middle dash, both halves in the 16-pixel font.
  EXPECT_GT(Span(21, 39).second - Span(21, 39).first, 60);
  EXPECT_GT(Span(41, 59).second - Span(41, 59).first, 60);
  EXPECT_EQ(Span(15, 20).first, -1);

  OledService_OnRotary(3);
  OledService_OnButtonDown(Now());
  Tick(3000);
  OledService_OnButtonUp(Now());
  EXPECT_EQ(g_OledService->nav.homeSelection, 0);
  EXPECT_EQ(g_OledService->nav.pressStart, 0u);
  Tick(116900);
  EXPECT_EQ(OledService_SystemCodeActive(), 1);
  Tick(200);
  EXPECT_EQ(OledService_SystemCodeActive(), 0);
  EXPECT_EQ(g_OledService->code[0], '\0');
  // The code screen held the screen on; without input for 30 s it now goes dark, and the next
  // input shows the homepage.
  Tick(10);
  EXPECT_EQ(panelBus_.Count(0xAE), 1);
  OledService_OnRotary(1);
  Tick(10);
  EXPECT_EQ(Span(5, 14).first, -1);
  EXPECT_GE(Span(28, 37).first, 44);  // "No pages" at row 28
}

TEST_F(ServiceTest, ACodeIsSplitAtTheDashNearestItsMiddle)
{
  const struct {
    const char* code;
    bool split;
  } cases[] = {
      {"WWWW-WWWW-WWWW", true},            // dashes at 4 and 9: 9 is nearer to 7
      {"AB-CD", false},                    // fits one line
      {"WWWWWWWWWWWWWWWWWWWWWWW", false},  // no dash
      {"-WWWWWWWWWWWWWWWWWWWWWW", false},  // a dash at 0 does not split
  };
  for (const auto& c : cases) {
    OledService_ShowSystemCode(c.code, 60000);
    Tick(10);
    if (c.split) {
      // The first line (9 characters, 125 pixels in the 16-pixel font) falls back to 5-pixel
      // characters: 45 pixels centred; the second ("WWWW", 60 pixels) stays in the 16-pixel font.
      const auto first = Span(21, 30);
      EXPECT_GE(first.first, 42) << c.code;
      EXPECT_LE(first.second, 86) << c.code;
      EXPECT_GT(first.second - first.first, 35) << c.code;
      EXPECT_EQ(Span(31, 40).first, -1) << c.code;
      EXPECT_GE(Span(41, 59).second - Span(41, 59).first, 55) << c.code;
    } else {
      EXPECT_EQ(Span(15, 30).first, -1) << c.code;  // one line at 31
      EXPECT_NE(Span(31, 40).first, -1) << c.code;
    }
    OledService_ClearSystemCode();
    Tick(10);
  }
}

TEST_F(ServiceTest, HoldingOnTheHomepageOpensThePinDialThatTakesFourGroups)
{
  Tick(100);
  OledService_OnButtonDown(Now());
  Tick(600);
  EXPECT_EQ(g_OledService->pinMode, 1);
  OledService_OnButtonUp(Now());
  for (int group = 0; group < 4; ++group) {
    OledService_OnRotary(group + 1);
    Tick(300);
    Press(100);
  }
  EXPECT_EQ(g_OledService->pinMode, 0);
  EXPECT_EQ(g_OledService->pin.status, OledPin_COMPLETE);
  EXPECT_EQ(std::vector<int>(g_OledService->pin.groups, g_OledService->pin.groups + 4),
            (std::vector<int>{1, 3, 6, 10}));

  OledService_OnButtonDown(Now());
  Tick(700);
  OledService_OnButtonUp(Now());
  ASSERT_EQ(g_OledService->pinMode, 1);
  Press(100);
  Press(700);  // a hold of 600 ms removes the last group
  EXPECT_EQ(g_OledService->pin.entered, 0);
  Press(2100);  // 2000 ms cancels
  EXPECT_EQ(g_OledService->pinMode, 0);
  EXPECT_EQ(g_OledService->pin.status, OledPin_CANCELLED);
}

TEST_F(ServiceTest, TheDialMovesHalfTheWayEvery40Ms)
{
  OledService_OnButtonDown(Now());
  Tick(600);
  OledService_OnButtonUp(Now());
  ASSERT_EQ(g_OledService->pinMode, 1);
  Tick(100);
  OledService_OnRotary(-1);  // value 99: the short way round is backwards
  std::vector<int> positions;
  for (int i = 0; i < 6; ++i) {
    Tick(40);
    positions.push_back(g_OledService->dialPosition);
  }
  EXPECT_EQ(positions, (std::vector<int>{25472, 25408, 25344, 25344, 25344, 25344}));
}

// The dial's last step drawn while the bus was busy still reaches the panel once the bus is free.
TEST_F(ServiceTest, TheDialsLastStepReachesThePanelAfterABusyBus)
{
  OledService_OnButtonDown(Now());
  Tick(600);
  OledService_OnButtonUp(Now());
  ASSERT_EQ(g_OledService->pinMode, 1);
  Tick(100);
  busy_ = true;
  OledService_OnRotary(-1);
  Tick(400);
  ASSERT_EQ(g_OledService->dialPosition, 25344);  // at 99
  const uint8_t* canvas = canvas_->buffer;
  EXPECT_FALSE(std::equal(canvas, canvas + sizeof(canvas_->buffer), canvas_->shadow));
  EXPECT_LE(OledService_NextDue(Now()), Now() + OledService_DIAL_MS);  // not settled
  busy_ = false;
  const size_t before = updates_.size();
  Tick(40);
  EXPECT_EQ(updates_.size(), before + 1);
  EXPECT_TRUE(std::equal(canvas, canvas + sizeof(canvas_->buffer), canvas_->shadow));
  EXPECT_GT(OledService_NextDue(Now()), Now() + OledService_DIAL_MS);  // settled
}

TEST_F(ServiceTest, APageRemovedWhileOpenReturnsToTheHomepage)
{
  Register("b", R"({"id":"a","elements":[{"type":"Button","width":20,"height":10,"link":"b"}]})");
  Register("b", R"({"id":"b","elements":[{"type":"Text","text":"page b"}]})");
  OledNav_Push(&g_OledService->nav, "a");
  Press(100);
  EXPECT_STREQ(OledNav_CurrentPageId(&g_OledService->nav), "b");
  EXPECT_EQ(OledService_UnregisterPage("b", "a"), 0);
  EXPECT_EQ(g_OledService->nav.depth, 0);

  OledNav_Push(&g_OledService->nav, "b");
  OledService_Stop();  // pages go, the stack stays; the next tick goes home
  EXPECT_EQ(g_OledService->nav.depth, 1);
  Tick(20);
  EXPECT_EQ(g_OledService->nav.depth, 0);
}

}  // namespace
