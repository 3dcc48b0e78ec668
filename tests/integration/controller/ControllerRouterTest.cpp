// The real VornController in the console against the stand-in router and key server: it
// comes up, connects and registers its services, and the app client (sim/vorn-app) reaches
// its sessions through the router, encrypted and signed, and reads their answers, which
// cross the router encrypted too. "q" ends it cleanly. Owned, its gate admits each signer
// as its ownership record says, and the push-button opens the enrollment window. The MCP
// SDK's client reaches the "MCP" service through the stdio bridge (sim/vorn-mcp). A logic
// installed as a bundle publishes sun times, the time in the configured zone and a timer. The
// owner uploads a bundle through the session "Bundles" and gets it back through the
// file-transfer stand-in. A bundled logic's points raise and sign an Alarm block's alarm.
#include "../../points/AggregatePeers.h"
#include "LocalZone.h"
#include "../../points/SeriesFile.h"
#include "CloudStandIns.h"
#include "CloudTestKeys.h"
#include "ControllerBundle.h"
#include "GpioTree.h"
#include "NetPeers.h"
#include "Libs/Settings.h"
#include "Libs/BNS/BNSService.h"
#include "Libs/DeviceCalendar/DeviceCalendarService.h"
#include "Libs/Mcp/McpService.h"
#include "TestSupport.h"
#include "Libs/Communication/ComValue.h"
#include "Libs/uuid.h"
#include "VornController.h"
#include "Libs/Communication/ComPrivateKey.h"
#include "Libs/wString.h"
#include "Libs/Memory.h"
#include "Libs/OptimumStart/OptimumStart_Model.h"
#include "../../logics/LogicsFixture.h"
#include "AppReply.h"
#include "NetPeers.h"
#include "Libs/MD5.h"
#include "Libs/Settings.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>
#include "Peers.h"
#include "StaticWeb.h"
#include "TransferStandIn.h"

namespace {

using vorn_test::ChildProcess;
using namespace std::string_literals;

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
  std::vector<std::string> extraArgs_;  // further program arguments

  void SetUp() override
  {
    // The controller trusts the same master key.
    ASSERT_TRUE(standIns_.MakeMaster({root_.root()}));
    PrepareRoot();
    ASSERT_TRUE(standIns_.StartRouter());
    ASSERT_TRUE(standIns_.StartServer()) << standIns_.server.Output();
    StartController();
    // The network id is the one the controller wrote into its new "config.json".
    ASSERT_TRUE(vorn_test::WaitUntil([this] { return ReadNetwork(); }, 20000)) << Log();
  }

  // What the device root holds before the controller starts.
  virtual void PrepareRoot() {}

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
    std::vector<std::string> argv = {vorn_test::BinaryPath("VornController"), "rp-router=127.0.0.1",
                                     "rp-router-port=" + std::to_string(port_), "mac-interface=lo"};
    argv.insert(argv.end(), extraArgs_.begin(), extraArgs_.end());
    ASSERT_TRUE(controller_.Start(argv, options));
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

  // The app client's command line for one request, signed with the key pair of its keys
  // folder (none: "app"). Without the network id the app asks the controller's home network.
  std::vector<std::string> AppArgs(const std::string& session, const std::string& method, bool giveNetwork = true,
                                   const std::string& keys = "app", bool signedRequest = true)
  {
    std::vector<std::string> argv = {vorn_test::BinaryPath("sim/vorn-app"),
                                     "--router",
                                     "127.0.0.1:" + std::to_string(port_),
                                     "--device",
                                     kDevice,
                                     "--session",
                                     session,
                                     "--keys",
                                     root_.base() + "/" + keys,
                                     "--master",
                                     masterPublic_,
                                     "--timeout",
                                     "40",
                                     method};
    if (giveNetwork) argv.insert(argv.end() - 1, {"--network", network_});
    if (!signedRequest) argv.insert(argv.end() - 1, "--unsigned");
    return argv;
  }

  // Runs the app client; its exit status and the reply it printed.
  std::pair<int, std::string> App(const std::string& session, const std::string& method, bool giveNetwork = true)
  {
    ChildProcess app;
    EXPECT_TRUE(app.Start(AppArgs(session, method, giveNetwork)));
    const int status = app.Wait();
    app.Poll();
    return {status, app.Output()};
  }

  // One request with a body, signed with the keys folder's key: the reply's code and data (a
  // new reference).
  std::pair<int, json_t*> Request(const std::string& session, const std::string& method, const std::string& body,
                                  const std::string& keys = "app")
  {
    ChildProcess app;
    std::vector<std::string> args = AppArgs(session, method, true, keys);
    args.push_back(body);
    EXPECT_TRUE(app.Start(args));
    const int status = app.Wait();
    app.Poll();
    return vorn_test::AppReply(status, app.Output());
  }

  // The router's clock message with the machine's time: the controller takes its wall clock
  // as set (a controller started by a test moves only its own wall clock, never the machine's).
  // The router takes it for the connections it has when it reads the command.
  void SendClock() { EXPECT_TRUE(standIns_.SendClock()) << standIns_.router.Output(); }

  // A point of the controller through the session "VirtualDevice": its value text.
  std::string PointValue(const std::string& device, const std::string& name)
  {
    auto [code, data] = Request("VirtualDevice", "point", R"({"cmd":"get","id":")" + device + "." + name + R"("})");
    const char* value = json_string_value(json_object_get(data, "value"));
    std::string text = code == 0 && value ? value : "";
    json_decref(data);
    return text;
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

// A value the app sets waits for the device's save period; a clean quit writes it, so the
// next start reads it back. The lab argument registers a model the app can create devices of.
class LabControllerRouter : public ControllerRouter {
protected:
  void PrepareRoot() override { extraArgs_ = {"rp-dev=lab"}; }
};

TEST_F(LabControllerRouter, AValueSetFromTheAppSurvivesACleanQuit)
{
  constexpr const char* kRoom = "eeeeeeee-5555-4555-8555-000000000005";
  ASSERT_TRUE(vorn_test::WaitUntil(
      [&] {
        auto [code, data] =
            Request("VirtualDevice", "create",
                    std::string(R"({"model":"RPLAB","id":")") + kRoom +
                        R"j(","name":"Room","data":{"points":[{"name":"t","type":10,"value":"FLOAT(30)"}]}})j");
        json_decref(data);
        return code == 0;
      },
      20000))
      << Log();
  auto [set, reply] = Request("VirtualDevice", "point",
                              std::string(R"({"cmd":"set","id":")") + kRoom + R"j(.t","value":"FLOAT(22.5)"})j");
  json_decref(reply);
  ASSERT_EQ(set, 0) << Log();

  controller_.Type("q");
  ASSERT_EQ(controller_.WaitExit(20000), 0) << Log();
  StartController();
  ASSERT_TRUE(vorn_test::WaitUntil([&] { return !PointValue(kRoom, "t").empty(); }, 30000)) << Log();
  EXPECT_EQ(PointValue(kRoom, "t"), "FLOAT(22.50)");
  controller_.Type("q");
  EXPECT_EQ(controller_.WaitExit(20000), 0);
}

// A script can tell a refusal from an answer by the app's exit status, and two calls made at
// once with one keys folder each print their own answer.
TEST_F(ControllerRouter, TheAppExitsWithThreeOnARefusalAndCallsAtOnceGetTheirOwnAnswers)
{
  const auto [status, reply] = App("Core", "NoSuchMethod");
  EXPECT_EQ(status, 3) << reply << Log();
  EXPECT_EQ(reply, "{\"code\":-1,\"data\":\"Unknown method\"}\n");

  ChildProcess list, discover;
  ASSERT_TRUE(list.Start(AppArgs("Services", "list")));
  ASSERT_TRUE(discover.Start(AppArgs("Core", "Discover")));
  EXPECT_EQ(list.Wait(), 0);
  EXPECT_EQ(discover.Wait(), 0);
  list.Poll();
  discover.Poll();
  EXPECT_NE(list.Output().find("\"name\":\"VornController\""), std::string::npos) << list.Output();
  EXPECT_NE(discover.Output().find("\"name\":\"ZED01\""), std::string::npos) << discover.Output();
  EXPECT_EQ(std::count(list.Output().begin(), list.Output().end(), '\n'), 1);
  EXPECT_EQ(std::count(discover.Output().begin(), discover.Output().end(), '\n'), 1);

  // A service's name from "Services" "list" stands for its id.
  const auto [byName, nameReply] = App("Hardware", "read_config");
  const auto [byId, idReply] = App("0efaeefa-135f-487b-aea1-4067078e4d5f", "read_config");
  EXPECT_EQ(byName, 0) << nameReply;
  EXPECT_EQ(nameReply, idReply);
  EXPECT_EQ(App("NoSuchService", "read_config").first, 2);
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

  controller_.Type("q");
  EXPECT_EQ(controller_.WaitExit(20000), 0);
}

// A stored alarm on a point of the device "Notifications": once the service "Notification" is
// enabled, its stored definition has its points, the alarm fires after its delay and the app
// signs it through the session "ALARMS"; the acknowledgement reaches the alarm's file.
class AlarmsAndNotifications : public ControllerRouter {
protected:
  static constexpr const char* kNotification = "0b6c1f7e-5a3d-4c2b-9e8f-1122334455aa";

  void PrepareRoot() override
  {
    std::filesystem::create_directories("notifications");
    vorn_test::WriteFile(
        std::string("notifications/") + kNotification + ".json",
        std::string(R"({"id":")") + kNotification + R"(","name":"Energy","interval":"monthly","recipients":[]})");
    std::filesystem::create_directories("alarms");
    vorn_test::WriteFile("alarms/status.alarm",
                         R"({"title":"Notification status","delay":3000,"conditions":{"logic":"AND","conditions":[)"
                         R"({"point":"791a5eca-ee8c-498b-ea95-73963b17870f.notifications/Energy/lastStatus",)"
                         R"j("operator":"==","value":"I32(0)"}]}})j");
  }

  bool Alarming()
  {
    auto [code, data] = Request("ALARMS", "read", R"({"id":"status"})");
    const bool alarming = code == 0 && json_is_true(json_object_get(data, "alarming"));
    json_decref(data);
    return alarming;
  }
};

TEST_F(AlarmsAndNotifications, AStoredAlarmFiresAfterItsDelayAndTheAppSignsIt)
{
  EXPECT_FALSE(Alarming());  // no such point yet: false
  const auto started = std::chrono::steady_clock::now();
  auto [enabled, none] = Request("Services", "enable", R"({"id":"6eb71068-c92a-44ee-84c8-47803afdd9ab"})");
  ASSERT_EQ(enabled, 0) << Log();
  json_decref(none);
  ASSERT_TRUE(vorn_test::WaitUntil([&] { return Alarming(); }, 40000)) << Log();
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3000));

  auto [signCode, signData] = Request("ALARMS", "sign", R"({"id":"status"})");
  EXPECT_EQ(signCode, 0);
  EXPECT_TRUE(json_is_true(json_object_get(signData, "ok")));
  json_decref(signData);
  auto [listCode, list] = Request("ALARMS", "list", "{}");
  EXPECT_EQ(listCode, 0);
  const json_t* entry = json_array_get(list, 0);
  EXPECT_STREQ(json_string_value(json_object_get(entry, "id")), "status");
  EXPECT_TRUE(json_is_true(json_object_get(entry, "alarming")));
  EXPECT_TRUE(json_is_true(json_object_get(entry, "signed")));
  EXPECT_EQ(json_integer_value(json_object_get(entry, "counter")), 0);
  json_decref(list);
  auto [missingCode, missing] = Request("ALARMS", "sign", R"({"id":"other"})");
  EXPECT_EQ(missingCode, -1);
  EXPECT_STREQ(json_string_value(missing), "Definition not found");
  json_decref(missing);
  // The acknowledgement reaches the file within the save pacing.
  EXPECT_TRUE(vorn_test::WaitUntil(
      [] {
        json_error_t error;
        json_t* stored = json_load_file("alarms/status.alarm", 0, &error);
        const bool isSigned = json_is_true(json_object_get(stored, "signed"));
        json_decref(stored);
        return isSigned;
      },
      10000));

  controller_.Type("q");
  EXPECT_EQ(controller_.WaitExit(20000), 0);
}

// A bundle's logic whose point "Fault" drives an Alarm block's State and whose point "Ack" its
// Sign: the app raises the alarm and signs it through the points, and reads both on the
// session "ALARMS"; the block's dynamic definition keeps the signature in its file.
class AlarmBundle : public ControllerRouter {
protected:
  static constexpr const char* kBundle = "0b1d2c3e-0000-4000-8000-000000000502";
  static constexpr const char* kLogic = "1a000000-0000-4000-8000-000000000502";
  static constexpr const char* kAlarm = "b10c0000-0000-4000-8000-000000000502";

  void PrepareRoot() override
  {
    using logics_test::Block;
    using logics_test::Input;
    const std::string blocks =
        Block(1, 2, R"("constant":{"Scope":3,"Name":"Fault"})") + "," +
        Block(2, 2, R"("constant":{"Scope":3,"Name":"Ack"})") + "," +
        Block(3, 502,
              R"("constant":{"Title":"Pump fault"},"input":[)" + Input("BOOL", "State", "Output", 1) + "," +
                  Input("BOOL", "Sign", "Output", 2) + "]",
              502) +
        "," +
        Block(4, 3, R"("constant":{"Scope":3,"Name":"Active"},"input":[)" + Input("BOOL", "Input", "Active", 3) + "]");
    const vorn_test::ControllerBundle bundle(standIns_, root_.base() + "/app", kDevice);
    ASSERT_TRUE(bundle.Place(kBundle, {{"Pump.logic", logics_test::Document(blocks, kLogic, "Pump")}}));
  }

