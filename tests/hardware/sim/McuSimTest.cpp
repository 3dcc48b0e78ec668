// The hardware service against the MCU stand-in over a pseudo-terminal, in real time: the
// first sync of a 12-channel board, values both ways, a sensor curve on an analog input,
// silence, the EEPROM reset, the stand-in's faults, a restart that changes nothing, a
// capture of the line read by an independent decoder, and the stand-in's room kept in a file.
#include "SimFixture.h"

#include "Libs/Hardware/HardwareMaster.h"
#include "Libs/NTPClient.h"
#include "Libs/Veltrum/Oled/SH1106.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

using sim_test::BoardOnSim;
using vorn_test::ChildProcess;

std::string Text(const ComValue& value) { return ComValue_ToString(&value); }

ComValue Parsed(const char* text)
{
  ComValue value;
  ComValue_Clear(&value);
  ComValue_Parse(text, &value);
  return value;
}

class McuSimTest : public BoardOnSim {
protected:
  void StartAndSync()
  {
    StartService();
    ASSERT_NE(g_Hardware, nullptr);
    ASSERT_TRUE(RunUntil([&] { return AllSynced(); }, 20000));
  }
};

TEST_F(McuSimTest, FirstStartTakesTheBoardsChannels)
{
  StartAndSync();
  EXPECT_EQ(std::filesystem::file_size(root_.work() + "/hardware.dat"), 32768u);
  Hardware* hw = g_Hardware;
  ASSERT_EQ(hw->channels.count, 12);
  const char* names[] = {"DI1", "DI2", "DI3", "DI4", "DO1", "DO2", "DO3", "DO4", "AI1", "AI2", "AO1", "INT/RTC"};
  for (uint16_t i = 0; i < 12; ++i) {
    const Peripheral* channel = Hardware_GetPeripheral(hw, i);
    ASSERT_NE(channel, nullptr);
    EXPECT_STREQ(channel->name, names[i]);
    EXPECT_NE(Point(names[i]), nullptr) << names[i];
  }
  EXPECT_EQ(hw->ioDevice->points.count, 12);
  // The board kept its channel count and took the controller's newer record.
  EXPECT_TRUE(mcu_.Take("got Device 3"));
  EXPECT_EQ(hw->settings.fwTarget, -1);
  EXPECT_EQ(hw->mcuOnline, 1);
  EXPECT_EQ(hw->resetState, HARDWARE_ERASE_IDLE);
}

TEST_F(McuSimTest, ValuesBothWaysAndACurve)
{
  StartAndSync();
  // A point write on a digital output reaches the board.
  const ComValue on = Parsed("BOOL(true)");
  ASSERT_EQ(VirtualPoint_WriteValue(Point("DO2"), &on), VirtualPoint_TAKEN);
  ASSERT_TRUE(RunUntil([&] { return mcu_.Take("got value 5 BOOL(True)"); }));

  // The board's clock and inputs come in.
  Command("rtc");
  Command("value 0 BOOL(true)");
  ASSERT_TRUE(RunUntil([&] { return Text(Point("DI1")->value) == "BOOL(True)"; }));
  Peripheral* rtc = Hardware_SearchPeripheralByName(g_Hardware, "INT/RTC");
  ASSERT_TRUE(RunUntil([&] { return rtc->remoteValue.type == ComValue_Type_UI64; }));

  // A sensor curve on an analog input: installed through the model, chosen on the board.
  json_t* curve = json_loads(R"({"start": 0, "step": 10, "values": [100, 103.9, 107.8]})", 0, nullptr);
  ASSERT_EQ(VirtualManager_GetModel("IO")->sensorInstall(g_Hardware, "PT100", curve), 0);
  json_decref(curve);
  Command("sensor 8 PT100 5");
  Command("request peripheral 8");
  ASSERT_TRUE(RunUntil([&] { return mcu_.Take("answer Peripheral 8 0"); }));
  Command("value 8 FLOAT(101.95)");
  ASSERT_TRUE(RunUntil([&] { return ComValue_ToFloat(&Point("AI1")->value) > 4.99f; }));
  EXPECT_NEAR(ComValue_ToFloat(&Point("AI1")->value), 5.0f, 1e-3);
}

TEST_F(McuSimTest, SilenceAndReturn)
{
  StartAndSync();
  Command("silent on");
  const uint64_t silent = vorn_test::RealMS();
  ASSERT_TRUE(RunUntil([&] { return g_Hardware->quiet == 1; }, 10000));
  EXPECT_GE(vorn_test::RealMS() - silent, 2000u);  // 3000 ms after the last heartbeat
  EXPECT_EQ(g_Hardware->mcuOnline, 0);
  // The display counts as present (its line is not there, so nothing probes it): the board's
  // return makes it be detected anew.
  SH1106* display = service_.master->driver;
  display->presence = 1;
  Command("silent off");
  ASSERT_TRUE(RunUntil([&] { return g_Hardware->quiet == 0 && g_Hardware->mcuOnline == 1; }, 10000));
  EXPECT_EQ(display->presence, 0);
}

