// The display road over a pseudo-terminal: the serial port "/dev/ttyUSB3" (linked to the
// bridge stand-in's terminal), the bridge, the SH1106 driver, the canvas and the "Oled"
// service wired as the board master wires them, on the driven clock. The stand-in's RAM is
// rendered to PNG and compared with reviewed pictures in golden/.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include "PointBusFixture.h"
#include "ChildProcess.h"
#include "Libs/Serial.h"
#include "Libs/Services/Services.h"
#include "Libs/Settings.h"
#include "Libs/Veltrum/I2C_Serial.h"
#include "Libs/Veltrum/Oled/Display.h"
#include "Libs/Veltrum/Oled/OledService.h"
#include "Libs/Veltrum/Oled/SH1106.h"
#include "Peers.h"

namespace {

constexpr const char* kDevice = "0c7f3d52-9a1b-4e6f-8d20-5b4a3c2e1f09";
constexpr const char* kIcon = R"("icon":{"w":16,"h":16,"xbm":"//8BgAGAAYBhhmGGAYABgAGAAYAZmBmYAYABgAGA//8="})";

// The port operations over the serial port record.
int PortOpen(void* h) { return Serial_Open(static_cast<Serial*>(h)); }
int PortRead(void* h, uint8_t* b, int n) { return Serial_Read(static_cast<Serial*>(h), b, n); }
int PortWrite(void* h, const uint8_t* b, int n) { return Serial_Write(static_cast<Serial*>(h), b, n); }
int PortClose(void* h) { return Serial_Close(static_cast<Serial*>(h)); }
int PortFlushRX(void* h) { return Serial_FlushRX(static_cast<Serial*>(h)); }
int PortFlushTX(void* h) { return Serial_FlushTX(static_cast<Serial*>(h)); }

// The driver's bus operations over the bridge.
int BusReady(void* bus) { return I2C_Serial_Ready(static_cast<I2C_Serial*>(bus)); }
int BusWrite(void* bus, uint8_t address, const uint8_t* data, int length)
{
  return I2C_Serial_Write(static_cast<I2C_Serial*>(bus), address, data, length);
}
int BusAckSource(void* bus, uint8_t address, SH1106_AckFn callback, void* user)
{
  return I2C_Serial_RegisterDevice(static_cast<I2C_Serial*>(bus), address, callback, user);
}

class DisplayRoad : public points_test::PointBus {
protected:
  vorn_test::ChildProcess sim_;
  points_test::TestModel model_;
  Serial serial_{};
  I2C_Serial* bridge_ = nullptr;
  SH1106* panel_ = nullptr;
  Display* canvas_ = nullptr;
  std::vector<int> inputs_;
  int announcements_ = 0;
  std::vector<json_t*> documents_;

  void SetUp() override
  {
    VORN_REQUIRE_PEER(vorn_test::PythonHas({"PIL"}), "/usr/bin/python3 with PIL (python3-pil)");
    PointBus::SetUp();
    ASSERT_NE(model_.Register(), nullptr);
    ASSERT_EQ(Services_InitializeGlobal(), 0);
    ASSERT_TRUE(sim_.Start({vorn_test::BinaryPath("sim/veltrum-bridge")}));
    std::string line;
    ASSERT_TRUE(sim_.ReadLine(&line, 5000));
    ASSERT_EQ(line.rfind("pty ", 0), 0u) << line;
    std::filesystem::create_directories(root_.device("/dev"));
    std::filesystem::create_symlink(line.substr(4), root_.device(g_Settings.displayBridgePort));
    Wire();
  }
  void TearDown() override
  {
    OledService_Dispose();
    Display_Dispose(canvas_);
    SH1106_Dispose(panel_);
    I2C_Serial_Dispose(bridge_);
    Serial_Dispose(&serial_);
    for (json_t* d : documents_)
      json_decref(d);
    sim_.Stop();
    if (g_Services) Services_DisposeGlobal();
    if (g_VirtualManager) PointBus::TearDown();
  }

