// The local run as a newcomer meets it, from a clean run folder: ./scripts/run starts the
// stand-ins and the program (built programs of this build, free ports), and each step is a
// ./scripts/app command a user types: the display's picture, the push-button key, the claim
// with the setup code the display shows, a share with a second app identity, an MCP client's
// tool list through the configuration ./scripts/mcp prints, a point value that a clean quit
// keeps for the next run, a stored alarm on that point (written with the owner's remote shell)
// that fires when the point passes its limit, a metric of the point's log, a point of the
// run's Modbus field device, a point read right after its set, the stored devices of a model
// a run lacks, and a software update from the run's download server.
#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "AppReply.h"
#include "ChildProcess.h"
#include "LocalZone.h"
#include "NetPeers.h"
#include "Peers.h"
#include "TestSupport.h"

namespace {

using vorn_test::ChildProcess;

constexpr const char* kRoom = "eeeeeeee-5555-4555-8555-000000000043";
constexpr const char* kMeter = "eeeeeeee-5555-4555-8555-000000000b05";  // the Modbus device
constexpr const char* kMetrics = "d6e86843-9806-4f5d-8dca-a9db067be64d";
constexpr int kLedWindow = 22;  // lit while the enrollment window is open
// The example bundle examples/plant and its logic.
constexpr const char* kPlantFolder = VORN_SOURCE_DIR "/examples/plant";
constexpr const char* kPlantBundle = "e8a3b1e0-0000-4000-8000-000000000001";
constexpr const char* kPlant = "e8a3b1e0-1061-4000-8000-000000000001";
constexpr const char* kCourt = "e8a3b1e0-0000-4000-8000-000000000104";         // its booking block's calendar
constexpr const char* kHeating = "e8a3b1e0-5c4e-4000-8000-000000000001";       // its weekly schedule
constexpr const char* kDemoCustomer = "c0c0c0c0-0000-4000-8000-000000000001";  // of the booking server
constexpr const char* kDemoCourt = "11111111-2222-4333-8444-555555555555";
// The second example, examples/warmup, its logic and its booking block's calendar.
constexpr const char* kWarmupFolder = VORN_SOURCE_DIR "/examples/warmup";
constexpr const char* kWarmupBundle = "e8a3b1e0-0000-4000-8000-000000000002";
constexpr const char* kWarmup = "e8a3b1e0-0616-4000-8000-000000000002";
constexpr const char* kWarmupCalendar = "e8a3b1e0-0000-4000-8000-000000000202";
constexpr const char* kWeather = "db065994-2082-4904-9381-ffdc428d8324";  // the services
constexpr const char* kSpotprice = "562a23a1-c255-4bc3-9736-7579831030db";

class NewcomerPath : public ::testing::Test {
protected:
  vorn_test::TempRoot temp_;
  const std::string run_ = temp_.base() + "/run";
  // The router's, the download store's, the forecast's, the prices', the Modbus field
  // device's, the booking server's and the software server's ports.
  const uint16_t port_ = net_test::FreePort(SOCK_STREAM), storePort_ = net_test::FreePort(SOCK_STREAM),
                 weatherPort_ = net_test::FreePort(SOCK_STREAM), pricePort_ = net_test::FreePort(SOCK_STREAM),
                 modbusPort_ = net_test::FreePort(SOCK_STREAM), bnsPort_ = net_test::FreePort(SOCK_STREAM),
                 softwarePort_ = net_test::FreePort(SOCK_STREAM);
  ChildProcess session_;  // ./scripts/run in its console

  void SetUp() override
  {
    VORN_REQUIRE_PEER(vorn_test::PythonHas({"cryptography", "ecdsa", "PIL"}),
                      "/usr/bin/python3 with python3-cryptography, python3-ecdsa and python3-pil");
  }
  void TearDown() override { session_.Stop(SIGTERM, 20000); }

  std::vector<std::string> Env() const
  {
    return {"VORN_RUN_DIR=" + run_,
            "VORN_RUN_BIN=" + std::string(VORN_BINARY_DIR),
            "VORN_RUN_ROUTER_PORT=" + std::to_string(port_),
            "VORN_RUN_STORE_PORT=" + std::to_string(storePort_),
            "VORN_RUN_WEATHER_PORT=" + std::to_string(weatherPort_),
            "VORN_RUN_PRICE_PORT=" + std::to_string(pricePort_),
            "VORN_RUN_MODBUS_PORT=" + std::to_string(modbusPort_),
            "VORN_RUN_BNS_PORT=" + std::to_string(bnsPort_),
            "VORN_RUN_SOFTWARE_PORT=" + std::to_string(softwarePort_)};
  }
  std::string Script(const char* name) const { return std::string(VORN_SOURCE_DIR) + "/scripts/" + name; }