  // The alarm's "read" answer (a new reference), none when refused.
  json_t* Alarm()
  {
    auto [code, data] = Request("ALARMS", "read", std::string(R"({"id":")") + kAlarm + "\"}");
    if (code == 0) return data;
    json_decref(data);
    return nullptr;
  }
  bool AlarmShows(const char* field, bool value)
  {
    json_t* alarm = Alarm();
    const json_t* member = json_object_get(alarm, field);
    const bool shows = member && json_is_boolean(member) && json_is_true(member) == value;
    json_decref(alarm);
    return shows;
  }
  void Write(const char* point, const char* value)
  {
    auto [code, reply] =
        Request("VirtualDevice", "point",
                std::string(R"({"cmd":"write","id":")") + kLogic + "." + point + R"(","value":")" + value + "\"}");
    json_decref(reply);
    ASSERT_EQ(code, 0) << Log();
  }
};

TEST_F(AlarmBundle, ThePointsOfABundledLogicRaiseAndSignItsAlarm)
{
  ASSERT_TRUE(vorn_test::WaitUntil([&] { return AlarmShows("alarming", false); }, 30000)) << Log();
  EXPECT_TRUE(AlarmShows("signed", false));
  Write("Fault", "BOOL(true)");
  ASSERT_TRUE(vorn_test::WaitUntil([&] { return AlarmShows("alarming", true); }, 30000)) << Log();
  EXPECT_TRUE(vorn_test::WaitUntil([&] { return PointValue(kLogic, "Active") == "BOOL(True)"; }, 30000));

  Write("Ack", "BOOL(true)");
  ASSERT_TRUE(vorn_test::WaitUntil([&] { return AlarmShows("signed", true); }, 30000)) << Log();
  EXPECT_TRUE(AlarmShows("alarming", true));
  EXPECT_TRUE(vorn_test::WaitUntil(
      [] {
        json_t* stored = json_load_file((std::string("alarms/") + kAlarm + ".alarm").c_str(), 0, nullptr);
        const bool kept =
            json_is_true(json_object_get(stored, "signed")) && json_is_true(json_object_get(stored, "dynamic"));
        json_decref(stored);
        return kept;
      },
      20000));

  controller_.Type("q");
  EXPECT_EQ(controller_.WaitExit(20000), 0);
}

// The forecast and price stand-ins over HTTPS with the test CA, which the controller trusts
// under its device root, and a bundle whose logic switches a point in the cheapest quarters
// of the day: block 1403 with its time from a point. The price stand-in makes up every day
// for Stockholm's zone, the cheapest hour being 00:00 to 01:00.
class PricesAndForecast : public ControllerRouter {
protected:
  static constexpr const char* kLogic = "5a3c1e2d-0000-4000-8000-0000000000a1";
  static constexpr const char* kBundle = "b0d1e000-0000-4000-8000-0000000000a1";

  void PrepareRoot() override
  {
    const auto& certs = net_test::Certs();
    std::filesystem::create_directories(root_.device("/etc/ssl/certs"));
    vorn_test::WriteFile(root_.device(Settings_DEFAULTS.httpCABundle), vorn_test::ReadFile(certs.caCert));
    std::filesystem::create_directories(prices_);
    std::filesystem::create_directories(forecasts_);
    vorn_test::WriteFile(prices_ + "/generate", "");
    ASSERT_TRUE(priceServer_.Start({"/usr/bin/python3", VORN_SOURCE_DIR "/sim/spotprice/price-server.py",
                                    std::to_string(pricePort_), prices_, certs.goodCert, certs.goodKey}));
    ASSERT_TRUE(weatherServer_.Start({"/usr/bin/python3", VORN_SOURCE_DIR "/sim/weather/weather-server.py",
                                      std::to_string(weatherPort_), forecasts_, certs.goodCert, certs.goodKey}));
    ASSERT_TRUE(net_test::WaitForTcp(pricePort_));
    ASSERT_TRUE(net_test::WaitForTcp(weatherPort_));
    extraArgs_ = {"spotprice-server=https://localhost:" + std::to_string(pricePort_),
                  "weather-server=https://localhost:" + std::to_string(weatherPort_)};

    const std::string folder = root_.base() + "/bundle";
    std::filesystem::create_directories(folder);
    vorn_test::WriteFile(folder + "/manifest.json",
                         std::string(R"({"uuid":")") + kBundle + R"(","name":"Cheap hours","version":"1.0.0"})");
    const std::string blocks =
        R"({"id":1,"type":4,"uuid":"b10c0000-0000-4000-8000-0000000000a1","constant":{"Name":"time","Scope":3}},)"
        R"({"id":2,"type":1403,"uuid":"b10c0000-0000-4000-8000-0000000000a2","constant":{"Quarters":4},)"
        R"("input":[{"type":"DEC","name":"Time","output":"Output","block":1}]},)"
        R"({"id":3,"type":3,"uuid":"b10c0000-0000-4000-8000-0000000000a3","constant":{"Name":"cheap","Scope":3},)"
        R"("input":[{"type":"BOOL","name":"Input","output":"Output","block":2}]})";
    vorn_test::WriteFile(folder + "/cheap.logic", std::string(R"({"version":3,"id":")") + kLogic +
                                                      R"(","name":"Cheap","block":[)" + blocks + "]}");
    std::filesystem::create_directories("bundles");
    ChildProcess tool;
    ASSERT_TRUE(tool.Start({vorn_test::BinaryPath("sim/vorn-keytool"), "bundle", standIns_.masterDer,
                            standIns_.masterPublic, folder, std::string("bundles/") + kBundle + ".bundle"}));
    ASSERT_EQ(tool.Wait(), 0);
  }
  void TearDown() override
  {
    ControllerRouter::TearDown();
    priceServer_.Stop();
    weatherServer_.Stop();
  }

  bool Enable(const char* service)
  {
    auto [code, none] = Request("Services", "enable", std::string(R"({"id":")") + service + R"("})");
    json_decref(none);
    return code == 0;
  }
  std::string Requests() const
  {
    const std::string log = prices_ + "/requests.log";
    return std::filesystem::exists(log) ? vorn_test::ReadFile(log) : "";
  }

  std::string prices_ = root_.base() + "/prices", forecasts_ = root_.base() + "/forecasts";
  net_test::Peer priceServer_, weatherServer_;
  uint16_t pricePort_ = net_test::FreePort(SOCK_STREAM), weatherPort_ = net_test::FreePort(SOCK_STREAM);
};

TEST_F(PricesAndForecast, TheServicesPublishTodaysPricesAndALogicSwitchesInTheCheapestQuarters)
{
  // The router's clock message reaches only the connections it has: an answer first shows the
  // controller connected, so the price store finds a set wall clock when the service starts.
  ASSERT_EQ(App("Core", "Discover").first, 0) << Log();
  SendClock();
  ASSERT_TRUE(Enable("562a23a1-c255-4bc3-9736-7579831030db")) << Log();
  ASSERT_TRUE(Enable("db065994-2082-4904-9381-ffdc428d8324")) << Log();

  // Today, local to the controller's default zone (Stockholm's rules).
  vorn_test::LocalZone zone;
  const time_t seconds = time(nullptr);
  struct tm local {};
  localtime_r(&seconds, &local);
  char path[64];
  std::snprintf(path, sizeof path, "/api/v1/prices/%04d/%02d-%02d_SE4.json", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday);
  local.tm_hour = local.tm_min = local.tm_sec = 0;
  local.tm_isdst = -1;
  const double midnight = static_cast<double>(mktime(&local));

  uuid device{};
  uuid_GenerateHash(&device, "spotprice-device");
  // The store polls 10 s after the start, takes the prices into its statistics at the next
  // wall-clock minute and the service pushes them within 30 s: up to 100 s in all.
  ASSERT_TRUE(vorn_test::WaitUntil(
      [&] {
        const std::string now = PointValue(device.text, "now");
        return !now.empty() && now != "FLOAT(0.00)";
      },
      150000))
      << Log();
  EXPECT_NE(Requests().find(path), std::string::npos) << Requests();
  EXPECT_EQ(PointValue(device.text, "area"), "UI8(4)");
  EXPECT_NE(PointValue(device.text, "today_min"), "FLOAT(0.00)");

  // The logic's time inside the cheapest hour, then at noon.
  const auto setTime = [&](double time) {
    char body[160];
    std::snprintf(body, sizeof body, R"x({"cmd":"set","id":"%s.time","value":"DOUBLE(%.0f)"})x", kLogic, time);
    auto [code, none] = Request("VirtualDevice", "point", body);
    json_decref(none);
    return code == 0;
  };
  ASSERT_TRUE(setTime(midnight + 600)) << Log();
  EXPECT_TRUE(vorn_test::WaitUntil([&] { return PointValue(kLogic, "cheap") == "BOOL(True)"; }, 20000))
      << PointValue(kLogic, "cheap") << Log();
  ASSERT_TRUE(setTime(midnight + 12 * 3600));
  EXPECT_TRUE(vorn_test::WaitUntil([&] { return PointValue(kLogic, "cheap") == "BOOL(False)"; }, 20000))
      << PointValue(kLogic, "cheap") << Log();

  controller_.Type("q");
  EXPECT_EQ(controller_.WaitExit(20000), 0);
}

// The MCP SDK's client (tests/integration/mcp/sdk, installed by scripts/deps) drives the
// stdio bridge sim/vorn-mcp, which carries its JSON-RPC messages to the controller's "MCP"
// service in the request envelope, with a bearer token and its access manifest made by the
// owner's serialiser sim/mcp/mcpmanifest.py.
class McpThroughTheBridge {
public:
  static std::string SdkFolder() { return std::string(VORN_SOURCE_DIR) + "/tests/integration/mcp/sdk"; }
  static bool SdkInstalled()
  {
    return std::filesystem::exists(SdkFolder() + "/node_modules/@modelcontextprotocol/sdk/package.json") &&
           access("/usr/bin/env", X_OK) == 0;
  }

  // A manifest of one site (the network) and a read-only and a read-write token, signed
  // with the PEM key; the tokens' files.
  static void MakeManifest(const std::string& folder, const std::string& network, const std::string& signer,
                           const std::string& pem)
  {
    json_t* jobs = json_pack(
        "[{s:{s:i, s:s, s:i, s:s, s:[{s:s, s:s}], s:[{s:s, s:i, s:s}, {s:s, s:i, s:s}], s:i}, s:s, s:s, s:s},"
        " {s:[s,s], s:s}, {s:[s,s], s:s}]",
        "manifest", "v", 1, "manifestId", kManifestId, "version", 1, "signerId", signer.c_str(), "sites", "name",
        "building", "network", network.c_str(), "tokens", "secret", kReadSecret, "scope", 1, "label", "reader",
        "secret", kWriteSecret, "scope", 3, "label", "operator", "signSize", 1, "out",
        (folder + "/manifest.json").c_str(), "key", pem.c_str(), "encoding", "base64url", "token", kManifestId,
        kReadSecret, "out", (folder + "/read.token").c_str(), "token", kManifestId, kWriteSecret, "out",
        (folder + "/write.token").c_str());
    char* text = json_dumps(jobs, JSON_COMPACT);
    vorn_test::WriteFile(folder + "/jobs.json", text);
    std::free(text);
    json_decref(jobs);
    ChildProcess python;
    ASSERT_TRUE(python.Start(
        {"/usr/bin/python3", std::string(VORN_SOURCE_DIR) + "/sim/mcp/mcpmanifest.py", "jobs", folder + "/jobs.json"}));
    ASSERT_EQ(python.Wait(), 0) << python.Output();
  }

  // The SDK client's lines for the steps (see mcp_client.mjs), through a bridge with the
  // arguments given.
  static std::vector<json_t*> Drive(const std::string& steps, const std::vector<std::string>& bridge)
  {
    std::vector<std::string> argv{"/usr/bin/env", "node", SdkFolder() + "/mcp_client.mjs",
                                  steps,          "--",   vorn_test::BinaryPath("sim/vorn-mcp")};
    argv.insert(argv.end(), bridge.begin(), bridge.end());
    ChildProcess client;
    EXPECT_TRUE(client.Start(argv));
    client.Wait();
    client.Poll();
    std::vector<json_t*> lines;
    std::istringstream out(client.Output());
    for (std::string line; std::getline(out, line);) {
      json_error_t error;
      if (json_t* value = json_loads(line.c_str(), 0, &error)) lines.push_back(value);
    }
    return lines;
  }
  static void Free(std::vector<json_t*>& lines)
  {
    for (json_t* line : lines)
      json_decref(line);
    lines.clear();
  }

  static constexpr const char* kManifestId = "6d000000-0000-4000-8000-0000000000e1";
  static constexpr const char* kReadSecret = "1111111111111111111111111111111111111111111111111111111111111111";
  static constexpr const char* kWriteSecret = "3333333333333333333333333333333333333333333333333333333333333333";
};

class UnownedMcp : public ControllerRouter, public McpThroughTheBridge {};

// Without an owner no manifest can verify: the bridge attaches the manifest the service asks
// for, and the SDK client sees the refusal with its reason instead of waiting for an answer.
TEST_F(UnownedMcp, TheSdkClientSeesTheRefusalOfAControllerWithoutOwners)
{
  VORN_REQUIRE_PEER(SdkInstalled(), "the MCP SDK (scripts/deps installs it from the npm registry)");
  ChildProcess key;
  const std::string pem = root_.base() + "/owner.pem";
  ASSERT_TRUE(key.Start({"/usr/bin/openssl", "genrsa", "-out", pem, "1024"}));
  ASSERT_EQ(key.Wait(), 0);
  MakeManifest(root_.base(), network_, "0e000000-0000-4000-8000-00000000000a", pem);
  {
    ChildProcess app;
    std::vector<std::string> args = AppArgs("Services", "enable");
    args.push_back(std::string(R"({"id":")") + McpService_UUID + "\"}");
    ASSERT_TRUE(app.Start(args));
    ASSERT_EQ(app.Wait(), 0);
    app.Poll();
    EXPECT_NE(app.Output().find(R"("code":0)"), std::string::npos) << app.Output();
  }
  std::vector<json_t*> lines =
      Drive("[]", {"--router", "127.0.0.1:" + std::to_string(port_), "--device", kDevice, "--network", network_,
                   "--keys", root_.base() + "/app", "--master", masterPublic_, "--token", root_.base() + "/write.token",
                   "--manifest", root_.base() + "/manifest.json", "--timeout", "40"});
  ASSERT_EQ(lines.size(), 1u) << Log();
  const json_t* error = json_object_get(lines[0], "error");
  EXPECT_EQ(json_integer_value(json_object_get(error, "code")), -32001);
  EXPECT_STREQ(json_string_value(json_object_get(error, "message")), "MCP error -32001: noOwnerKey");
  EXPECT_STREQ(json_string_value(json_object_get(json_object_get(error, "data"), "reason")), "noOwnerKey");
  Free(lines);
  EXPECT_EQ(Log().find(kWriteSecret), std::string::npos);
}

// Metrics and reports over a recorded series: the controller starts with a series file of
// one-minute meter readings ending now; the app enables both services and creates a 15-minute
// metric of delta() from 7 days back and a monthly report of 12 periods. The router's clock
// message lets them run; their slots and rows equal sqlite3's GROUP BY and the Python meter
// over the same readings, and the metric's live point and the report's "lastGenerated" point
// follow.
class MetricsAndReports : public ControllerRouter {
protected:
  static constexpr const char* kMeter = "5d0c9a8b-7e6f-4a3b-9c2d-1e0f2a3b4c5d";
  static constexpr const char* kMetricsService = "d6e86843-9806-4f5d-8dca-a9db067be64d";
  static constexpr const char* kReportService = "ae9796d5-a4dd-40d0-aa40-31c2339b97f4";
  static constexpr uint64_t kMinute = 60000;
  static constexpr uint64_t kSlot = 15 * kMinute;
  // A year and a month, so that the oldest of the 12 months is whole whatever the date.
  static constexpr size_t kReadings = 396 * 24 * 60;

