// The first-boot MCU install on driven time against a hand-driven MCU: the marker watch, the
// erase of a running application, programming the ROM firmware, every way of giving up, and
// the binding that follows g_Hardware.
#include "Libs/Hardware/McuInstall.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "UpdaterSupport.h"

namespace {

using namespace updater_test;

class McuInstallTest : public UpdaterFixture {
protected:
  void SetUp() override
  {
    UpdaterFixture::SetUp();
    std::filesystem::create_directories(root_.device(g_Settings.mcuRomFolder));
    std::filesystem::create_directories(root_.device("/etc/vorn"));
    McuInstall_Initialize(&hardware_);
  }

  std::string Rom(const std::string& name) const { return root_.device(g_Settings.mcuRomFolder) + "/" + name; }
  std::string Marker() const { return root_.device(g_Settings.mcuInstallMarker); }
  void PlaceMarker() const { vorn_test::WriteFile(Marker(), ""); }

  // The MCU runs its application: online, reporting its model.
  void Running(uint32_t version, const char* model = "IOB")
  {
    Bootloader(model);
    info_.mode = 2;
    info_.firmwareVersion = version;
    hardware_.mcuOnline = 1;
  }

  // One main-loop pass: the install, the updater, and the MCU's answer to what it was sent.
  void Pass()
  {
    McuInstall_Work(now_);
    Work();
    const auto sent = Next();
    if (sent && mcuAnswers_) {
      if (sent->method == "Erase") {
        erases_++;
        if (client_->eraseOnly)
          Heartbeat(1, 0);  // the application is gone: the bootloader reports
        else
          Receive("Erased");
      }
      if (sent->method == "Program" && programs_) Receive("Programmed", {uint8_t(sent->body[4] + 1)});
      if (sent->method == "Verify") Receive("Verified");
      if (sent->method == "Reboot" && info_.mode == 1) {
        Heartbeat(2, client_->target, 0);  // the image's version runs
        hardware_.mcuOnline = 1;
      }
    }
    if (info_.mode == 1 && heartbeats_ && now_ - client_->lastBootloaderHeartbeat >= 1000) Heartbeat(1, 0);
  }
  bool PassUntil(const std::function<bool()>& done, uint64_t ms)
  {
    for (uint64_t waited = 0; waited <= ms; waited += 1, Advance(1)) {
      Pass();
      if (done()) return true;
    }
    return false;
  }
  int State() const { return McuInstall_Get()->state; }

