// The firmware updater against the loopback download server (sim/firmware/firmware-server.py)
// over HTTPS with the test CA: the listing picks the target, the download and its checks, the
// ROM fallback when the server fails, and the https-only rule.
#include "UpdaterSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Libs/Settings.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/TCP/TLSClient.h"

namespace {

using namespace updater_test;

class UpdaterServerTest : public UpdaterFixture {
protected:
  static constexpr const char* kBasePath = "/devices/a3d1e733-06cb-4741-8570-15393e262402/hw1/firmware";

  void SetUp() override
  {
    StateMachineWorker_Initialize();
    const auto& certs = net_test::Certs();
    std::filesystem::create_directories(root_.device("/etc/ssl/certs"));
    vorn_test::WriteFile(root_.device(TLSCLIENT_DEFAULT_CA_BUNDLE), vorn_test::ReadFile(certs.caCert));
    served_ = root_.base() + "/served";
    folder_ = served_ + kBasePath + "/IOB/v3/production/stable";
    std::filesystem::create_directories(folder_);
    ASSERT_TRUE(server_.Start({"/usr/bin/python3", VORN_SOURCE_DIR "/sim/firmware/firmware-server.py",
                               std::to_string(port_), served_, certs.goodCert, certs.goodKey}));
    ASSERT_TRUE(net_test::WaitForTcp(port_));
    Create(Server() + kBasePath);
    Application(9);
  }
  void TearDown() override
  {
    if (HasFailure())
      for (const auto& line : log_.all())
        std::printf("log: %s: %s\n", line.tag.c_str(), line.text.c_str());
    VeltrumBootloaderClient_Dispose(&client_);
    // An aborted request frees itself at its task's next turn.
    for (int turn = 0; turn < 3; ++turn)
      StateMachineWorker_Work(nullptr);
    server_.Stop();
    StateMachineWorker_Dispose();
  }

  std::string Server(const char* scheme = "https") const
  {
    return std::string(scheme) + "://localhost:" + std::to_string(port_);
  }

  // The MCU runs its application of that version and follows the latest firmware.
  void Application(uint32_t version)
  {
    Bootloader();
    info_.mode = 2;
    info_.firmwareVersion = version;
    info_.firmwareTarget = 0;
  }

  // Works the client on real time (and the worker that runs the HTTP requests) until the state.
  bool RunUntil(int state, int ms = 20000)
  {
    return net_test::Pump(
        [&] {
          now_ = vorn_test::RealMS();
          Work();
          return client_->state == state;
        },
        ms);
  }

  std::string Requests() const
  {
    const std::string log = served_ + "/requests.log";
    return std::filesystem::exists(log) ? vorn_test::ReadFile(log) : "";
  }

  net_test::Peer server_;
  uint16_t port_ = net_test::FreePort(SOCK_STREAM);
  std::string served_, folder_;
};

TEST_F(UpdaterServerTest, TheLatestListedVersionIsDownloadedAndProgrammed)
{
  // Versions 3 and 12, a file of another ending and a folder named like version 20.
  MakeOfw(folder_ + "/3.ofw", "--version 3");
  const Bytes image = MakeOfw(folder_ + "/12.ofw", "--version 12 --size 600");
  vorn_test::WriteFile(folder_ + "/15.bin", "x");
  std::filesystem::create_directories(folder_ + "/20.ofw");

  ASSERT_EQ(VeltrumBootloaderClient_StartUpdate(client_, 0), 0);
  ASSERT_TRUE(RunUntil(VBC_ERASE));
  EXPECT_EQ(client_->target, 12u);
  EXPECT_EQ(info_.latestVersion, 12u);
  EXPECT_EQ(vorn_test::ReadFile("HW/IOB_v3_stable_stable_12.ofw"), vorn_test::ReadFile(folder_ + "/12.ofw"));
  EXPECT_EQ(Requests(), std::string(kBasePath) + "/IOB/v3/production/stable/?json=true\n" + kBasePath +
                            "/IOB/v3/production/stable/12.ofw\n");
  const std::vector<std::string> methods = RunMcu();
  EXPECT_EQ(methods.front(), "Erase");
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "Program"), long(Records(image).size()));
  EXPECT_EQ(methods.back(), "Reboot");
  EXPECT_EQ(client_->state, VBC_IDLE);
  EXPECT_EQ(client_->error, 0);
}

TEST_F(UpdaterServerTest, TheRunningVersionBeingTheLatestEndsInIdle)
{
  MakeOfw(folder_ + "/9.ofw", "--version 9");
  ASSERT_EQ(VeltrumBootloaderClient_StartUpdate(client_, 0), 0);
  ASSERT_TRUE(RunUntil(VBC_GETTING_LATEST));
  ASSERT_TRUE(RunUntil(VBC_IDLE));
  EXPECT_EQ(info_.latestVersion, 9u);
  EXPECT_EQ(Requests().find(".ofw\n"), std::string::npos);  // no download
  EXPECT_FALSE(std::filesystem::exists("HW/IOB_v3_stable_stable_9.ofw"));
}

