// The hardware service's road against the MCU stand-in (sim/vorn-mcu) on a pseudo-terminal:
// "<root>/dev/ttyUSB4" leads to the stand-in's line, the service's start builds the serial
// port, link, image, file system and g_Hardware, and the main loop's worker runs them on the
// system clock, with the point bus up. The stand-in runs in real time and is driven on its
// standard input.
#pragma once

#include <gtest/gtest.h>
#include <jansson.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "Libs/Hardware/HardwareService.h"
#include "Libs/Communication/ComValue.h"
#include "Libs/Hardware/Hardware.h"
#include "Libs/Hardware/Peripheral.h"
#include "Libs/Hardware/SensorCurve.h"
#include "Libs/Platform.h"
#include "Libs/Scheduler.h"
#include "Libs/Settings.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/wCom/Client/CloudClientNetwork.h"
#include "Libs/wCom/Client/CloudClientSession.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComTransport.h"
#include "LogCapture.h"
#include "PointBusStart.h"
#include "TestSupport.h"
#include "core/VornCore.h"

namespace sim_test {

// The stand-in, its lines read as they come.
class Mcu {
public:
  std::string Start(const std::vector<std::string>& extra = {})
  {
    std::vector<std::string> argv{vorn_test::BinaryPath("sim/vorn-mcu")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!process_.Start(argv)) return "";
    std::string line;
    const uint64_t until = vorn_test::RealMS() + 20000;
    while (vorn_test::RealMS() < until)
      if (process_.ReadLine(&line, 100) && line.rfind("ready ", 0) == 0) return line.substr(6);
    return "";
  }
  void Stop() { process_.Stop(); }
  void Send(const std::string& line) { process_.Send(line); }
  // Takes every line that arrived so far.
  void Poll()
  {
    for (std::string line; process_.ReadLine(&line, 0);)
      lines_.push_back(line);
  }
  // Whether a line equal to the text (or starting with it, for a prefix) came; taken when found.
  bool Take(const std::string& text, bool prefix = false)
  {
    Poll();
    const auto found = std::find_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
      return prefix ? line.rfind(text, 0) == 0 : line == text;
    });
    if (found == lines_.end()) return false;
    lines_.erase(found);
    return true;
  }
  size_t Count(const std::string& prefix)
  {
    Poll();
    return size_t(std::count_if(lines_.begin(), lines_.end(),
                                [&](const std::string& line) { return line.rfind(prefix, 0) == 0; }));
  }
  void Forget()
  {
    Poll();
    lines_.clear();
  }
  const std::deque<std::string>& Lines()
  {
    Poll();
    return lines_;
  }
  // Sends a command and waits for its "ok"; false when none came.
  bool Command(const std::string& line)
  {
    Send(line);
    return vorn_test::WaitUntil([&] { return Take("ok"); }, 10000);
  }
  // The simulated room's temperature, as "roomstate" gives it now.
  double Room()
  {
    Send("roomstate");
    double room = NAN;
    EXPECT_TRUE(vorn_test::WaitUntil(
        [&] {
          for (const std::string& line : Lines())
            if (std::sscanf(line.c_str(), "room %lf", &room) == 1) return Take(line);
          return false;
        },
        10000));
    EXPECT_TRUE(vorn_test::WaitUntil([&] { return Take("ok"); }, 10000));
    return room;
  }

private:
  vorn_test::ChildProcess process_;
  std::deque<std::string> lines_;
};

class BoardOnSim : public ::testing::Test {
protected:
  static constexpr const char* kNetwork = "UUID(0511f1e8-1169-4bcb-a59b-a6ef7c3eeb38)";
  static constexpr const char* kNode = "UUID(bbbbbbbb-0000-4000-8000-00000000000b)";

  void SetUp() override
  {
    SensorCurve_Dispose();
    VornCore_ResetRecord(nullptr);
    StateMachineWorker_Initialize();
    ASSERT_EQ(Scheduler_Initialize(), 0);
    ASSERT_EQ(wComTransport_InitializePtr(&transport_), 0);
    ComValue node, network, core;
    ComValue_Parse(kNode, &node);
    ComValue_Parse(kNetwork, &network);
    ComValue_Parse("STRING(Core)", &core);
    ASSERT_EQ(wComTransport_CreateDevice(transport_, &node, &network, &network_.device), 0);
    g_CloudNetwork = &network_;
    ASSERT_EQ(wComDevice_CreateSession(network_.device, nullptr, &core, nullptr, nullptr, &core_.session), 0);
    g_VornCore.coreSession = &core_;
    ASSERT_EQ(vorn_test::StartPointBus(network_.device, core_.session), 0);

    const std::string slave = mcu_.Start();
    ASSERT_FALSE(slave.empty());
    std::filesystem::create_directories(root_.device("/dev"));
    std::filesystem::create_symlink(slave, root_.device(g_Settings.hardwareSerialPath));
  }

  void TearDown() override
  {
    StopService();
    mcu_.Stop();
    VirtualManager_Dispose();
    TimeSeriesRegistry_Dispose();
    g_VornCore.coreSession = nullptr;
    g_CloudNetwork = nullptr;
    wComDevice_DestroySession(network_.device, core_.session);
    wComTransport_DisposePtr(&transport_);
    Scheduler_Dispose();
    StateMachineWorker_Dispose();
    VornCore_ResetRecord(nullptr);
    SensorCurve_Dispose();
  }

  void StartService() { ASSERT_EQ(HardwareService_Start(&service_), 0); }
  void StopService() { HardwareService_Stop(&service_); }

  // One pass of the main loop's worker on the system clock.
  static void Pass()
  {
    uint64_t now = uint64_t(Platform_MonotonicMS());
    StateMachineWorker_Work(&now);
  }
  // Runs the main loop until the condition holds (at most ms of real time).
  bool RunUntil(const std::function<bool()>& done, int ms = 15000)
  {
    return vorn_test::WaitUntil(done, ms, [] { Pass(); });
  }
  void Run(int ms)
  {
    const uint64_t until = vorn_test::RealMS() + uint64_t(ms);
    RunUntil([&] { return vorn_test::RealMS() >= until; }, ms + 1000);
  }
  // Sends a command to the stand-in and runs the loop until it says "ok".
  void Command(const std::string& line)
  {
    mcu_.Send(line);
    ASSERT_TRUE(RunUntil([&] { return mcu_.Take("ok") || mcu_.Take("error", true); })) << line;
  }
  bool AllSynced()
  {
    Hardware* hw = g_Hardware;
    if (!hw || !hw->deviceSynced || hw->channels.count == 0 || hw->channels.count != hw->settings.channelCount)
      return false;
    for (LinkedListNode* n = hw->channels.first; n; n = n->next)
      if (static_cast<Peripheral*>(n->item)->syncState != Peripheral_SYNC_DONE) return false;
    return true;
  }
  VirtualPoint* Point(const char* name)
  {
    VirtualPoint* point = nullptr;
    if (!g_Hardware || !g_Hardware->ioDevice) return nullptr;
    VirtualDevice_GetPoint(g_Hardware->ioDevice, name, &point);
    return point;
  }

  vorn_test::TempRoot root_;
  vorn_test::LogCapture log_;
  wComTransport* transport_ = nullptr;
  CloudClientNetwork network_{};
  CloudClientSession core_{};
  HardwareService service_{};
  Mcu mcu_;
};

}  // namespace sim_test