  // ./scripts/run with the lab device model (or without), until the program is connected to
  // the router.
  void Run(bool lab = true)
  {
    ChildProcess::Options options;
    options.env = Env();
    options.err = ChildProcess::kOut;
    std::remove((run_ + "/router.log").c_str());  // a later run's router writes a new one
    std::vector<std::string> argv{Script("run"), "mac-interface=lo"};
    if (lab) argv.emplace_back("rp-dev=lab");
    ASSERT_TRUE(session_.Start(argv, options));
    ASSERT_TRUE(vorn_test::WaitUntil(
        [&] {
          session_.Poll();
          return vorn_test::ReadFile(run_ + "/router.log").find("connected") != std::string::npos &&
                 vorn_test::ReadFile(run_ + "/work/config.json").find("\"network\"") != std::string::npos;
        },
        60000))
        << session_.Output();
  }
  void Quit()
  {
    session_.Send("q");
    EXPECT_EQ(session_.WaitExit(30000), 0) << session_.Output();
  }

  // One ./scripts/app command: its exit status and standard output (with `errors`, its
  // standard error too).
  std::pair<int, std::string> App(const std::vector<std::string>& args, bool errors = false)
  {
    std::vector<std::string> argv{Script("app")};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess app;
    ChildProcess::Options options;
    options.env = Env();
    if (errors) options.err = ChildProcess::kOut;
    EXPECT_TRUE(app.Start(argv, options));
    const int status = app.WaitExit(150000);
    app.Poll();
    return {status, app.Output()};
  }
  // One ./scripts/app request: the reply's code and data (a new reference).
  std::pair<int, json_t*> Request(const std::vector<std::string>& args)
  {
    const auto [status, output] = App(args);
    return vorn_test::AppReply(status, output);
  }
  // One ./scripts/app request: the reply's code.
  int Code(const std::vector<std::string>& args)
  {
    auto [code, data] = Request(args);
    json_decref(data);
    return code;
  }
  std::string PointValue(const std::string& point)
  {
    auto [code, data] = Request({"--session", "VirtualDevice", "point", R"({"cmd":"get","id":")" + point + R"("})"});
    const char* value = json_string_value(json_object_get(data, "value"));
    const std::string text = code == 0 && value ? value : "";
    json_decref(data);
    return text;
  }
  bool SetRoom(const char* value)
  {
    auto [code, data] = Request({"--session", "VirtualDevice", "point",
                                 std::string(R"({"cmd":"set","id":")") + kRoom + R"(.t","value":")" + value + "\"}"});
    json_decref(data);
    return code == 0;
  }
  // The stored alarm's "alarming": 1 or 0, -1 when it is not read.
  int Alarming()
  {
    auto [code, data] = Request({"--session", "ALARMS", "read", R"({"id":"warm"})"});
    const json_t* alarming = json_object_get(data, "alarming");
    const int state = code == 0 && json_is_boolean(alarming) ? (json_is_true(alarming) ? 1 : 0) : -1;
    json_decref(data);
    return state;
  }
  // The processes whose working folder is the run's folder or one in it.
  std::vector<vorn_test::Proc> ProcessesOfRun() const
  {
    char real[PATH_MAX];
    if (!realpath(run_.c_str(), real)) return {};
    const std::string folder = real;
    std::vector<vorn_test::Proc> found;
    for (const vorn_test::Proc& p : vorn_test::Processes()) {
      char cwd[PATH_MAX];
      const ssize_t n = readlink(("/proc/" + std::to_string(p.pid) + "/cwd").c_str(), cwd, sizeof cwd - 1);
      if (n <= 0 || p.state == 'Z') continue;
      const std::string at(cwd, size_t(n));
      if (at == folder || at.rfind(folder + "/", 0) == 0) found.push_back(p);
    }
    return found;
  }
  // Whether the program logs the text within 90 s: on the console at once, in its log file at
  // the file's next flush (every 30 s).
  bool Logged(const std::string& text)
  {
    return vorn_test::WaitUntil(
        [&] {
          session_.Poll();
          return session_.Output().find(text) != std::string::npos ||
                 vorn_test::ReadFile(run_ + "/work/V_cur.log").find(text) != std::string::npos;
        },
        90000);
  }
  bool WindowLit()
  {
    return vorn_test::ReadFile(run_ + "/root/sys/class/gpio/gpio" + std::to_string(kLedWindow) + "/value")
               .rfind('1', 0) == 0;
  }
  // "b" in the console presses the button; it opens the window once the ownership module is
  // up, a while after the start (an earlier press is ignored, and another follows).
  void PressUntilTheWindowOpens()
  {
    ASSERT_TRUE(vorn_test::WaitUntil(
        [&] {
          session_.Send("b");
          return vorn_test::WaitUntil([&] { return WindowLit(); }, 3000);
        },
        30000))
        << session_.Output();
  }
  // The setup code `screen` reads off the display ("XXXX-XXXX-XXXX-XXXX"), "" when none.
  std::string ShownCode()
  {
    const auto [shown, screen] = App({"screen"});
    const std::string code = screen.substr(screen.find('\n') + 1);
    return shown == 0 && code.size() == 20 ? code.substr(0, 19) : "";
  }
  // The display draws the code with its next picture, a moment after the window's LED lights
  // (longer on a loaded machine): it is looked at until it shows one.
  void PressUntilTheCodeShows()
  {
    PressUntilTheWindowOpens();
    ASSERT_TRUE(vorn_test::WaitUntil([&] { return !ShownCode().empty(); }, 60000)) << session_.Output();
  }
  // A started run whose controller the app has claimed (its key the verified owner).
  void RunClaimed()
  {
    Run();
    ASSERT_NO_FATAL_FAILURE(PressUntilTheCodeShows());
    const auto [claimed, claim] = App({"claim"});
    ASSERT_EQ(claimed, 0) << claim << session_.Output();
  }
  // A point of the example bundle's logic: written, or its value read.
  bool WritePlant(const char* point, const std::string& value)
  {
    auto [code, data] =
        Request({"--session", "VirtualDevice", "point",
                 std::string(R"({"cmd":"write","id":")") + kPlant + "." + point + R"(","value":")" + value + "\"}"});
    json_decref(data);
    return code == 0;
  }
  std::string Plant(const char* point) { return PointValue(std::string(kPlant) + "." + point); }
  // The ids of "Bundles" "list".
  std::string Bundles()
  {
    auto [code, list] = Request({"--session", "Bundles", "list"});
    std::string ids;
    size_t i;
    json_t* entry;
    json_array_foreach(list, i, entry) ids += std::string(json_string_value(json_object_get(entry, "id")) ?: "") + " ";
    json_decref(list);
    return code == 0 ? ids : "";
  }
};

TEST_F(NewcomerPath, RunClaimShareMcpPointAlarmMetricAndModbus)
{
  Run();
  // The display comes up; no setup code before the button is pressed.
  auto [shown, screen] = App({"screen"});
  EXPECT_EQ(shown, 0) << screen;
  EXPECT_NE(screen.find("shows no setup code"), std::string::npos) << screen;
  struct stat png {};
  EXPECT_EQ(stat((run_ + "/screen.png").c_str(), &png), 0);
  EXPECT_GT(png.st_size, 0);

  ASSERT_NO_FATAL_FAILURE(PressUntilTheCodeShows());

  // The claim makes the app's key the verified owner: owner-only requests answer.
  const auto [claimed, claim] = App({"claim"});
  ASSERT_EQ(claimed, 0) << claim << session_.Output();
  auto [listed, list] = App({"--session", "OwnerTrust", "share", R"({"cmd":"list"})"});
  EXPECT_EQ(listed, 0) << list;
  EXPECT_NE(list.find(R"("grants":[])"), std::string::npos) << list;

  // A share to a second app identity, which enrolls as its recipient.
  const std::string friendKeys = temp_.base() + "/friend";
  const auto [shared, share] = App({"share", friendKeys});
  ASSERT_EQ(shared, 0) << share;
  EXPECT_EQ(share.find("\"result\":-"), std::string::npos) << share;
  const std::string recipient = vorn_test::ReadFile(friendKeys + "/id").substr(0, 36);
  std::tie(listed, list) = App({"--session", "OwnerTrust", "share", R"({"cmd":"list"})"});
  EXPECT_NE(list.find("\"recipient\":\"" + recipient + "\""), std::string::npos) << list;
  EXPECT_NE(list.find("\"enrolled\":true"), std::string::npos) << list;
  // The recipient is no owner.
  EXPECT_EQ(App({"--keys", friendKeys, "--session", "OwnerTrust", "share", R"({"cmd":"list"})"}).first, 3);

  // ./scripts/mcp prints the configuration an MCP client starts the bridge with; through it,
  // the client lists the controller's tools.
  ChildProcess mcp;
  ChildProcess::Options env;
  env.env = Env();
  ASSERT_TRUE(mcp.Start({Script("mcp")}, env));
  ASSERT_EQ(mcp.WaitExit(120000), 0) << mcp.Output();
  json_error_t error;
  json_t* config = json_loads(mcp.Output().c_str(), 0, &error);
  const json_t* server = json_object_get(json_object_get(config, "mcpServers"), "vorn");
  ASSERT_TRUE(json_is_string(json_object_get(server, "command"))) << mcp.Output();
  std::vector<std::string> bridgeArgv{json_string_value(json_object_get(server, "command"))};
  size_t i;
  json_t* arg;
  json_array_foreach(json_object_get(server, "args"), i, arg) bridgeArgv.emplace_back(json_string_value(arg));
  json_decref(config);
  ChildProcess bridge;
  ASSERT_TRUE(bridge.Start(bridgeArgv));
  bridge.Send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26",)"
              R"("capabilities":{},"clientInfo":{"name":"newcomer","version":"1"}}})");
  bridge.Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  bridge.Send(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  EXPECT_TRUE(bridge.WaitFor(R"("id":2,"result":{"tools":[)", 60000)) << bridge.Output();
  EXPECT_NE(bridge.Output().find(R"("name":"list_points")"), std::string::npos);
  bridge.Stop();

  // A value set from the app is kept through a clean quit; the point logs every second.
  ASSERT_TRUE(vorn_test::WaitUntil(
      [&] {
        return App({"--session", "VirtualDevice", "create",
                    std::string(R"({"model":"RPLAB","id":")") + kRoom +
                        R"j(","name":"Room","data":{"points":[{"name":"t","type":10,"value":"FLOAT(30)","logInterval":1000}]}})j"})
                   .first == 0;
      },
      20000));
  EXPECT_TRUE(SetRoom("FLOAT(22.5)"));
  // An alarm on the point, stored in the working folder through the owner's remote shell; the
  // controller loads stored alarms at its start.
  auto [ran, shell] =
      Request({"--session", "BASH", "run",
               std::string(R"({"cmd":"mkdir -p alarms && cat >alarms/warm.alarm <<E\n)") +
                   R"({\"title\":\"Room too warm\",\"conditions\":{\"logic\":\"AND\",\"conditions\":[)" +
                   R"({\"point\":\")" + kRoom + R"(.t\",\"operator\":\">\",\"value\":\"FLOAT(25)\"}]}}\nE"})"});
  EXPECT_EQ(ran, 0);
  EXPECT_STREQ(json_string_value(json_object_get(shell, "status")), "ok");
  json_decref(shell);
  Quit();
  Run();
  std::string value;
  EXPECT_TRUE(vorn_test::WaitUntil([&] { return !(value = PointValue(std::string(kRoom) + ".t")).empty(); }, 30000));
  EXPECT_EQ(value, "FLOAT(22.50)");

  // The alarm is loaded and quiet at 22.5; it fires once the room passes 25.
  EXPECT_EQ(Alarming(), 0);
  EXPECT_TRUE(SetRoom("FLOAT(26)"));
  EXPECT_TRUE(vorn_test::WaitUntil([&] { return Alarming() == 1; }, 30000));

  // A metric of the point's log: the highest value of each 5-second slot.
  auto [enabled, none] = Request({"--session", "Services", "enable", std::string(R"({"id":")") + kMetrics + "\"}"});
  EXPECT_EQ(enabled, 0);
  json_decref(none);
  auto [created, metric] = Request(
      {"--session", "Metrics", "create",
       std::string(R"({"name":"Room max","interval":5000,"pollInterval":1000,"sources":[{"id":"t","source":")") +
           kRoom + R"j(.t"}],"expression":"max(t)"})j"});
  EXPECT_EQ(created, 0);
  EXPECT_TRUE(json_is_true(json_object_get(metric, "ok"))) << created;
  json_decref(metric);
  double computed = -1;
  EXPECT_TRUE(vorn_test::WaitUntil(
      [&] {
        auto [code, list] = Request({"--session", "Metrics", "list"});
        const json_t* last = json_object_get(json_array_get(list, 0), "lastValue");
        if (code == 0 && json_is_number(last)) computed = json_number_value(last);
        json_decref(list);
        return computed >= 0;
      },
      60000));
  EXPECT_DOUBLE_EQ(computed, 26.0);

  // The run's Modbus field device, polled by a daemon the controller starts: input register 0
  // (215) in tenths.
  auto [made, meter] = Request(
      {"--session", "VirtualDevice", "create",
       std::string(R"({"model":"MBS","id":")") + kMeter +
           R"(","name":"Meter","data":{"type":"master","tcp_host":"127.0.0.1","tcp_port":)" +
           std::to_string(modbusPort_) +
           R"j(,"points":[{"name":"temperature","type":10,"direction":1,"value":"FLOAT(0)","modbus_function":4,"modbus_address":0,"scale":0.1}]}})j"});
  EXPECT_EQ(made, 0);
  json_decref(meter);
  EXPECT_TRUE(vorn_test::WaitUntil(
      [&] { return (value = PointValue(std::string(kMeter) + ".temperature")) == "FLOAT(21.50)"; }, 30000))
      << value;
  Quit();
}