TEST_F(McuSimTest, TheHourlyClockSyncSetsTheBoardClockOnceAndFollowsIt)
{
  StartAndSync();
  mcu_.Forget();
  const uint64_t ntp = uint64_t(Platform_WallClockMS()) + 10000;
  HardwareMaster_NTP_Callback(nullptr, uint64_t(Platform_MonotonicMS()), NTPCLIENT_STATUS_SUCCESS, service_.master,
                              ntp);
  ASSERT_TRUE(RunUntil([&] { return mcu_.Take("got value 11 UI64(" + std::to_string(ntp) + ")"); }));
  Run(1500);
  // No second clock value follows. The channel's point may still make its first write (NONE)
  // when the start-up is slow; that sets no clock.
  EXPECT_EQ(mcu_.Count("got value 11 UI64("), 0u) << [&] {
    std::string all;
    for (const std::string& line : mcu_.Lines())
      all += line + "\n";
    return all;
  }();
  EXPECT_EQ(Hardware_GetPeripheral(g_Hardware, 11)->owner, nullptr);

  // The board's clock 5 s ahead sets the controller's (the recording setter of the test
  // program takes it), aged by the time since it came.
  Peripheral* clock = Hardware_GetPeripheral(g_Hardware, 11);
  const uint64_t board = uint64_t(Platform_WallClockMS()) + 5000;
  ComValue_Clear(&clock->remoteValue);
  Command("value 11 UI64(" + std::to_string(board) + ")");
  ASSERT_TRUE(RunUntil([&] { return clock->remoteValue.type == ComValue_Type_UI64; }));
  Run(300);
  HardwareMaster_NTP_Callback(nullptr, uint64_t(Platform_MonotonicMS()), NTPCLIENT_STATUS_FAILURE, service_.master, 0);
  EXPECT_GE(vorn_test::LastSetClockMS(), int64_t(board) + 300);
  EXPECT_LT(vorn_test::LastSetClockMS(), int64_t(board) + 3000);
}

TEST_F(McuSimTest, EepromResetAdoptsTheBoardsDefaults)
{
  StartAndSync();
  Command("erasesilence 4000");
  // The controller's own configuration differs from the board's defaults.
  json_t* doc = json_loads(R"({"peripherals": [{"index": 0, "name": "Door"}]})", 0, nullptr);
  VirtualManager_GetModel("IO")->create(nullptr, g_Hardware, doc, g_Hardware->ioDevice);
  json_decref(doc);
  ASSERT_TRUE(RunUntil([&] { return mcu_.Take("got Peripheral 0 0"); }));
  EXPECT_STREQ(Hardware_GetPeripheral(g_Hardware, 0)->name, "Door");

  ASSERT_EQ(Hardware_Reset(g_Hardware), 0);
  ASSERT_TRUE(RunUntil([&] { return mcu_.Take("erased"); }));
  ASSERT_TRUE(RunUntil([&] { return g_Hardware->resetState == HARDWARE_ERASE_REBOOTING; }, 10000));
  ASSERT_TRUE(RunUntil([&] { return g_Hardware->resetState == HARDWARE_ERASE_DONE; }, 30000))
      << Hardware_EraseStateText(g_Hardware->resetState) << " " << g_Hardware->resetError;
  EXPECT_TRUE(log_.has("Hardware_Reset: EEPROM reset DONE, config re-synced from the MCU's defaults"));
  EXPECT_STREQ(Hardware_GetPeripheral(g_Hardware, 0)->name, "DI1");
  EXPECT_EQ(g_Hardware->settings.saveTime, 1000u);
  EXPECT_EQ(g_Hardware->settings.fwTarget, -1);
}

TEST_F(McuSimTest, Faults)
{
  StartAndSync();
  // Unreadable records: the controller answers -2 to the board's "Device".
  Command("unreadable on");
  Command("request device");
  ASSERT_TRUE(RunUntil([&] { return mcu_.Take("answer Device -2"); }));
  // An unreadable channel record gets no answer at all.
  Command("request peripheral 3");
  Run(3500);
  EXPECT_FALSE(mcu_.Take("answer Peripheral 3", true));
  Command("unreadable off");

  // A channel of type 11 is dropped like any unreadable record.
  Command("channel 3 11 9 1 3 Strange");
  Command("request peripheral 3");
  Run(3500);
  EXPECT_FALSE(mcu_.Take("answer Peripheral 3", true));
  EXPECT_STREQ(Hardware_GetPeripheral(g_Hardware, 3)->name, "DI4");

  // 500 channels: creation stops where the file table is full.
  Command("count 500");
  Command("request device");
  ASSERT_TRUE(RunUntil([&] { return mcu_.Take("answer Device 0"); }));
  EXPECT_EQ(g_Hardware->channels.count, 123);
  EXPECT_TRUE(log_.has("Hardware: Hardware_ConfigurePeripherals: Failed to initialize peripheral: -3"));
}

