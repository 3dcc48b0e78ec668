// Firmware updates against the MCU stand-in over the pseudo-terminal, in real time: the
// "firmwareStart" slot installs the newest firmware of the HTTPS download server (the next
// application heartbeat reports it), the stand-in's bootloader faults end the run with their
// error, and a first-boot install programs the ROM firmware into an MCU in its bootloader.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Libs/Hardware/McuInstall.h"
#include "Libs/Hardware/VeltrumBootloaderClient.h"
#include "Libs/TCP/TLSClient.h"
#include "NetPeers.h"
#include "SimFixture.h"

namespace {

using sim_test::BoardOnSim;

constexpr const char* kFolder = "/devices/a3d1e733-06cb-4741-8570-15393e262402/hw1/firmware/IOB/v3/production/stable";

class McuUpdateTest : public BoardOnSim {
protected:
  void SetUp() override
  {
    BoardOnSim::SetUp();
    const auto& certs = net_test::Certs();
    std::filesystem::create_directories(root_.device("/etc/ssl/certs"));
    vorn_test::WriteFile(root_.device(TLSCLIENT_DEFAULT_CA_BUNDLE), vorn_test::ReadFile(certs.caCert));
    served_ = root_.base() + "/served";
    std::filesystem::create_directories(served_ + kFolder);
    ASSERT_TRUE(server_.Start({"/usr/bin/python3", VORN_SOURCE_DIR "/sim/firmware/firmware-server.py",
                               std::to_string(port_), served_, certs.goodCert, certs.goodKey}));
    ASSERT_TRUE(net_test::WaitForTcp(port_));
    server_address_ = "https://localhost:" + std::to_string(port_);
    g_Settings.firmwareServer = server_address_.c_str();
  }
  void TearDown() override
  {
    BoardOnSim::TearDown();
    server_.Stop();
    g_Settings.firmwareServer = Settings_DEFAULTS.firmwareServer;
  }

  void Image(const std::string& path, const std::string& args)
  {
    ASSERT_EQ(net_test::Run("/usr/bin/python3 " VORN_SOURCE_DIR "/sim/firmware/make-ofw.py '" + path + "' " + args), 0);
  }
  int UpdaterState() const { return g_Hardware && g_Hardware->updater ? g_Hardware->updater->state : -1; }

  net_test::Peer server_;
  uint16_t port_ = net_test::FreePort(SOCK_STREAM);
  std::string served_, server_address_;
};

TEST_F(McuUpdateTest, FirmwareStartInstallsTheNewestFirmwareFromTheServer)
{
  Image(served_ + kFolder + "/10.ofw", "--version 10");
  Image(served_ + kFolder + "/12.ofw", "--version 12 --size 3000");
  StartService();
  Command("btl on");
  ASSERT_TRUE(RunUntil([&] { return g_Hardware->mcuInfo.mode == 2 && g_Hardware->mcuInfo.firmwareVersion == 7; }));
  EXPECT_STREQ(g_Hardware->mcuInfo.modelName, "IOB");
  ASSERT_TRUE(RunUntil([&] { return g_Hardware->settings.fwTarget == 7; }));  // pinned to what runs

  // "Keep what runs" names no version for the updater.
  json_t* keep = json_pack("{s:i}", "version", -1);
  EXPECT_EQ(Hardware_FirmwareStart(g_Hardware, nullptr, keep), 0);
  json_decref(keep);
  EXPECT_EQ(g_Hardware->updater->target, 0u);
  ASSERT_TRUE(RunUntil([&] { return UpdaterState() == VBC_IDLE && g_Hardware->settings.fwTarget == 7; }));

  json_t* request = json_pack("{s:i}", "version", 0);
  EXPECT_EQ(Hardware_FirmwareStart(g_Hardware, nullptr, request), 0);
  json_decref(request);
  ASSERT_TRUE(RunUntil([&] { return mcu_.Take("got Erase"); }, 30000));
  ASSERT_TRUE(RunUntil([&] { return mcu_.Take("got Verify ok"); }, 60000));
  ASSERT_TRUE(RunUntil([&] { return mcu_.Take("got Reboot 12"); }, 15000));
  // The next application heartbeat reports the new firmware.
  ASSERT_TRUE(RunUntil([&] { return g_Hardware->mcuInfo.mode == 2 && g_Hardware->mcuInfo.firmwareVersion == 12; }));
  ASSERT_TRUE(RunUntil([&] { return UpdaterState() == VBC_IDLE; }, 20000));
  json_t* status = Hardware_FirmwareStatus(g_Hardware);
  EXPECT_EQ(json_integer_value(json_object_get(status, "current")), 12);
  EXPECT_EQ(json_integer_value(json_object_get(status, "latest")), 12);
  EXPECT_EQ(json_integer_value(json_object_get(status, "target")), 12);
  EXPECT_EQ(json_integer_value(json_object_get(status, "error")), 0);
  EXPECT_STREQ(json_string_value(json_object_get(status, "stateStr")), "Idle");
  json_decref(status);
}

TEST_F(McuUpdateTest, BootloaderFaultsEndTheRunWithTheirError)
{
  Image(served_ + kFolder + "/12.ofw", "--version 12 --size 100 --record 100");
  StartService();
  Command("btl on");
  ASSERT_TRUE(RunUntil([&] { return g_Hardware->mcuInfo.firmwareVersion == 7; }));
  struct Case {
    const char* fault;
    int error;
  } cases[] = {
      {"badn 250", VBC_ERROR_SHORT_RECORD},
      {"noverified", VBC_ERROR_TIMEOUT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    Command(std::string("fault ") + c.fault);
    ASSERT_TRUE(RunUntil([&] { return UpdaterState() == VBC_IDLE; }, 40000));
    g_Hardware->mcuInfo.firmwareTarget = 12;
    ASSERT_EQ(VeltrumBootloaderClient_StartUpdate(g_Hardware->updater, 12), 0);
    ASSERT_TRUE(RunUntil([&] { return UpdaterState() == VBC_ERRORWAIT; }, 60000));
    EXPECT_EQ(g_Hardware->updater->error, c.error);
  }
}

TEST_F(McuUpdateTest, AFirstBootInstallProgramsTheRomFirmwareIntoTheBootloader)
{
  g_Settings.firmwareServer = "http://localhost:1";  // never used: not https
  std::filesystem::create_directories(root_.device(g_Settings.mcuRomFolder));
  std::filesystem::create_directories(root_.device("/etc/vorn"));
  Image(root_.device(g_Settings.mcuRomFolder) + "/IOB_v3_production_15.ofw", "--version 15 --size 2000");
  vorn_test::WriteFile(root_.device(g_Settings.mcuInstallMarker), "");
  Command("mode 1");
  Command("btl on");
  McuInstall_Initialize(nullptr);
  StartService();
  ASSERT_TRUE(RunUntil(
      [&] {
        McuInstall_Work(uint64_t(Platform_MonotonicMS()));
        return McuInstall_Get()->state == MCUINSTALL_DONE;
      },
      60000));
  EXPECT_TRUE(mcu_.Take("got Reboot 15"));
  EXPECT_FALSE(std::filesystem::exists(root_.device(g_Settings.mcuInstallMarker)));
  EXPECT_EQ(g_Hardware->updater->hold, 0);
  EXPECT_TRUE(log_.has("first-boot MCU install DONE: IOB running (15)"));
}

}  // namespace