// Without a terminal (a pipe, nohup, CI) the run ends with the program and stops every
// process it started; none keeps the run's lock, so the next run starts.
TEST_F(NewcomerPath, ARunWithoutATerminalLeavesNoProcessAndTheNextRunStarts)
{
  ChildProcess once;
  ChildProcess::Options options;
  options.env = Env();
  options.in = ChildProcess::kNull;
  options.err = ChildProcess::kOut;
  ASSERT_TRUE(once.Start({Script("run"), "mac-interface=lo", "help"}, options));
  EXPECT_EQ(once.WaitExit(120000), 0) << once.Output();
  EXPECT_NE(once.Output().find("usage: VornController"), std::string::npos) << once.Output();
  // A clean root's first run makes the test master key and says what the id it prints is.
  EXPECT_FALSE(std::regex_search(once.Output(), std::regex("(^|\n)[0-9a-f-]{36}\n"))) << once.Output();
  EXPECT_NE(once.Output().find("run: its id is "), std::string::npos) << once.Output();
  std::string left;
  for (const vorn_test::Proc& p : ProcessesOfRun()) {
    left += std::to_string(p.pid) + " " + p.name + "\n";
    kill(p.pid, SIGKILL);  // so that a failure here leaves nothing behind
  }
  EXPECT_EQ(left, "");
  Run();
  // The lock is the script's alone: none of its children holds the lock file open.
  char real[PATH_MAX];
  ASSERT_TRUE(realpath((run_ + "/.lock").c_str(), real));
  std::string holders;
  for (const vorn_test::Proc& p : ProcessesOfRun()) {
    if (p.pid == session_.Pid()) continue;
    std::error_code error;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(p.pid) + "/fd", error)) {
      if (std::filesystem::read_symlink(fd.path(), error) == real) holders += p.name + " ";
    }
  }
  EXPECT_EQ(holders, "");
  Quit();
}