  vorn_test::LocalZone zone_;
  uint64_t end_ = 0;  // the newest reading
  std::vector<vorn_test::Sample> readings_;

  // A meter rising by 0.25 to 1.25 a minute: every reading and every difference is exact in f32.
  void PrepareRoot() override
  {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    end_ =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()) / kMinute * kMinute;
    const uint64_t start = end_ - (kReadings - 1) * kMinute;
    std::vector<float> values(kReadings);
    float meter = 1000.0f;
    for (size_t i = 0; i < kReadings; ++i) {
      values[i] = meter;
      readings_.push_back({start + i * kMinute, meter});
      meter += 0.25f * static_cast<float>(1 + (i * 7) % 5);
    }
    vorn_test::WriteFloatSeries(root_.work(), kMeter, start, kMinute, values);
  }

  static std::string DeviceId(const char* hashText)
  {
    uuid id{};
    uuid_GenerateHash(&id, hashText);
    return id.text;
  }

  // The readings in [from, to].
  std::vector<vorn_test::Sample> Readings(uint64_t from, uint64_t to) const
  {
    std::vector<vorn_test::Sample> part;
    for (const vorn_test::Sample& sample : readings_)
      if (sample.time >= from && sample.time <= to) part.push_back(sample);
    return part;
  }

  std::string Create(const char* service, const std::string& body)
  {
    auto [code, data] = Request(service, "create", body);
    EXPECT_EQ(code, 0) << Log();
    const char* id = json_string_value(json_object_get(data, "id"));
    std::string text = id ? id : "";
    json_decref(data);
    return text;
  }
};

// The local start of the month that holds t, and months later (negative: earlier).
uint64_t MonthStart(uint64_t t, int months)
{
  const time_t seconds = static_cast<time_t>(t / 1000);
  struct tm tm {};
  localtime_r(&seconds, &tm);
  tm.tm_mday = 1;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_mon += months;
  tm.tm_isdst = -1;
  return static_cast<uint64_t>(mktime(&tm)) * 1000;
}

TEST_F(MetricsAndReports, AMetricAndAReportCatchUpAndEqualSqliteOverTheSameReadings)
{
  for (const char* service : {kMetricsService, kReportService}) {
    auto [code, none] = Request("Services", "enable", std::string(R"({"id":")") + service + "\"}");
    ASSERT_EQ(code, 0) << Log();
    json_decref(none);
  }
  const std::string metric =
      Create(kMetricsService, std::string(R"({"name":"Heat","interval":900000,"pollInterval":1000,"startTime":)") +
                                  std::to_string(end_ - 7 * 24 * 60 * kMinute) + R"(,"sources":[{"id":"m","source":")" +
                                  kMeter + R"j("}],"expression":"delta(m)","output":{"unit":"kWh"}})j");
  const std::string report =
      Create(kReportService,
             std::string(R"({"name":"Energy","interval":"monthly","periods":12,"sources":[{"id":"m","ts":")") + kMeter +
                 R"j("}],"columns":[{"id":"use","label":"Use","unit":"kWh","expression":"delta(m)"},)j"
                 R"j({"id":"avg","label":"Mean","unit":"kWh","expression":"avg(m)"},)j"
                 R"j({"id":"max","label":"Top","unit":"kWh","expression":"max(m)"},)j"
                 R"j({"id":"n","label":"Readings","unit":"","expression":"count(m)"}]})j");
  ASSERT_EQ(metric.size(), 36u);
  ASSERT_EQ(report.size(), 36u);
  // Nothing runs before the wall clock is known: the metric has no output series yet.
  auto [before, details] = Request(kMetricsService, "get", R"({"id":")" + metric + R"(","history":10})");
  EXPECT_EQ(before, 0);
  EXPECT_EQ(json_object_get(details, "history"), nullptr) << Log();
  json_decref(details);
  SendClock();

  // The metric's 672 slots from 7 days back, one a pass, until the history holds the slot
  // before the newest reading's.
  const uint64_t first = (end_ - 7 * 24 * 60 * kMinute) / kSlot * kSlot;
  const uint64_t last = end_ / kSlot * kSlot - kSlot;
  ASSERT_EQ((last - first) / kSlot + 1, 672u);
  json_t* history = nullptr;
  ASSERT_TRUE(vorn_test::WaitUntil(
      [&] {
        auto [code, data] = Request(kMetricsService, "get", R"({"id":")" + metric + R"(","history":1000})");
        json_t* entries = json_object_get(data, "history");
        bool done = false;
        for (size_t i = 0; i < json_array_size(entries) && !done; ++i)
          done = uint64_t(json_integer_value(json_object_get(json_array_get(entries, i), "time"))) == last;
        if (code == 0 && done) history = json_incref(entries);
        json_decref(data);
        return history != nullptr;
      },
      360000))
      << Log();
  std::vector<vorn_test::Slot> slots;
  for (uint64_t t = first; t <= last; t += kSlot)
    slots.emplace_back(t, t + kSlot);
  const std::vector<vorn_test::Sample> week = Readings(first, last + kSlot);
  const auto deltas = vorn_test::PeerDeltas(week, slots, end_, root_.base() + "/meter.json");
  const auto weekStats = vorn_test::SqliteStats(week, slots, root_.base() + "/week.sql");
  ASSERT_EQ(deltas.size(), slots.size());
  std::map<uint64_t, double> stored;
  for (size_t i = 0; i < json_array_size(history); ++i) {
    const json_t* entry = json_array_get(history, i);
    stored[uint64_t(json_integer_value(json_object_get(entry, "time")))] =
        json_number_value(json_object_get(entry, "value"));
  }
  json_decref(history);
  for (size_t i = 0; i < slots.size(); ++i) {
    ASSERT_TRUE(deltas[i].has_value()) << i;
    ASSERT_EQ(stored.count(slots[i].first), 1u) << i;
    EXPECT_EQ(stored[slots[i].first], static_cast<double>(static_cast<float>(*deltas[i]))) << i;
    // The meter is monotonic: the next slot's first reading less this one's.
    const double next = i + 1 < slots.size() ? weekStats.at(i + 1).first : week.back().value;
    EXPECT_EQ(stored[slots[i].first], next - weekStats.at(i).first) << i;
  }
  // The live point holds the newest value.
  EXPECT_TRUE(vorn_test::WaitUntil(
      [&] {
        ComValue value{};
        const std::string text = PointValue(DeviceId("metrics-device"), "metrics/Heat/live");
        return ComValue_Parse(text.c_str(), &value) > 0 && ComValue_ToDouble(&value) == stored.rbegin()->second;
      },
      30000))
      << PointValue(DeviceId("metrics-device"), "metrics/Heat/live") << " " << stored.rbegin()->second;

  // The report of the running month: its file, 12 rows, the last one open.
  const uint64_t month = MonthStart(end_, 0);
  char name[64];
  const time_t monthSeconds = static_cast<time_t>(month / 1000);
  struct tm local {};
  localtime_r(&monthSeconds, &local);
  std::strftime(name, sizeof(name), "%Y-%m-%d_%H-%M-%S.json", &local);
  const std::string path = "reports/output/" + report + "/" + name;
  ASSERT_TRUE(vorn_test::WaitUntil([&] { return std::filesystem::exists(path); }, 150000)) << Log();
  json_error_t error;
  json_t* output = json_load_file(path.c_str(), 0, &error);
  ASSERT_NE(output, nullptr) << error.text;
  const json_t* rows = json_object_get(output, "rows");
  ASSERT_EQ(json_array_size(rows), 12u);
  EXPECT_STREQ(json_string_value(json_object_get(output, "state")), "open");
  std::vector<vorn_test::Slot> months;
  for (int m = -11; m <= 0; ++m)
    months.emplace_back(MonthStart(end_, m), MonthStart(end_, m + 1));
  const auto monthStats = vorn_test::SqliteStats(readings_, months, root_.base() + "/months.sql");
  const auto monthDeltas = vorn_test::PeerDeltas(readings_, months, end_, root_.base() + "/months.json");
  for (size_t i = 0; i < months.size(); ++i) {
    const json_t* row = json_array_get(rows, i);
    const json_t* values = json_object_get(row, "values");
    EXPECT_STREQ(json_string_value(json_object_get(row, "state")), i + 1 < months.size() ? "closed" : "open") << i;
    const vorn_test::PeerStats& peer = monthStats.at(i);
    if (i + 1 < months.size()) {
      ASSERT_TRUE(monthDeltas[i].has_value()) << i;
      EXPECT_EQ(json_number_value(json_array_get(values, 0)), static_cast<double>(static_cast<float>(*monthDeltas[i])))
          << i;
      EXPECT_EQ(json_number_value(json_array_get(values, 0)), monthStats.at(i + 1).first - peer.first) << i;
    }
    // A month of f32 sums: the mean within the accumulation's error.
    EXPECT_NEAR(json_number_value(json_array_get(values, 1)), peer.avg, peer.avg * 2e-3) << i;
    EXPECT_EQ(json_number_value(json_array_get(values, 2)), peer.max) << i;
    EXPECT_EQ(json_number_value(json_array_get(values, 3)), peer.count) << i;
  }
  json_decref(output);

  // "lastGenerated" in the reply and on its point.
  auto [code, reportDetails] = Request(kReportService, "get", R"({"id":")" + report + R"("})");
  ASSERT_EQ(code, 0);
  const json_int_t generated = json_integer_value(json_object_get(reportDetails, "lastGenerated"));
  json_decref(reportDetails);
  EXPECT_GE(generated, json_int_t(end_));
  EXPECT_EQ(PointValue(DeviceId("reports-device"), "reports/Energy/lastGenerated"),
            "UI64(" + std::to_string(generated) + ")");

  controller_.Type("q");
  EXPECT_EQ(controller_.WaitExit(20000), 0);
}

// A notification linked to a report: the controller starts with six hours of meter readings,
// the app creates an hourly report and a notification to two recipients, and one trigger
// written through the session "VirtualDevice" sends it once to each. The key server records
// each request: the title and body carry the report's name, and the body with its table is
// well-formed markup.
class NotificationDelivery : public ControllerRouter {
protected:
  static constexpr const char* kMeter = "3e1d2c3b-4a59-4687-9a1b-2c3d4e5f6a7b";
  static constexpr const char* kReportService = "ae9796d5-a4dd-40d0-aa40-31c2339b97f4";
  static constexpr const char* kNotificationService = "6eb71068-c92a-44ee-84c8-47803afdd9ab";
  static constexpr const char* kNotificationsDevice = "791a5eca-ee8c-498b-ea95-73963b17870f";
  static constexpr const char* kRecipients[] = {"0e000000-0000-4000-8000-0000000000f1",
                                                "0e000000-0000-4000-8000-0000000000f2"};

  void PrepareRoot() override
  {
    constexpr uint64_t kMinute = 60000;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const uint64_t end =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()) / kMinute * kMinute;
    std::vector<float> values(6 * 60);
    for (size_t i = 0; i < values.size(); ++i)
      values[i] = 100.0f + 0.5f * static_cast<float>(i);
    vorn_test::WriteFloatSeries(root_.work(), kMeter, end - (values.size() - 1) * kMinute, kMinute, values);
  }

  std::string Create(const char* service, const std::string& body)
  {
    auto [code, data] = Request(service, "create", body);
    EXPECT_EQ(code, 0) << Log();
    const char* id = json_string_value(json_object_get(data, "id"));
    std::string text = id ? id : "";
    json_decref(data);
    return text;
  }

  // The key server's records of "SendNotification", in order.
  std::vector<std::string> Recorded()
  {
    std::vector<std::string> files;
    for (int n = 1; std::filesystem::exists(Record(n)); ++n)
      files.push_back(Record(n));
    return files;
  }
  std::string Record(int n)
  {
    char name[32];
    std::snprintf(name, sizeof name, "/notification-%04d.json", n);
    return standIns_.records + name;
  }
};

// xmllint's verdict on markup inside a root element, with the "&mdash;" of empty cells declared.
bool WellFormed(const std::string& markup, const std::string& path)
{
  vorn_test::WriteFile(path, "<!DOCTYPE body [<!ENTITY mdash \"&#8212;\">]><body>" + markup + "</body>");
  ChildProcess xmllint;
  return xmllint.Start({"/usr/bin/xmllint", "--noout", path}) && xmllint.Wait() == 0;
}

