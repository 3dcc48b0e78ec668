// Core start-up and main-loop iteration, and the device key start-up.
#include <filesystem>

#include "Libs/Args.h"
#include "Libs/Auth/Auth_Client.h"
#include "Libs/Communication/ComPrivateKey.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/DateTimeMS.h"
#include "Libs/OwnerTrust/OwnerTrust_Steps.h"
#include "Libs/Services/Services.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/ota.h"
#include "Libs/wCom/Client/CloudClient.h"
#include "Libs/wrap_key.h"
#include "core/VornCoreRuntime.h"
#include "LogCapture.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

namespace {

using vorn_test::Exists;
using vorn_test::WriteFile;

const uint8_t kMac[6] = {0x02, 0, 0, 0, 0, 0x42};

class CoreStartTest : public ::testing::Test {
protected:
  vorn_test::TempRoot root_;
  vorn_test::ManualClock clock_;
  vorn_test::LogCapture log_;
  void SetUp() override
  {
    std::filesystem::create_directories(root_.device("/etc/vorn/certs"));
    ASSERT_EQ(OwnerTrust_RegisterSteps(), 0);
  }
  void TearDown() override
  {
    OTA_Dispose();
    VornCore_Dispose();
    VornCore_ResetRecord(nullptr);
    Args_Dispose();
    unsetenv("TZ");
  }
  bool Logged(const std::string& part) const { return log_.has(part); }
  void Args(std::vector<const char*> list)
  {
    list.insert(list.begin(), "VornController");
    Args_Init(int(list.size()), const_cast<char**>(list.data()));
  }
};

TEST_F(CoreStartTest, StartsWithoutCloudAndRunsTheIteration)
{
  Args({});
  ASSERT_EQ(VornCore_Init(kMac, "VornController"), 0);
  EXPECT_STREQ(ComID_ToString(&g_VornCore.deviceId), "a3d1e733-0000-0000-0000-020000000042");
  EXPECT_TRUE(Exists("config.json"));
  EXPECT_TRUE(Exists("tmp"));
  EXPECT_NE(g_Services, nullptr);
  EXPECT_NE(g_OTA, nullptr);
  // The cloud client exists though no router answers: the core session is open on it.
  EXPECT_NE(g_VornCore.coreSession, nullptr);
  // The home network, named by the device id, is joined with its own core session.
  EXPECT_NE(g_VornCore.homeNetwork, nullptr);
  EXPECT_NE(g_VornCore.homeSession, nullptr);
  EXPECT_FALSE(Logged("VornCore_HomeNetwork_Join"));
  // The device key exists, locked on storage, and is registered with the auth client.
  const std::string id = ComID_ToString(&g_VornCore.deviceId);
  EXPECT_TRUE(Exists(root_.device("/etc/vorn/certs/" + id + ".private")));
  EXPECT_TRUE(Exists(root_.device("/etc/vorn/certs/" + id + ".public")));
  Auth_ClientKey* entry = nullptr;
  EXPECT_EQ(Auth_Client_GetKey(id.c_str(), &entry), 0);

  // The time zone is applied in the first iteration, from the configuration's default.
  EXPECT_EQ(g_VornCore.timeZoneApplied, 0);
  VornCore_Work();
  EXPECT_EQ(g_VornCore.timeZoneApplied, 1);
  EXPECT_EQ(g_DateTimeMS_TimeZoneApplied, 1);
  EXPECT_STREQ(getenv("TZ"), VornCore_DEFAULT_TZ);

  // A restart deadline sets the flag once it passes; a later request replaces it.
  VornCore_Reboot(4000, VornCore_REBOOT_SOFTWARE_UPDATE);
  clock_.advance(2000);
  VornCore_Reboot(4000, VornCore_REBOOT_NETWORK_CHANGE);
  clock_.advance(3000);
  VornCore_Work();
  EXPECT_EQ(g_VornCore.restart, 0);
  clock_.advance(1000);
  VornCore_Work();
  EXPECT_EQ(g_VornCore.restart, 1);
  EXPECT_EQ(g_VornCore.restartReason, VornCore_REBOOT_NETWORK_CHANGE);
}

TEST_F(CoreStartTest, CloudDataIsSentAtStartAndOnceMore30SecondsLater)
{
  Args({});
  ASSERT_EQ(VornCore_Init(kMac, "VornController"), 0);
  ASSERT_NE(g_CloudClient, nullptr);
  const auto sentName = [] {
    const char* name = json_string_value(json_object_get(g_CloudClient->centralData, "name"));
    return std::string(name ? name : "(none)");
  };
  // The start-up update carried the configuration's name; later changes wait for the second.
  EXPECT_NE(sentName(), "(none)");
  const std::string atStart = sentName();
  json_object_set_new(g_VornCore.config, "name", json_string("Later"));
  clock_.advance(VornCore_CLOUD_DATA_DELAY_MS - 1);
  VornCore_Work();
  EXPECT_EQ(sentName(), atStart);
  clock_.advance(1);
  VornCore_Work();
  EXPECT_EQ(sentName(), "Later");
  // Never a third time.
  json_object_set_new(g_VornCore.config, "name", json_string("Never"));
  clock_.advance(10 * VornCore_CLOUD_DATA_DELAY_MS);
  VornCore_Work();
  EXPECT_EQ(sentName(), "Later");
}

TEST_F(CoreStartTest, StoredUnsafeTimeZoneFallsBackToTheDefault)
{
  WriteFile("config.json", R"({"timezone":{"TZ":":/etc/passwd"}})");
  Args({});
  ASSERT_EQ(VornCore_Init(nullptr, "VornController"), 0);
  VornCore_Work();
  EXPECT_EQ(g_VornCore.timeZoneApplied, 1);
  EXPECT_STREQ(getenv("TZ"), VornCore_DEFAULT_TZ);
  EXPECT_TRUE(Logged("is not a POSIX TZ rule"));
}

TEST_F(CoreStartTest, RouterPortArgument)
{
  for (const char* bad : {"rp-router-port=0", "rp-router-port=70000", "rp-router-port=80a"}) {
    log_.clear();
    Args({bad});
    ASSERT_EQ(VornCore_Init(nullptr, "VornController"), 0) << bad;
    EXPECT_TRUE(Logged("is not a port from 1 to 65535")) << bad;
    OTA_Dispose();
    VornCore_Dispose();
    Args_Dispose();
  }
}

TEST_F(CoreStartTest, DeviceKeyIsRegeneratedWhenUnusable)
{
  VornCore_ResetRecord(kMac);
  const std::string id = ComID_ToString(&g_VornCore.deviceId);
  const std::string priv = root_.device("/etc/vorn/certs/" + id + ".private");
  const std::string pub = root_.device("/etc/vorn/certs/" + id + ".public");

  // A 1024-bit key under a valid wrap key is set aside and replaced.
  uint8_t wrap[32];
  ASSERT_EQ(wrap_key_generate(id.c_str(), wrap), 1);
  ASSERT_GE(wrap_key_write(id.c_str(), wrap), 0);
  ComPrivateKey* key = nullptr;
  ASSERT_GE(ComPrivateKey_InitializePtr(nullptr, 0, &key), 0);
  ASSERT_EQ(ComPrivateKey_Generate(key, ComKey_Size_1024, id.c_str(), 1), 0);
  ASSERT_EQ(ComPrivateKey_Lock(key), 0);
  ASSERT_EQ(ComPrivateKey_Save(key), 0);
  ComPrivateKey_DisposePtr(&key);
  WriteFile(priv + ".tmp", "partial");
  WriteFile(priv + ".bad", "older");
  EXPECT_EQ(VornCore_InitializeKey(), 0);
  EXPECT_TRUE(Logged("Private key is not 2048 bits. Regenerating key pair."));
  EXPECT_TRUE(Exists(priv + ".bad"));
  EXPECT_NE(vorn_test::ReadFile(priv + ".bad"), "older");
  EXPECT_FALSE(Exists(priv + ".tmp"));
  ASSERT_EQ(ComPrivateKey_InitializePtr(id.c_str(), 1, &key), 1);
  ASSERT_NE(ComPrivateKey_SoftUnlock(key), nullptr);
  EXPECT_EQ(key->keySize, ComKey_Size_2048);
  ComPrivateKey_DisposePtr(&key);

  // A wrong wrap key: three attempts, then a new pair.
  log_.clear();
  std::filesystem::remove(root_.device(wrap_key_GlobalPath));
  uint8_t other[32];
  std::fill(std::begin(other), std::end(other), 0x5a);
  ASSERT_GE(wrap_key_write(id.c_str(), other), 0);
  EXPECT_EQ(VornCore_InitializeKey(), 0);
  EXPECT_TRUE(Logged("Device key did not load (-100), attempt 2 of 3"));
  EXPECT_TRUE(Logged("Device key did not load (-100), attempt 3 of 3"));
  EXPECT_TRUE(Logged("Failed to unlock private key. Wrong wrap key or corrupted key file."));
  ASSERT_EQ(ComPrivateKey_InitializePtr(id.c_str(), 1, &key), 1);
  EXPECT_NE(ComPrivateKey_SoftUnlock(key), nullptr);
  ComPrivateKey_DisposePtr(&key);
  EXPECT_TRUE(Exists(pub));
  Auth_Client_DisposeGlobal();
}

}  // namespace

