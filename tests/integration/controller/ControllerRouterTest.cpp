// The real VornController in the console against the stand-in router and key server: it
// comes up, connects and registers its services, and the app client (sim/vorn-app) reaches
// its sessions through the router, encrypted and signed, and reads their answers, which
// cross the router encrypted too. "q" ends it cleanly.
#include "../cloud/CloudStandIns.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using cloud_test::ChildProcess;

// The MAC of "lo" is all zero: the device id of the controller the test starts.
constexpr const char* kDevice = "a3d1e733-0000-0000-0000-000000000000";

class ControllerRouter : public ::testing::Test {
protected:
  vorn_test::TempRoot root_;
  cloud_test::CloudStandIns standIns_{root_.base()};
  const uint16_t port_ = standIns_.port;
  const std::string& masterPublic_ = standIns_.masterPublic;
  std::string output_ = root_.base() + "/controller.out";
  pid_t controller_ = -1;
  int keys_ = -1;  // the controller's standard input
  std::string network_;

  void SetUp() override
  {
    // The controller trusts the same master key.
    ASSERT_TRUE(standIns_.MakeMaster({root_.root()}));
    ASSERT_TRUE(standIns_.StartRouter());
    ASSERT_TRUE(standIns_.StartServer()) << standIns_.server.Output();
    StartController();
    // The network id is the one the controller wrote into its new "config.json".
    ASSERT_TRUE(WaitUntil([this] { return ReadNetwork(); }, 10000)) << Log();
  }

  void TearDown() override
  {
    if (controller_ > 0) {
      kill(controller_, SIGKILL);
      waitpid(controller_, nullptr, 0);
    }
    if (keys_ >= 0) close(keys_);
    standIns_.server.Stop();
    standIns_.router.Stop();
  }

  // The program in its working folder (the test's), its log to a file, keys from a pipe.
  void StartController()
  {
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    const int out = open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const std::string path = vorn_test::BinaryPath("VornController");
    const std::string port = "rp-router-port=" + std::to_string(port_);
    controller_ = fork();
    if (controller_ == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
      close(in[1]);
      execl(path.c_str(), path.c_str(), "rp-router=127.0.0.1", port.c_str(), "mac-interface=lo", nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out);
    keys_ = in[1];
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

  static bool WaitUntil(const std::function<bool()>& done, uint64_t ms)
  {
    const uint64_t end = ChildProcess::RealNow() + ms;
    while (ChildProcess::RealNow() < end) {
      if (done()) return true;
      usleep(20000);
    }
    return false;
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

  // The core session's "Discover", with the network id from the home network's "Network",
  // watched on the router by a node that prints every message it sees.
  ChildProcess sniffer;
  const bool sniffing = access("/usr/bin/python3", X_OK) == 0;
  if (sniffing) {
    ASSERT_TRUE(sniffer.Start({"/usr/bin/python3", "-u", std::string(VORN_SOURCE_DIR) + "/sim/wcom_peer/wcom_peer.py",
                               "--sniff", "--connect", "127.0.0.1:" + std::to_string(port_)}));
    ASSERT_TRUE(sniffer.WaitFor("ready", 10000, nullptr)) << sniffer.Output();
  }
  const auto [coreStatus, core] = App("Core", "Discover", false);
  ASSERT_EQ(coreStatus, 0) << core;
  json_t* discover = json_loads(core.c_str(), 0, &error);
  ASSERT_NE(discover, nullptr) << core;
  EXPECT_EQ(json_integer_value(json_object_get(discover, "code")), 0) << core;
  const json_t* device = json_object_get(discover, "data");
  EXPECT_STREQ(json_string_value(json_object_get(device, "name")), "ZED01") << core;
  EXPECT_STREQ(json_string_value(json_object_get(json_object_get(device, "ownership"), "state")), "unowned") << core;
  json_decref(discover);
  if (sniffing) {
    // The answer crossed the router encrypted: every piece of it has the AES flag, and the
    // device's name is nowhere in its bytes.
    sniffer.Poll();
    std::string hexName;
    for (unsigned char c : std::string("ZED01")) {
      static const char digits[] = "0123456789abcdef";
      hexName += digits[c >> 4];
      hexName += digits[c & 15];
    }
    std::istringstream lines(sniffer.Output());
    int answerPieces = 0;
    for (std::string line; std::getline(lines, line);) {
      const bool answer = line.find(" type=9 ") != std::string::npos || line.find(" type=11 ") != std::string::npos;
      if (!answer || line.find("method=STRING(Discover)") == std::string::npos) continue;
      ++answerPieces;
      const size_t crypto = line.find(" crypto=");
      ASSERT_NE(crypto, std::string::npos) << line;
      EXPECT_TRUE(std::stoi(line.substr(crypto + 8)) & 4) << line;
      EXPECT_EQ(line.find(hexName), std::string::npos) << line;
    }
    EXPECT_GT(answerPieces, 0) << sniffer.Output();
  }

  // The log and progress sessions answer "status" with their state objects.
  for (const char* session : {"VLog", "Progress"}) {
    const auto [streamStatus, state] = App(session, "status");
    ASSERT_EQ(streamStatus, 0) << session << state;
    json_t* answer = json_loads(state.c_str(), 0, &error);
    EXPECT_EQ(json_integer_value(json_object_get(answer, "code")), 0) << state;
    EXPECT_TRUE(json_is_false(json_object_get(json_object_get(answer, "data"), "streaming"))) << state;
    json_decref(answer);
  }

  ASSERT_EQ(write(keys_, "q", 1), 1);
  int exitStatus = -1;
  EXPECT_TRUE(WaitUntil(
      [&] {
        int s = 0;
        if (waitpid(controller_, &s, WNOHANG) != controller_) return false;
        exitStatus = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
        return true;
      },
      5000));
  EXPECT_EQ(exitStatus, 0);
  controller_ = -1;
}

}  // namespace