TEST_F(NotificationDelivery, ATriggerWrittenThroughThePointBusSendsTheReportOnceToEachRecipient)
{
  for (const char* service : {kReportService, kNotificationService}) {
    auto [code, none] = Request("Services", "enable", std::string(R"({"id":")") + service + "\"}");
    ASSERT_EQ(code, 0) << Log();
    json_decref(none);
  }
  const std::string report =
      Create(kReportService, std::string(R"({"name":"Boiler <1>","interval":3600000,"periods":4,)") +
                                 R"("sources":[{"id":"m","ts":")" + kMeter +
                                 R"("}],"columns":[{"id":"use","label":"Use & loss","unit":"kWh",)"
                                 R"j("expression":"delta(m)"},{"id":"avg","label":"Mean","unit":"kWh",)j"
                                 R"j("expression":"avg(m)"}]})j");
  ASSERT_EQ(report.size(), 36u);
  SendClock();
  ASSERT_TRUE(vorn_test::WaitUntil(
      [&] {
        auto [code, details] = Request(kReportService, "get", R"({"id":")" + report + R"("})");
        const bool generated = code == 0 && json_object_get(details, "output") != nullptr;
        json_decref(details);
        return generated;
      },
      60000))
      << Log();

  const std::string notification =
      Create(kNotificationService, std::string(R"({"name":"Boiler mail","report":")") + report +
                                       R"(","interval":"monthly","title":"Report {report}",)"
                                       R"("message":"{report} as of {generated}","recipients":[")" +
                                       kRecipients[0] + R"(",")" + kRecipients[1] + R"("]})");
  ASSERT_EQ(notification.size(), 36u);
  EXPECT_TRUE(Recorded().empty());  // the monthly schedule is not due

  // A pulse trigger takes a rising edge into its pulse value: false, then true.
  const std::string trigger = std::string(kNotificationsDevice) + ".notifications/Boiler mail/trigger";
  for (const char* value : {"BOOL(False)", "BOOL(True)"}) {
    auto [written, reply] =
        Request("VirtualDevice", "point", R"({"cmd":"write","id":")" + trigger + R"(","value":")" + value + R"("})");
    if (std::string(value) == "BOOL(True)") {
      EXPECT_EQ(written, 0) << Log();
    }
    json_decref(reply);
  }
  ASSERT_TRUE(vorn_test::WaitUntil([&] { return Recorded().size() >= 2; }, 30000)) << Log();
  // Sent: the status point says 0, and once the send has been seen no further one follows.
  EXPECT_TRUE(vorn_test::WaitUntil(
      [&] { return PointValue(kNotificationsDevice, "notifications/Boiler mail/lastStatus") == "I32(0)"; }, 10000));
  auto [got, details] = Request(kNotificationService, "get", R"({"id":")" + notification + R"("})");
  EXPECT_EQ(got, 0);
  EXPECT_EQ(json_integer_value(json_object_get(details, "lastStatus")), 0);
  EXPECT_GT(json_integer_value(json_object_get(details, "lastSent")), 0);
  json_decref(details);
  ASSERT_EQ(Recorded().size(), 2u);

  std::vector<std::string> recipients;
  for (const std::string& file : Recorded()) {
    json_error_t error;
    json_t* record = json_load_file(file.c_str(), 0, &error);
    ASSERT_NE(record, nullptr) << error.text;
    EXPECT_EQ(json_integer_value(json_object_get(record, "version")), 2);
    recipients.emplace_back(json_string_value(json_object_get(record, "recipient")));
    EXPECT_STREQ(json_string_value(json_object_get(record, "title")), "Report Boiler <1>");
    const std::string body = json_string_value(json_object_get(record, "body"));
    EXPECT_EQ(body.find("<p style=\"font-family:Arial,Helvetica,sans-serif\">Boiler &lt;1&gt; as of "), 0u) << body;
    EXPECT_NE(body.find("<table"), std::string::npos) << body;
    EXPECT_NE(body.find("Boiler &lt;1&gt;"), std::string::npos) << body;  // the table's heading
    EXPECT_NE(body.find("Use &amp; loss"), std::string::npos) << body;
    // The message is escaped text; with the table after it the body is well-formed.
    EXPECT_TRUE(WellFormed(body, root_.base() + "/table.xml")) << body;
    EXPECT_EQ(json_array_size(json_object_get(record, "texts")), 0u);
    json_decref(record);
  }
  std::sort(recipients.begin(), recipients.end());
  EXPECT_EQ(recipients, (std::vector<std::string>{kRecipients[0], kRecipients[1]}));

  controller_.Type("q");
  EXPECT_EQ(controller_.WaitExit(20000), 0);
}

// Signers of the owned controller, each with its own keys folder: a Verified owner, a
// Pending owner, a holder of a right, and a stranger.
struct Signer {
  const char* folder;
  const char* id;
};
constexpr Signer kVerified{"verified", "0e000000-0000-4000-8000-00000000000a"};
constexpr Signer kPending{"pending", "0e000000-0000-4000-8000-00000000000b"};
constexpr Signer kRightsHolder{"rights", "0e000000-0000-4000-8000-00000000000c"};
constexpr Signer kStranger{"stranger", "0e000000-0000-4000-8000-00000000000d"};
constexpr int kLedWindow = 22;  // status LED 0

class OwnedControllerRouter : public ControllerRouter {
protected:
  GpioTree gpio_{root_};

  // The signers' key pairs, and an "owner.trust" written by the Python writer: the Verified
  // owner with a master-signed certificate, the Pending owner, a rights text; the fake GPIO
  // lines of the button and the LEDs.
  void PrepareRoot() override
  {
    const std::string old = std::getenv("VORN_ROOT");
    for (const Signer& s : {kVerified, kPending, kRightsHolder, kStranger}) {
      const std::string folder = root_.base() + "/" + s.folder;
      vorn_test::WriteFile(folder + "/id", std::string(s.id) + "\n");
      std::filesystem::create_directories(folder + "/root/etc/vorn/certs");
      setenv("VORN_ROOT", (folder + "/root").c_str(), 1);
      // The private key also as PKCS#1 DER, for tools outside our code that sign as the owner.
      cloud_test::MakeKeyPair(s.id, ComKey_Size_1024, ComKey_KeyType_Device, ComKey_Form_Private,
                              folder + "/private.der");
    }
    setenv("VORN_ROOT", old.c_str(), 1);

    const std::string master = vorn_test::ReadFile(masterPublic_);
    ASSERT_GT(master.size(), 19u);
    uuid masterId;
    uuid_Set(&masterId, master.data() + 3);
    auto publicBlob = [&](const Signer& s) {
      return root_.base() + "/" + s.folder + "/root/etc/vorn/certs/" + s.id + ".public";
    };
    const std::string tool = std::string(VORN_SOURCE_DIR) + "/sim/ownertrust/ownertrust.py";
    const std::string blobs = root_.base() + "/blobs.json", plan = root_.base() + "/store.json";
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const std::string expiry =
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now + std::chrono::hours(24)).count());
    vorn_test::WriteFile(
        blobs, "[[\"--from-blob\",\"" + publicBlob(kVerified) + "\",\"--type\",\"2\",\"--mail\",\"v@example.com\"," +
                   "\"--out\",\"" + root_.base() + "/v.key\"]," + "[\"--from-blob\",\"" + publicBlob(kVerified) +
                   "\",\"--type\",\"2\",\"--mail\",\"v@example.com\",\"--time\",\"" + expiry + "\",\"--sign-with\",\"" +
                   standIns_.masterDer + "\",\"--signer\",\"" + masterId.text + "\",\"--out\",\"" + root_.base() +
                   "/v.cert\"]," + "[\"--from-blob\",\"" + publicBlob(kPending) +
                   "\",\"--type\",\"3\",\"--mail\",\"p@example.com\",\"--out\",\"" + root_.base() + "/p.key\"]]");
    vorn_test::WriteFile(plan, std::string(R"({"version":3,"state":2,"sequence":5,"ownerId":")") + kVerified.id +
                                   R"(","key":")" + root_.base() + R"(/v.key","cert":")" + root_.base() +
                                   R"(/v.cert","owners":[{"state":1,"blob":")" + root_.base() +
                                   R"(/p.key"}],"rights":")" + kRightsHolder.id + R"(#LR!!!;"})");
    std::filesystem::create_directories(root_.device("/etc/vorn"));
    for (const std::vector<std::string>& args : {std::vector<std::string>{"/usr/bin/python3", tool, "blobs", blobs},
                                                 std::vector<std::string>{"/usr/bin/python3", tool, "store-write", plan,
                                                                          root_.device("/etc/vorn/owner.trust")}}) {
      ChildProcess python;
      ASSERT_TRUE(python.Start(args));
      ASSERT_EQ(python.Wait(), 0) << args[2];
    }
    for (int line : {VornController_BUTTON_GPIO, 22, 18, 23})
      gpio_.AddLine(line);
  }

  // Bytes as the "OwnerTrust" session takes them: base64url.
  static std::string Base64Url(const std::string& bytes)
  {
    std::string text(size_t(base64_length(int(bytes.size()))) + 1, '\0');
    text.resize(size_t(base64_encode_s(bytes.data(), int(bytes.size()), text.data(), int(text.size()))));
    for (char& c : text)
      c = c == '+' ? '-' : c == '/' ? '_' : c;
    return text;
  }

  // Requests run side by side: each reply's code.
  std::vector<int> Codes(const std::vector<std::vector<std::string>>& requests)
  {
    std::vector<std::unique_ptr<ChildProcess>> apps;
    for (const std::vector<std::string>& request : requests) {
      apps.push_back(std::make_unique<ChildProcess>());
      EXPECT_TRUE(apps.back()->Start(request));
    }
    std::vector<int> codes;
    for (const std::unique_ptr<ChildProcess>& app : apps) {
      const int status = app->Wait();
      app->Poll();
      const auto [code, data] = vorn_test::AppReply(status, app->Output());
      codes.push_back(code);
      json_decref(data);
    }
    return codes;
  }
};

TEST_F(OwnedControllerRouter, EachSignerIsAdmittedAsTheOwnershipRecordSaysAndTheButtonOpensTheWindow)
{
  const auto [status, discover] = App("Core", "Discover");
  standIns_.server.Poll();
  ASSERT_EQ(status, 0) << discover << Log() << standIns_.server.Output();
  json_error_t error;
  json_t* reply = json_loads(discover.c_str(), 0, &error);
  const json_t* ownership = json_object_get(json_object_get(reply, "data"), "ownership");
  EXPECT_STREQ(json_string_value(json_object_get(ownership, "state")), "verified") << discover;
  EXPECT_STREQ(json_string_value(json_object_get(ownership, "owner")), kVerified.id) << discover;
  EXPECT_EQ(json_array_size(json_object_get(ownership, "owners")), 2u) << discover;
  EXPECT_TRUE(json_is_true(json_object_get(json_object_get(ownership, "capabilities"), "multiOwner"))) << discover;
  json_decref(reply);

  // GetRights is owner-only (scope 1), Read ordinary (scope 0).
  EXPECT_EQ(
      Codes({AppArgs("Core", "GetRights", true, kVerified.folder), AppArgs("Core", "GetRights", true, kPending.folder),
             AppArgs("Core", "GetRights", true, kRightsHolder.folder),
             AppArgs("Core", "Read", true, kStranger.folder, false)}),
      (std::vector<int>{0, -403, -403, -403}))
      << Log();
  EXPECT_EQ(Codes({AppArgs("Core", "Read", true, kPending.folder), AppArgs("Core", "Read", true, kRightsHolder.folder),
                   AppArgs("Core", "Read", true, kStranger.folder)}),
            (std::vector<int>{0, 0, -403}))
      << Log();

  // One press of the push-button: the window opens, LED 0 blinks.
  ASSERT_EQ(gpio_.Read(kLedWindow, "value"), "0");
  gpio_.SetValue(VornController_BUTTON_GPIO, "1");
  usleep(200000);  // the press itself: held past the debounce time
  gpio_.SetValue(VornController_BUTTON_GPIO, "0");
  EXPECT_TRUE(vorn_test::WaitUntil([this] { return gpio_.Read(kLedWindow, "value") == "1"; }, 10000)) << Log();
}

// The owned controller's remote shell and software update: the Verified owner runs a command
// and starts an update to a version the loopback download server (sim/firmware/
// firmware-server.py, HTTPS with the test CA) serves; the program file in the working folder
// is replaced and the controller restarts. The server withdraws that version once its image
// was fetched, so the restarted controller, which still runs this build, only warns.
class UpdatingControllerRouter : public OwnedControllerRouter {
protected:
  static constexpr const char* kFolder = "/devices/a3d1e733-06cb-4741-8570-15393e262402/hw1/software/stable/";
  static constexpr const char* kImage = "#!/bin/sh\necho 132400\n";
  net_test::Peer server_;
  uint16_t serverPort_ = net_test::FreePort(SOCK_STREAM);
  std::string served_ = root_.base() + "/served";

  void PrepareRoot() override
  {
    OwnedControllerRouter::PrepareRoot();
    const auto& certs = net_test::Certs();
    std::filesystem::create_directories(root_.device("/etc/ssl/certs"));
    std::filesystem::create_directories(root_.device("/tmp"));
    vorn_test::WriteFile(root_.device(Settings_DEFAULTS.httpCABundle), vorn_test::ReadFile(certs.caCert));
    std::filesystem::create_directories(served_ + kFolder);
    vorn_test::WriteFile(served_ + kFolder + "132400.bin", kImage);
    vorn_test::WriteFile(served_ + kFolder + "132400.bin.once", "");
    vorn_test::WriteFile(served_ + kFolder + "listing.json",
                         std::string(R"({"list":[{"name":"132400.bin","hash":")") + Md5(kImage) + R"("}]})");
    // The program file an update replaces: the working folder's, never the binary under test.
    vorn_test::WriteFile(Settings_DEFAULTS.programFile, "old program");
    ASSERT_TRUE(server_.Start({"/usr/bin/python3", VORN_SOURCE_DIR "/sim/firmware/firmware-server.py",
                               std::to_string(serverPort_), served_, certs.goodCert, certs.goodKey}));
    ASSERT_TRUE(net_test::WaitForTcp(serverPort_));
    extraArgs_ = {"software-server=https://localhost:" + std::to_string(serverPort_)};
  }
  void TearDown() override
  {
    OwnedControllerRouter::TearDown();
    server_.Stop();
  }

  static std::string Md5(const std::string& text)
  {
    uint8_t digest[16];
    MD5Context context;
    MD5_Init(&context);
    MD5_Update(&context, text.data(), text.size());
    MD5_Final(digest, &context);
    return hex_toString(digest, 16);
  }
};

TEST_F(UpdatingControllerRouter, TheOwnerRunsACommandAndUpdatesTheProgram)
{
  auto [ran, output] = Request("BASH", "run", R"({"cmd":"echo hello"})", kVerified.folder);
  EXPECT_EQ(ran, 0) << Log();
  EXPECT_STREQ(json_string_value(json_object_get(output, "output")), "hello\n");
  json_decref(output);
  auto [refused, none] = Request("BASH", "run", R"({"cmd":"touch ran"})", kPending.folder);
  EXPECT_EQ(refused, -403);
  EXPECT_EQ(none, nullptr);
  json_decref(none);
  EXPECT_FALSE(std::filesystem::exists("ran"));

  auto [started, reply] =
      Request("OTA", "start", R"({"version":132400,"hash":")" + Md5(kImage) + "\"}", kVerified.folder);
  json_decref(reply);
  ASSERT_EQ(started, 0) << Log();
  ASSERT_TRUE(vorn_test::WaitUntil([] { return vorn_test::ReadFile(Settings_DEFAULTS.programFile) == kImage; }, 30000))
      << Log();
  // The restart re-executes this build, which asks for the listing and finds its target gone.
  const std::string requests = std::string(kFolder) + "132400.bin\n" + kFolder + "?json=true\n";
  ASSERT_TRUE(vorn_test::WaitUntil([&] { return vorn_test::ReadFile(served_ + "/requests.log") == requests; }, 60000))
      << vorn_test::ReadFile(served_ + "/requests.log") << Log();
  // A round trip through the restarted controller, then a clean quit writes out its log.
  auto [status, ok] = Request("BASH", "status", "{}", kVerified.folder);
  EXPECT_EQ(status, 1) << Log();
  json_decref(ok);
  controller_.Type("q");
  EXPECT_EQ(controller_.WaitExit(20000), 0);
  EXPECT_NE(Log().find("Target software version 132400 not found on server."), std::string::npos) << Log();
  json_error_t error;
  json_t* config = json_load_file("config.json", 0, &error);
  EXPECT_EQ(json_integer_value(json_object_get(json_object_get(config, "software"), "version")), 132400);
  json_decref(config);
}

