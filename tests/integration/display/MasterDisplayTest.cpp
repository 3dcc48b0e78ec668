// The display as the hardware service's start wires it: the board master opens
// "<root>/dev/ttyUSB3" (linked to the bridge stand-in's terminal) for the bridge, brings the
// panel up when it answers and feeds the knob to the "Oled" service, on the driven clock.
// The stand-in's RAM is rendered and compared with the reviewed pictures in golden/.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "PointBusFixture.h"
#include "ChildProcess.h"
#include "Libs/Hardware/HardwareMaster.h"
#include "Libs/Hardware/HardwareService.h"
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

class MasterDisplay : public points_test::PointBus {
protected:
  vorn_test::ChildProcess sim_;
  points_test::TestModel model_;
  HardwareService service_{};
  std::vector<json_t*> documents_;

  void SetUp() override
  {
    VORN_REQUIRE_PEER(vorn_test::PythonHas({"PIL"}), "/usr/bin/python3 with PIL (python3-pil)");
    PointBus::SetUp();
    ASSERT_EQ(Services_InitializeGlobal(), 0);
    ASSERT_EQ(OledService_Initialize(), 0);
    ASSERT_TRUE(sim_.Start({vorn_test::BinaryPath("sim/veltrum-bridge")}));
    std::string line;
    ASSERT_TRUE(sim_.ReadLine(&line, 5000));
    ASSERT_EQ(line.rfind("pty ", 0), 0u) << line;
    std::filesystem::create_directories(root_.device("/dev"));
    std::filesystem::create_symlink(line.substr(4), root_.device(g_Settings.displayBridgePort));
    ASSERT_EQ(HardwareService_Start(&service_), 0);
    ASSERT_NE(service_.master, nullptr);
  }
  void TearDown() override
  {
    HardwareService_Stop(&service_);
    OledService_Dispose();
    for (json_t* d : documents_)
      json_decref(d);
    sim_.Stop();
    if (g_Services) Services_DisposeGlobal();
    if (g_VirtualManager) PointBus::TearDown();
  }
  HardwareMaster* M() { return service_.master; }

  // One 10 ms step of the driven clock: passes go on while the line holds input or an
  // answer of the bridge is awaited (waiting on the line for it).
  void Pump()
  {
    uint64_t now = Now();
    for (int pass = 0; pass < 512; ++pass) {
      StateMachineWorker_Work(&now);
      int waiting = 0;
      const int fd = M()->displayPort.fd;
      if (fd < 0 || ioctl(fd, FIONREAD, &waiting) != 0) break;
      const bool answerDue = M()->bridge->state == I2C_Serial_RUNNING && M()->bridge->pendingAck.awaited;
      if (waiting == 0 && !answerDue) break;
      if (waiting == 0) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) == 0) break;
      }
    }
    clock_.advance(10);
  }
  bool PumpUntil(const std::function<bool()>& done, int realMs = 20000)
  {
    return vorn_test::WaitUntil(done, realMs, [&] {
      for (int i = 0; i < 20 && !done(); ++i)
        Pump();
    });
  }
  void PumpFor(uint64_t ms)
  {
    const uint64_t end = Now() + ms;
    ASSERT_TRUE(PumpUntil([&] { return Now() >= end; }));
  }
  void BringUp()
  {
    ASSERT_TRUE(PumpUntil([&] { return M()->bridge->state == I2C_Serial_WAITING; }));
    sim_.Send("hello");
    ASSERT_TRUE(PumpUntil([&] { return M()->driver->state == SH1106_RUNNING && M()->driver->presence == 1; }));
  }
  void Input(int value, const std::function<bool()>& arrived)
  {
    sim_.Send("input " + std::to_string(value));
    ASSERT_TRUE(PumpUntil(arrived));
  }
  void ExpectPicture(const std::string& name)
  {
    PumpFor(500);
    Display* canvas = M()->display;
    ASSERT_TRUE(PumpUntil([&] {
      return std::memcmp(canvas->buffer, canvas->shadow, sizeof(canvas->buffer)) == 0 && I2C_Serial_Ready(M()->bridge);
    }));
    const std::string dir = std::string(VORN_BINARY_DIR) + "/display-renders";
    std::filesystem::create_directories(dir);
    const std::string dump = dir + "/master_" + name + ".ram", png = dir + "/master_" + name + ".png";
    const size_t from = sim_.Output().size();
    sim_.Send("dump " + dump);
    ASSERT_TRUE(sim_.WaitFor("dumped " + dump, 5000, nullptr, from));
    const std::string render =
        "/usr/bin/python3 " + std::string(VORN_SOURCE_DIR) + "/tests/support/oled_render.py " + dump + " " + png;
    ASSERT_EQ(std::system(render.c_str()), 0) << render;
    const std::string golden = std::string(VORN_SOURCE_DIR) + "/tests/integration/display/golden/" + name + ".png";
    const std::string compare = "compare -metric AE " + golden + " " + png + " null: 2>/dev/null";
    EXPECT_EQ(std::system(compare.c_str()), 0) << "differs from " << golden << ": " << png;
  }
  // The display data bytes the panel took so far.
  long PanelBytes()
  {
    const size_t from = sim_.Output().size();
    sim_.Send("stats");
    if (!sim_.WaitFor("stats ", 5000, nullptr, from)) return -1;
    const std::string line = sim_.Output().substr(sim_.Output().find("stats ", from));
    const size_t at = line.find("bytes=");
    return at == std::string::npos ? -1 : std::stol(line.substr(at + 6));
  }
  void Page(const std::string& document)
  {
    json_t* page = points_test::Json(document);
    documents_.push_back(page);
    ASSERT_EQ(OledService_RegisterPage("b", page), 0);
  }
};

