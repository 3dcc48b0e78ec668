// Enrollment of the real VornController: the program runs against the stand-in router and key
// server with the display bridge stand-in on "<root>/dev/ttyUSB3" and the fake GPIO lines. A
// press of the push-button opens the window; the test reads the setup code off the bridge's
// panel RAM, and the Python enrollment client (sim/enroll/router_prover.py) claims the device
// through the router with it, adds a second owner, proves an owner and sets the network, upon
// which the program restarts into the new network.
#include <gtest/gtest.h>
#include <jansson.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "../../ownership/OwnershipPeer.h"
#include "ChildProcess.h"
#include "CloudStandIns.h"
#include "GpioTree.h"
#include "Libs/Settings.h"
#include "OledCodeReader.h"
#include "TestSupport.h"
#include "VornController.h"
#include "Peers.h"

namespace {

using vorn_test::ChildProcess;

// The MAC of "lo" is all zero: the device id of the controller the test starts.
constexpr const char* kDevice = "a3d1e733-0000-0000-0000-000000000000";
constexpr const char* kClient = "c1000000-0000-4000-8000-0000000000e3";
constexpr const char* kOwnerOne = "0f000000-0000-4000-8000-0000000000e3";
constexpr const char* kOwnerTwo = "0f000000-0000-4000-8000-0000000000e4";
constexpr const char* kNetwork = "00112233445566778899aabbccddeeff";
constexpr int kLedWindow = 22;  // status LED 0

class ControllerEnroll : public ::testing::Test {
protected:
  vorn_test::TempRoot root_;
  cloud_test::CloudStandIns standIns_{root_.base()};
  GpioTree gpio_{root_};
  const std::string output_ = root_.base() + "/controller.out";
  ChildProcess bridge_, controller_, prover_;

  void SetUp() override
  {
    VORN_REQUIRE_PEER(vorn_test::PythonHas({"cryptography", "ecdsa"}),
                      "/usr/bin/python3 with python3-cryptography and python3-ecdsa");
    MakeKeys();
    ASSERT_TRUE(standIns_.MakeMaster({root_.root()}));
    for (int line : {VornController_BUTTON_GPIO, kLedWindow, 18, 23})
      gpio_.AddLine(line);
    ASSERT_TRUE(bridge_.Start({vorn_test::BinaryPath("sim/veltrum-bridge")}));
    std::string line;
    ASSERT_TRUE(bridge_.ReadLine(&line, 5000));
    ASSERT_EQ(line.rfind("pty ", 0), 0u) << line;
    std::filesystem::create_directories(root_.device("/dev"));
    std::filesystem::create_symlink(line.substr(4), root_.device(g_Settings.displayBridgePort));
    ASSERT_TRUE(standIns_.StartRouter());
    ASSERT_TRUE(standIns_.StartServer()) << standIns_.server.Output();
    ChildProcess::Options options;
    options.outFile = output_;
    options.err = ChildProcess::kOut;
    ASSERT_TRUE(controller_.Start({vorn_test::BinaryPath("VornController"), "rp-router=127.0.0.1",
                                   "rp-router-port=" + std::to_string(standIns_.port), "mac-interface=lo"},
                                  options));
    ASSERT_TRUE(standIns_.router.WaitFor("connected", 20000)) << Log();
  }

  void TearDown() override
  {
    prover_.Stop();
    controller_.Stop(SIGKILL);
    bridge_.Stop();
    standIns_.server.Stop();
    standIns_.router.Stop();
  }

  std::string Log() { return vorn_test::ReadFile(output_); }
  std::string Path(const std::string& name) const { return root_.base() + "/" + name; }

  // Two owner key pairs and their blobs.
  void MakeKeys()
  {
    const std::string tool = std::string(VORN_SOURCE_DIR) + "/sim/ownertrust/ownertrust.py";
    for (const char* name : {"one.pem", "two.pem"})
      ASSERT_EQ(ownership_test::Run({"/usr/bin/python3", tool, "key", Path(name), "--bits", "2048"}), 0);
    auto blob = [&](const char* key, const char* id, const char* out) {
      return std::string("[\"--key\",\"") + Path(key) + "\",\"--id\",\"" + id +
             "\",\"--mail\",\"o@example.com\",\"--type\",\"2\",\"--out\",\"" + Path(out) + "\"]";
    };
    vorn_test::WriteFile(Path("blobs.json"), "[" + blob("one.pem", kOwnerOne, "one.blob") + "," +
                                                 blob("two.pem", kOwnerTwo, "two.blob") + "]");
    ASSERT_EQ(ownership_test::Run({"/usr/bin/python3", tool, "blobs", Path("blobs.json")}), 0);
  }