namespace {

// A wrap key file shorter than 32 bytes (an older program's creation cut short) blocks the
// device key for good: at start it is restored from the SD card's whole copy, or set aside
// so that a new key and pair are made. A longer file is left alone.
TEST_F(CoreStartTest, ShortWrapKeyIsRestoredOrSetAsideAtStart)
{
  struct Case {
    const char* name;
    size_t globalBytes;
    const char* sdCopy;   // contents of "/mnt/Vorn/<id>.key", none: missing
    const char* outcome;  // "restored", "set aside" or "left"
  };
  const std::string whole(32, 'S');
  const Case cases[] = {
      {"empty, whole SD copy", 0, whole.c_str(), "restored"},
      {"short, whole SD copy", 17, whole.c_str(), "restored"},
      {"empty, no SD copy", 0, nullptr, "set aside"},
      {"empty, short SD copy", 0, "SSSS", "set aside"},
      {"31 bytes, long SD copy", 31, "SSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSS", "set aside"},
      {"33 bytes", 33, whole.c_str(), "left"},
  };
  VornCore_ResetRecord(kMac);
  const std::string id = ComID_ToString(&g_VornCore.deviceId);
  const std::string global = root_.device(wrap_key_GlobalPath);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    std::filesystem::remove_all(root_.device("/etc/vorn/certs"));
    std::filesystem::create_directories(root_.device("/etc/vorn/certs"));
    std::filesystem::remove_all(root_.device("/mnt"));
    std::filesystem::remove(global + ".bad");
    const std::string before(c.globalBytes, 'g');
    WriteFile(global, before);
    WriteFile(global + ".new", "stale");
    if (c.sdCopy) {
      std::filesystem::create_directories(root_.device("/mnt/Vorn"));
      WriteFile(root_.device("/mnt/Vorn/" + id + ".key"), c.sdCopy);
    }
    const int result = VornCore_InitializeKey();
    EXPECT_FALSE(Exists(global + ".new"));
    const std::string outcome = c.outcome;
    if (outcome == "left") {
      EXPECT_EQ(vorn_test::ReadFile(global), before);
      EXPECT_TRUE(Logged("Failed to get wrap key: -2"));
      continue;
    }
    EXPECT_EQ(result, 0);
    uint8_t key[32];
    ASSERT_EQ(wrap_key_read(id.c_str(), key), 0);
    if (outcome == "restored") {
      EXPECT_EQ(std::string(key, key + 32), whole);
      EXPECT_TRUE(Logged("restored it from \"/mnt/Vorn/" + id + ".key\""));
      EXPECT_FALSE(Exists(global + ".bad"));
    } else {
      EXPECT_NE(std::string(key, key + 32), whole);
      EXPECT_EQ(vorn_test::ReadFile(global + ".bad"), before);
      EXPECT_TRUE(Logged("Set the unreadable key aside as \"/etc/wrap.key.bad\""));
    }
    // The new pair is stored locked with that key and unlocks.
    ComPrivateKey* stored = nullptr;
    ASSERT_EQ(ComPrivateKey_InitializePtr(id.c_str(), 1, &stored), 1);
    EXPECT_NE(ComPrivateKey_SoftUnlock(stored), nullptr);
    ComPrivateKey_DisposePtr(&stored);
    Auth_Client_DisposeGlobal();
  }
}

}  // namespace
