// The software-update task against the loopback download server (sim/firmware/
// firmware-server.py) over HTTPS with the test CA, on a driven clock: when the listing is
// asked for, which version and digest it starts, and the waits after a dropped update.
#include <gtest/gtest.h>

#include <jansson.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "NetPeers.h"
#include "TestSupport.h"
#include "Libs/Settings.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/ota.h"
#include "Libs/wString.h"
#include "core/VornCore.h"

namespace {

constexpr const char* kFolder = "/devices/a3d1e733-06cb-4741-8570-15393e262402/hw1/software/stable/";
constexpr const char* kHashA = "00112233445566778899aabbccddeeff";
constexpr const char* kHashB = "ffeeddccbbaa99887766554433221100";

struct Started {
  std::string url;
  std::string digest;  // hex
};
std::vector<Started> s_started;
int s_state = -1;
int s_works = 0;

int RecordStart(const char* url, const uint8_t md5[16])
{
  s_started.push_back({url, hex_toString(md5, 16)});
  return 0;
}

class OtaListing : public testing::Test {
protected:
  void SetUp() override
  {
    s_started.clear();
    s_state = -1;
    s_works = 0;
    const auto& certs = net_test::Certs();
    std::filesystem::create_directories(std::filesystem::path(root_.device(g_Settings.httpCABundle)).parent_path());
    vorn_test::WriteFile(root_.device(g_Settings.httpCABundle), vorn_test::ReadFile(certs.caCert));
    served_ = root_.base() + "/served";
    std::filesystem::create_directories(served_ + kFolder);
    ASSERT_TRUE(server_.Start({"/usr/bin/python3", VORN_SOURCE_DIR "/sim/firmware/firmware-server.py",
                               std::to_string(port_), served_, certs.goodCert, certs.goodKey}));
    ASSERT_TRUE(net_test::WaitForTcp(port_));
    server_url_ = "https://localhost:" + std::to_string(port_);
    g_Settings.softwareServer = server_url_.c_str();
    VornCore_ResetRecord(nullptr);
    StateMachineWorker_Initialize();
  }
  void TearDown() override
  {
    OTA_Dispose();
    for (int turn = 0; turn < 3; ++turn)
      StateMachineWorker_Work(nullptr);
    StateMachineWorker_Dispose();
    VornCore_ResetRecord(nullptr);
    server_.Stop();
    g_Settings = saved_;
  }

  // The configuration's target, then the module with the recording start operation.
  void Begin(int target)
  {
    vorn_test::WriteFile(VornCore_CONFIG_FILE,
                         "{\"software\":{\"version\":" + std::to_string(target) + ",\"channel\":\"stable\"}}");
    ASSERT_EQ(OTA_Initialize(), 0);
    g_OTA->Start = RecordStart;
  }
  void Listing(const std::string& entries)
  {
    vorn_test::WriteFile(served_ + kFolder + "listing.json", "{\"list\":[" + entries + "]}");
  }
  static std::string Entry(int version, const std::string& hash)
  {
    return "{\"name\":\"" + std::to_string(version) + ".bin\",\"hash\":\"" + hash + "\"}";
  }

  int Requests() const
  {
    const std::string log = served_ + "/requests.log";
    if (!std::filesystem::exists(log)) return 0;
    const std::string text = vorn_test::ReadFile(log);
    return int(std::count(text.begin(), text.end(), '\n'));
  }
  // Turns the worker until the server has seen n requests and the last answer was handled
  // (the condition), on real time.
  bool Until(const std::function<bool()>& done) { return net_test::Pump(done, 20000); }
  // A few turns at the current time.
  void Turns()
  {
    for (int turn = 0; turn < 5; ++turn)
      StateMachineWorker_Work(nullptr);
  }