// Ctrl-C in the run's console asks the program to quit as "q" does: a value set just before
// is kept for the next run.
TEST_F(NewcomerPath, CtrlCKeepsAValueSetJustBefore)
{
  Run();
  ASSERT_TRUE(vorn_test::WaitUntil(
      [&] {
        return App({"--session", "VirtualDevice", "create",
                    std::string(R"({"model":"RPLAB","id":")") + kRoom +
                        R"j(","name":"Room","data":{"points":[{"name":"t","type":10,"value":"FLOAT(30)"}]}})j"})
                   .first == 0;
      },
      20000));
  EXPECT_TRUE(SetRoom("FLOAT(23.5)"));
  session_.Signal(SIGINT);
  EXPECT_EQ(session_.WaitExit(30000), 130) << session_.Output();
  Run();
  std::string value;
  EXPECT_TRUE(vorn_test::WaitUntil([&] { return !(value = PointValue(std::string(kRoom) + ".t")).empty(); }, 30000));
  EXPECT_EQ(value, "FLOAT(23.50)");
  Quit();
}

// A "set" on a device the app made with the lab model shows in the next "get". A run without
// the lab model leaves that device unloaded and its log names it; a request for one of its
// points is answered by nobody, and the app says so at its time-out.
TEST_F(NewcomerPath, ASetShowsAtOnceAndARunWithoutTheLabModelNamesItsDevices)
{
  Run();
  ASSERT_TRUE(vorn_test::WaitUntil(
      [&] {
        return App({"--session", "VirtualDevice", "create",
                    std::string(R"({"model":"RPLAB","id":")") + kRoom +
                        R"j(","name":"Room","data":{"points":[{"name":"t","type":10,"value":"FLOAT(30)"}]}})j"})
                   .first == 0;
      },
      20000));
  EXPECT_TRUE(SetRoom("FLOAT(21.5)"));
  EXPECT_EQ(PointValue(std::string(kRoom) + ".t"), "FLOAT(21.50)");
  Quit();

  Run(false);
  const std::string named =
      std::string("VirtualManager: stored device virtual/") + kRoom + ".RPLAB is not loaded: no model \"RPLAB\"";
  EXPECT_TRUE(Logged(named)) << session_.Output();
  const auto [status, said] = App({"--timeout", "5", "--session", "VirtualDevice", "point",
                                   std::string(R"({"cmd":"get","id":")") + kRoom + R"(.t"})"},
                                  true);
  EXPECT_EQ(status, 1) << said;
  EXPECT_NE(said.find(std::string("no controller answered for device ") + kRoom), std::string::npos) << said;
  Quit();
}

// The example bundle on an unclaimed controller: `bundle` signs it and, since only an owner
// uploads, puts it into the bundles folder, which the next start installs; its logic inverts
// the point "In" into "Out". Its booking block's point follows an event committed to its
// calendar, its weekly schedule's point an item written to the schedule, and the calendar,
// connected to the run's booking server, gets a booking that turns the point on. Given the
// place and the price area, its weather and price blocks show the stand-ins' values; the price
// stand-in makes its days in the controller's zone.
TEST_F(NewcomerPath, TheExampleBundleFollowsItsCalendarScheduleAndBookings)
{
  Run();
  // The controller is given this machine's zone, the rule at the end of /etc/localtime.
  std::string rule = vorn_test::ReadFile("/etc/localtime");
  rule.erase(rule.find_last_not_of('\n') + 1);
  rule.erase(0, rule.rfind('\n') + 1);
  EXPECT_NE(session_.Output().find("run: the controller's time zone: none configured"), std::string::npos);
  std::string zone;
  EXPECT_TRUE(vorn_test::WaitUntil(
      [&] {
        json_error_t error;
        json_t* config = json_load_file((run_ + "/work/config.json").c_str(), 0, &error);
        const char* tz = json_string_value(json_object_get(json_object_get(config, "timezone"), "TZ"));
        zone = tz ? tz : "";
        json_decref(config);
        return !zone.empty();
      },
      60000))
      << session_.Output();
  EXPECT_EQ(zone, rule);
  // The price stand-in is given the same zone, in which it makes its days.
  EXPECT_EQ(vorn_test::ReadFile(run_ + "/standins/prices/zone"), rule + "\n");
  const auto [bundled, told] = App({"bundle", kPlantFolder});
  ASSERT_EQ(bundled, 0) << told;
  EXPECT_NE(told.find("bundles folder"), std::string::npos) << told;
  Quit();
  Run();
  EXPECT_NE(Bundles().find(kPlantBundle), std::string::npos) << session_.Output();
  std::string value;
  EXPECT_TRUE(vorn_test::WaitUntil([&] { return (value = Plant("Out")) == "BOOL(True)"; }, 30000)) << value;
  ASSERT_TRUE(WritePlant("In", "BOOL(true)"));
  EXPECT_TRUE(vorn_test::WaitUntil([&] { return (value = Plant("Out")) == "BOOL(False)"; }, 30000)) << value;

  // Weather and prices: the services keep no settings of their own and say so; the place and
  // the price area are the controller's, written with "Write". Their values are read
  // at the end.
  const auto [refused, why] = App({"--session", "Weather", "write_config", R"({"lat":59.33})"});
  EXPECT_EQ(refused, 3);
  EXPECT_NE(why.find("keeps no settings of its own"), std::string::npos) << why;
  EXPECT_EQ(Code({"Write", R"({"location":{"lat":59.33,"lon":18.07},"area":3})"}), 0);
  for (const char* service : {kWeather, kSpotprice})
    EXPECT_EQ(Code({"--session", "Services", "enable", std::string(R"({"id":")") + service + "\"}"}), 0);

  // An all-day event every day, its UID the file name's stem, then its removal.
  const auto commit = [&](const char* txid, const std::string& op) {
    return Code({"--session", "Calendar", "commit",
                 std::string(R"({"id":")") + kCourt + R"(","txid":")" + txid + R"(","ops":[)" + op + "]}"});
  };
  EXPECT_EQ(
      commit("open-day", R"({"op":"put","name":"open-day.ics","ics":"BEGIN:VCALENDAR\r\nVERSION:2.0\r\n)"
                         R"(PRODID:-//Example//EN\r\nBEGIN:VEVENT\r\nUID:open-day\r\nDTSTAMP:20260101T000000Z\r\n)"
                         R"(DTSTART:20260101T000000Z\r\nDTEND:20260102T000000Z\r\nRRULE:FREQ=DAILY\r\n)"
                         R"(SUMMARY:Open day\r\nX-VORN-HEAT:20\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"})"),
      0);
  EXPECT_TRUE(vorn_test::WaitUntil([&] { return (value = Plant("Booked")) == "BOOL(True)"; }, 30000)) << value;
  EXPECT_EQ(Plant("BookedSetpoint"), "DOUBLE(20.0000)");
  EXPECT_EQ(commit("open-day-removed", R"({"op":"remove","name":"open-day.ics"})"), 0);
  EXPECT_TRUE(vorn_test::WaitUntil([&] { return (value = Plant("Booked")) == "BOOL(False)"; }, 30000)) << value;

  // A weekly item of every day, all day long, then none.
  const auto schedule = [&](const std::string& items) {
    return Code({"--session", "wSchedulesV2", "write",
                 std::string(R"({"uuid":")") + kHeating + R"(","version":2,"items":[)" + items + "]}"});
  };
  EXPECT_EQ(Plant("Fan"), "BOOL(False)");
  EXPECT_EQ(schedule(R"({"uuid":"e8a3b1e0-17e0-4000-8000-000000000001","title":"Every day","startDate":"2026-01-01",)"
                     R"("endDate":"2036-12-31","outputs":["Fan"],"value":{"enabled":true,"value":21},"repeat":{)"
                     R"("type":"week","every":1,"days":["mon","tue","wed","thu","fri","sat","sun"],)"
                     R"("time":[{"start":"00:00:00","end":"23:59:59"}]}})"),
            0);
  EXPECT_TRUE(vorn_test::WaitUntil([&] { return (value = Plant("Fan")) == "BOOL(True)"; }, 30000)) << value;
  EXPECT_EQ(schedule(""), 0);
  EXPECT_TRUE(vorn_test::WaitUntil([&] { return (value = Plant("Fan")) == "BOOL(False)"; }, 30000)) << value;
  // A "once" item in this machine's local time, which is now the controller's.
  const auto local = [](time_t at, const char* format) {
    std::tm tm{};
    localtime_r(&at, &tm);
    char text[16];
    std::strftime(text, sizeof text, format, &tm);
    return std::string(text);
  };
  const vorn_test::LocalZone machine(rule.c_str());
  const time_t start = time(nullptr) + 8, end = start + 10;
  EXPECT_EQ(schedule(R"({"uuid":"e8a3b1e0-17e0-4000-8000-000000000002","title":"Once","startDate":")" +
                     local(start, "%Y-%m-%d") + R"(","endDate":")" + local(end, "%Y-%m-%d") +
                     R"(","outputs":["Fan"],"value":{"enabled":true,"value":21},"repeat":{"type":"once","time":{)"
                     R"("start":")" +
                     local(start, "%H:%M:%S") + R"(","end":")" + local(end, "%H:%M:%S") + R"("}}})"),
            0);
  EXPECT_TRUE(vorn_test::WaitUntil([&] { return (value = Plant("Fan")) == "BOOL(True)"; }, 30000)) << value;
  EXPECT_TRUE(vorn_test::WaitUntil([&] { return (value = Plant("Fan")) == "BOOL(False)"; }, 30000)) << value;

  // A booking of the demo customer's court running now; the "BNS" service is given the run's
  // provider entry and the calendar is connected to the court.
  const long now = static_cast<long>(time(nullptr));
  vorn_test::WriteFile(run_ + "/bns/bookings.json",
                       std::string(R"([{"id":"b0000000-0000-4000-8000-000000000001","resource":")") + kDemoCourt +
                           R"(","start":)" + std::to_string(now - 60) + R"(,"end":)" + std::to_string(now + 3600) +
                           R"(,"heat":21,"title":"Match"}])");
  std::string provider = vorn_test::ReadFile(run_ + "/bns/provider.json");
  provider.erase(provider.find_last_not_of('\n') + 1);
  EXPECT_EQ(Code({"--session", "BNS", "write_config", R"({"providers":[)" + provider + "]}"}), 0);
  EXPECT_EQ(Code({"--session", "Calendar", "connect",
                  std::string(R"({"id":")") + kCourt + R"(","provider":"demo","customer":")" + kDemoCustomer +
                      R"(","resources":[")" + kDemoCourt + R"("]})"}),
            0);
  EXPECT_TRUE(vorn_test::WaitUntil([&] { return (value = Plant("Booked")) == "BOOL(True)"; }, 60000)) << value;
  EXPECT_EQ(Plant("BookedSetpoint"), "DOUBLE(21.0000)");

  // Weather and prices, which the services then fetch: the forecast stand-in's temperature now
  // is 10.0; the price stand-in makes up every day's prices.
  EXPECT_TRUE(vorn_test::WaitUntil([&] { return (value = Plant("OutdoorTemperature")) == "DOUBLE(10.0000)"; }, 120000))
      << value;
  EXPECT_TRUE(
      vorn_test::WaitUntil([&] { return !(value = Plant("Price")).empty() && value != "DOUBLE(0.0000)"; }, 120000))
      << value;
  Quit();
  // The price stand-in's days are the controller's: of the days it fetched (today at once, the
  // past ones one by one), none had a price outside the day asked for. The quit flushed the log.
  const std::string log = vorn_test::ReadFile(run_ + "/work/V_cur.log");
  EXPECT_NE(log.find("Spotprice: Change in area-code detected! Forcing a poll..."), std::string::npos) << log;
  EXPECT_EQ(log.find("lies outside the day requested"), std::string::npos) << log;
}