// A bundle made by the key tool, served by a loopback web server: the owner's "create"
// downloads and installs it, "list" shows it, its logic runs (a value written to its input
// reaches its output), "getBundle" hands out a URL through the file-transfer stand-in that
// yields the archive unchanged, and "delete" removes it.
class BundleControllerRouter : public OwnedControllerRouter {
protected:
  std::pair<int, json_t*> OwnerRequest(const std::string& session, const std::string& method, const std::string& body)
  {
    return Request(session, method, body, kVerified.folder);
  }
  // Asks until the answer's "state" is no longer "working": the last data (a new reference).
  json_t* Settle(const std::string& method, const std::string& body)
  {
    json_t* data = nullptr;
    vorn_test::WaitUntil(
        [&] {
          json_decref(data);
          auto [code, reply] = OwnerRequest("Bundles", method, body);
          data = reply;
          const char* state = json_string_value(json_object_get(data, "state"));
          return code != 0 || !state || std::string(state) != "working";
        },
        90000);
    return data;
  }
};

TEST_F(BundleControllerRouter, AnOwnersUploadInstallsRunsIsHandedOutAndDeleted)
{
  VORN_REQUIRE_PEER(vorn_test::StaticWeb::Available(), "nginx");
  VORN_REQUIRE_PEER(vorn_test::HasProgram("/usr/bin/curl"), "curl");
  transfer_test::TransferStandIn transfer(standIns_, root_.base());
  ASSERT_TRUE(transfer.Start()) << transfer.server.Output();
  vorn_test::StaticWeb web(root_.base());
  ASSERT_TRUE(web.Start());

  constexpr const char* kBundle = "0b1d2c3e-0000-4000-8000-0000000000b1";
  constexpr const char* kLogic = "1a000000-0000-4000-8000-0000000000b1";
  const std::string folder = root_.base() + "/bundle-src";
  std::filesystem::create_directories(folder);
  vorn_test::WriteFile(folder + "/manifest.json",
                       std::string(R"({"uuid":")") + kBundle + R"(","name":"Plant","version":"1.2.3"})");
  const auto block = [](unsigned id, unsigned type, const std::string& extra) {
    return "{\"id\":" + std::to_string(id) + ",\"type\":" + std::to_string(type) +
           ",\"uuid\":\"b10c0000-0000-4000-8000-00000000000" + std::to_string(id) + "\"," + extra + "}";
  };
  vorn_test::WriteFile(folder + "/Plant.logic",
                       std::string(R"({"version":3,"id":")") + kLogic + R"(","name":"Plant","block":[)" +
                           block(1, 4, R"("constant":{"Scope":3,"Name":"In"})") + "," +
                           block(2, 5,
                                 R"("constant":{"Scope":3,"Name":"Out"},"input":[{"type":"DEC","name":"Input",)"
                                 R"("output":"Output","block":1}])") +
                           "]}");
  const std::string archive = web.www + "/plant.bundle";
  ChildProcess keytool;
  ASSERT_TRUE(keytool.Start(
      {vorn_test::BinaryPath("sim/vorn-keytool"), "bundle", standIns_.masterDer, masterPublic_, folder, archive}));
  ASSERT_EQ(keytool.Wait(), 0);

  json_t* created = Settle("create", R"({"url":")" + web.Url("plant.bundle") + R"(","size":1})");
  EXPECT_STREQ(json_string_value(json_object_get(created, "state")), "ready") << Log();
  EXPECT_STREQ(json_string_value(json_object_get(created, "id")), kBundle);
  EXPECT_STREQ(json_string_value(json_object_get(created, "version")), "1.2.3");
  json_decref(created);

  auto [listed, list] = OwnerRequest("Bundles", "list", "{}");
  EXPECT_EQ(listed, 0);
  EXPECT_EQ(json_array_size(list), 1u);
  EXPECT_STREQ(json_string_value(json_object_get(json_array_get(list, 0), "id")), kBundle);
  json_decref(list);

  auto [written, reply] = OwnerRequest(
      "VirtualDevice", "point", std::string(R"({"cmd":"write","id":")") + kLogic + R"j(.In","value":"DOUBLE(7.5)"})j");
  EXPECT_EQ(written, 0) << Log();
  json_decref(reply);
  EXPECT_TRUE(vorn_test::WaitUntil(
      [&] {
        auto [code, data] =
            OwnerRequest("VirtualDevice", "point", std::string(R"({"cmd":"get","id":")") + kLogic + R"(.Out"})");
        const char* value = json_string_value(json_object_get(data, "value"));
        const bool done = code == 0 && value && std::string(value) == "DOUBLE(7.5000)";
        json_decref(data);
        return done;
      },
      30000))
      << Log();

  json_t* handed = Settle("getBundle", std::string(R"({"id":")") + kBundle + "\"}");
  transfer.server.Poll();
  const char* url = json_string_value(json_object_get(handed, "url"));
  ASSERT_NE(url, nullptr) << Log() << transfer.server.Output();
  EXPECT_NE(std::string(url).find("?key="), std::string::npos);
  const std::string fetched = root_.base() + "/fetched.bundle";
  ChildProcess curl;
  ASSERT_TRUE(curl.Start({"/usr/bin/curl", "-sf", "-o", fetched, url}));
  EXPECT_EQ(curl.Wait(), 0);
  EXPECT_EQ(vorn_test::ReadFile(fetched), vorn_test::ReadFile(archive));
  json_decref(handed);

  auto [deleted, gone] = OwnerRequest("Bundles", "delete", std::string(R"({"id":")") + kBundle + "\"}");
  EXPECT_EQ(deleted, 0);
  json_decref(gone);
  EXPECT_FALSE(vorn_test::Exists(std::string("bundles/") + kBundle + ".bundle"));
  auto [again, empty] = OwnerRequest("Bundles", "list", "{}");
  EXPECT_EQ(json_array_size(empty), 0u);
  json_decref(empty);
}

// A share recipient of the owned controller: the Verified owner's grant (made and signed by
// the Python owner client) is installed through the "OwnerTrust" session, the recipient's
// plain key is bound with a possession proof from the Python recipient client, and its
// signed requests are admitted until the owner revokes the grant.
constexpr Signer kRecipient{"recipient", "0e000000-0000-4000-8000-00000000000e"};

class SharedControllerRouter : public OwnedControllerRouter {
protected:
  void PrepareRoot() override
  {
    OwnedControllerRouter::PrepareRoot();
    const std::string old = std::getenv("VORN_ROOT");
    const std::string folder = root_.base() + "/" + kRecipient.folder;
    vorn_test::WriteFile(folder + "/id", std::string(kRecipient.id) + "\n");
    std::filesystem::create_directories(folder + "/root/etc/vorn/certs");
    setenv("VORN_ROOT", (folder + "/root").c_str(), 1);
    cloud_test::MakeKeyPair(kRecipient.id, ComKey_Size_1024, ComKey_KeyType_Device, ComKey_Form_Private,
                            root_.base() + "/recipient.der");
    // The owner's private key for the owner client.
    setenv("VORN_ROOT", (root_.base() + "/" + kVerified.folder + "/root").c_str(), 1);
    ComPrivateKey* owner = nullptr;
    ASSERT_EQ(ComPrivateKey_InitializePtr(kVerified.id, 0, &owner), 1);
    std::vector<uint8_t> der(2048);
    size_t length = 0;
    ASSERT_EQ(ComKey_ToBytes(ComPrivateKey_SoftUnlock(owner), ComKey_Form_Private, der.data(), der.size(), &length), 0);
    ComPrivateKey_DisposePtr(&owner);
    vorn_test::WriteFile(root_.base() + "/owner.der", std::string(der.begin(), der.begin() + long(length)));
    setenv("VORN_ROOT", old.c_str(), 1);
  }

  // One request with a body from the keys folder: the reply's code and its text.
  std::pair<int, std::string> Request(const Signer& from, const std::string& session, const std::string& method,
                                      const std::string& body)
  {
    const auto [code, value] = ControllerRouter::Request(session, method, body, from.folder);
    std::string data = "(none)";
    if (value) {
      char* text = json_dumps(value, JSON_COMPACT | JSON_PRESERVE_ORDER | JSON_ENCODE_ANY);
      data = text;
      free(text);
    }
    json_decref(value);
    return {code, data};
  }

  // One run of the owner and recipient client over the argument lists (share_client.py batch).
  void ShareClient(const std::vector<std::vector<std::string>>& runs)
  {
    json_t* list = json_array();
    for (const std::vector<std::string>& run : runs) {
      json_t* args = json_array();
      for (const std::string& arg : run)
        json_array_append_new(args, json_string(arg.c_str()));
      json_array_append_new(list, args);
    }
    const std::string file = root_.base() + "/runs.json";
    ASSERT_EQ(json_dump_file(list, file.c_str(), 0), 0);
    json_decref(list);
    ChildProcess python;
    ASSERT_TRUE(python.Start(
        {"/usr/bin/python3", std::string(VORN_SOURCE_DIR) + "/sim/ownertrust/share_client.py", "batch", file}));
    ASSERT_EQ(python.Wait(), 0) << python.Output();
  }

  // A grant of the Verified owner for the recipient, issued at that second.
  std::vector<std::string> GrantRun(const std::string& grantId, int64_t issued, const std::string& out) const
  {
    return {"grant",         "--key",       root_.base() + "/owner.der",
            "--out",         out,           "--device",
            kDevice,         "--grant-id",  grantId,
            "--recipient",   kRecipient.id, "--mail",
            "r@example.com", "--issued",    std::to_string(issued)};
  }

  std::string RecipientBlob() const
  {
    return root_.base() + "/" + kRecipient.folder + "/root/etc/vorn/certs/" + kRecipient.id + ".public";
  }

  static std::string Argument(const std::string& cmd, const std::string& key, const std::string& file)
  {
    return R"({"cmd":")" + cmd + R"(",")" + key + R"(":")" + Base64Url(vorn_test::ReadFile(file)) + "\"}";
  }
};

TEST_F(SharedControllerRouter, AnOwnersGrantAdmitsTheBoundRecipientUntilItIsRevoked)
{
  const std::string grantId = "6a000000-0000-4000-8000-00000000006a";
  const std::string dir = root_.base();
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  const std::string list = "[[\"grant\",\"--key\",\"" + dir + "/owner.der\",\"--out\",\"" + dir +
                           "/grant\",\"--device\",\"" + kDevice + "\",\"--grant-id\",\"" + grantId +
                           "\",\"--recipient\",\"" + kRecipient.id + "\",\"--mail\",\"r@example.com\",\"--issued\",\"" +
                           std::to_string(now.count()) + "\"]," + "[\"proof\",\"--key\",\"" + dir +
                           "/recipient.der\",\"--recipient\",\"" + kRecipient.id + "\",\"--out\",\"" + dir +
                           "/proof\"]," + "[\"revoke\",\"--key\",\"" + dir + "/owner.der\",\"--out\",\"" + dir +
                           "/revoke\",\"--device\",\"" + kDevice + "\",\"--grant-id\",\"" + grantId + "\"]]";
  vorn_test::WriteFile(dir + "/share.json", list);
  {
    ChildProcess python;
    ASSERT_TRUE(python.Start({"/usr/bin/python3", std::string(VORN_SOURCE_DIR) + "/sim/ownertrust/share_client.py",
                              "batch", dir + "/share.json"}));
    ASSERT_EQ(python.Wait(), 0);
  }
  const std::string grant = Base64Url(vorn_test::ReadFile(dir + "/grant"));
  const std::string key = Base64Url(
      vorn_test::ReadFile(dir + "/" + kRecipient.folder + "/root/etc/vorn/certs/" + kRecipient.id + ".public"));
  const std::string proof = Base64Url(vorn_test::ReadFile(dir + "/proof"));

  // Without a grant the recipient's key is refused; its enrollment needs a live grant.
  const std::string enroll = std::string(R"({"cmd":"enroll","uuid":")") + kRecipient.id + R"(","pubkey":")" + key +
                             R"(","selfSig":")" + proof + "\"}";
  EXPECT_EQ(Request(kVerified, "OwnerTrust", "share", enroll),
            (std::pair<int, std::string>{0, R"({"result":-17,"error":"no invite"})"}))
      << Log();
  // The owner's application installs the grant, and binds the recipient's plain key with it
  // (the device's wall clock is never set here, which the 7-day limit of "enroll" needs).
  EXPECT_EQ(Request(kVerified, "OwnerTrust", "share", R"({"cmd":"install","grant":")" + grant + "\"}"),
            (std::pair<int, std::string>{0, R"({"result":0})"}))
      << Log();
  EXPECT_EQ(Request(kVerified, "OwnerTrust", "share", enroll),
            (std::pair<int, std::string>{0, R"({"result":-18,"error":"invite expired"})"}))
      << Log();
  EXPECT_EQ(Request(kVerified, "OwnerTrust", "share",
                    R"({"cmd":"registershare","grant":")" + grant + R"(","pubkey":")" + key + R"(","selfSig":")" +
                        proof + "\"}"),
            (std::pair<int, std::string>{0, R"({"result":0})"}))
      << Log();

  // The recipient's signed requests: admitted at the ordinary scope, not at the owners'. One
  // after the other: two apps of one node id on the router would take each other's replies.
  EXPECT_EQ(Codes({AppArgs("VirtualDevice", "list", true, kRecipient.folder)}), (std::vector<int>{0})) << Log();
  EXPECT_EQ(Codes({AppArgs("OwnerTrust", "share", true, kRecipient.folder)}), (std::vector<int>{-1})) << Log();
  EXPECT_EQ(Request(kRecipient, "OwnerTrust", "share", R"({"cmd":"list"})").first, -403) << Log();
  const auto [listed, grants] = Request(kVerified, "OwnerTrust", "share", R"({"cmd":"list"})");
  EXPECT_EQ(listed, 0) << Log();
  EXPECT_NE(grants.find(std::string(R"("recipient":")") + kRecipient.id + R"(","mail":"r@example.com","scope":1,)"),
            std::string::npos)
      << grants;
  EXPECT_NE(grants.find(R"("enrolled":true,"mailVerified":false)"), std::string::npos) << grants;

  // The owner revokes the grant: the recipient is refused.
  EXPECT_EQ(Request(kVerified, "OwnerTrust", "share",
                    R"({"cmd":"revoke","instruction":")" + Base64Url(vorn_test::ReadFile(dir + "/revoke")) + "\"}"),
            (std::pair<int, std::string>{0, R"({"result":0})"}))
      << Log();
  EXPECT_EQ(Codes({AppArgs("VirtualDevice", "list", true, kRecipient.folder)}), (std::vector<int>{-403})) << Log();

  controller_.Type("q");
  EXPECT_EQ(controller_.WaitExit(20000), 0);
}

// The recipient binds its plain key itself ("enroll") once the device's wall clock is set by
// the router: within 7 days of the grant's issue only. The key server confirms the recipient's
// mail with a master-signed share-mail certificate, which the device fetches for the bound
// key; the recipient's mail counts as verified and the first owner is told by mail.
TEST_F(SharedControllerRouter, ARecipientEnrollsWithinSevenDaysAndItsConfirmedMailReachesTheOwner)
{
  const std::string dir = root_.base();
  const std::string late = "6a000000-0000-4000-8000-00000000007a", timely = "6a000000-0000-4000-8000-00000000007b";
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  constexpr int64_t kWeek = 604800, kHour = 3600;
  ShareClient(
      {GrantRun(late, now - kWeek - kHour, dir + "/late"),
       GrantRun(timely, now - kWeek + kHour, dir + "/timely"),
       {"proof", "--key", dir + "/recipient.der", "--recipient", kRecipient.id, "--out", dir + "/proof"},
       {"revoke", "--key", dir + "/owner.der", "--out", dir + "/revoke", "--device", kDevice, "--grant-id", late}});
  const std::string enroll = std::string(R"({"cmd":"enroll","uuid":")") + kRecipient.id + R"(","pubkey":")" +
                             Base64Url(vorn_test::ReadFile(RecipientBlob())) + R"(","selfSig":")" +
                             Base64Url(vorn_test::ReadFile(dir + "/proof")) + "\"}";
  const std::pair<int, std::string> done{0, R"({"result":0})"};

  // The router's clock message once the controller is known to be connected: an answered request.
  EXPECT_EQ(Request(kVerified, "OwnerTrust", "share", Argument("install", "grant", dir + "/late")), done) << Log();
  SendClock();
  EXPECT_EQ(Request(kRecipient, "OwnerTrust", "share", enroll),
            (std::pair<int, std::string>{0, R"({"result":-18,"error":"invite expired"})"}))
      << Log();
  EXPECT_EQ(Codes({AppArgs("VirtualDevice", "list", true, kRecipient.folder)}), (std::vector<int>{-403})) << Log();

  // The key server holds the recipient's confirmed mail before the device asks for it.
  standIns_.server.Send("confirm "s + kRecipient.id + " r@example.com 4 " + RecipientBlob());
  ASSERT_TRUE(standIns_.server.WaitFor("ok confirm", 10000)) << standIns_.server.Output();

  EXPECT_EQ(Request(kVerified, "OwnerTrust", "share", Argument("revoke", "instruction", dir + "/revoke")), done)
      << Log();
  EXPECT_EQ(Request(kVerified, "OwnerTrust", "share", Argument("install", "grant", dir + "/timely")), done) << Log();
  standIns_.server.Poll();
  const size_t enrolledAt = standIns_.server.Output().size();
  EXPECT_EQ(Request(kRecipient, "OwnerTrust", "share", enroll), done) << Log();
  // Bound now: the recipient's signed request is admitted, and a second enrollment is refused.
  EXPECT_EQ(Codes({AppArgs("VirtualDevice", "list", true, kRecipient.folder)}), (std::vector<int>{0})) << Log();
  EXPECT_EQ(Request(kRecipient, "OwnerTrust", "share", enroll),
            (std::pair<int, std::string>{0, R"({"result":-19,"error":"already enrolled"})"}))
      << Log();

  // The device asks for the recipient's mail certificate after the enrollment.
  ASSERT_TRUE(standIns_.server.WaitFor("getpublickey "s + kRecipient.id + " found", 90000, nullptr, enrolledAt))
      << standIns_.server.Output() << Log();
  std::string grants;
  EXPECT_TRUE(vorn_test::WaitUntil(
      [&] {
        grants = Request(kVerified, "OwnerTrust", "share", R"({"cmd":"list"})").second;
        return grants.find(R"("enrolled":true,"mailVerified":true)") != std::string::npos;
      },
      30000))
      << grants << Log();
  EXPECT_NE(grants.find(std::string(R"("grantId":")") + timely + R"(","recipient":")" + kRecipient.id +
                        R"(","mail":"r@example.com")"),
            std::string::npos)
      << grants;
  const std::string mail =
      "v@example.com|A shared user now receives alarms|\"r@example.com\" has confirmed their "
      "email address and will now also receive alarm notifications from your device \"ZED01\".\n";
  const std::string mailLog = standIns_.records + "/mail.log";
  EXPECT_TRUE(vorn_test::WaitUntil([&] { return vorn_test::ReadFile(mailLog) == mail; }, 30000))
      << vorn_test::ReadFile(mailLog) << Log();

  // After a restart the binding and the mail certificate hold: the recipient is admitted, and
  // once the wall clock is set again (the mail certificate expires) the alarm mail list in the
  // cloud data names it before the owner.
  controller_.Type("q");
  ASSERT_EQ(controller_.WaitExit(20000), 0) << Log();
  standIns_.router.Poll();
  const size_t restartedAt = standIns_.router.Output().size();
  StartController();
  // The router's clock message once the controller is connected to it, well before the cloud
  // data are made again 30 s after the start.
  ASSERT_TRUE(standIns_.router.WaitFor("connected", 20000, nullptr, restartedAt)) << Log();
  SendClock();
  standIns_.router.Send("flag 1");
  EXPECT_TRUE(standIns_.router.WaitFor(R"("mail": "r@example.com;v@example.com")", 60000, nullptr, restartedAt))
      << standIns_.router.Output() << Log();
  EXPECT_EQ(Codes({AppArgs("VirtualDevice", "list", true, kRecipient.folder)}), (std::vector<int>{0})) << Log();
  EXPECT_EQ(vorn_test::ReadFile(mailLog), mail);  // told once

  controller_.Type("q");
  EXPECT_EQ(controller_.WaitExit(20000), 0);
}

// The Verified owner rotates its key: the new key pair under a keys folder of its own, its
// master-signed owner certificate made by the Python writer, and the transfer instruction
// built and signed with the old key by the Python rotation tool.
class RotatingOwnerRouter : public OwnedControllerRouter {
protected:
  static constexpr Signer kRotated{"rotated", kVerified.id};

  void PrepareRoot() override
  {
    OwnedControllerRouter::PrepareRoot();
    const std::string old = std::getenv("VORN_ROOT");
    const std::string folder = root_.base() + "/" + kRotated.folder;
    vorn_test::WriteFile(folder + "/id", std::string(kRotated.id) + "\n");
    std::filesystem::create_directories(folder + "/root/etc/vorn/certs");
    setenv("VORN_ROOT", (folder + "/root").c_str(), 1);
    cloud_test::MakeKeyPair(kRotated.id, ComKey_Size_1024, ComKey_KeyType_Device);
    setenv("VORN_ROOT", old.c_str(), 1);
    const std::string master = vorn_test::ReadFile(masterPublic_);
    ASSERT_GT(master.size(), 19u);
    uuid masterId;
    uuid_Set(&masterId, master.data() + 3);
    const auto expiry = std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(24);
    ChildProcess python;
    ASSERT_TRUE(python.Start(
        {"/usr/bin/python3", std::string(VORN_SOURCE_DIR) + "/sim/ownertrust/ownertrust.py", "blob", "--from-blob",
         folder + "/root/etc/vorn/certs/" + kRotated.id + ".public", "--type", "2", "--mail", "v@example.com", "--time",
         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(expiry).count()), "--sign-with",
         standIns_.masterDer, "--signer", masterId.text, "--out", root_.base() + "/rotated.cert"}));
    ASSERT_EQ(python.Wait(), 0) << python.Output();
  }

  // The app's replies, one a line, to the requests of one run; it ends with 3 when the last
  // reply's code is negative.
  std::vector<std::string> Replies(const std::vector<std::string>& args, int status = 0)
  {
    ChildProcess app;
    EXPECT_TRUE(app.Start(args));
    EXPECT_EQ(app.Wait(), status);
    app.Poll();
    std::vector<std::string> lines;
    std::istringstream out(app.Output());
    for (std::string line; std::getline(out, line);)
      lines.push_back(line);
    return lines;
  }
};