  vorn_test::TempRoot root_;
  vorn_test::ManualClock clock_;
  vorn_test::LogCapture log_;
  Settings saved_ = g_Settings;
  net_test::Peer server_;
  uint16_t port_ = net_test::FreePort(SOCK_STREAM);
  std::string served_, server_url_;
};

TEST_F(OtaListing, TheRunningVersionAsTargetAsksNothing)
{
  Listing(Entry(132400, kHashA));
  Begin(VornCore_SOFTWARE_VERSION);
  for (int minute = 0; minute < 3; ++minute) {
    Turns();
    clock_.advance(60000);
  }
  Turns();
  EXPECT_EQ(Requests(), 0);
  EXPECT_TRUE(s_started.empty());
}

TEST_F(OtaListing, TargetZeroFollowsTheNewestEntryWithAValidHash)
{
  Listing(Entry(132395, kHashB) + "," + Entry(132400, kHashA) + "," + Entry(132401, std::string(kHashB).substr(1)) +
          ",{\"name\":\"notes.txt\",\"hash\":\"" + kHashB + "\"}," + Entry(132402, "zz112233445566778899aabbccddeeff"));
  Begin(0);
  ASSERT_TRUE(Until([] { return !s_started.empty(); }));
  EXPECT_EQ(s_started[0].url, server_url_ + kFolder + "132400.bin");
  EXPECT_EQ(s_started[0].digest, kHashA);
  EXPECT_TRUE(log_.has("OTA_CheckLatestCallback: Invalid hash for version 132401"));
  EXPECT_TRUE(log_.has("OTA_CheckLatestCallback: Invalid hash for version 132402"));
  EXPECT_EQ(g_OTA->active, 1);
  EXPECT_EQ(g_OTA->targetVersion, 132400);
  // Active: no further listing checks.
  clock_.advance(60000);
  Turns();
  EXPECT_EQ(Requests(), 1);
}

TEST_F(OtaListing, ATargetStartsOnlyWithItsOwnValidHash)
{
  struct Case {
    const char* what;
    std::string listing;
    const char* log;
  };
  const Case cases[] = {
      {"not listed", Entry(132401, kHashB), "Target software version 132400 not found on server."},
      {"an empty list", "", "Target software version 132400 not found on server."},
      {"31 digits", Entry(132400, std::string(kHashA).substr(1)), "Invalid hash for version 132400"},
      {"not hex", Entry(132400, "0g112233445566778899aabbccddeeff"), "Invalid hash for version 132400"},
  };
  Begin(132400);
  int asked = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Listing(c.listing);
    log_.clear();
    ++asked;
    ASSERT_TRUE(Until([&] { return Requests() == asked && log_.has(c.log); }));
    EXPECT_TRUE(s_started.empty());
    // Asked again each minute while the target stays.
    clock_.advance(60000);
  }
  Listing(Entry(132399, kHashB) + "," + Entry(132400, kHashA));
  ASSERT_TRUE(Until([] { return !s_started.empty(); }));
  EXPECT_EQ(s_started[0].url, server_url_ + kFolder + "132400.bin");
  EXPECT_EQ(s_started[0].digest, kHashA);
}

TEST_F(OtaListing, AnAddressOtherThanHttpsFetchesNothing)
{
  const std::string plain = "http://localhost:" + std::to_string(port_);
  g_Settings.softwareServer = plain.c_str();
  Listing(Entry(132400, kHashA));
  Begin(132400);
  Turns();
  clock_.advance(60000);
  Turns();
  EXPECT_EQ(Requests(), 0);
  EXPECT_EQ(OTA_Start(132400, reinterpret_cast<const uint8_t*>("0123456789abcdef")), -4);
  EXPECT_TRUE(s_started.empty());
}

TEST_F(OtaListing, ADroppedUpdateWaitsByTheRetryStepsAndAFailedOneRevertsTheTarget)
{
  Listing(Entry(132400, kHashA));
  Begin(132400);
  g_OTA->Work = [](uint64_t) { ++s_works; };
  g_OTA->Status = [](int*) { return s_state; };
  for (unsigned minutes : {1u, 2u, 5u, 10u, 15u, 30u, 30u}) {
    SCOPED_TRACE(minutes);
    const size_t starts = s_started.size();
    ASSERT_TRUE(Until([&] { return s_started.size() == starts + 1; }));
    const int asked = Requests();
    s_state = OTA_STATE_DROPPED;
    Turns();
    s_state = -1;
    EXPECT_EQ(g_OTA->active, 0);
    EXPECT_TRUE(log_.has("dropped (attempt " + std::to_string(g_OTA->retries) + ") \xE2\x80\x94 retrying in " +
                         std::to_string(minutes) + " min"));
    clock_.advance(int64_t(minutes) * 60000 - 1);
    Turns();
    EXPECT_EQ(Requests(), asked);
    clock_.advance(1);
  }
  ASSERT_TRUE(Until([] { return g_OTA->active == 1; }));
  EXPECT_GT(s_works, 0);

  s_state = OTA_STATE_FAILED;
  Turns();
  EXPECT_EQ(g_OTA->active, 0);
  EXPECT_TRUE(log_.has("OTA to version 132400 failed \xE2\x80\x94 reverting config target to running version 132396"));
  json_error_t error;
  json_t* stored = json_load_file(VornCore_CONFIG_FILE, 0, &error);
  EXPECT_EQ(json_integer_value(json_object_get(json_object_get(stored, "software"), "version")), 132396);
  json_decref(stored);
}

}  // namespace