  bool mcuAnswers_ = true;
  bool programs_ = true;
  bool heartbeats_ = true;
  int erases_ = 0;
};

TEST_F(McuInstallTest, WithoutTheMarkerOnlyTheFileIsCheckedEveryMinute)
{
  Running(9);
  MakeOfw(Rom("IOB_v3_12.ofw"), "--version 12");
  const uint64_t start = now_;
  Pass();
  Advance(30000);
  PlaceMarker();
  ASSERT_TRUE(PassUntil([&] { return State() == MCUINSTALL_WAITING_MODEL; }, 40000));
  EXPECT_EQ(now_ - start, MCUINSTALL_MARKER_CHECK_MS);
  EXPECT_TRUE(log_.has("first-boot MCU install requested (/etc/vorn/mcu-install), waiting for the MCU"));
}

// Work run only at its due times finds the marker at the same check and runs the install through.
TEST_F(McuInstallTest, WorkAtItsDueTimesFindsTheMarkerAtItsCheckAndRunsTheInstallThrough)
{
  Running(9);
  MakeOfw(Rom("IOB_v3_12.ofw"), "--version 12 --size 400");
  const uint64_t start = now_;
  int works = 0;
  const auto passWhenDue = [&] {
    if (McuInstall_NextDue(now_) > now_) {
      Work();
      return;
    }
    ++works;
    Pass();
  };
  passWhenDue();
  EXPECT_EQ(McuInstall_NextDue(now_), start + MCUINSTALL_MARKER_CHECK_MS);
  PlaceMarker();
  while (State() == MCUINSTALL_WATCHING && now_ < start + 2 * MCUINSTALL_MARKER_CHECK_MS) {
    Advance(1);
    passWhenDue();
  }
  EXPECT_EQ(now_ - start, MCUINSTALL_MARKER_CHECK_MS);
  EXPECT_EQ(works, 2);
  for (uint64_t waited = 0; State() != MCUINSTALL_DONE && waited < 60000; ++waited) {
    Advance(1);
    passWhenDue();
  }
  ASSERT_EQ(State(), MCUINSTALL_DONE);
  EXPECT_EQ(McuInstall_NextDue(now_), UINT64_MAX);
}

TEST_F(McuInstallTest, ARunningApplicationIsErasedThenTheRomFirmwareProgrammed)
{
  Running(9);
  MakeOfw(Rom("IOB_v3_12.ofw"), "--version 12 --size 400");
  MakeOfw(Rom("IOB_v3_production_11.ofw"), "--version 11 --size 400");
  MakeOfw(Rom("IOB_v3_beta_13.ofw"), "--version 13 --size 400");
  PlaceMarker();
  const uint64_t start = now_;
  ASSERT_TRUE(PassUntil([&] { return State() == MCUINSTALL_ERASING; }, 10));
  EXPECT_EQ(client_->hold, 1);
  // The labelled file wins over the newer unlabelled one; the beta file is not for this board.
  EXPECT_TRUE(
      log_.has("2 ROM firmware files for IOB v3 (production) in /usr/lib/vorn/firmware (image build error), "
               "using IOB_v3_production_11.ofw"));
  EXPECT_EQ(McuInstall_Get()->romVersion, 11u);
  EXPECT_EQ(McuInstall_Get()->eraseAttempts, 1);
  ASSERT_TRUE(PassUntil([&] { return State() == MCUINSTALL_PROGRAMMING; }, 5000));
  ASSERT_TRUE(PassUntil([&] { return State() == MCUINSTALL_DONE; }, 60000));
  EXPECT_FALSE(std::filesystem::exists(Marker()));
  EXPECT_EQ(client_->hold, 0);
  EXPECT_TRUE(
      log_.has("first-boot MCU install DONE: IOB running (11), " + std::to_string((now_ - start) / 1000) + " s"));
  EXPECT_EQ(McuInstall_Get()->programAttempts, 1);
  // Done stays done.
  Advance(120000);
  Pass();
  EXPECT_EQ(State(), MCUINSTALL_DONE);
}

TEST_F(McuInstallTest, AnMcuInItsBootloaderIsProgrammedAtOnce)
{
  Bootloader();
  Heartbeat(1, 0);
  MakeOfw(Rom("IOB_v3_12.ofw"), "--version 12 --size 400");
  PlaceMarker();
  ASSERT_TRUE(PassUntil([&] { return State() == MCUINSTALL_PROGRAMMING; }, 10));
  EXPECT_EQ(McuInstall_Get()->eraseAttempts, 0);
  ASSERT_TRUE(PassUntil([&] { return State() == MCUINSTALL_DONE; }, 60000));
  EXPECT_FALSE(log_.has("VeltrumBootloaderClient_EraseApp"));
  EXPECT_EQ(erases_, 1);  // only the programming run's own erase
}

TEST_F(McuInstallTest, GivingUpKeepsTheMarkerAndReleasesTheHold)
{
  struct Case {
    const char* name;
    std::function<void()> arrange;
    uint64_t within;
    const char* reason;
    const char* also;
  } cases[] = {
      {"no model", [&] { heartbeats_ = false; }, MCUINSTALL_MODEL_WAIT_MS, "the MCU never reported its model", nullptr},
      {"only a beta file",
       [&] {
         Running(9);
         std::filesystem::remove(Rom("IOB_v3_12.ofw"));
         MakeOfw(Rom("IOB_v3_beta_12.ofw"), "--version 12");
       },
       10, "no ROM firmware for this model",
       "first-boot MCU install: no ROM firmware for IOB v3 (production) in /usr/lib/vorn/firmware"},
      {"no bootloader after Erase",
       [&] {
         Running(9);
         mcuAnswers_ = false;
       },
       3 * MCUINSTALL_ERASE_WAIT_MS + 10, "the MCU application never reported the bootloader after Erase",
       "first-boot MCU install: no bootloader-mode heartbeat within 30 s of Erase"},
      {"programming fails",
       [&] {
         Bootloader();
         Heartbeat(1, 0);
         programs_ = false;
       },
       3 * 40000, "programming failed repeatedly",
       "first-boot MCU install: programming did not complete (client ERROR, error 5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    info_ = VeltrumBootloader_HWInfo{};
    hardware_.mcuOnline = 0;
    client_->state = VBC_IDLE;
    mcuAnswers_ = programs_ = heartbeats_ = true;
    log_.clear();
    MakeOfw(Rom("IOB_v3_12.ofw"), "--version 12 --size 300");
    PlaceMarker();
    c.arrange();
    McuInstall_Initialize(&hardware_);
    ASSERT_TRUE(PassUntil([&] { return State() == MCUINSTALL_WAITING_MODEL; }, 10));
    const uint64_t start = now_;
    ASSERT_TRUE(PassUntil([&] { return McuInstall_Get()->gaveUp == 1; }, c.within + 1000));
    EXPECT_LE(now_ - start, c.within);
    EXPECT_TRUE(log_.has(std::string("first-boot MCU install: ") + c.reason +
                         "; the marker /etc/vorn/mcu-install stays, retried on the next boot"));
    if (c.also) {
      EXPECT_TRUE(log_.has(c.also));
    }
    EXPECT_EQ(State(), MCUINSTALL_WATCHING);
    EXPECT_TRUE(std::filesystem::exists(Marker()));
    EXPECT_EQ(client_->hold, 0);
    // No further marker checks until the program starts again.
    log_.clear();
    Advance(2 * MCUINSTALL_MARKER_CHECK_MS);
    Pass();
    EXPECT_FALSE(log_.has("first-boot MCU install requested"));
  }
}

TEST_F(McuInstallTest, TheInstallFollowsGHardwareAndNeverUsesADisposedOne)
{
  PlaceMarker();
  MakeOfw(Rom("IOB_v3_12.ofw"), "--version 12");
  McuInstall_Initialize(nullptr);  // the controller's start: g_Hardware does not exist yet
  McuInstall_Work(now_);
  EXPECT_EQ(McuInstall_Get()->bound, 0);

  g_Hardware = &hardware_;
  McuInstall_Work(now_);
  EXPECT_EQ(McuInstall_Get()->hardware, &hardware_);
  EXPECT_EQ(client_->romLookup, McuInstall_RomLookup);
  EXPECT_EQ(State(), MCUINSTALL_WAITING_MODEL);
  EXPECT_EQ(client_->hold, 1);

  // The service restarts: a new board object with a new updater takes the old one's place.
  Hardware next{};
  VeltrumBootloaderClient* nextClient = nullptr;
  ASSERT_EQ(VeltrumBootloaderClient_Initialize("HW", kBase, nullptr, nullptr, &next.mcuInfo, &nextClient), 0);
  next.updater = nextClient;
  g_Hardware = nullptr;
  Advance(1);
  McuInstall_Work(now_);
  EXPECT_EQ(McuInstall_Get()->bound, 0);
  g_Hardware = &next;
  McuInstall_Work(now_);
  EXPECT_EQ(McuInstall_Get()->hardware, &next);
  EXPECT_EQ(nextClient->romLookup, McuInstall_RomLookup);
  EXPECT_EQ(nextClient->hold, 1);  // the install in progress holds the new updater too
  g_Hardware = nullptr;
  VeltrumBootloaderClient_Dispose(&nextClient);
}

}  // namespace