// The owner's app sends the rotation and then, on the same encrypted session, a request still
// signed with the old key, which is refused; the new key is admitted, to owner-only requests
// too, and the owner stays Verified.
TEST_F(RotatingOwnerRouter, AnOwnersKeyRotationTakesEffectAndTheOldKeyIsRefused)
{
  const std::string transfer = root_.base() + "/transfer";
  {
    ChildProcess python;
    ASSERT_TRUE(python.Start({"/usr/bin/python3", std::string(VORN_SOURCE_DIR) + "/sim/wcom_peer/owner_rotation.py",
                              "--device", kDevice, "--owner", kVerified.id, "--mail", "v@example.com", "--key-blob",
                              root_.base() + "/rotated.cert", "--sign-with",
                              root_.base() + "/" + kVerified.folder + "/private.der", "--out", transfer}));
    ASSERT_EQ(python.Wait(), 0) << python.Output();
  }
  const std::string grant = Base64Url(vorn_test::ReadFile(transfer));
  // Before the rotation the old key passes owner-only requests. The answer shows the controller
  // connected: the router's clock message then reaches it ahead of the next request (the new
  // certificate carries an expiry, checked against a set wall clock).
  EXPECT_EQ(Codes({AppArgs("Core", "GetRights", true, kVerified.folder)}), (std::vector<int>{0})) << Log();
  SendClock();

  std::vector<std::string> args = AppArgs("OwnerTrust", "transfer", true, kVerified.folder);
  args.insert(args.end(), {R"({"grant":")" + grant + "\"}", "--then", "share", R"({"cmd":"list"})"});
  const std::vector<std::string> replies = Replies(args, 3);
  ASSERT_EQ(replies.size(), 2u) << Log();
  EXPECT_EQ(replies[0], R"({"code":0,"data":{"result":0}})") << Log();
  EXPECT_NE(replies[1].find(R"("code":-403)"), std::string::npos) << replies[1] << Log();

  std::vector<std::string> rotated = AppArgs("OwnerTrust", "share", true, kRotated.folder);
  rotated.push_back(R"({"cmd":"list"})");
  EXPECT_EQ(Replies(rotated), (std::vector<std::string>{R"({"code":0,"data":{"result":0,"epoch":0,"grants":[]}})"}))
      << Log();
  EXPECT_EQ(Codes({AppArgs("Core", "GetRights", true, kRotated.folder)}), (std::vector<int>{0})) << Log();
  const std::vector<std::string> discover = Replies(AppArgs("Core", "Discover", true, kRotated.folder));
  ASSERT_EQ(discover.size(), 1u) << Log();
  json_error_t error;
  json_t* reply = json_loads(discover[0].c_str(), 0, &error);
  const json_t* owner =
      json_array_get(json_object_get(json_object_get(json_object_get(reply, "data"), "ownership"), "owners"), 0);
  EXPECT_STREQ(json_string_value(json_object_get(owner, "uuid")), kVerified.id) << discover[0];
  EXPECT_STREQ(json_string_value(json_object_get(owner, "state")), "verified") << discover[0];
  json_decref(reply);

  controller_.Type("q");
  EXPECT_EQ(controller_.WaitExit(20000), 0);
}

class OwnedMcp : public OwnedControllerRouter, public McpThroughTheBridge {
protected:
  // A request signed by the Verified owner: its code and the reply's text.
  std::pair<int, std::string> AsOwner(const std::string& session, const std::string& method, const std::string& body)
  {
    ChildProcess app;
    std::vector<std::string> args = AppArgs(session, method, true, kVerified.folder);
    args.push_back(body);
    EXPECT_TRUE(app.Start(args));
    const int status = app.Wait();
    app.Poll();
    const auto [code, data] = vorn_test::AppReply(status, app.Output());
    json_decref(data);
    return {code, app.Output()};
  }

  std::vector<json_t*> Sdk(const std::string& steps, const char* token, bool withManifest = true)
  {
    std::vector<std::string> args{"--router",  "127.0.0.1:" + std::to_string(port_),
                                  "--device",  kDevice,
                                  "--network", network_,
                                  "--keys",    root_.base() + "/app",
                                  "--master",  masterPublic_,
                                  "--token",   root_.base() + "/" + token + ".token",
                                  "--timeout", "40"};
    if (withManifest) args.insert(args.end(), {"--manifest", root_.base() + "/manifest.json"});
    return Drive(steps, args);
  }

  static std::string ReasonOf(const json_t* line)
  {
    const char* reason =
        json_string_value(json_object_get(json_object_get(json_object_get(line, "error"), "data"), "reason"));
    return reason ? reason : "";
  }
  static std::string Structured(const json_t* line, const char* key)
  {
    const json_t* value = json_object_get(json_object_get(json_object_get(line, "result"), "structuredContent"), key);
    char* text = value ? json_dumps(value, JSON_COMPACT | JSON_ENCODE_ANY) : nullptr;
    const std::string out = text ? text : "";
    std::free(text);
    return out;
  }
};

