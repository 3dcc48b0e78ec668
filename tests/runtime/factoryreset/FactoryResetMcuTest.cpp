// The microcontroller phase of the factory reset against a scripted hardware record.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <string>

#include "FactoryResetMcu.h"
#include "Libs/Hardware/Hardware.h"
#include "Libs/Hardware/McuInstall.h"
#include "Libs/Hardware/VeltrumBootloaderClient.h"
#include "LogCapture.h"
#include "TestSupport.h"

namespace {

int s_finished = 0;
void Finish() { ++s_finished; }

constexpr uint64_t k_start = 50000;

class FactoryResetMcuTest : public testing::Test {
protected:
  void SetUp() override
  {
    s_finished = 0;
    client_.enabled = 1;
    hardware_.mcuOnline = 1;
    hardware_.updater = &client_;
    std::snprintf(hardware_.mcuInfo.modelName, sizeof hardware_.mcuInfo.modelName, "IOB");
    hardware_.mcuInfo.modelId = 3;
    hardware_.mcuInfo.mode = 2;
  }
  void TearDown() override
  {
    // Leave no phase running for the next test.
    FactoryResetMcu_Work(UINT64_MAX / 2);
    FactoryResetMcu_Work(UINT64_MAX / 2);
  }
  void AddRomFile(const std::string& name) const
  {
    std::filesystem::create_directories(root_.device(MCUINSTALL_ROM_FOLDER));
    vorn_test::WriteFile(root_.device(std::string(MCUINSTALL_ROM_FOLDER) + "/" + name), "ofw");
  }
  // Runs work calls at the given times; the finish count after them.
  int Run(std::initializer_list<uint64_t> times)
  {
    for (uint64_t t : times)
      FactoryResetMcu_Work(t);
    return s_finished;
  }