TEST_F(MasterDisplay, TheHomepageAndAPageWithAValueAppearAsTheKnobChoosesThem)
{
  ASSERT_NE(model_.Register(), nullptr);
  MakeDevice(kDevice, "boiler",
             R"j([{"name":"temp","type":10,"direction":1,"unit":"C","value":"FLOAT(21.5)"},)j"
             R"j({"name":"pump","type":9,"direction":1,"value":"BOOL(True)"}])j");
  Page(std::string(R"({"id":"heat","name":"Heating","pinnedToHome":true,)") + kIcon +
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
       R"({"type":"Text","x":2,"y":90,"text":"Details","link":"set"}]})");
  Page(std::string(R"({"id":"light","name":"Light","pinnedToHome":true,)") + kIcon + R"(,"elements":[]})");
  Page(std::string(R"({"id":"air","name":"Air","pinnedToHome":true,)") + kIcon + R"(,"elements":[]})");
  BringUp();
  EXPECT_EQ(g_OledService->driver, M()->driver);
  ExpectPicture("homepage");

  // The knob through the bridge: "Heating" is second in name order (Air, Heating, Light).
  Input(8, [] { return g_OledService->nav.homeSelection == 2; });
  Input(1, [] { return g_OledService->nav.homeSelection == 0; });
  Input(7, [] { return g_OledService->nav.homeSelection == 1; });
  Input(2, [] { return g_OledService->nav.pressStart != 0; });
  PumpFor(100);
  Input(3, [] { return OledNav_CurrentPageId(&g_OledService->nav) != nullptr; });
  EXPECT_STREQ(OledNav_CurrentPageId(&g_OledService->nav), "heat");
  ExpectPicture("page");  // the point's value "21.5C", the first button focused
}

TEST_F(MasterDisplay, TheSetupCodeAndAPanelThatComesBack)
{
  BringUp();
  OledService_ShowSystemCode("7HQ4-K2M9-XR3T-8PLW", 120000);
  ExpectPicture("setup_code");

  // The bridge restarts: the panel is detected and brought up again, and every byte of the
  // picture is written anew.
  const long before = PanelBytes();
  sim_.Send("hello");  // the bridge restarted; its announcement follows
  ASSERT_TRUE(PumpUntil([&] { return M()->bridge->state == I2C_Serial_WAITING; }));
  sim_.Send("hello");
  ASSERT_TRUE(PumpUntil([&] { return M()->driver->presence == 0; }));
  ASSERT_TRUE(PumpUntil([&] { return M()->driver->state == SH1106_RUNNING && M()->driver->presence == 1; }));
  ExpectPicture("setup_code");
  EXPECT_GE(PanelBytes() - before, 1024);
}

}  // namespace