// The owner's test device exposes points to MCP; the SDK client lists, reads, writes and
// pulses them through the bridge; a read-only token may not write; after a restart the
// manifest is asked for again ("have" 0); a blocked manifest is refused.
TEST_F(OwnedMcp, TheSdkClientUsesTheToolsUntilTheOwnerBlocksTheManifest)
{
  VORN_REQUIRE_PEER(SdkInstalled(), "the MCP SDK (scripts/deps installs it from the npm registry)");
  const std::string der = root_.base() + "/" + kVerified.folder + "/private.der", pem = root_.base() + "/owner.pem";
  ChildProcess convert;
  ASSERT_TRUE(convert.Start({"/usr/bin/openssl", "rsa", "-inform", "DER", "-in", der, "-out", pem}));
  ASSERT_EQ(convert.Wait(), 0);
  MakeManifest(root_.base(), network_, kVerified.id, pem);

  const auto [created, device] =
      AsOwner("VirtualDevice", "create",
              R"j({"model":"MBS","name":"Vent","data":{"type":"master","tcp_host":"127.0.0.1","tcp_port":1,"points":[)j"
              R"j({"name":"Temp","mcp":true,"direction":0,"type":10,"value":"FLOAT(21.5)"},)j"
              R"j({"name":"Timer","mcp":true,"direction":0,"type":9,"pulse":"BOOL(True)","default":"BOOL(False)"},)j"
              R"j({"name":"Hidden","direction":0,"type":10}]}})j");
  ASSERT_EQ(created, 0) << device << Log();
  const auto [enabled, service] = AsOwner("Services", "enable", std::string(R"({"id":")") + McpService_UUID + "\"}");
  ASSERT_EQ(enabled, 0) << service << Log();

  std::vector<json_t*> lines = Sdk(R"j([{"list":true},{"call":"list_devices"},)j"
                                   R"j({"call":"list_points","arguments":{"device":"Vent"}},)j"
                                   R"j({"call":"write_point","arguments":{"point":"Vent/Temp","value":22.5}},)j"
                                   R"j({"call":"read_point","arguments":{"point":"Vent/Temp"}},)j"
                                   R"j({"call":"pulse_point","arguments":{"point":"Vent/Timer"}}])j",
                                   "write");
  ASSERT_EQ(lines.size(), 7u) << Log();
  EXPECT_STREQ(json_string_value(
                   json_object_get(json_object_get(json_object_get(lines[0], "initialized"), "serverInfo"), "name")),
               "ZED01");
  EXPECT_EQ(json_array_size(json_object_get(json_object_get(lines[1], "result"), "tools")), 5u);
  // Every input schema the SDK received is a valid JSON Schema, and the arguments used here
  // validate against it (python3-jsonschema).
  json_t* plan = json_pack("{s:O, s:[[s,{}], [s,{s:s}], [s,{s:s, s:f}], [s,{s:s}], [s,{s:s}]]}", "tools",
                           json_object_get(json_object_get(lines[1], "result"), "tools"), "calls", "list_devices",
                           "list_points", "device", "Vent", "write_point", "point", "Vent/Temp", "value", 22.5,
                           "read_point", "point", "Vent/Temp", "pulse_point", "point", "Vent/Timer");
  for (size_t i = 0; i < json_array_size(json_object_get(plan, "calls")); ++i)
    json_array_append_new(json_array_get(json_object_get(plan, "calls"), i), json_true());
  ASSERT_EQ(json_dump_file(plan, (root_.base() + "/schemas.json").c_str(), 0), 0);
  json_decref(plan);
  ChildProcess schemas;
  ASSERT_TRUE(schemas.Start({"/usr/bin/python3", std::string(VORN_SOURCE_DIR) + "/tests/points/mcp/check_schemas.py",
                             root_.base() + "/schemas.json"}));
  EXPECT_EQ(schemas.Wait(), 0) << schemas.Output();
  for (size_t i = 2; i < lines.size(); ++i) {
    EXPECT_EQ(json_object_get(lines[i], "error"), nullptr) << i;
    EXPECT_FALSE(json_is_true(json_object_get(json_object_get(lines[i], "result"), "isError"))) << i;
  }
  const std::string points = Structured(lines[3], "points");
  EXPECT_NE(points.find(R"("point":"Temp")"), std::string::npos) << points;
  EXPECT_NE(points.find(R"("point":"Timer","direction":"in","pulse":true)"), std::string::npos) << points;
  EXPECT_EQ(points.find("Hidden"), std::string::npos) << points;
  Free(lines);

  // A read-only token may not write: the whole request is refused.
  lines = Sdk(R"j([{"call":"write_point","arguments":{"point":"Vent/Temp","value":1}}])j", "read");
  ASSERT_EQ(lines.size(), 2u) << Log();
  EXPECT_EQ(ReasonOf(lines[1]), "scope");
  Free(lines);

  // After a restart the manifest is asked for again, and served once attached; the value
  // written is the device's.
  controller_.Type("q");
  ASSERT_EQ(controller_.WaitExit(30000), 0) << Log();
  StartController();
  lines = Sdk("[]", "write", false);
  ASSERT_EQ(lines.size(), 1u) << Log();
  EXPECT_EQ(ReasonOf(lines[0]), "manifestNeeded");
  EXPECT_EQ(json_integer_value(json_object_get(json_object_get(json_object_get(lines[0], "error"), "data"), "have")),
            0);
  Free(lines);
  lines = Sdk(R"j([{"call":"read_point","arguments":{"point":"Vent/Temp"}}])j", "write");
  ASSERT_EQ(lines.size(), 2u) << Log();
  EXPECT_NE(Structured(lines[1], "value").find("22.5"), std::string::npos);
  Free(lines);

  // The owner blocks the manifest: every call is refused.
  const auto [blocked, state] =
      AsOwner(McpService_UUID, "block", std::string(R"({"manifestId":")") + kManifestId + "\"}");
  ASSERT_EQ(blocked, 0) << state;
  lines = Sdk("[]", "write");
  ASSERT_EQ(lines.size(), 1u) << Log();
  EXPECT_EQ(ReasonOf(lines[0]), "blocked");
  Free(lines);
  EXPECT_EQ(Log().find(kWriteSecret), std::string::npos);
  EXPECT_EQ(Log().find(kReadSecret), std::string::npos);
}

// A device claimed by one Pending owner, whose key pair the app signs with. The router's clock
// message, sent with the test's own time, marks the controller's wall clock as set (its own
// clock, as every controller a test starts keeps; certificates of the key server carry an
// expiry, checked against a set wall clock).
class PendingControllerRouter : public ControllerRouter {
protected:
  static constexpr Signer kOwner{"owner", "0e000000-0000-4000-8000-0000000000f1"};
  static constexpr const char* kMail = "o@example.com";

  std::string OwnerBlob() const { return root_.base() + "/owner.key"; }

  void PrepareRoot() override
  {
    const std::string old = std::getenv("VORN_ROOT");
    const std::string folder = root_.base() + "/" + kOwner.folder;
    vorn_test::WriteFile(folder + "/id", std::string(kOwner.id) + "\n");
    std::filesystem::create_directories(folder + "/root/etc/vorn/certs");
    setenv("VORN_ROOT", (folder + "/root").c_str(), 1);
    cloud_test::MakeKeyPair(kOwner.id, ComKey_Size_1024, ComKey_KeyType_Device);
    setenv("VORN_ROOT", old.c_str(), 1);
    // The owner claimed with an unsigned Account key of that key pair.
    const std::string tool = std::string(VORN_SOURCE_DIR) + "/sim/ownertrust/ownertrust.py";
    const std::string plan = root_.base() + "/store.json";
    vorn_test::WriteFile(plan, std::string(R"({"version":3,"state":1,"sequence":1,"ownerId":")") + kOwner.id +
                                   R"(","key":")" + OwnerBlob() + R"("})");
    std::filesystem::create_directories(root_.device("/etc/vorn"));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"/usr/bin/python3", tool, "blob", "--from-blob",
                                   folder + "/root/etc/vorn/certs/" + kOwner.id + ".public", "--type", "3", "--mail",
                                   kMail, "--out", OwnerBlob()},
          std::vector<std::string>{"/usr/bin/python3", tool, "store-write", plan,
                                   root_.device("/etc/vorn/owner.trust")}}) {
      ChildProcess python;
      ASSERT_TRUE(python.Start(args));
      ASSERT_EQ(python.Wait(), 0) << args[2];
    }
  }

  // The "ownership" object of the core's "Discover", signed by the owner (a new reference).
  json_t* Ownership()
  {
    ChildProcess app;
    EXPECT_TRUE(app.Start(AppArgs("Core", "Discover", true, kOwner.folder)));
    const int status = app.Wait();
    app.Poll();
    json_error_t error;
    json_t* reply = json_loads(app.Output().c_str(), 0, &error);
    json_t* ownership =
        status == 0 ? json_incref(json_object_get(json_object_get(reply, "data"), "ownership")) : nullptr;
    json_decref(reply);
    return ownership;
  }

  void ConfirmTheClock()
  {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    standIns_.router.Send("utc " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()));
  }
};

TEST_F(PendingControllerRouter, APendingOwnerBecomesVerifiedOnceTheKeyServerConfirmsIt)
{
  json_t* before = Ownership();
  ASSERT_NE(before, nullptr) << Log();
  EXPECT_STREQ(json_string_value(json_object_get(before, "state")), "pending");
  json_decref(before);

  // The account is confirmed before the device's first poll, 30 s after it saw its Pending
  // owner with the key server reachable.
  ConfirmTheClock();
  standIns_.server.Send("confirm "s + kOwner.id + " " + kMail + " 3 " + OwnerBlob());
  ASSERT_TRUE(standIns_.server.WaitFor("ok confirm", 10000)) << standIns_.server.Output();
  ConfirmTheClock();
  ASSERT_TRUE(standIns_.server.WaitFor("getpublickey "s + kOwner.id + " found", 90000))
      << standIns_.server.Output() << Log();

  json_t* ownership = nullptr;
  EXPECT_TRUE(vorn_test::WaitUntil(
      [&] {
        json_decref(ownership);
        ownership = Ownership();
        const char* state = json_string_value(json_object_get(ownership, "state"));
        return state != nullptr && std::string(state) == "verified";
      },
      30000))
      << Log();
  const json_t* owner = json_array_get(json_object_get(ownership, "owners"), 0);
  EXPECT_STREQ(json_string_value(json_object_get(owner, "uuid")), kOwner.id);
  EXPECT_STREQ(json_string_value(json_object_get(owner, "state")), "verified");
  EXPECT_EQ(json_integer_value(json_object_get(ownership, "deniedCerts")), 0);
  json_decref(ownership);
}

// A bundle's logic on the controller: Solar blocks at the equator where the sun stands highest
// and lowest now, the wall clock formatted in the zone the configuration sets, and an on-delay
// timer that the app starts, each published as a point.
class SunTimerBundle : public ControllerRouter {
protected:
  static constexpr const char* kBundle = "0b1d2c3e-0000-4000-8000-0000000000f2";
  static constexpr const char* kLogic = "1a000000-0000-4000-8000-0000000000f2";
  static constexpr const char* kZone = "EST5EDT,M3.2.0,M11.1.0";
  static constexpr const char* kNetwork = "6a0e3c2d-5b7f-4e19-a8c4-2d9f0b1e7a37";
  vorn_test::ControllerBundle bundle_{standIns_, root_.base() + "/app", kDevice};

  void PrepareRoot() override
  {
    vorn_test::WriteFile("config.json", std::string(R"({"version":1,"id":")") + kDevice + R"j(","network":"UUID()j" +
                                            kNetwork + R"j()","timezone":{"TZ":")j" + kZone + R"("}})");
    // The longitude of local solar noon now, and its antipode (local midnight).
    const double hours = double(std::time(nullptr) % 86400) / 3600.0;
    const double noon = std::remainder((12.0 - hours) * 15.0, 360.0);
    const double midnight = std::remainder(noon + 180.0, 360.0);
    using logics_test::Block;
    using logics_test::Input;
    const auto point = [](unsigned id, unsigned type, const char* name, const std::string& input) {
      return Block(id, type, std::string(R"("constant":{"Scope":3,"Name":")") + name + R"("},"input":[)" + input + "]");
    };
    const auto solar = [](unsigned id, double longitude) {
      return Block(id, 609, R"("constant":{"Latitude":0,"Longitude":)" + std::to_string(longitude) + "}");
    };
    const std::string blocks =
        solar(1, noon) + "," + solar(2, midnight) + "," + point(3, 3, "IsDay", Input("BOOL", "Input", "IsDay", 1)) +
        "," + point(4, 3, "IsDayOpposite", Input("BOOL", "Input", "IsDay", 2)) + "," +
        Block(5, 504,
              R"("constant":{"Format":"%Y-%m-%d %H:%M"},"input":[)" + Input("DEC", "Time", "SystemTime", 1) + "]") +
        "," + point(6, 7, "Local", Input("STRING", "Input", "String", 5)) + "," +
        Block(7, 2, R"("constant":{"Scope":3,"Name":"Start"})") + "," +
        Block(8, 601, R"("constant":{"Type":2,"Time":5},"input":[)" + Input("BOOL", "Enabled", "Output", 7) + "]") +
        "," + point(9, 3, "Delayed", Input("BOOL", "Input", "Active", 8));
    ASSERT_TRUE(bundle_.Place(kBundle, {{"Sun.logic", logics_test::Document(blocks, kLogic, "Sun")}}));
  }

  std::string Value(const char* name) { return bundle_.Value(kLogic, name, network_); }

  // The time now as the configured zone shows it, as the point's value text.
  static std::string LocalNow()
  {
    vorn_test::LocalZone zone(kZone);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
    return std::string("STRING(") + text + ")";
  }
};

TEST_F(SunTimerBundle, TheAppReadsSunTimesTheZonesClockAndATimerFromABundledLogic)
{
  SendClock();
  // The wall clock in the configured zone, to the minute (read between two looks at the host).
  std::string before, local, after;
  ASSERT_TRUE(vorn_test::WaitUntil(
      [&] {
        before = LocalNow();
        local = Value("Local");
        after = LocalNow();
        return local == before || local == after;
      },
      60000))
      << local << " at " << before << "\n"
      << Log();

  EXPECT_EQ(Value("IsDay"), "BOOL(True)");
  EXPECT_EQ(Value("IsDayOpposite"), "BOOL(False)");

  // The on-delay timer holds its output off for 5 s after the app starts it.
  EXPECT_EQ(Value("Delayed"), "BOOL(False)");
  const uint64_t started = vorn_test::RealMS();
  auto [written, reply] =
      Request("VirtualDevice", "point",
              std::string(R"({"cmd":"write","id":")") + kLogic + R"j(.Start","value":"BOOL(true)"})j");
  json_decref(reply);
  ASSERT_EQ(written, 0) << Log();
  ASSERT_TRUE(vorn_test::WaitUntil([&] { return Value("Delayed") == "BOOL(True)"; }, 60000)) << Log();
  EXPECT_GE(vorn_test::RealMS() - started, 5000u);
}

// A logic installed as a bundle binds its advanced schedule block to a weekly schedule and
// publishes the schedule's first output through a point block. The app writes an item that
// starts a few seconds ahead into that schedule through the router; the point follows it.
class ScheduledLogicRouter : public ControllerRouter {
protected:
  static constexpr const char* kBundle = "b0d1e000-0000-4000-8000-000000000801";
  static constexpr const char* kLogic = "10c1c000-0000-4000-8000-000000000801";
  static constexpr const char* kSchedule = "5c4ed01e-0000-4000-8000-000000000801";

  void PrepareRoot() override
  {
    const std::string blocks =
        logics_test::Block(
            1, 801, std::string(R"("constant":{"UUID":")") + kSchedule + R"(","Name":"Heating","Output1":"Fan"})") +
        "," +
        logics_test::Block(2, 3,
                           R"("constant":{"Name":"Fan","Scope":3},"input":[)" +
                               logics_test::Input("BOOL", "Input", "Output1", 1) + "]");
    const vorn_test::ControllerBundle bundle(standIns_, root_.base() + "/app", kDevice);
    ASSERT_TRUE(bundle.Place(kBundle, {{"Plant.logic", logics_test::Document(blocks, kLogic, "Plant")}}));
  }

  // Local "date" and "time" texts of a wall-clock second in the controller's default zone.
  static std::pair<std::string, std::string> Local(time_t at)
  {
    struct tm tm {};
    localtime_r(&at, &tm);
    char date[16], clock[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
    std::strftime(clock, sizeof clock, "%H:%M:%S", &tm);
    return {date, clock};
  }
};

TEST_F(ScheduledLogicRouter, TheOutputPointFollowsAnItemWrittenThroughTheRouter)
{
  vorn_test::LocalZone zone;
  SendClock();
  // The block makes the collection, then opens its schedule, which the app then finds.
  ASSERT_TRUE(vorn_test::WaitUntil(
      [&] {
        auto [code, data] = Request("wSchedulesV2", "read", std::string(R"({"uuid":")") + kSchedule + "\"}");
        const bool named =
            code == 0 && std::string(json_string_value(json_object_get(data, "name")) ?: "") == "Plant/Heating";
        json_decref(data);
        return named;
      },
      30000))
      << Log();
  EXPECT_EQ(PointValue(kLogic, "Fan"), "BOOL(False)");

  const time_t start = time(nullptr) + 10, end = start + 8;
  const auto [startDate, startTime] = Local(start);
  const auto [endDate, endTime] = Local(end);
  const std::string item = R"({"uuid":"aaaaaaaa-0000-4000-8000-000000000801","title":"Warm up","startDate":")" +
                           startDate + R"(","endDate":")" + endDate +
                           R"(","outputs":["Fan"],"value":{"enabled":true,"value":21},"repeat":{"type":"once",)"
                           R"("time":{"start":")" +
                           startTime + R"(","end":")" + endTime + R"("}}})";
  auto [code, reply] = Request("wSchedulesV2", "write",
                               std::string(R"({"uuid":")") + kSchedule + R"(","version":2,"items":[)" + item + "]}");
  json_decref(reply);
  ASSERT_EQ(code, 0) << Log();

  // On within 3 s of its start (the schedule's step and the block's tick each come once a
  // second), and off again after its end, within 3 s too. Each answer was given between its
  // request's start and end: the last answer of the old value started before the limit, and
  // the first of the new one ended after the change's time; slow answers never count against.
  const auto nowMS = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const auto follow = [&](const char* from, const char* to, time_t at) {
    int64_t lastOld = 0;
    for (int i = 0; i < 200; ++i) {
      const int64_t asked = nowMS();
      const std::string value = PointValue(kLogic, "Fan");
      if (value == to) {
        EXPECT_GE(nowMS(), at * 1000) << to;
        EXPECT_LT(lastOld, (at + 3) * 1000) << to;
        return true;
      }
      EXPECT_EQ(value, from);
      lastOld = asked;
    }
    return false;
  };
  ASSERT_TRUE(follow("BOOL(False)", "BOOL(True)", start)) << Log();
  ASSERT_TRUE(follow("BOOL(True)", "BOOL(False)", end)) << Log();
}