// An owner's upload: `bundle` puts the signed archive into the file-transfer stand-in's store
// through a slot it hands out and gives "Bundles" "create" its url; a url the store refuses
// fails with one log line that names the reason.
TEST_F(NewcomerPath, AnOwnerUploadsTheExampleBundle)
{
  ASSERT_NO_FATAL_FAILURE(RunClaimed());
  const auto [bundled, told] = App({"bundle", kPlantFolder});
  ASSERT_EQ(bundled, 0) << told << session_.Output();
  EXPECT_NE(told.find(R"("state":"ready")"), std::string::npos) << told;
  EXPECT_NE(Bundles().find(kPlantBundle), std::string::npos);
  std::string value;
  ASSERT_TRUE(WritePlant("In", "BOOL(true)"));
  EXPECT_TRUE(vorn_test::WaitUntil([&] { return (value = Plant("Out")) == "BOOL(False)"; }, 30000)) << value;

  // The stored archive's url with a key the store refuses: the upload fails with code 11 and
  // the controller's log names the reason, without the key.
  std::string stored;
  for (const auto& entry : std::filesystem::directory_iterator(run_ + "/store"))
    if (entry.path().extension() == ".keys") stored = entry.path().stem().string();
  ASSERT_EQ(stored.size(), 32u);
  const std::string url = "http://127.0.0.1:" + std::to_string(storePort_) + "/store/" + stored;
  std::string failed;
  EXPECT_TRUE(vorn_test::WaitUntil(
      [&] {
        failed = App({"--session", "Bundles", "create", R"({"url":")" + url + R"(?key=0badc0de","size":1})"}).second;
        return failed.find("working") == std::string::npos;
      },
      30000));
  EXPECT_NE(failed.find(R"("state":"failed","code":11)"), std::string::npos) << failed;
  std::string log;
  EXPECT_TRUE(vorn_test::WaitUntil(
      [&] {
        log = vorn_test::ReadFile(run_ + "/work/V_cur.log");
        return log.find("upload: download of \"" + url + "\" failed (11): HTTP status 403 Forbidden") !=
               std::string::npos;
      },
      10000))
      << log;
  EXPECT_EQ(log.find("0badc0de"), std::string::npos);
  Quit();
}