  // As the board master: port, bridge, panel, canvas and service, each event to its place.
  void Wire()
  {
    ASSERT_EQ(Serial_Initialize(&serial_, g_Settings.displayBridgePort, 115200, 'n', 8, 1), 0);
    ASSERT_EQ(I2C_Serial_Initialize(OnBridgeEvent, this, &bridge_), 0);
    ASSERT_EQ(SH1106_Initialize(SH1106_ADDRESS, 0, BusReady, BusWrite, bridge_, &panel_), 0);
    SH1106_SetPresenceCallback(panel_, OnPresence, this);
    SH1106_SetAckSource(panel_, BusAckSource);
    panel_->presenceChecks = 1;
    ASSERT_EQ(Display_Initialize(128, 64, SH1106_OnUpdate, panel_, &canvas_), 0);
    ASSERT_EQ(OledService_Initialize(), 0);
    g_OledService->driver = panel_;
    bridge_->port = {&serial_, PortOpen, PortRead, PortWrite, PortClose, PortFlushRX, PortFlushTX, nullptr};
  }
  static void OnBridgeEvent(I2C_Serial*, int kind, int value, void* user)
  {
    auto* self = static_cast<DisplayRoad*>(user);
    const uint64_t now = Now();
    switch (kind) {
      case I2C_Serial_EVENT_RUNNING:
        ++self->announcements_;
        SH1106_ResetPresence(self->panel_);
        break;
      case I2C_Serial_EVENT_INPUT:
        self->inputs_.push_back(value);
        if (value == 0 || value == 1 || value == 7 || value == 8)
          OledService_OnRotary(value == 0 ? -1 : value == 1 ? -4 : value == 7 ? 1 : 4);
        else if (value == 2)
          OledService_OnButtonDown(now);
        else if (value == 3)
          OledService_OnButtonUp(now);
        break;
      default: break;
    }
  }
  static void OnPresence(SH1106* panel, uint8_t present, void* user)
  {
    auto* self = static_cast<DisplayRoad*>(user);
    SH1106_Bringdown(panel);
    if (present) {
      SH1106_Bringup(panel);
      Display_Invalidate(self->canvas_);
      g_OledService->fullRedraw = 1;
      g_OledService->nav.redraw = 1;
    }
  }
  // One 10 ms step of the driven clock. The main loop runs many passes in that time: passes
  // go on while the line holds input or an answer of the bridge is awaited (waiting on the
  // line for it), then the board master's priority work runs once.
  void Pump()
  {
    uint64_t now = Now();
    for (int pass = 0; pass < 512; ++pass) {
      StateMachineWorker_Work(&now);
      int waiting = 0;
      if (serial_.fd < 0 || ioctl(serial_.fd, FIONREAD, &waiting) != 0) break;
      const bool answerDue = bridge_->state == I2C_Serial_RUNNING && bridge_->pendingAck.awaited;
      if (waiting == 0 && !answerDue) break;
      if (waiting == 0) {
        pollfd p{serial_.fd, POLLIN, 0};
        if (::poll(&p, 1, 50) == 0) break;
      }
    }
    SH1106_Work(panel_, now);
    OledService_RenderTick(canvas_, now);
    clock_.advance(10);
  }
  bool PumpUntil(const std::function<bool()>& done, int realMs = 20000)
  {
    return vorn_test::WaitUntil(done, realMs, [&] {
      for (int i = 0; i < 20 && !done(); ++i)
        Pump();
    });
  }
  // Driven time passes, with every pass of the way.
  void PumpFor(uint64_t ms)
  {
    const uint64_t end = Now() + ms;
    ASSERT_TRUE(PumpUntil([&] { return Now() >= end; }));
  }
  // The line is up and the panel shows what the canvas holds.
  void BringUp()
  {
    ASSERT_TRUE(PumpUntil([&] { return bridge_->state == I2C_Serial_WAITING; }));
    sim_.Send("hello");
    ASSERT_TRUE(PumpUntil([&] { return announcements_ == 1; }));
    ASSERT_TRUE(PumpUntil([&] { return panel_->state == SH1106_RUNNING && panel_->presence == 1; }));
  }
  // The panel took what the canvas holds.
  bool Sent() const { return std::memcmp(canvas_->buffer, canvas_->shadow, sizeof(canvas_->buffer)) == 0; }
  // The road's state, for a failure's message.
  std::string Road()
  {
    char text[320];
    std::snprintf(text, sizeof text,
                  "bridge state %d idle %d ack %d read %d; panel state %d enabled %d on %d presence %d probe %d "
                  "contrary %d; canvas %s; inputs %zu; clock %llu",
                  bridge_->state, bridge_->idle, bridge_->pendingAck.awaited, bridge_->pendingRead.awaited,
                  panel_->state, panel_->enabled, panel_->displayOn, panel_->presence, panel_->probeAwaited,
                  panel_->contraryCount, Sent() ? "sent" : "unsent", inputs_.size(),
                  static_cast<unsigned long long>(Now()));
    const size_t from = sim_.Output().size();
    sim_.Send("stats");
    sim_.WaitFor("\n", 2000, nullptr, from);
    return text + ("; sim " + sim_.Output().substr(from));
  }
  void Settle()
  {
    PumpFor(500);
    ASSERT_TRUE(PumpUntil([&] { return Sent() && I2C_Serial_Ready(bridge_); })) << Road();
  }
  void Input(int value)
  {
    const size_t before = inputs_.size();
    sim_.Send("input " + std::to_string(value));
    ASSERT_TRUE(PumpUntil([&] { return inputs_.size() > before; }));
  }
  // Holds the button for ms of driven time.
  void Press(uint64_t ms)
  {
    Input(2);
    PumpFor(ms);
    Input(3);
    PumpFor(50);
  }
  json_t* Doc(const std::string& text)
  {
    json_t* d = points_test::Json(text);
    documents_.push_back(d);
    return d;
  }
  // Dumps the stand-in's RAM, renders it and compares it with golden/<name>.png. The render
  // stays in the build tree for review.
  void ExpectPicture(const std::string& name)
  {
    Settle();
    const std::string dir = std::string(VORN_BINARY_DIR) + "/display-renders";
    std::filesystem::create_directories(dir);
    const std::string dump = dir + "/" + name + ".ram", png = dir + "/" + name + ".png";
    const size_t from = sim_.Output().size();
    sim_.Send("dump " + dump);
    ASSERT_TRUE(sim_.WaitFor("dumped " + dump, 5000, nullptr, from));
    const std::string render =
        "/usr/bin/python3 " + std::string(VORN_SOURCE_DIR) + "/tests/support/oled_render.py " + dump + " " + png;
    ASSERT_EQ(std::system(render.c_str()), 0) << render;
    const std::string golden = std::string(VORN_SOURCE_DIR) + "/tests/integration/display/golden/" + name + ".png";
    ASSERT_TRUE(vorn_test::Exists(golden)) << "no golden picture; the render is " << png;
    const std::string compare = "compare -metric AE " + golden + " " + png + " null: 2>/dev/null";
    EXPECT_EQ(std::system(compare.c_str()), 0) << "differs from " << golden << ": " << png;
  }
  void RegisterPages()
  {
    ASSERT_EQ(OledService_RegisterPage(
                  "b", Doc(std::string(R"({"id":"heat","name":"Heating","pinnedToHome":true,)") + kIcon +
                           R"(,"elements":[)"
                           R"({"type":"Text","x":2,"y":0,"text":"Heating"},)"
                           R"({"type":"Line","x":0,"y":11,"x2":123},)"
                           R"({"type":"Text","x":2,"y":16,"text":"Room"},)"
                           R"({"type":"Value","x":120,"y":16,"align":"right","point":")" +
                           kDevice +
                           R"(.temp","decimals":1,"showUnit":true},)"
                           R"({"type":"Led","x":6,"y":35,"point":")" +
                           kDevice +
                           R"(.pump"},)"
                           R"({"type":"Text","x":14,"y":30,"text":"Pump"},)"
                           R"({"type":"Button","x":2,"y":48,"width":60,"height":14,"text":"Setpoints","link":"set"},)"
                           R"({"type":"Button","x":2,"y":68,"width":60,"height":14,"text":"Schedule","link":"sched"},)"
                           R"({"type":"Text","x":2,"y":90,"text":"Details","link":"set"}]})")),
              0);
    ASSERT_EQ(OledService_RegisterPage(
                  "b", Doc(std::string(R"({"id":"set","name":"Setpoints","elements":[)"
                                       R"({"type":"Text","x":64,"y":20,"align":"center","text":"Setpoints"},)"
                                       R"({"type":"Circle","x":64,"y":48,"radius":10}]})"))),
              0);
    ASSERT_EQ(OledService_RegisterPage("b", Doc(std::string(R"({"id":"light","name":"Light","pinnedToHome":true,)") +
                                                kIcon + R"(,"elements":[]})")),
              0);
    ASSERT_EQ(OledService_RegisterPage("b", Doc(std::string(R"({"id":"air","name":"Air","pinnedToHome":true,)") +
                                                kIcon + R"(,"elements":[]})")),
              0);
    MakeDevice(kDevice, "boiler",
               R"j([{"name":"temp","type":10,"direction":1,"unit":"C","value":"FLOAT(21.5)"},)j"
               R"j({"name":"pump","type":9,"direction":1,"value":"BOOL(True)"}])j");
  }
};

