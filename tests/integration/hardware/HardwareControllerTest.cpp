// The real VornController (as tests/integration/controller starts it, with the stand-in
// router and key server) with the MCU stand-in on "<root>/dev/ttyUSB4": the board's twelve
// channels come in with their files, a value of a digital input travels through a point
// connection to a digital output and on to the board, an analog input with a sensor curve
// logs converted values, and after a restart "hardware.dat" is kept and the re-sync changes
// nothing. "Discover" on the board master's session, asked by the app client through the
// router, answers with the configured name and area. The app client also lists the channels
// as points of the "IO" device and writes a digital output directly through the point-bus
// session. With the HTTPS firmware server on loopback, "firmwareStart" through the app installs
// the server's newest firmware into the stand-in (the next application heartbeat reports it),
// and a first-boot install programs the ROM folder's firmware into an MCU in its bootloader.
// A logic installed as a bundle regulates the stand-in's simulated room through the board's
// channels, with a PID regulator and with a thermostat.
#include "CloudStandIns.h"
#include "ControllerBundle.h"
#include "NetPeers.h"
#include "TestSupport.h"
#include "../../hardware/sim/SimFixture.h"
#include "../../logics/LogicsFixture.h"
#include "Libs/Settings.h"
#include "Libs/uuid.h"
#include "AppReply.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace {

using vorn_test::ChildProcess;

// The MAC of "lo" is all zero: the controller's device id, which is the "IO" device's too.
constexpr const char* kDevice = "a3d1e733-0000-0000-0000-000000000000";

class HardwareController : public ::testing::Test {
protected:
  vorn_test::TempRoot root_;
  cloud_test::CloudStandIns standIns_{root_.base()};
  std::string output_ = root_.base() + "/controller.out";
  ChildProcess controller_;
  std::vector<std::string> arguments_;  // the controller's arguments after the fixture's own
  sim_test::Mcu mcu_;

  void SetUp() override
  {
    ASSERT_TRUE(standIns_.MakeMaster({root_.root()}));
    ASSERT_TRUE(standIns_.StartRouter());
    ASSERT_TRUE(standIns_.StartServer()) << standIns_.server.Output();
    const std::string slave = mcu_.Start();
    ASSERT_FALSE(slave.empty());
    std::filesystem::create_directories(root_.device("/dev"));
    std::filesystem::create_symlink(slave, root_.device("/dev/ttyUSB4"));
  }

  void TearDown() override
  {
    controller_.Stop(SIGKILL);
    mcu_.Stop();
    standIns_.server.Stop();
    standIns_.router.Stop();
  }

  void StartController()
  {
    ChildProcess::Options options;
    options.outFile = output_;
    options.err = ChildProcess::kOut;
    std::vector<std::string> argv{vorn_test::BinaryPath("VornController"), "rp-router=127.0.0.1",
                                  "rp-router-port=" + std::to_string(standIns_.port), "mac-interface=lo"};
    argv.insert(argv.end(), arguments_.begin(), arguments_.end());
    ASSERT_TRUE(controller_.Start(argv, options));
  }
  void StopController()
  {
    controller_.Signal(SIGTERM);  // quits as the key "q" does
    EXPECT_EQ(controller_.WaitExit(30000), 0) << Log();
  }
  std::string Log() { return vorn_test::ReadFile(output_); }

  // The app client's binary request to the session "STRING(Hardware)" on channel "UI8(1)".
  std::pair<int, std::string> Discover(const std::string& network, const std::string& body, int seconds)
  {
    ChildProcess app;
    ChildProcess::Options options;
    options.err = ChildProcess::kOut;
    EXPECT_TRUE(app.Start({vorn_test::BinaryPath("sim/vorn-app"),
                           "--router",
                           "127.0.0.1:" + std::to_string(standIns_.port),
                           "--device",
                           kDevice,
                           "--network",
                           network,
                           "--identity",
                           "STRING(Hardware)",
                           "--channel",
                           "UI8(1)",
                           "--binary",
                           "--keys",
                           root_.base() + "/app",
                           "--master",
                           standIns_.masterPublic,
                           "--timeout",
                           std::to_string(seconds),
                           "Discover",
                           body},
                          options));
    const int status = app.Wait();
    app.Poll();
    return {status, app.Output()};
  }