// The second example, optimum start: its logic reads the room on the board's first analog
// input and heats through its first analog output; the MCU stand-in's room model couples the
// two. A booking four hours ahead, committed to the example's calendar, gets a planned start
// time before it (the model still learning, the installer's heat-up rate plans). The room runs
// on over a restart of the run.
TEST_F(NewcomerPath, TheWarmupExamplePlansTheStartOfABooking)
{
  Run();
  const auto [bundled, told] = App({"bundle", kWarmupFolder});
  ASSERT_EQ(bundled, 0) << told;
  Quit();
  Run();
  EXPECT_TRUE(vorn_test::WaitUntil([&] { return Bundles().find(kWarmupBundle) != std::string::npos; }, 30000));
  vorn_test::WriteFile(run_ + "/mcu.in", "room 8 10 60 17 17 5\n");
  const time_t start = time(nullptr) + 4 * 3600;
  char stamp[2][32];
  for (int i = 0; i < 2; ++i) {
    const time_t at = start + i * 3600;
    std::strftime(stamp[i], sizeof stamp[i], "%Y%m%dT%H%M00Z", gmtime(&at));
  }
  const std::string ics =
      std::string("BEGIN:VCALENDAR\\r\\nVERSION:2.0\\r\\nPRODID:-//Example//EN\\r\\nBEGIN:VEVENT\\r\\n") +
      "UID:match\\r\\nDTSTAMP:20260101T000000Z\\r\\nDTSTART:" + stamp[0] + "\\r\\nDTEND:" + stamp[1] +
      "\\r\\nSUMMARY:Match\\r\\nX-VORN-HEAT:21\\r\\nEND:VEVENT\\r\\nEND:VCALENDAR\\r\\n";
  EXPECT_EQ(Code({"--session", "Calendar", "commit",
                  std::string(R"({"id":")") + kWarmupCalendar +
                      R"(","txid":"match","ops":[{"op":"put","name":"match.ics","ics":")" + ics + "\"}]}"}),
            0);
  std::string planned, status;
  EXPECT_TRUE(vorn_test::WaitUntil(
      [&] {
        planned = PointValue(std::string(kWarmup) + ".TimeToStart");
        const double seconds = planned.rfind("DOUBLE(", 0) == 0 ? std::strtod(planned.c_str() + 7, nullptr) : -1;
        return seconds > 0 && seconds < 4 * 3600;
      },
      180000))
      << planned;
  status = PointValue(std::string(kWarmup) + ".Status");
  EXPECT_NE(status.find("start in"), std::string::npos) << status;
  // The MCU stand-in keeps its room over a restart of the run: "Room" reads it again without
  // a new "room" command.
  Quit();
  Run();
  std::string room;
  EXPECT_TRUE(vorn_test::WaitUntil(
      [&] {
        room = PointValue(std::string(kWarmup) + ".Room");
        return room.rfind("DOUBLE(", 0) == 0 && std::strtod(room.c_str() + 7, nullptr) > 10.0;
      },
      60000))
      << room;
  Quit();
}

// A software update: the run's software server lists the next version (a copy of this
// build's program) and a damaged image. The owner's "OTA" "start" of the damaged one is
// refused at its download and the program stays; the next version replaces the program's copy
// in the working folder, and the program comes back on it. The build's own program is never
// touched.
TEST_F(NewcomerPath, AnOwnerUpdatesTheProgramAndItComesBackOnTheNewImage)
{
  ASSERT_NO_FATAL_FAILURE(RunClaimed());
  const std::string build = vorn_test::ReadFile(std::string(VORN_BINARY_DIR) + "/VornController");
  const std::string program = run_ + "/work/VornController";
  ASSERT_FALSE(build.empty());
  EXPECT_EQ(vorn_test::ReadFile(program), build);

  EXPECT_EQ(Code({"--session", "OTA", "start", vorn_test::ReadFile(run_ + "/software/damaged.json")}), 0);
  EXPECT_TRUE(Logged("Failed to validate file integrity for /tmp/software.bin")) << session_.Output();
  EXPECT_EQ(vorn_test::ReadFile(program), build);

  const std::string update = vorn_test::ReadFile(run_ + "/software/update.json");
  auto [started, version] = Request({"--session", "OTA", "start", update});
  EXPECT_EQ(started, 0);
  const json_int_t next = json_integer_value(json_object_get(version, "version"));
  json_decref(version);
  EXPECT_GT(next, 0) << update;
  std::string served;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(run_ + "/software"))
    if (entry.path().filename() == std::to_string(next) + ".bin") served = vorn_test::ReadFile(entry.path());
  ASSERT_FALSE(served.empty());
  ASSERT_TRUE(vorn_test::WaitUntil([&] { return vorn_test::ReadFile(program) == served; }, 60000)) << session_.Output();
  // The restart re-executes the working folder's copy: the program runs the installed image.
  char real[PATH_MAX];
  ASSERT_TRUE(realpath(program.c_str(), real));
  EXPECT_TRUE(vorn_test::WaitUntil(
      [&] {
        for (const vorn_test::Proc& p : ProcessesOfRun()) {
          char exe[PATH_MAX];
          const ssize_t n = readlink(("/proc/" + std::to_string(p.pid) + "/exe").c_str(), exe, sizeof exe - 1);
          if (n > 0 && std::string(exe, size_t(n)) == real) return true;
        }
        return false;
      },
      60000));
  EXPECT_TRUE(vorn_test::WaitUntil([&] { return Code({"Discover"}) == 0; }, 60000));
  EXPECT_EQ(vorn_test::ReadFile(std::string(VORN_BINARY_DIR) + "/VornController"), build);
  // It keeps the target, which the server withdrew once its image was fetched.
  auto [read, config] = Request({"Read"});
  EXPECT_EQ(json_integer_value(json_object_get(json_object_get(config, "software"), "version")), next);
  json_decref(config);
  const std::string gone = "Target software version " + std::to_string(next) + " not found on server.";
  EXPECT_TRUE(Logged(gone)) << session_.Output();
  Quit();
}

}  // namespace