TEST_F(DisplayRoad, TheHomepageShowsThePinnedPages)
{
  RegisterPages();
  BringUp();
  ExpectPicture("homepage");
  const size_t from = sim_.Output().size();
  sim_.Send("stats");
  ASSERT_TRUE(sim_.WaitFor("stats ", 5000, nullptr, from));
  EXPECT_NE(sim_.Output().find("display=1", from), std::string::npos);
}

TEST_F(DisplayRoad, AValueOnAScrollingPageAndTheKnobMovingTheFocus)
{
  RegisterPages();
  BringUp();
  Input(7);  // "Heating" is second in name order: Air, Heating, Light
  Press(100);
  ASSERT_STREQ(OledNav_CurrentPageId(&g_OledService->nav), "heat");
  ExpectPicture("page");  // the point's value "21.5C", the first button focused
  Input(7);
  Input(7);  // focus on "Details" at y 90, 10 rows: scrolled to 90 + 10 - 64 = 36
  EXPECT_EQ(g_OledService->nav.focus, 2);
  EXPECT_EQ(g_OledService->nav.scroll, 36);
  ExpectPicture("page_scrolled");

  Press(100);  // follows the link
  EXPECT_STREQ(OledNav_CurrentPageId(&g_OledService->nav), "set");
}

TEST_F(DisplayRoad, HoldingTheButtonOnTheHomepageOpensThePinDial)
{
  RegisterPages();
  BringUp();
  Press(700);
  ASSERT_EQ(g_OledService->pinMode, 1);
  Input(8);  // four steps forward: 04
  Press(100);
  Input(0);  // one back: 03
  ExpectPicture("pin_dial");
}

TEST_F(DisplayRoad, TheSetupCodeOnTwoLines)
{
  BringUp();
  OledService_ShowSystemCode("7HQ4-K2M9-XR3T-8PLW", 120000);
  ExpectPicture("setup_code");
}

TEST_F(DisplayRoad, APanelThatStopsAnsweringIsSwitchedOffAfterFourFailedResults)
{
  BringUp();
  Settle();
  sim_.Send("drop 100000");
  ASSERT_TRUE(PumpUntil([&] { return panel_->presence == 0; }));
  ASSERT_TRUE(PumpUntil([&] { return panel_->state == SH1106_OFF; }));
  sim_.Send("drop 0");
  ASSERT_TRUE(PumpUntil([&] { return panel_->presence == 1 && panel_->state == SH1106_RUNNING; }));
}

}  // namespace