TEST_F(UpdaterServerTest, ListingAnswersThatNameNoUpdate)
{
  struct Case {
    const char* listing;
    int state;
    int error;
    const char* log;
  } cases[] = {
      {R"({"items": []})", VBC_ERRORWAIT, VBC_ERROR_NO_LIST, "VeltrumBootloaderClient_State_Error: 6"},
      {R"({"list": [{"name": "0.ofw"}, {"name": "x.ofw"}, {"dir": false}]})", VBC_IDLE, 0,
       "Failed to fetch latest firmware! Didnt find an update greater than zero."},
      {"not json", VBC_ERRORWAIT, 0, "VeltrumBootloaderClient_GetLatest_Callback: Failed to parse JSON response."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listing);
    vorn_test::WriteFile(folder_ + "/listing.json", c.listing);
    client_->state = VBC_IDLE;
    log_.clear();
    ASSERT_EQ(VeltrumBootloaderClient_StartUpdate(client_, 0), 0);
    ASSERT_TRUE(RunUntil(VBC_GETTING_LATEST));
    ASSERT_TRUE(RunUntil(c.state));
    EXPECT_EQ(client_->error, c.error);
    EXPECT_TRUE(log_.has(c.log));
  }
}

TEST_F(UpdaterServerTest, ADownloadForAnotherModelIsFetchedAgain)
{
  MakeOfw(folder_ + "/12.ofw", "--version 12 --model IOC");
  ASSERT_EQ(VeltrumBootloaderClient_StartUpdate(client_, 0), 0);
  // Parse removes the copy and goes back to the download, again and again.
  ASSERT_TRUE(net_test::Pump(
      [&] {
        now_ = vorn_test::RealMS();
        Work();
        size_t downloads = 0;
        for (size_t at = 0; (at = Requests().find("12.ofw\n", at)) != std::string::npos; ++at)
          ++downloads;
        return downloads >= 3;
      },
      20000));
  EXPECT_NE(client_->state, VBC_ERASE);
  EXPECT_EQ(client_->error, 0);
}

TEST_F(UpdaterServerTest, AnUnreachableServerFallsBackToTheRomFirmwareInTheBootloader)
{
  MakeOfw("rom.ofw", "--version 11");
  struct Lookup {
    int calls = 0;
    int result = 0;
  } lookup;
  VeltrumBootloaderClient_SetRomLookup(
      client_,
      [](void* user, const char* model, uint32_t id, int beta, char* path, size_t size, uint32_t* version) {
        auto* l = static_cast<Lookup*>(user);
        ++l->calls;
        EXPECT_STREQ(model, "IOB");
        EXPECT_EQ(id, 3u);
        EXPECT_EQ(beta, 0);
        EXPECT_EQ(size, VeltrumBootloaderClient_ROM_PATH_SIZE);
        std::snprintf(path, size, "rom.ofw");
        *version = 11;
        return l->result;
      },
      &lookup);
  server_.Stop();
  struct Case {
    const char* name;
    uint8_t mode;
    int lookupResult;
    int state;
    int calls;
    const char* log;
  } cases[] = {
      {"application", 2, 0, VBC_ERRORWAIT, 0, "Updater_GetLatest_Callback: SimpleHTTPClient_Event_Error"},
      {"bootloader, no ROM file", 1, -3, VBC_ERRORWAIT, 1,
       "MCU in bootloader, server unreachable and no ROM firmware for IOB v3"},
      {"bootloader, ROM file", 1, 0, VBC_ERASE, 1,
       "MCU in bootloader and the server is unreachable: programming the ROM firmware rom.ofw (11)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client_->state = VBC_IDLE;
    lookup = Lookup{0, c.lookupResult};
    info_.mode = c.mode;
    log_.clear();
    ASSERT_EQ(VeltrumBootloaderClient_StartUpdate(client_, 0), 0);
    ASSERT_TRUE(RunUntil(c.state));
    EXPECT_EQ(lookup.calls, c.calls);
    EXPECT_TRUE(log_.has(c.log));
  }
  EXPECT_EQ(client_->filePath, "rom.ofw");
  EXPECT_EQ(client_->target, 11u);
}

TEST_F(UpdaterServerTest, FirmwareIsFetchedOnlyOverVerifiedHttps)
{
  MakeOfw(folder_ + "/12.ofw", "--version 12");
  struct Case {
    std::string base;
    bool reachesServer;
  } cases[] = {
      {Server("http") + kBasePath, false},
      {"ftp://localhost/x", false},
      {Server() + kBasePath, false},  // the CA is not trusted
  };
  vorn_test::WriteFile(root_.device(TLSCLIENT_DEFAULT_CA_BUNDLE),
                       vorn_test::ReadFile(net_test::Certs().folder + "/otherca.crt"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    Create(c.base);
    log_.clear();
    ASSERT_EQ(VeltrumBootloaderClient_StartUpdate(client_, 0), 0);
    ASSERT_TRUE(RunUntil(VBC_ERRORWAIT));
    EXPECT_FALSE(std::filesystem::exists("HW/IOB_v3_stable_stable_12.ofw"));
  }
  EXPECT_EQ(Requests(), "");
}

}  // namespace