  // The code the panel shows, read off the bridge's RAM. The bridge announces itself every 10 s
  // until the screen shows a code (an announcement before the program opened the line is
  // drained).
  std::string ShownCode()
  {
    vorn_test::OledCodeReader reader;
    std::string code;
    auto announce = std::chrono::steady_clock::now();
    const std::string dump = Path("panel.ram");
    vorn_test::WaitUntil(
        [&] {
          if (std::chrono::steady_clock::now() >= announce) {
            bridge_.Send("hello");
            announce += std::chrono::seconds(10);
          }
          bridge_.Poll();
          const size_t from = bridge_.Output().size();
          bridge_.Send("dump " + dump);
          if (!bridge_.WaitFor("dumped " + dump, 5000, nullptr, from)) return false;
          code = reader.Read(vorn_test::ReadFile(dump));
          return !code.empty();
        },
        30000);
    return code;
  }

  // A prover command: its "DONE" answer as JSON text.
  std::string Do(const std::string& command)
  {
    prover_.Poll();
    const size_t from = prover_.Output().size();
    prover_.Send(command);
    if (!prover_.WaitFor("DONE ", 60000, nullptr, from)) return "(no answer) " + prover_.Output().substr(from);
    const size_t at = prover_.Output().find("DONE ", from) + 5;
    prover_.WaitFor("\n", 5000, nullptr, at);
    const std::string line = prover_.Output().substr(at);
    return line.substr(0, line.find('\n'));
  }

  std::string ConfigNetwork()
  {
    json_error_t error;
    json_t* config = json_load_file("config.json", 0, &error);
    const char* text = json_string_value(json_object_get(config, "network"));
    const std::string network = text ? text : "";
    json_decref(config);
    return network;
  }
};

TEST_F(ControllerEnroll, TheCodeOnThePanelClaimsTheControllerThroughTheRouterAndTheNewNetworkRestartsIt)
{
  // A press opens the window (LED 0 blinks) once the ownership module is registered and its
  // state restored, a while after the start; a press before that is ignored, and another one
  // follows.
  ASSERT_EQ(gpio_.Read(kLedWindow, "value"), "0");
  ASSERT_TRUE(vorn_test::WaitUntil(
      [this] {
        gpio_.SetValue(VornController_BUTTON_GPIO, "1");
        usleep(200000);  // the press itself: held past the debounce time
        gpio_.SetValue(VornController_BUTTON_GPIO, "0");
        return vorn_test::WaitUntil([this] { return gpio_.Read(kLedWindow, "value") == "1"; }, 3000);
      },
      30000))
      << Log();
  std::string code = ShownCode();
  if (code.empty()) {
    bridge_.Send("stats");
    bridge_.WaitFor("stats ", 5000);
  }
  ASSERT_EQ(code.size(), 19u) << bridge_.Output() << Log();
  code.erase(std::remove(code.begin(), code.end(), '-'), code.end());

  ASSERT_TRUE(prover_.Start({"/usr/bin/python3", std::string(VORN_SOURCE_DIR) + "/sim/enroll/router_prover.py",
                             "--connect", "127.0.0.1:" + std::to_string(standIns_.port), "--code", code, "--device",
                             kDevice, "--id", kClient, "--timeout", "10"}));
  ASSERT_TRUE(prover_.WaitFor("ready", 10000)) << prover_.Output();
  EXPECT_EQ(Do("connect"), R"({"status": 0})") << Log();
  EXPECT_EQ(Do("claim " + Path("one.blob")), std::string(R"({"status": 0, "uuid": ")") + kOwnerOne + "\"}");
  EXPECT_EQ(Do("owner-add " + Path("two.blob")), std::string(R"({"status": 1, "uuid": ")") + kOwnerTwo + "\"}");
  EXPECT_EQ(Do(std::string("proof ") + kOwnerOne + " " + Path("one.pem")), R"({"status": 0})");

  // The network change restarts the program, which comes back on the new network.
  standIns_.router.Poll();
  const size_t before = standIns_.router.Output().size();
  EXPECT_EQ(Do(std::string("set-network ") + kNetwork), R"({"status": 0})") << Log();
  EXPECT_TRUE(standIns_.router.WaitFor("closed", 20000, nullptr, before)) << Log();
  EXPECT_TRUE(standIns_.router.WaitFor("connected", 20000, nullptr, before)) << Log();
  EXPECT_TRUE(
      vorn_test::WaitUntil([this] { return ConfigNetwork() == "UUID(00112233-4455-6677-8899-aabbccddeeff)"; }, 20000))
      << ConfigNetwork() << Log();
  EXPECT_TRUE(controller_.Running());
}

}  // namespace
