// The controller program as a forked child of the test: it runs VornController_Init and the
// main loop as the console mode does, against the stand-in router and key server that the
// fixture starts, with its output in "controller.out" of the test's tree. The child calls the
// test's step after every pass (to set up what only the running program can, such as an
// open calendar); the app client (sim/vorn-app) reaches the controller through the router.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdio>
#include <functional>
#include <string>
#include <utility>

#include "AppReply.h"
#include "CloudStandIns.h"
#include "Libs/Args.h"
#include "TestSupport.h"
#include "VornController.h"
#include "core/VornCore.h"
#include "core/VornCoreRuntime.h"

namespace vorn_test {

class ForkedController : public ::testing::Test {
protected:
  // The MAC of "lo" is all zero: the device id of the controller.
  static constexpr const char* kDevice = "a3d1e733-0000-0000-0000-000000000000";

  TempRoot root_;
  cloud_test::CloudStandIns standIns_{root_.base()};
  pid_t controller_ = -1;
  std::string network_;

  void SetUp() override
  {
    ASSERT_TRUE(standIns_.MakeMaster({root_.root()}));
    ASSERT_TRUE(standIns_.StartRouter());
    ASSERT_TRUE(standIns_.StartServer()) << standIns_.server.Output();
  }
  void TearDown() override
  {
    StopController();
    standIns_.server.Stop();
    standIns_.router.Stop();
  }

  // Forks the controller; returns once it has written its network id.
  void StartController(const std::function<void()>& step)
  {
    std::fflush(nullptr);
    controller_ = fork();
    if (controller_ == 0) Run(standIns_.port, step);
    ASSERT_GT(controller_, 0);
    ASSERT_TRUE(WaitUntil([this] { return ReadNetwork(); }, 20000)) << Log();
  }
  void StopController()
  {
    if (controller_ > 0) {
      kill(controller_, SIGKILL);
      waitpid(controller_, nullptr, 0);
      controller_ = -1;
    }
  }

  static std::string Log() { return ReadFile("controller.out"); }

  // One request of the app client: the reply's code and data (a new reference).
  std::pair<int, json_t*> App(const std::string& session, const std::string& method, const std::string& body)
  {
    ChildProcess app;
    EXPECT_TRUE(
        app.Start({BinaryPath("sim/vorn-app"), "--router", "127.0.0.1:" + std::to_string(standIns_.port), "--device",
                   kDevice, "--network", network_, "--session", session, "--keys", root_.base() + "/app", "--master",
                   standIns_.masterPublic, "--timeout", "40", method, body}));
    const int status = app.Wait();
    app.Poll();
    return AppReply(status, app.Output());
  }

private:
  [[noreturn]] static void Run(uint16_t port, const std::function<void()>& step)
  {
    std::freopen("controller.out", "a", stdout);
    std::freopen("controller.out", "a", stderr);
    const std::string portArg = "rp-router-port=" + std::to_string(port);
    const char* argv[] = {"VornController", "rp-router=127.0.0.1", portArg.c_str(), "mac-interface=lo"};
    Args_Init(4, const_cast<char**>(argv));
    VornController_Init();
    for (;;) {
      VornCore_Work();
      step();
    }
  }

  bool ReadNetwork()
  {
    json_t* config = json_load_file("config.json", 0, nullptr);
    const char* text = json_string_value(json_object_get(config, "network"));
    if (text && std::string(text).size() == 42) network_ = std::string(text).substr(5, 36);
    json_decref(config);
    return !network_.empty();
  }
};

}  // namespace vorn_test