// The predictive optimum start block in a logic of an installed bundle, its inputs fed from
// points of the logic. A clean quit after the block's first model step (a minute of valid
// inputs) saves "POS/<block uuid>.pos"; the next start loads it and the learned counters go
// on. A seeded file of a ready model shows ModelReady on the first tick.
class OptimumStartRouter : public ControllerRouter {
protected:
  static constexpr const char* kBundle = "0b5e0000-0000-4000-8000-000000000052";
  static constexpr const char* kLogic = "0b5e0000-0000-4000-8000-000000000616";
  static constexpr const char* kBlock = "b10c0000-0000-4000-8000-000000000616";
  const std::string model_ = std::string("POS/") + kBlock + ".pos";

  static std::string Point(unsigned id, const char* name, double value)
  {
    char constants[128];
    std::snprintf(constants, sizeof constants, R"("constant":{"Scope":3,"Name":"%s","Value":%.1f})", name, value);
    return logics_test::Block(id, 4, constants, 600 + id);
  }
  void PrepareRoot() override
  {
    std::string blocks = Point(1, "TimeToNext", 4000000) + "," + Point(2, "TimeToEnd", 4003600) + "," +
                         Point(3, "BookedSetpoint", 21) + "," + Point(4, "IndoorTemp", 19) + "," +
                         Point(5, "HeatDemand", 0) + "," + Point(6, "OutdoorTemp", 3) + ",";
    const char* inputs[] = {"TimeToNext", "TimeToEnd", "BookedSetpoint", "IndoorTemp", "HeatDemand", "OutdoorTemp"};
    std::string wires;
    for (unsigned i = 0; i < 6; ++i)
      wires += (i ? "," : "") + logics_test::Input("DEC", inputs[i], "Output", i + 1);
    char header[224];
    // Without weather terms the model learns from the outdoor temperature input alone.
    std::snprintf(header, sizeof header,
                  R"({"id":7,"type":616,"uuid":"%s","constant":{"UseWind":false,"UseForecast":false},"input":[)",
                  kBlock);
    blocks += header + wires + "]},";
    blocks += logics_test::Block(8, 3,
                                 R"("constant":{"Scope":3,"Name":"Ready"},"input":[)" +
                                     logics_test::Input("BOOL", "Input", "ModelReady", 7) + "]",
                                 608);
    const vorn_test::ControllerBundle bundle(standIns_, root_.base() + "/app", kDevice);
    ASSERT_TRUE(bundle.Place(kBundle, {{"Room.logic", logics_test::Document(blocks, kLogic, "Room")}}));
  }

  // The counters of the saved model file: updates and learned seconds.
  std::pair<uint32_t, double> Saved()
  {
    const std::string bytes = vorn_test::ReadFile(model_);
    if (bytes.size() < 60) return {0, 0.0};
    uint32_t updates = 0;
    double learned = 0.0;
    Memory_ParseUInt32LE(reinterpret_cast<const uint8_t*>(bytes.data()) + 20, &updates);
    Memory_ParseDouble64LE(reinterpret_cast<const uint8_t*>(bytes.data()) + 12, &learned);
    return {updates, learned};
  }

  // Runs the logic for a little over a minute of valid inputs, then quits cleanly.
  void RunAMinuteAndQuit()
  {
    ASSERT_TRUE(vorn_test::WaitUntil([&] { return !PointValue(kLogic, "Ready").empty(); }, 30000)) << Log();
    const auto running = std::chrono::steady_clock::now();
    // The model steps once 60 s of monotonic time have passed since its first reading.
    vorn_test::WaitUntil([&] { return std::chrono::steady_clock::now() - running > std::chrono::seconds(70); }, 90000,
                         [&] { PointValue(kLogic, "Ready"); });
    controller_.Type("q");
    ASSERT_EQ(controller_.WaitExit(20000), 0) << Log();
  }
};

TEST_F(OptimumStartRouter, TheModelFileIsSavedOnQuitAndLoadedOnTheNextStart)
{
  SendClock();
  ASSERT_TRUE(vorn_test::WaitUntil([&] { return PointValue(kLogic, "Ready") == "BOOL(False)"; }, 30000)) << Log();
  RunAMinuteAndQuit();
  ASSERT_TRUE(vorn_test::Exists(model_)) << Log();
  const auto [updates, learned] = Saved();
  EXPECT_GE(updates, 1u);
  EXPECT_GE(learned, 60.0);

  StartController();
  RunAMinuteAndQuit();
  const auto [later, learnedLater] = Saved();
  EXPECT_GT(later, updates);
  EXPECT_GT(learnedLater, learned);

  // A ready model: learned 80 h with a heat-up, the block's terms (none) and building (Stone).
  auto ready = std::make_unique<OptimumStart_Model>();
  const OptimumStart_Installer installer{0.0, 0.4, 0};
  ASSERT_EQ(OptimumStart_Model_Initialize(ready.get(), &installer, 0, model_.c_str()), 1);
  ready->learnedTime = 80 * 3600.0;
  ready->heatups = 1;
  ASSERT_EQ(OptimumStart_Model_Save(ready.get()), 0);
  StartController();
  ASSERT_TRUE(vorn_test::WaitUntil([&] { return PointValue(kLogic, "Ready") == "BOOL(True)"; }, 30000)) << Log();
  controller_.Type("q");
  EXPECT_EQ(controller_.WaitExit(20000), 0);
}

// The booking-server stand-in on loopback and a bundle whose logic's calendar booking block
// opens its calendar and publishes the running booking's setpoint and active flag as points.
// The app connects the calendar through the "Calendar" service; the "BNS" service fetches the
// names and bookings, writes the booking files and lists the link.
class BookingControllerRouter : public ControllerRouter {
protected:
  static constexpr const char* kLogic = "5a3c1e2d-0000-4000-8000-0000000000b1";
  static constexpr const char* kBundle = "b0d1e000-0000-4000-8000-0000000000b1";
  static constexpr const char* kCalendar = "b10c0000-0000-4000-8000-0000000000b1";  // the block's uuid
  static constexpr const char* kClient = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
  static constexpr const char* kKey = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  static constexpr const char* kCustomer = "c0c0c0c0-0000-4000-8000-000000000001";
  static constexpr const char* kCourt = "11111111-2222-4333-8444-555555555555";
  static constexpr const char* kBooking = "b0000000-0000-4000-8000-0000000000b1";

  void PrepareRoot() override
  {
    std::filesystem::create_directories(served_);
    vorn_test::WriteFile(served_ + "/clients.json", std::string("{\"") + kClient + "\":\"" + kKey + "\"}");
    vorn_test::WriteFile(served_ + "/customers.json", std::string("[{\"id\":\"") + kCustomer +
                                                          "\",\"name\":\"Hall\",\"resources\":[{\"id\":\"" + kCourt +
                                                          "\",\"name\":\"Court 1\"}]}]");
    const long now = static_cast<long>(time(nullptr));
    vorn_test::WriteFile(served_ + "/bookings.json", std::string("[{\"id\":\"") + kBooking + "\",\"resource\":\"" +
                                                         kCourt + "\",\"start\":" + std::to_string(now - 600) +
                                                         ",\"end\":" + std::to_string(now + 7200) +
                                                         ",\"heat\":21,\"title\":\"Match\"}]");
    ASSERT_TRUE(server_.Start(
        {"/usr/bin/python3", VORN_SOURCE_DIR "/sim/bns/bns-server.py", std::to_string(serverPort_), served_}));
    ASSERT_TRUE(net_test::WaitForTcp(serverPort_));
    const std::string folder = std::string("apps/") + BNSService_UUID;
    std::filesystem::create_directories(folder);
    vorn_test::WriteFile(
        folder + "/config.json",
        std::string(R"({"version":1,"enabled":true,"app":{"providers":[{"id":"hall","url":"http://127.0.0.1:)") +
            std::to_string(serverPort_) + R"(/","clientID":")" + kClient + R"(","clientKey":")" + kKey + R"("}]}})");

    const std::string blocks =
        std::string(R"({"id":1,"type":802,"uuid":")") + kCalendar + R"(","constant":{"Name":"Court"}},)" +
        R"({"id":2,"type":5,"uuid":"b10c0000-0000-4000-8000-0000000000b2","constant":{"Name":"value","Scope":3},)"
        R"("input":[{"type":"DEC","name":"Input","output":"Value","block":1}]},)"
        R"({"id":3,"type":3,"uuid":"b10c0000-0000-4000-8000-0000000000b3","constant":{"Name":"active","Scope":3},)"
        R"("input":[{"type":"BOOL","name":"Input","output":"Active","block":1}]})";
    const vorn_test::ControllerBundle bundle(standIns_, root_.base() + "/app", kDevice);
    ASSERT_TRUE(bundle.Place(kBundle, {{"court.logic", logics_test::Document(blocks, kLogic, "Court")}}));
  }
  void TearDown() override
  {
    ControllerRouter::TearDown();
    server_.Stop();
  }

  std::string served_ = root_.base() + "/booking-server";
  net_test::Peer server_;
  uint16_t serverPort_ = net_test::FreePort(SOCK_STREAM);
};

TEST_F(BookingControllerRouter, AConnectedCalendarGetsItsBookingsAndTheBlockPublishesThem)
{
  ASSERT_EQ(App("Core", "Discover").first, 0) << Log();
  SendClock();
  const std::string folder = std::string("calendars/") + kCalendar;
  ASSERT_TRUE(vorn_test::WaitUntil([&] { return vorn_test::Exists(folder + "/calendar.json"); }, 30000)) << Log();

  auto [connected, calendar] = Request(DeviceCalendarService_UUID, "connect",
                                       std::string(R"({"id":")") + kCalendar + R"(","provider":"hall","customer":")" +
                                           kCustomer + R"(","resources":[")" + kCourt + R"("]})");
  ASSERT_EQ(connected, 0) << Log();
  json_decref(calendar);
  ASSERT_TRUE(
      vorn_test::WaitUntil([&] { return vorn_test::Exists(folder + "/bas-" + std::string(kBooking) + ".ics"); }, 60000))
      << Log();

  auto [listed, list] = Request(BNSService_UUID, "list", "{}");
  ASSERT_EQ(listed, 0) << Log();
  const json_t* entry = json_array_get(list, 0);
  EXPECT_STREQ(json_string_value(json_object_get(entry, "id")), kCalendar);
  EXPECT_STREQ(json_string_value(json_object_get(entry, "customerName")), "Hall");
  EXPECT_STREQ(json_string_value(json_object_get(json_array_get(json_object_get(entry, "resources"), 0), "name")),
               "Court 1");
  EXPECT_EQ(json_integer_value(json_object_get(entry, "lastStatus")), 200);
  json_decref(list);

  EXPECT_TRUE(vorn_test::WaitUntil([&] { return PointValue(kLogic, "active") == "BOOL(True)"; }, 30000))
      << PointValue(kLogic, "active") << Log();
  const std::string value = PointValue(kLogic, "value");
  EXPECT_NE(value.find("(21"), std::string::npos) << value;
  controller_.Type("q");
  EXPECT_EQ(controller_.WaitExit(20000), 0);
}

}  // namespace