  // One request of the app client on the point-bus session: the reply's code and data (a new
  // reference), or a code above 1000 when no reply came.
  std::pair<int, json_t*> PointBus(const std::string& method, const std::string& body)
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
  std::pair<int, json_t*> Point(const std::string& body) { return PointBus("point", body); }

  void Command(const std::string& line) { ASSERT_TRUE(mcu_.Command(line)) << line; }

  // A Python program's output, or "" when it failed.
  static std::string Python(const std::vector<std::string>& args)
  {
    std::vector<std::string> argv{"/usr/bin/python3"};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess child;
    ChildProcess::Options options;
    options.err = ChildProcess::kNull;
    if (!child.Start(argv, options) || child.WaitExit(20000) != 0) return "";
    return child.Output();
  }
  // The image as the independent decoder lists it, with the channel files' bytes.
  static std::string Image()
  {
    std::vector<std::string> args{std::string(VORN_SOURCE_DIR) + "/tests/hardware/store/hwfs_decode.py",
                                  "hardware.dat"};
    for (int i = 0; i < 12; ++i)
      args.insert(args.end(), {"--cat", "/PIO/" + std::to_string(i) + ".pio"});
    return Python(args);
  }
};

std::string Hex(const std::string& text)
{
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text)
    out += {digits[c >> 4], digits[c & 15]};
  return out;
}