  vorn_test::TempRoot root_;
  vorn_test::LogCapture log_;
  VeltrumBootloaderClient client_{};
  Hardware hardware_{};
};

TEST_F(FactoryResetMcuTest, WithoutHardwareFinishesOnTheFirstWorkCall)
{
  FactoryResetMcu_Start(nullptr, k_start, Finish);
  EXPECT_TRUE(log_.has("Factory reset: MCU phase over (no hardware), handing over to the storage/OS reset"));
  EXPECT_EQ(log_.find("no hardware")->level, VLOG_LEVEL_WRN);
  EXPECT_EQ(log_.find("no hardware")->tag, "FactoryReset");
  EXPECT_EQ(FactoryResetMcu_Active(), 1);
  EXPECT_EQ(s_finished, 0);
  EXPECT_EQ(Run({k_start}), 1);
  EXPECT_EQ(FactoryResetMcu_GetState(), FACTORYRESET_MCU_DONE);
  EXPECT_EQ(FactoryResetMcu_Active(), 0);
  EXPECT_EQ(Run({k_start + 1, k_start + 2}), 1);  // once per phase
}

TEST_F(FactoryResetMcuTest, BoardsThatCannotBeResetAreHandedOverAtOnce)
{
  struct Case {
    const char* name;
    uint8_t online;
    int clientState;
    uint8_t mode;
    const char* reason;
  } cases[] = {
      {"offline", 0, VBC_IDLE, 2, "MCU offline, nothing to reset"},
      {"update running", 1, VBC_PROGRAMING, 2, "firmware update in progress"},
      {"update restarting", 1, VBC_RESTARTING, 2, "firmware update in progress"},
      {"in bootloader", 1, VBC_IDLE, 1, "MCU already in its bootloader"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    s_finished = 0;
    hardware_.mcuOnline = c.online;
    client_.state = c.clientState;
    client_.hold = 0;
    hardware_.mcuInfo.mode = c.mode;
    FactoryResetMcu_Start(&hardware_, k_start, Finish);
    EXPECT_TRUE(log_.has(std::string("MCU phase over (") + c.reason + ")"));
    EXPECT_EQ(client_.hold, 1);  // updates held in every case
    EXPECT_EQ(hardware_.resetState, HARDWARE_ERASE_IDLE);
    EXPECT_EQ(Run({k_start}), 1);
  }
}

TEST_F(FactoryResetMcuTest, WithoutRomFileOnlyTheEepromIsReset)
{
  FactoryResetMcu_Start(&hardware_, k_start, Finish);
  EXPECT_TRUE(
      log_.has("Factory reset: no ROM firmware for IOB v3 (production) on this unit, the MCU application is "
               "kept (EEPROM reset only)"));
  EXPECT_TRUE(log_.has("Factory reset: EEPROM reset requested, waiting for the MCU to format and reboot"));
  EXPECT_EQ(FactoryResetMcu_GetState(), FACTORYRESET_MCU_EEPROM);
  EXPECT_EQ(hardware_.resetState, HARDWARE_ERASE_SENT);
  EXPECT_EQ(hardware_.resyncWanted, 0);
  EXPECT_EQ(Run({k_start + 1000, k_start + 2000}), 0);

  hardware_.resetState = HARDWARE_ERASE_DONE;  // the board formatted and came back
  EXPECT_EQ(Run({k_start + 3000}), 0);
  EXPECT_TRUE(log_.has("MCU phase over (application kept)"));
  EXPECT_EQ(Run({k_start + 3001}), 1);
  EXPECT_EQ(client_.state, VBC_IDLE);  // never asked to erase
}

TEST_F(FactoryResetMcuTest, FailedEepromResetStillGoesOn)
{
  hardware_.mcuInfo.modelName[0] = '\0';
  FactoryResetMcu_Start(&hardware_, k_start, Finish);
  EXPECT_TRUE(log_.has("no ROM firmware for ? v3 (production)"));
  hardware_.resetState = HARDWARE_ERASE_FAILED;
  hardware_.resetError = HARDWARE_ERASE_ERROR_NO_RESTART;
  EXPECT_EQ(Run({k_start + 10, k_start + 20}), 1);
  EXPECT_TRUE(
      log_.has("Factory reset: EEPROM reset failed (MCU did not restart: erase request lost, or MCU firmware "
               "too old), continuing"));
}

TEST_F(FactoryResetMcuTest, EepromResetThatNeverEndsIsAbandonedAtTheCeiling)
{
  FactoryResetMcu_Start(&hardware_, k_start, Finish);
  EXPECT_EQ(Run({k_start + FACTORYRESET_MCU_CEILING_MS - 1}), 0);
  EXPECT_EQ(FactoryResetMcu_GetState(), FACTORYRESET_MCU_EEPROM);
  EXPECT_EQ(Run({k_start + FACTORYRESET_MCU_CEILING_MS}), 0);
  EXPECT_TRUE(log_.has("MCU phase over (ceiling reached during the EEPROM reset)"));
  EXPECT_EQ(Run({k_start + FACTORYRESET_MCU_CEILING_MS + 1}), 1);
}

TEST_F(FactoryResetMcuTest, RomFileErasesTheApplicationUntilTheBootloaderReports)
{
  hardware_.mcuInfo.hardwareBeta = 1;
  AddRomFile("IOB_v3_beta_12.ofw");
  AddRomFile("IOB_v3_production_20.ofw");
  FactoryResetMcu_Start(&hardware_, k_start, Finish);
  EXPECT_FALSE(log_.has("no ROM firmware"));
  hardware_.resetState = HARDWARE_ERASE_DONE;
  client_.state = VBC_ERROR;  // busy: the erase waits
  EXPECT_EQ(Run({k_start + 100, k_start + 200}), 0);
  EXPECT_EQ(FactoryResetMcu_GetState(), FACTORYRESET_MCU_ERASE);
  EXPECT_EQ(client_.state, VBC_ERROR);

  client_.state = VBC_ERRORWAIT;
  EXPECT_EQ(Run({k_start + 300}), 0);
  EXPECT_EQ(client_.state, VBC_ERASE);
  EXPECT_EQ(client_.eraseOnly, 1);
  hardware_.mcuInfo.mode = 1;  // bootloader heartbeat
  EXPECT_EQ(Run({k_start + 400}), 0);
  EXPECT_TRUE(log_.has("Factory reset: MCU application erased, the MCU is in its bootloader"));
  EXPECT_TRUE(log_.has("MCU phase over (done)"));
  EXPECT_EQ(Run({k_start + 500}), 1);
}

TEST_F(FactoryResetMcuTest, EraseWithoutBootloaderReportEndsAfterThirtySeconds)
{
  AddRomFile("IOB_v3_7.ofw");
  FactoryResetMcu_Start(&hardware_, k_start, Finish);
  hardware_.resetState = HARDWARE_ERASE_DONE;
  const uint64_t eraseStart = k_start + 1000;
  client_.enabled = 0;  // refuses: asked again on every call
  EXPECT_EQ(Run({eraseStart, eraseStart + 10, eraseStart + 20}), 0);
  EXPECT_EQ(log_.count("Factory reset: EraseApp refused (-2)"), 2);
  client_.enabled = 1;
  EXPECT_EQ(Run({eraseStart + 30}), 0);
  EXPECT_EQ(client_.state, VBC_ERASE);
  EXPECT_EQ(Run({eraseStart + FACTORYRESET_MCU_ERASE_MS - 1}), 0);
  EXPECT_EQ(Run({eraseStart + FACTORYRESET_MCU_ERASE_MS}), 0);
  EXPECT_TRUE(log_.has("MCU phase over (no bootloader-mode heartbeat after Erase)"));
  EXPECT_EQ(Run({eraseStart + FACTORYRESET_MCU_ERASE_MS + 1}), 1);
}

TEST_F(FactoryResetMcuTest, SecondStartIsIgnoredWhileActiveAndRunsAgainWhenDone)
{
  FactoryResetMcu_Start(&hardware_, k_start, Finish);
  FactoryResetMcu_Start(nullptr, k_start + 1, Finish);
  EXPECT_TRUE(log_.has("Factory reset: MCU phase already running (state 1), ignoring"));
  EXPECT_EQ(FactoryResetMcu_GetState(), FACTORYRESET_MCU_EEPROM);
  // The board's own reset flow says a reset already runs; the phase still waits for it.
  hardware_.resetState = HARDWARE_ERASE_DONE;
  EXPECT_EQ(Run({k_start + 2, k_start + 3}), 1);

  FactoryResetMcu_Start(nullptr, k_start + 4, Finish);
  EXPECT_EQ(Run({k_start + 5}), 2);
}

// The controller's work sleeps while no phase runs and polls the board on every turn while one does.
TEST_F(FactoryResetMcuTest, ThePhaseIsDueOnEveryTurnWhileItRunsAndNeverOtherwise)
{
  EXPECT_EQ(FactoryResetMcu_NextDue(k_start), UINT64_MAX);
  FactoryResetMcu_Start(&hardware_, k_start, Finish);
  EXPECT_EQ(FactoryResetMcu_NextDue(k_start + 1), k_start + 1);  // the EEPROM reset
  hardware_.resetState = HARDWARE_ERASE_DONE;
  EXPECT_EQ(Run({k_start + 2}), 0);
  EXPECT_EQ(FactoryResetMcu_NextDue(k_start + 3), k_start + 3);  // the hand-over
  EXPECT_EQ(Run({k_start + 3}), 1);
  EXPECT_EQ(FactoryResetMcu_NextDue(k_start + 4), UINT64_MAX);
}

TEST_F(FactoryResetMcuTest, RomFileSearchPrefersTheWantedLabelThenTheHighestBuild)
{
  EXPECT_EQ(McuInstall_FindRomFile("IOB", 3, 0, nullptr, 0, nullptr), -2);  // no folder
  for (const char* name : {"IOB_v3_5.ofw", "IOB_v3_production_4.ofw", "IOB_v3_production_2.ofw", "IOB_v3_beta_9.ofw",
                           "IOB_v3_stable_30.ofw", "IOB_v4_production_40.ofw", "IOB_v3_0.ofw", "IOBX_v3_50.ofw",
                           "IOB_v3_production_60.bin", "_v3_70.ofw", "IOB_v256_80.ofw"})
    AddRomFile(name);
  struct Case {
    const char* model;
    uint32_t modelId;
    int beta;
    int result;
    const char* file;
    uint32_t build;
  } cases[] = {
      {"IOB", 3, 0, 0, "IOB_v3_production_4.ofw", 4},
      {"IOB", 3, 1, 0, "IOB_v3_beta_9.ofw", 9},
      {"IOB", 4, 1, -3, nullptr, 0},
      {"IOB", 256, 0, -3, nullptr, 0},
      {"IOBX", 3, 0, 0, "IOBX_v3_50.ofw", 50},
      {"", 3, 0, -1, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " v" + std::to_string(c.modelId));
    char path[128] = {};
    uint32_t build = 0;
    EXPECT_EQ(McuInstall_FindRomFile(c.model, c.modelId, c.beta, path, sizeof path, &build), c.result);
    if (c.file) {
      EXPECT_EQ(std::string(path), std::string(MCUINSTALL_ROM_FOLDER) + "/" + c.file);
      EXPECT_EQ(build, c.build);
    }
  }
  EXPECT_TRUE(
      log_.has("3 ROM firmware files for IOB v3 (production) in /usr/lib/vorn/firmware (image build error), "
               "using IOB_v3_production_4.ofw"));
  char small[8];
  EXPECT_EQ(McuInstall_FindRomFile("IOB", 3, 0, small, sizeof small, nullptr), -4);
}

TEST_F(FactoryResetMcuTest, BoardResetFlowAnswers)
{
  struct Case {
    uint8_t online;
    int clientState;
    int stateBefore;
    int result;
    int stateAfter;
    int error;
  } cases[] = {
      {1, VBC_IDLE, HARDWARE_ERASE_IDLE, 0, HARDWARE_ERASE_SENT, 0},
      {1, VBC_IDLE, HARDWARE_ERASE_REBOOTING, 0, HARDWARE_ERASE_REBOOTING, 0},
      {1, VBC_ERASING, HARDWARE_ERASE_DONE, -1, HARDWARE_ERASE_FAILED, HARDWARE_ERASE_ERROR_UPDATING},
      {0, VBC_IDLE, HARDWARE_ERASE_FAILED, -2, HARDWARE_ERASE_FAILED, HARDWARE_ERASE_ERROR_OFFLINE},
  };
  for (const Case& c : cases) {
    hardware_.mcuOnline = c.online;
    client_.state = c.clientState;
    hardware_.resetState = c.stateBefore;
    hardware_.resetError = 0;
    EXPECT_EQ(Hardware_ResetNoSync(&hardware_), c.result);
    EXPECT_EQ(hardware_.resetState, c.stateAfter);
    EXPECT_EQ(hardware_.resetError, c.error);
  }
  EXPECT_TRUE(log_.has("Hardware_Reset: EEPROM reset already in progress (Rebooting)"));
  EXPECT_EQ(VeltrumBootloaderClient_EraseApp(nullptr), -1);
  client_.state = VBC_PARSE;
  EXPECT_EQ(VeltrumBootloaderClient_EraseApp(&client_), -3);
  EXPECT_TRUE(log_.has("VeltrumBootloaderClient_EraseApp: busy (state=Parse)"));
}

}  // namespace