TEST_F(McuSimTest, RestartKeepsTheImageAndTheResyncChangesNothing)
{
  StartAndSync();
  Run(500);
  StopService();
  const std::string image = vorn_test::ReadFile(root_.work() + "/hardware.dat");
  mcu_.Forget();
  StartService();
  ASSERT_TRUE(RunUntil([&] { return AllSynced(); }, 20000));
  Run(500);
  EXPECT_TRUE(mcu_.Take("got Device 1"));
  for (int i = 0; i < 12; ++i)
    EXPECT_TRUE(mcu_.Take("got Peripheral " + std::to_string(i) + " 1")) << i;
  EXPECT_EQ(mcu_.Count("got Device"), 0u);
  EXPECT_EQ(mcu_.Count("got Peripheral"), 0u);
  EXPECT_EQ(vorn_test::ReadFile(root_.work() + "/hardware.dat"), image);
}

// The line as the board saw it, decoded by link_capture.py: every frame checks out and the
// messages of the first sync are there.
TEST_F(McuSimTest, CaptureOfTheFirstSync)
{
  const std::string capture = root_.base() + "/line.cap";
  Command("capture " + capture);
  StartAndSync();
  Run(1500);
  Command("capture off");
  ChildProcess decoder;
  ASSERT_TRUE(decoder.Start(
      {"/usr/bin/python3", std::string(VORN_SOURCE_DIR) + "/tests/hardware/sim/link_capture.py", capture}));
  ASSERT_EQ(decoder.WaitExit(20000), 0) << decoder.Output();
  const std::string out = decoder.Output();
  EXPECT_NE(out.find(" 0\n", out.rfind("frames ")), std::string::npos) << out;  // no bad frame
  // The controller's heartbeat (UnAck, empty) and its first "Device" request with its record.
  EXPECT_NE(out.find("C DATA 5 Heartbeat \n"), std::string::npos) << out;
  EXPECT_NE(out.find("C DATA 8 Device 04"), std::string::npos) << out;
  EXPECT_NE(out.find("M DATA 9 Device 0304"), std::string::npos) << out;        // answer 3 and the board's record
  EXPECT_NE(out.find("C DATA 8 Peripheral 000b03"), std::string::npos) << out;  // channel 11's empty record
  EXPECT_NE(out.find("M DATA 9 Peripheral 0203"), std::string::npos) << out;    // answer 2 and the board's
  EXPECT_NE(out.find("M DATA 5 Heartbeat"), std::string::npos) << out;
}

// The simulated room kept in a file, as the local run keeps it over its restart: a new
// stand-in given the file runs the room on from where the last one left it; a room stopped
// stays stopped.
TEST(McuStandIn, ARoomFileKeepsTheRoomOverARestart)
{
  vorn_test::TempRoot root;
  const std::string file = root.base() + "/mcu-room";
  // The room temperature as the file gives it.
  const auto kept = [&] {
    double value = NAN;
    std::sscanf(vorn_test::ReadFile(file).c_str(), "room 8 10 60 %lf", &value);
    return value;
  };

  double left = NAN;
  {
    sim_test::Mcu first;
    ASSERT_FALSE(first.Start().empty());
    ASSERT_TRUE(first.Command("roomfile " + file));
    ASSERT_TRUE(first.Command("room 8 10 60 30 30 5"));
    // Unheated, it cools a little at every step; the file follows.
    ASSERT_TRUE(vorn_test::WaitUntil([&] { return kept() < 30.0; }, 10000)) << vorn_test::ReadFile(file);
    left = kept();
    first.Stop();
  }

  sim_test::Mcu second;
  ASSERT_FALSE(second.Start().empty());
  EXPECT_NEAR(second.Room(), 18.0, 1e-9);  // a new stand-in's room, before it is given the file
  ASSERT_TRUE(second.Command("roomfile " + file));
  const double resumed = second.Room();
  EXPECT_LE(resumed, left);
  EXPECT_GT(resumed, left - 0.5);
  EXPECT_TRUE(vorn_test::WaitUntil([&] { return kept() < resumed; }, 10000)) << vorn_test::ReadFile(file);
  ASSERT_TRUE(second.Command("room off"));
  EXPECT_EQ(vorn_test::ReadFile(file), "room off\n");
  second.Stop();

  sim_test::Mcu third;
  ASSERT_FALSE(third.Start().empty());
  ASSERT_TRUE(third.Command("roomfile " + file));
  EXPECT_NEAR(third.Room(), 18.0, 1e-9);
  EXPECT_EQ(vorn_test::ReadFile(file), "room off\n");

  // A file whose room names no channel of the board, or no number, runs nothing: the command is
  // refused and the stand-in's own room stays.
  for (const char* damaged : {"room 99 10 60 20\n", "room 8 99 60\n", "room 8 10 x\n"}) {
    SCOPED_TRACE(damaged);
    vorn_test::WriteFile(file, damaged);
    third.Send("roomfile " + file);
    EXPECT_TRUE(vorn_test::WaitUntil([&] { return third.Take("error bad room in the room file"); }, 10000));
    EXPECT_NEAR(third.Room(), 18.0, 1e-9);
  }
}

}  // namespace
