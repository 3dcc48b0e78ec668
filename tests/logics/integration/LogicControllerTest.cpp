// A logic application inside the controller program: a forked child runs VornController_Init
// and the main loop as the console mode does, against the stand-in router and key server.
// Once the "Logics" service has started the child registers a document whose decimal input
// feeds a page and the page an output; the app client writes the input point and reads the
// output point through the router.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../LogicsFixture.h"
#include "AppReply.h"
#include "ChildProcess.h"
#include "Libs/Args.h"
#include "CloudStandIns.h"
#include "Libs/Logics/LogicsService.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "TestSupport.h"
#include "VornController.h"
#include "core/VornCore.h"

namespace {

using logics_test::Block;
using logics_test::Input;
using vorn_test::ChildProcess;

// The MAC of "lo" is all zero: the device id of the controller.
constexpr const char* kDevice = "a3d1e733-0000-0000-0000-000000000000";
constexpr const char* kApp = "5a3c1e2d-0000-4000-8000-0000000000aa";

// In -> page (Temp -> Result) -> Out.
std::string PlantDocument()
{
  const std::string page =
      std::string(R"({"version":3,"name":"Page","block":[)") + Block(1, 4, R"("constant":{"Name":"Temp"})", 11) + "," +
      Block(2, 5, R"("constant":{"Name":"Result"},"input":[)" + Input("DEC", "Input", "Output", 1) + "]", 12) + "]}";
  return logics_test::Document(
      Block(1, 4, R"("constant":{"Scope":3,"Name":"In"})") + "," +
          Block(2, 0, R"("pageData":)" + page + R"(,"input":[)" + Input("DEC", "Temp", "Output", 1) + "]") + "," +
          Block(3, 5, R"("constant":{"Scope":3,"Name":"Out"},"input":[)" + Input("DEC", "Input", "Result", 2) + "]"),
      kApp, "Plant");
}

// The child: the controller's console loop; the registration's result goes to "registered".
[[noreturn]] void RunController(uint16_t port)
{
  std::freopen("controller.out", "w", stdout);
  std::freopen("controller.out", "a", stderr);
  const std::string portArg = "rp-router-port=" + std::to_string(port);
  const char* argv[] = {"VornController", "rp-router=127.0.0.1", portArg.c_str(), "mac-interface=lo"};
  Args_Init(4, const_cast<char**>(argv));
  VornController_Init();
  bool registered = false;
  for (;;) {
    VornCore_Work();
    if (!registered && g_LogicsService && g_LogicsService->service && g_LogicsService->service->started &&
        g_VirtualManager) {
      json_t* document = json_loads(PlantDocument().c_str(), 0, nullptr);
      const int result = LogicsService_RegisterLogic(kApp, "Plant", document);
      json_decref(document);
      vorn_test::WriteFile("registered", std::to_string(result));
      registered = true;
    }
  }
}

class LogicController : public ::testing::Test {
protected:
  vorn_test::TempRoot root_;
  cloud_test::CloudStandIns standIns_{root_.base()};
  vorn_test::ChildProcess controller_;
  std::string network_;

  void SetUp() override
  {
    ASSERT_TRUE(standIns_.MakeMaster({root_.root()}));
    ASSERT_TRUE(standIns_.StartRouter());
    ASSERT_TRUE(standIns_.StartServer()) << standIns_.server.Output();
    vorn_test::ChildProcess::Options options;
    options.in = options.out = vorn_test::ChildProcess::kInherit;
    const uint16_t port = standIns_.port;
    ASSERT_TRUE(controller_.Fork(
        [port]() -> int {
          RunController(port);
        },
        options));
    ASSERT_TRUE(vorn_test::WaitUntil([this] { return ReadNetwork(); }, 20000)) << Log();
  }
  void TearDown() override
  {
    controller_.Stop(SIGKILL);
    standIns_.server.Stop();
    standIns_.router.Stop();
  }

  static std::string Log() { return vorn_test::ReadFile("controller.out"); }

  bool ReadNetwork()
  {
    json_t* config = json_load_file("config.json", 0, nullptr);
    const char* text = json_string_value(json_object_get(config, "network"));
    if (text && std::string(text).size() == 42) network_ = std::string(text).substr(5, 36);
    json_decref(config);
    return !network_.empty();
  }

  // One request of the app client on the session "VirtualDevice": code and data.
  std::pair<int, json_t*> Point(const std::string& body)
  {
    ChildProcess app;
    EXPECT_TRUE(
        app.Start({vorn_test::BinaryPath("sim/vorn-app"), "--router", "127.0.0.1:" + std::to_string(standIns_.port),
                   "--device", kDevice, "--network", network_, "--session", "VirtualDevice", "--keys",
                   root_.base() + "/app", "--master", standIns_.masterPublic, "--timeout", "40", "point", body}));
    const int status = app.Wait();
    app.Poll();
    return vorn_test::AppReply(status, app.Output());
  }

  std::string Value(const char* name)
  {
    auto [code, data] = Point(std::string(R"({"cmd":"get","id":")") + kApp + "." + name + R"("})");
    const char* value = json_string_value(json_object_get(data, "value"));
    std::string text = code == 0 && value ? value : "";
    json_decref(data);
    return text;
  }
};

TEST_F(LogicController, AValueWrittenThroughTheRouterPassesThePageToTheOutputPoint)
{
  ASSERT_TRUE(vorn_test::WaitUntil([] { return vorn_test::ReadFile("registered") == "0"; }, 30000)) << Log();
  auto [written, reply] = Point(std::string(R"({"cmd":"write","id":")") + kApp + R"j(.In","value":"DOUBLE(12.5)"})j");
  EXPECT_EQ(written, 0) << Log();
  json_decref(reply);
  EXPECT_TRUE(vorn_test::WaitUntil([this] { return Value("Out") == "DOUBLE(12.5000)"; }, 20000)) << Log();
}

}  // namespace