TEST_F(HardwareController, BoardChannelsPointsCurveAndRestart)
{
  // The curve lives in the working folder; the board chooses it for its first analog input,
  // which logs every second. The board's first digital input drives its first output
  // through a connection stored in the "IO" device's file.
  std::filesystem::create_directories("sensors");
  vorn_test::WriteFile("sensors/PT100.json", R"({"start": 0, "step": 10, "values": [100, 103.9, 107.8]})");
  std::filesystem::create_directories("virtual");
  vorn_test::WriteFile(std::string("virtual/") + kDevice + ".IO",
                       std::string(R"({"id":")") + kDevice + R"(","name":"I/O Controller","type":"device",)" +
                           R"("connections":["DI1>)" + kDevice + R"(.DO1"]})");
  Command("sensor 8 PT100 5");
  Command("loginterval 8 1000");
  StartController();

  // Twelve channel files with the board's names, in an image of 32768 bytes.
  const char* names[] = {"DI1", "DI2", "DI3", "DI4", "DO1", "DO2", "DO3", "DO4", "AI1", "AI2", "AO1", "INT/RTC"};
  std::string image;
  ASSERT_TRUE(vorn_test::WaitUntil(
      [&] {
        image = Image();
        for (const char* name : names)
          if (image.find(Hex(name) + "00") == std::string::npos) return false;
        return true;
      },
      60000))
      << image << Log();
  EXPECT_EQ(std::filesystem::file_size("hardware.dat"), 32768u);
  EXPECT_NE(image.find(" /device\n"), std::string::npos) << image;
  EXPECT_NE(image.find("blocks "), std::string::npos);
  EXPECT_EQ(image.find("bad "), std::string::npos) << image;
  ASSERT_TRUE(vorn_test::WaitUntil([&] { return mcu_.Take("got Peripheral 11", true); }, 20000));

  // A point write on a digital output, made by the connection, reaches the board.
  Command("value 0 BOOL(true)");
  ASSERT_TRUE(vorn_test::WaitUntil([&] { return mcu_.Take("got value 4 BOOL(True)"); }, 20000)) << Log();

  // The app lists the twelve channels as points of the "IO" device, outputs consumed by it.
  auto [listed, list] = Point(std::string(R"({"cmd":"list","id":")") + kDevice + R"("})");
  ASSERT_EQ(listed, 0) << Log();
  std::vector<std::string> pointNames;
  size_t i;
  json_t* point;
  json_array_foreach(json_object_get(list, "points"), i, point)
  {
    const std::string name = json_string_value(json_object_get(point, "name"));
    pointNames.push_back(name);
    const json_int_t direction = json_integer_value(json_object_get(point, "direction"));
    if (name.rfind("DO", 0) == 0) {
      EXPECT_EQ(direction, 0) << name;
    } else if (name.rfind("DI", 0) == 0) {
      EXPECT_EQ(direction, 1) << name;
    }
  }
  json_decref(list);
  // Listed in the order the channels came in (a record the board sends again comes in
  // later): the twelve channels, each once.
  std::vector<std::string> expected(std::begin(names), std::end(names));
  std::sort(pointNames.begin(), pointNames.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(pointNames, expected);

  // A write of the app on the second output, which no connection drives, reaches the board.
  auto [written, value] = Point(std::string(R"({"cmd":"write","id":")") + kDevice + R"j(.DO2","value":"BOOL(true)"})j");
  EXPECT_EQ(written, 0) << Log();
  EXPECT_STREQ(json_string_value(json_object_get(value, "value")), "BOOL(True)");
  json_decref(value);
  ASSERT_TRUE(vorn_test::WaitUntil([&] { return mcu_.Take("got value 5 BOOL(True)"); }, 20000)) << Log();

  // The analog input shows converted values: its log (kept once the wall clock is set)
  // holds 5.0 for 101.95 Ohm.
  ASSERT_TRUE(standIns_.SendClock()) << standIns_.router.Output();
  Command("value 8 FLOAT(101.95)");
  uuid series;
  uuid_GenerateHash(&series, (std::string("cdb-") + kDevice + "-AI1").c_str());
  const std::string seriesFile = std::string("TS/") + series.text + ".ts";
  int converted = 0;
  std::string log;
  ASSERT_TRUE(vorn_test::WaitUntil(
      [&] {
        log = Python({std::string(VORN_SOURCE_DIR) + "/tests/points/timeseries/ts_reader.py", seriesFile});
        json_t* read = json_loads(log.c_str(), 0, nullptr);
        if (!read) return false;
        EXPECT_EQ(json_integer_value(json_object_get(read, "interval")), 1000);
        converted = 0;
        size_t i;
        json_t* slot;
        json_array_foreach(json_object_get(read, "slots"), i, slot)
        {
          const double value = json_real_value(json_object_get(slot, "value"));
          if (value > 4.99 && value < 5.01) ++converted;
        }
        json_decref(read);
        return converted >= 2;
      },
      30000))
      << log << Log();
  StopController();

  // A restart keeps the image, and the re-sync finds everything equal.
  const std::string before = vorn_test::ReadFile("hardware.dat");
  mcu_.Forget();
  StartController();
  ASSERT_TRUE(vorn_test::WaitUntil([&] { return mcu_.Count("got Peripheral ") >= 12; }, 60000)) << Log();
  EXPECT_TRUE(mcu_.Take("got Device 1"));
  for (int index = 0; index < 12; ++index)
    EXPECT_TRUE(mcu_.Take("got Peripheral " + std::to_string(index) + " 1")) << index;
  // Nothing more is exchanged while the records stay equal.
  const uint64_t quietSince = vorn_test::RealMS();
  EXPECT_FALSE(vorn_test::WaitUntil([&] { return mcu_.Count("got Device") + mcu_.Count("got Peripheral") > 0; }, 3000));
  EXPECT_GE(vorn_test::RealMS() - quietSince, 3000u);
  EXPECT_EQ(mcu_.Count("got Device"), 0u);
  EXPECT_EQ(mcu_.Count("got Peripheral"), 0u);
  controller_.Type("q");
  EXPECT_EQ(controller_.WaitExit(30000), 0) << Log();
  EXPECT_EQ(vorn_test::ReadFile("hardware.dat"), before);
}

TEST_F(HardwareController, DiscoverThroughTheAppAnswersTheConfiguredNameAndArea)
{
  const std::string network = "6a0e3c2d-5b7f-4e19-a8c4-2d9f0b1e7a36";
  vorn_test::WriteFile("config.json", std::string(R"j({"version":1,"id":")j") + kDevice + R"j(","network":"UUID()j" +
                                          network + R"j()","name":"Boiler house","area":"Basement"})j");
  StartController();
  const auto [status, reply] = Discover(network, "01", 40);
  ASSERT_EQ(status, 0) << reply << Log();
  json_t* answer = json_loads(reply.c_str(), 0, nullptr);
  ASSERT_NE(answer, nullptr) << reply;
  EXPECT_EQ(json_integer_value(json_object_get(answer, "version")), 1) << reply;
  EXPECT_STREQ(json_string_value(json_object_get(answer, "id")), kDevice) << reply;
  EXPECT_STREQ(json_string_value(json_object_get(answer, "name")), "Boiler house") << reply;
  EXPECT_STREQ(json_string_value(json_object_get(answer, "area")), "Basement") << reply;
  json_decref(answer);

  // Another version goes unanswered.
  EXPECT_EQ(Discover(network, "02", 10).first, 1);
}

// The firmware server's folder of the board's listing: device type, revision, model, hardware
// version, channel and release.
constexpr const char* kFirmwareFolder =
    "/devices/a3d1e733-06cb-4741-8570-15393e262402/hw1/firmware/IOB/v3/production/stable";

class HardwareControllerFirmware : public HardwareController {
protected:
  void SetUp() override
  {
    HardwareController::SetUp();
    // The controller trusts the test CA through the CA bundle under its device root.
    const auto& certs = net_test::Certs();
    std::filesystem::create_directories(root_.device("/etc/ssl/certs"));
    vorn_test::WriteFile(root_.device(Settings_DEFAULTS.httpCABundle), vorn_test::ReadFile(certs.caCert));
    served_ = root_.base() + "/served";
    std::filesystem::create_directories(served_ + kFirmwareFolder);
    ASSERT_TRUE(server_.Start({"/usr/bin/python3", VORN_SOURCE_DIR "/sim/firmware/firmware-server.py",
                               std::to_string(port_), served_, certs.goodCert, certs.goodKey}));
    ASSERT_TRUE(net_test::WaitForTcp(port_));
  }
  void TearDown() override
  {
    HardwareController::TearDown();
    server_.Stop();
  }

  static void MakeImage(const std::string& path, const std::string& args)
  {
    ASSERT_EQ(net_test::Run("/usr/bin/python3 " VORN_SOURCE_DIR "/sim/firmware/make-ofw.py '" + path + "' " + args), 0);
  }
  // "firmwareStatus" of the "IO" device through the app (a new reference), or null.
  json_t* FirmwareStatus()
  {
    auto [code, data] = PointBus("firmwareStatus", std::string(R"({"id":")") + kDevice + R"("})");
    if (code == 0) return data;
    json_decref(data);
    return nullptr;
  }

  net_test::Peer server_;
  uint16_t port_ = net_test::FreePort(SOCK_STREAM);
  std::string served_;
};

TEST_F(HardwareControllerFirmware, FirmwareStartThroughTheAppInstallsTheNewestFirmware)
{
  MakeImage(served_ + kFirmwareFolder + "/10.ofw", "--version 10");
  MakeImage(served_ + kFirmwareFolder + "/12.ofw", "--version 12 --size 32768");
  Command("btl on");
  arguments_ = {"firmware-server=https://localhost:" + std::to_string(port_)};
  StartController();

  // The board runs version 7 in its application; nothing is installed before it is asked for.
  // The board's first heartbeats still carry its default target (the newest), so the updater
  // may look at the server's listing before the pinned target reaches the board: wait until it
  // is idle again.
  json_t* status = nullptr;
  ASSERT_TRUE(vorn_test::WaitUntil(
      [&] {
        json_decref(status);
        status = FirmwareStatus();
        const char* state = json_string_value(json_object_get(status, "stateStr"));
        return status && json_integer_value(json_object_get(status, "mode")) == 2 &&
               json_integer_value(json_object_get(status, "current")) == 7 && state &&
               std::string_view(state) == "Idle";
      },
      60000))
      << Log();
  EXPECT_STREQ(json_string_value(json_object_get(status, "modelName")), "IOB");
  json_decref(status);
  status = nullptr;
  EXPECT_FALSE(mcu_.Take("got Erase"));

  auto [started, data] = PointBus("firmwareStart", std::string(R"({"id":")") + kDevice + R"("})");
  json_decref(data);
  ASSERT_EQ(started, 0) << Log();

  // "firmwareStatus" follows the run until the next application heartbeat reports version 12.
  std::vector<std::string> states;
  double progress = 0;
  ASSERT_TRUE(vorn_test::WaitUntil(
      [&] {
        json_decref(status);
        status = FirmwareStatus();
        if (!status) return false;
        const std::string state = json_string_value(json_object_get(status, "stateStr"));
        if (states.empty() || states.back() != state) states.push_back(state);
        if (state != "Idle") progress = std::max(progress, json_real_value(json_object_get(status, "progress")));
        return json_integer_value(json_object_get(status, "mode")) == 2 &&
               json_integer_value(json_object_get(status, "current")) == 12 && state == "Idle";
      },
      120000))
      << Log();
  EXPECT_EQ(json_integer_value(json_object_get(status, "latest")), 12);
  EXPECT_EQ(json_integer_value(json_object_get(status, "error")), 0);
  json_decref(status);
  EXPECT_GE(states.size(), 2u);  // a state of the run came between the requests
  EXPECT_GT(progress, 0);
  EXPECT_TRUE(mcu_.Take("got Erase"));
  EXPECT_TRUE(mcu_.Take("got Verify ok"));
  EXPECT_TRUE(mcu_.Take("got Reboot 12"));
  const std::string requests = vorn_test::ReadFile(served_ + "/requests.log");
  EXPECT_NE(requests.find(std::string(kFirmwareFolder) + "/?json=true"), std::string::npos) << requests;
  EXPECT_NE(requests.find(std::string(kFirmwareFolder) + "/12.ofw"), std::string::npos) << requests;
}

TEST_F(HardwareControllerFirmware, AFirstBootInstallProgramsTheRomFirmware)
{
  const std::string rom = root_.device(Settings_DEFAULTS.mcuRomFolder);
  std::filesystem::create_directories(rom);
  MakeImage(rom + "/IOB_v3_production_15.ofw", "--version 15 --size 2000");
  std::filesystem::create_directories(root_.device("/etc/vorn"));
  const std::string marker = root_.device(Settings_DEFAULTS.mcuInstallMarker);
  vorn_test::WriteFile(marker, "");
  // The MCU waits in its bootloader; the server has nothing and serves no file.
  Command("mode 1");
  Command("btl on");
  arguments_ = {"firmware-server=https://localhost:" + std::to_string(port_)};
  StartController();

  ASSERT_TRUE(vorn_test::WaitUntil([&] { return mcu_.Take("got Reboot 15"); }, 120000)) << Log();
  // Updates are held until the board runs the ROM's version: nothing asked the server so far.
  EXPECT_FALSE(std::filesystem::exists(served_ + "/requests.log"));
  // Done once the application runs the ROM's version: the marker goes.
  ASSERT_TRUE(vorn_test::WaitUntil([&] { return !std::filesystem::exists(marker); }, 60000)) << Log();
  // The board then runs the application and comes in with its channels.
  ASSERT_TRUE(vorn_test::WaitUntil([&] { return mcu_.Take("got Peripheral 11", true); }, 60000)) << Log();
  json_t* status = FirmwareStatus();
  ASSERT_NE(status, nullptr) << Log();
  EXPECT_EQ(json_integer_value(json_object_get(status, "mode")), 2);
  EXPECT_EQ(json_integer_value(json_object_get(status, "current")), 15);
  json_decref(status);
  // Once the install releases its hold, the running board's next heartbeat (target 0: the
  // newest) may ask the server for its listing; the image itself came from the ROM.
  const std::string requests = std::filesystem::exists(served_ + "/requests.log")
                                   ? vorn_test::ReadFile(served_ + "/requests.log")
                                   : std::string();
  EXPECT_EQ(requests.find(".ofw"), std::string::npos) << requests;
}

// The room runs the model factor times faster than real time; the regulator's times are scaled
// to match. The logic reads the room on AI1 (channel 8) and heats through AO1 (channel 10) or
// DO1 (channel 4); it publishes the heater's drive as the point "Heater".
constexpr const char* kRoomBundle = "0b1d2c3e-0000-4000-8000-0000000000f1";
constexpr const char* kRoomLogic = "1a000000-0000-4000-8000-0000000000f1";

class RegulatedRoom : public HardwareController {
protected:
  vorn_test::ControllerBundle bundle_{standIns_, root_.base() + "/app", kDevice};
  double nextLook_ = 0;

  void PlaceLogic(const std::string& regulator, const std::string& heater)
  {
    using logics_test::Block;
    using logics_test::Input;
    const std::string blocks = Block(1, 102, R"("constant":{"Channel":1})") + "," + regulator + "," + heater;
    ASSERT_TRUE(bundle_.Place(kRoomBundle, {{"Room.logic", logics_test::Document(blocks, kRoomLogic, "Room")}}));
  }

  // The room's temperature as the stand-in has it now.
  double Room() { return mcu_.Room(); }
  // Looks at the room twice a second at most: true when the look holds.
  bool Look(const std::function<bool(double)>& holds)
  {
    if (double(vorn_test::RealMS()) < nextLook_) return false;
    nextLook_ = double(vorn_test::RealMS()) + 500;
    return holds(Room());
  }
};

TEST_F(RegulatedRoom, APidRegulatorHoldsTheRoomAtItsSetpoint)
{
  constexpr double kFactor = 120;
  using logics_test::Block;
  using logics_test::Input;
  char constants[160];
  std::snprintf(constants, sizeof constants,
                R"("constant":{"SetPoint":21,"Proportional":4,"Integral":%g,"Damping":%g},)", 900 / kFactor,
                100 / kFactor);
  PlaceLogic(
      Block(2, 1003, constants + ("\"input\":[" + Input("DEC", "Temperature", "Output", 1) + "]")),
      Block(3, 104, R"("constant":{"Channel":1},"input":[)" + Input("DEC", "Input", "Output", 2) + "]") + "," +
          Block(4, 5,
                R"("constant":{"Scope":3,"Name":"Heater"},"input":[)" + Input("DEC", "Input", "Output", 2) + "]"));
  StartController();
  // A new regulator steps at once to full heat, which reaches the board before the room runs.
  ASSERT_TRUE(vorn_test::WaitUntil([&] { return mcu_.Take("got value 10 FLOAT(100", true); }, 60000)) << Log();
  Command("room 8 10 " + std::to_string(int(kFactor)) + " 18 18 0");
  const uint64_t start = vorn_test::RealMS();

  // Within two minutes the room comes within 0.5 °C of the setpoint and stays there for 15 s.
  uint64_t inBand = 0;
  double last = NAN;
  ASSERT_TRUE(vorn_test::WaitUntil(
      [&] {
        return Look([&](double room) {
          last = room;
          if (std::fabs(room - 21.0) >= 0.5)
            inBand = 0;
          else if (!inBand)
            inBand = vorn_test::RealMS();
          return inBand && vorn_test::RealMS() - inBand >= 15000;
        });
      },
      135000))
      << "room " << last << "\n"
      << Log();
  EXPECT_LE(inBand - start, 120000u);

  // The heater holds the balance part-way, as the published point shows.
  const std::string heater = bundle_.Value(kRoomLogic, "Heater");
  double percent = -1;
  ASSERT_EQ(std::sscanf(heater.c_str(), "DOUBLE(%lf)", &percent), 1) << heater << Log();
  EXPECT_GT(percent, 10.0);
  EXPECT_LT(percent, 90.0);
}

TEST_F(RegulatedRoom, AThermostatSwitchesTheHeaterWithItsHysteresis)
{
  using logics_test::Block;
  using logics_test::Input;
  PlaceLogic(Block(2, 1001,
                   R"("constant":{"SetPoint":21,"Hysteresis":0.5},"input":[)" +
                       Input("DEC", "Temperature", "Output", 1) + "]"),
             Block(3, 103, R"("constant":{"Channel":1},"input":[)" + Input("BOOL", "Input", "Active", 2) + "]"));
  StartController();
  // The board's input reads 0 before the room runs: the thermostat heats.
  ASSERT_TRUE(vorn_test::WaitUntil([&] { return mcu_.Take("got value 4 BOOL(True)"); }, 60000)) << Log();
  Command("room 8 4 60 18 18 0");

  // Off above 21.5 °C, on again below 20.5 °C: the room as the board switches, late by the
  // report's second and the link (at full heat the room gains about 0.15 °C a second).
  for (const auto& [switched, low, high] :
       {std::tuple{"got value 4 BOOL(False)", 21.5, 22.0}, std::tuple{"got value 4 BOOL(True)", 20.0, 20.7},
        std::tuple{"got value 4 BOOL(False)", 21.5, 22.0}}) {
    const std::string line = switched;
    ASSERT_TRUE(vorn_test::WaitUntil([&] { return mcu_.Take(line); }, 60000)) << line << Log();
    const double room = Room();
    mcu_.Forget();  // a repeat of this state is no switch
    EXPECT_GE(room, low) << line;
    EXPECT_LE(room, high) << line;
  }
}

}  // namespace
