// The real VornController in the console against the stand-in router and key server: it
// comes up, connects and registers its services, and the app client (sim/vorn-app) reaches
// its sessions through the router, encrypted and signed. "q" ends it cleanly.
#include "CloudStandIns.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using vorn_test::ChildProcess;

// The MAC of "lo" is all zero: the device id of the controller the test starts.
constexpr const char* kDevice = "a3d1e733-0000-0000-0000-000000000000";

class ControllerRouter : public ::testing::Test {
protected:
  vorn_test::TempRoot root_;
  cloud_test::CloudStandIns standIns_{root_.base()};
  const uint16_t port_ = standIns_.port;
  const std::string& masterPublic_ = standIns_.masterPublic;
  std::string output_ = root_.base() + "/controller.out";
  ChildProcess controller_;  // keys from a pipe, its log to a file
  std::string network_;

  void SetUp() override
  {
    // The controller trusts the same master key.
    ASSERT_TRUE(standIns_.MakeMaster({root_.root()}));
    ASSERT_TRUE(standIns_.StartRouter());
    ASSERT_TRUE(standIns_.StartServer()) << standIns_.server.Output();
    StartController();
    // The network id is the one the controller wrote into its new "config.json".
    ASSERT_TRUE(vorn_test::WaitUntil([this] { return ReadNetwork(); }, 20000)) << Log();
  }

  void TearDown() override
  {
    controller_.Stop(SIGKILL);
    standIns_.server.Stop();
    standIns_.router.Stop();
  }

  // The program in its working folder (the test's).
  void StartController()
  {
    ChildProcess::Options options;
    options.outFile = output_;
    options.err = ChildProcess::kOut;
    ASSERT_TRUE(controller_.Start({vorn_test::BinaryPath("VornController"), "rp-router=127.0.0.1",
                                   "rp-router-port=" + std::to_string(port_), "mac-interface=lo"},
                                  options));
  }

  std::string Log() { return vorn_test::ReadFile(output_); }

  bool ReadNetwork()
  {
    json_error_t error;
    json_t* config = json_load_file("config.json", 0, &error);
    const char* text = json_string_value(json_object_get(config, "network"));
    // The text form "UUID(<uuid>)".
    if (text != nullptr && std::string(text).size() == 42) network_ = std::string(text).substr(5, 36);
    json_decref(config);
    return !network_.empty();
  }

  // Runs the app client; its exit status and the reply it printed. Without the network id
  // the app asks the controller's home network for it.
  std::pair<int, std::string> App(const std::string& session, const std::string& method, bool giveNetwork = true)
  {
    ChildProcess app;
    std::vector<std::string> argv = {vorn_test::BinaryPath("sim/vorn-app"),
                                     "--router",
                                     "127.0.0.1:" + std::to_string(port_),
                                     "--device",
                                     kDevice,
                                     "--session",
                                     session,
                                     "--keys",
                                     root_.base() + "/app",
                                     "--master",
                                     masterPublic_,
                                     "--timeout",
                                     "20",
                                     method};
    if (giveNetwork) argv.insert(argv.end() - 1, {"--network", network_});
    EXPECT_TRUE(app.Start(argv));
    const int status = app.Wait();
    app.Poll();
    return {status, app.Output()};
  }
};

std::vector<std::string> Names(const json_t* list)
{
  std::vector<std::string> names;
  size_t i;
  json_t* entry;
  json_array_foreach(list, i, entry) names.emplace_back(json_string_value(json_object_get(entry, "name")));
  return names;
}

TEST_F(ControllerRouter, TheAppListsTheServicesAndDiscoversTheDeviceThroughTheRouter)
{
  const auto [status, reply] = App("Services", "list");
  ASSERT_EQ(status, 0) << reply << Log();
  json_error_t error;
  json_t* list = json_loads(reply.c_str(), 0, &error);
  ASSERT_NE(list, nullptr) << reply;
  EXPECT_EQ(json_integer_value(json_object_get(list, "code")), 0) << reply;
  const json_t* data = json_object_get(list, "data");
  EXPECT_EQ(Names(data),
            (std::vector<std::string>{"VornController", "Hardware", "Calendar", "BNS", "Logics", "Oled", "Spotprice",
                                      "Weather", "Metrics", "Report", "Notification", "MCP", "Modbus", "Shelly"}))
      << reply;
  const json_t* first = json_array_get(data, 0);
  EXPECT_STREQ(json_string_value(json_object_get(first, "id")), "b3c99a29-8a48-4cd1-8236-475447509b44");
  EXPECT_STREQ(json_string_value(json_object_get(first, "icon")), "5881095");
  EXPECT_TRUE(json_is_true(json_object_get(first, "enabled")));
  json_decref(list);

  // The key server holds the app's key, master-signed, for the controller to check the
  // app's signatures with.
  const std::string appId = vorn_test::ReadFile(root_.base() + "/app/id").substr(0, 36);
  standIns_.server.Poll();
  EXPECT_NE(standIns_.server.Output().find("setpublickey " + appId), std::string::npos) << standIns_.server.Output();

  // The core session's "Discover", with the network id from the home network's "Network".
  const auto [coreStatus, core] = App("Core", "Discover", false);
  ASSERT_EQ(coreStatus, 0) << core;
  json_t* discover = json_loads(core.c_str(), 0, &error);
  ASSERT_NE(discover, nullptr) << core;
  EXPECT_EQ(json_integer_value(json_object_get(discover, "code")), 0) << core;
  const json_t* device = json_object_get(discover, "data");
  EXPECT_STREQ(json_string_value(json_object_get(device, "name")), "ZED01") << core;
  EXPECT_STREQ(json_string_value(json_object_get(json_object_get(device, "ownership"), "state")), "unowned") << core;
  json_decref(discover);

  // The log and progress sessions answer "status" with their state objects.
  for (const char* session : {"VLog", "Progress"}) {
    const auto [streamStatus, state] = App(session, "status");
    ASSERT_EQ(streamStatus, 0) << session << state;
    json_t* answer = json_loads(state.c_str(), 0, &error);
    EXPECT_EQ(json_integer_value(json_object_get(answer, "code")), 0) << state;
    EXPECT_TRUE(json_is_false(json_object_get(json_object_get(answer, "data"), "streaming"))) << state;
    json_decref(answer);
  }

  controller_.Type("q");
  EXPECT_EQ(controller_.WaitExit(20000), 0);
}

}  // namespace
