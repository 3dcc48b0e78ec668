// The real VornController (as tests/integration/controller starts it, with the stand-in router
// and key server) with two emulated Shelly devices, each on port 80 of a loopback address of
// its own: a Shelly Plus 1PM and a gen-1 Shelly 1 behind Digest credentials. The app client
// (sim/vorn-app) creates them on the point-bus session, switches their relays with point
// writes and reads the inputs the controller polls.
#include "../../hardware/shelly/ShellyEmulator.h"
#include "CloudStandIns.h"
#include "TestSupport.h"
#include "AppReply.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <csignal>
#include <string>
#include <utility>

namespace {

using vorn_test::ChildProcess;

// The MAC of "lo" is all zero: the controller's device id.
constexpr const char* kDevice = "a3d1e733-0000-0000-0000-000000000000";

class ShellyController : public ::testing::Test {
protected:
  vorn_test::TempRoot root_;
  cloud_test::CloudStandIns standIns_{root_.base()};
  std::string output_ = root_.base() + "/controller.out";
  ChildProcess controller_;

  void SetUp() override
  {
    ASSERT_TRUE(standIns_.MakeMaster({root_.root()}));
    ASSERT_TRUE(standIns_.StartRouter());
    ASSERT_TRUE(standIns_.StartServer()) << standIns_.server.Output();
    ChildProcess::Options options;
    options.outFile = output_;
    options.err = ChildProcess::kOut;
    ASSERT_TRUE(controller_.Start({vorn_test::BinaryPath("VornController"), "rp-router=127.0.0.1",
                                   "rp-router-port=" + std::to_string(standIns_.port), "mac-interface=lo"},
                                  options));
  }

  void TearDown() override
  {
    controller_.Stop(SIGKILL);
    standIns_.server.Stop();
    standIns_.router.Stop();
  }

  std::string Log() { return vorn_test::ReadFile(output_); }

  // One request of the app client on the point-bus session: the reply's code and data (a new
  // reference), or a code above 1000 when no reply came.
  std::pair<int, json_t*> Request(const std::string& method, const std::string& body)
  {
    ChildProcess app;
    EXPECT_TRUE(
        app.Start({vorn_test::BinaryPath("sim/vorn-app"), "--router", "127.0.0.1:" + std::to_string(standIns_.port),
                   "--device", kDevice, "--session", "VirtualDevice", "--keys", root_.base() + "/app", "--master",
                   standIns_.masterPublic, "--timeout", "40", method, body}));
    const int status = app.Wait();
    app.Poll();
    return vorn_test::AppReply(status, app.Output());
  }

  // A new SHELLY device from its data: its id, or "" when the request failed.
  std::string Create(const std::string& name, const std::string& data)
  {
    auto [code, summary] = Request("create", R"({"model":"SHELLY","name":")" + name + R"(","data":)" + data + "}");
    EXPECT_EQ(code, 0) << Log();
    const char* id = json_string_value(json_object_get(summary, "id"));
    const std::string text = id ? id : "";
    json_decref(summary);
    return text;
  }

  int Write(const std::string& point, const std::string& value)
  {
    auto [code, data] = Request("point", R"({"cmd":"write","id":")" + point + R"(","value":")" + value + "\"}");
    json_decref(data);
    return code;
  }

  std::string Read(const std::string& point)
  {
    auto [code, data] = Request("point", R"({"cmd":"get","id":")" + point + "\"}");
    const char* value = json_string_value(json_object_get(data, "value"));
    const std::string text = code == 0 && value ? value : "";
    json_decref(data);
    return text;
  }
};

TEST_F(ShellyController, PointWritesSwitchBothGenerationsAndTheirInputsArePolled)
{
  shelly_test::Emulator plus, gen1;
  ASSERT_TRUE(plus.Start(shelly_test::Address(2), "plus1pm", "C8F09E8A1B2C"));
  ASSERT_TRUE(gen1.Start(shelly_test::Address(3), "shelly1", "A4CF12F45A1B", "digest", "admin", "s3cret"));

  const std::string garage = Create("Garage", R"({"mac":"C8F09E8A1B2C","gen":2,"app":"Plus1PM",)"
                                              R"("model":"SNSW-001P16EU","ip":")" +
                                                  plus.address() + "\"}");
  ASSERT_FALSE(garage.empty());
  const std::string porch = Create("Porch", R"({"mac":"A4CF12F45A1B","type":"SHSW-1","auth_user":"admin",)"
                                            R"("auth_pass":"s3cret","ip":")" +
                                                gen1.address() + "\"}");
  ASSERT_FALSE(porch.empty());

  // A point write switches each relay with its generation's request, and the polled state
  // follows.
  EXPECT_EQ(Write(garage + ".switch0", "BOOL(true)"), 0);
  EXPECT_EQ(Write(porch + ".relay0", "BOOL(true)"), 0);
  ASSERT_TRUE(vorn_test::WaitUntil([&] { return plus.Count("AUTH GET /rpc/Switch.Set?id=0&on=true") == 1; }, 20000))
      << plus.Output() << Log();
  ASSERT_TRUE(vorn_test::WaitUntil([&] { return gen1.Count("AUTH GET /relay/0?turn=on") == 1; }, 20000))
      << gen1.Output() << Log();
  EXPECT_TRUE(vorn_test::WaitUntil([&] { return Read(garage + ".switch0_state") == "BOOL(True)"; }, 30000));
  EXPECT_TRUE(vorn_test::WaitUntil([&] { return Read(porch + ".relay0_state") == "BOOL(True)"; }, 30000));

  // Inputs changed on the devices reach their points.
  plus.Command("set apower 99.5");
  plus.Command("set input true");
  gen1.Command("set output false");  // switched at the device
  EXPECT_TRUE(vorn_test::WaitUntil([&] { return Read(garage + ".power0") == "FLOAT(99.50)"; }, 30000));
  EXPECT_TRUE(vorn_test::WaitUntil([&] { return Read(garage + ".input0") == "BOOL(True)"; }, 30000));
  EXPECT_TRUE(vorn_test::WaitUntil([&] { return Read(porch + ".relay0_state") == "BOOL(False)"; }, 30000));

  // Switched back off.
  EXPECT_EQ(Write(porch + ".relay0", "BOOL(false)"), 0);
  EXPECT_TRUE(vorn_test::WaitUntil([&] { return gen1.Count("AUTH GET /relay/0?turn=off") == 2; }, 20000))
      << gen1.Output();
  // The password went to no log line.
  EXPECT_EQ(Log().find("s3cret"), std::string::npos);

  // "q" ends it cleanly while polls are in flight (the sanitizer build fails on a leak).
  controller_.Type("q");
  EXPECT_EQ(controller_.WaitExit(30000), 0) << Log();
}

}  // namespace
