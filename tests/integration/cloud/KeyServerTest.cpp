// The auth client against the stand-in key server behind the stand-in router: the server
// key fetched and pinned, the device key handed over on request, the encrypted session, the
// device's master-signed certificate (expiring a year later) fetched with "GetKey", a mail
// queued while offline delivered once online, and which "GetKey" answers in plaintext the
// device keeps. A key server that follows a simulated clock files a notification with that
// clock's time.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "CloudStandIns.h"
#include "CloudTestKeys.h"
#include "Libs/Auth/Auth_Client.h"
#include "Libs/DateTimeMS.h"
#include "Libs/OwnerTrust/OwnerTrust_Key.h"
#include "Libs/Scheduler.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/wCom/Client/CloudClient.h"
#include "Libs/wCom/Client/CloudClientSession.h"
#include "LogCapture.h"
#include "TestSupport.h"

namespace {

using vorn_test::ChildProcess;
constexpr const char* kDevice = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr const char* kSigned = "5a000000-0000-4000-8000-000000000051";
constexpr const char* kUnsigned = "0a000000-0000-4000-8000-000000000052";

// The PublicKeyBlob of a fresh 1024-bit key pair for the id, unsigned.
std::string PublicBlob(const char* id)
{
  ComPrivateKey* priv = nullptr;
  ComPublicKey* pub = nullptr;
  std::string blob(4096, '\0');
  size_t length = blob.size();
  const bool made = ComPrivateKey_InitializePtr(nullptr, 0, &priv) >= 0 &&
                    ComPrivateKey_Generate(priv, ComKey_Size_1024, id, ComKey_KeyType_Device) == 0 &&
                    ComPublicKey_InitializePtr(nullptr, 0, &pub) >= 0 &&
                    ComPrivateKey_ExportPublicKey(priv, pub) == 0 &&
                    ComPublicKey_ToBytes(pub, reinterpret_cast<uint8_t*>(blob.data()), &length) > 0;
  ComPublicKey_DisposePtr(&pub);
  ComPrivateKey_DisposePtr(&priv);
  EXPECT_TRUE(made);
  blob.resize(made ? length : 0);
  return blob;
}

class KeyServerTest : public ::testing::Test {
protected:
  vorn_test::TempRoot root_;
  cloud_test::CloudStandIns standIns_{root_.base()};
  ChildProcess& server_ = standIns_.server;

  void SetUp() override
  {
    ASSERT_TRUE(standIns_.MakeMaster({root_.root()}));
    ComPublicKey_SetMasterKeyPath(nullptr);
    // The device key pair the core made: private and unsigned public record.
    cloud_test::MakeKeyPair(kDevice, ComKey_Size_1024, ComKey_KeyType_Device);
  }
  void Start(bool plaintext, const ChildProcess::Options& serverOptions = {})
  {
    ASSERT_TRUE(standIns_.StartRouter());
    ASSERT_TRUE(standIns_.StartServer(plaintext, serverOptions)) << server_.Output();

    StateMachineWorker_Initialize();
    Scheduler_Initialize();
    ComValue id;
    ComValue_Clear(&id);
    ComValue_Parse((std::string("UUID(") + kDevice + ")").c_str(), &id);
    ASSERT_EQ(CloudClient_InitializeGlobal("127.0.0.1", standIns_.port, &id), 0);
    ASSERT_EQ(Auth_Client_InitializeGlobal(), 0);
    ASSERT_EQ(Auth_Client_AddKey(kDevice, 1, nullptr), 0);
  }
  void TearDown() override
  {
    if (g_AuthClient == nullptr) return;
    Auth_Client_DisposeGlobal();
    CloudClient_DisposeGlobal();
    Scheduler_Dispose();
    StateMachineWorker_Dispose();
  }
  void Pump()
  {
    uint64_t now = SystemMonotonicMS(nullptr);
    StateMachineWorker_Work(&now);
    server_.Poll();
  }
  bool PumpUntil(const std::function<bool()>& done, int ms)
  {
    return vorn_test::WaitUntil(done, ms, [this] { Pump(); });
  }
};

TEST_F(KeyServerTest, PinsTheServerKeyGoesOnlineAndDeliversQueuedMail)
{
  Start(false);
  ASSERT_TRUE(PumpUntil([] { return g_AuthClient->session != nullptr; }, 5000));
  ASSERT_EQ(g_AuthClient->encryptedSession, nullptr);
  ASSERT_EQ(Auth_Client_SendMail(nullptr, "ops@example.org", "Alarm", "Boiler 2 failed"), 0);

  ASSERT_TRUE(PumpUntil([] { return g_AuthClient->encryptedSession != nullptr; }, 25000)) << server_.Output();
  // The server's key came with "PubKey" and is pinned; the device key went with "SetPublicKey".
  EXPECT_TRUE(
      vorn_test::Exists(root_.device(std::string("/etc/vorn/certs/") + Auth_Client_CONFIG_SERVERID + ".public")));
  EXPECT_NE(server_.Output().find(std::string("setpublickey ") + kDevice), std::string::npos);

  ASSERT_TRUE(server_.WaitFor("mail ops@example.org", 5000, [this] { Pump(); }));
  EXPECT_EQ(vorn_test::ReadFile(standIns_.records + "/mail.log"), "ops@example.org|Alarm|Boiler 2 failed\n");

  // "GetKey" brings the master-signed copy of the device's own key, which replaces the
  // unsigned one.
  Auth_ClientKey* own = nullptr;
  ASSERT_EQ(Auth_Client_GetKey(kDevice, &own), 0);
  ASSERT_TRUE(PumpUntil([own] { return own->publicKey != nullptr && own->publicKey->isSigned; }, 5000))
      << server_.Output();
  // Its time is its expiry, a year ahead in wall-clock ms: it checks as a device certificate
  // of the master key.
  constexpr uint64_t kDay = 24ull * 3600 * 1000;
  const uint64_t now = SystemTimeMS(nullptr);
  EXPECT_GT(own->publicKey->time, now + 364 * kDay);
  EXPECT_LT(own->publicKey->time, now + 366 * kDay);
  g_SystemTimeMS_IsSet = 1;
  EXPECT_EQ(OwnerTrust_VerifyDeviceCert(own->publicKey), 0);
  g_SystemTimeMS_IsSet = 0;

  // Its answers come encrypted: an unsigned key replaces a held one.
  const std::string file = ComPublicKey_GetPath(kUnsigned);
  vorn_test::WriteFile(root_.device(file), PublicBlob(kUnsigned));
  const std::string fresh = PublicBlob(kUnsigned);
  vorn_test::WriteFile(standIns_.serverRoot + file, fresh);
  ASSERT_EQ(Auth_Client_AddKey(kUnsigned, 0, nullptr), 0);
  EXPECT_TRUE(PumpUntil([&] { return vorn_test::ReadFile(root_.device(file)) == fresh; }, 10000)) << server_.Output();
}

TEST_F(KeyServerTest, OnASimulatedClockANotificationIsFiledWithThatClocksTime)
{
  constexpr int64_t kSimulated = 2222424000000;  // 2040-06-04, standing
  ChildProcess::Options options;
  options.env = {standIns_.StandingClock(kSimulated)};
  Start(false, options);
  ASSERT_TRUE(PumpUntil([] { return g_AuthClient->encryptedSession != nullptr; }, 25000)) << server_.Output();
  const uint8_t recipient[16] = {0x0f, 0xf1, 0xce, 0, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0, 0, 0xa1};
  ASSERT_EQ(Auth_Client_SendNotificationEx(nullptr, recipient, "Zone alarm", "Too cold", nullptr, 0), 0);
  ASSERT_TRUE(server_.WaitFor("notification 0ff1ce00-0000-4000-8000-0000000000a1", 10000, [this] { Pump(); }))
      << server_.Output();

  json_t* record = json_load_file((standIns_.records + "/notification-0001.json").c_str(), 0, nullptr);
  ASSERT_NE(record, nullptr);
  EXPECT_STREQ(json_string_value(json_object_get(record, "title")), "Zone alarm");
  EXPECT_EQ(json_integer_value(json_object_get(record, "received")), kSimulated);
  json_decref(record);
}

// The maker's server answers in plaintext. Its master-signed copy replaces a stale key the
// device holds; an unsigned key is taken only for an id the device holds no key for.
TEST_F(KeyServerTest, PlaintextAnswersReplaceAHeldKeyOnlyWhenMasterSigned)
{
  const std::string signedFile = ComPublicKey_GetPath(kSigned), unsignedFile = ComPublicKey_GetPath(kUnsigned);
  vorn_test::WriteFile(root_.device(signedFile), PublicBlob(kSigned));  // stale, unsigned
  vorn_test::WriteFile(root_.device(unsignedFile), PublicBlob(kUnsigned));
  vorn_test::WriteFile(root_.base() + "/signed.public", PublicBlob(kSigned));
  ChildProcess keytool;
  ASSERT_TRUE(
      keytool.Start({vorn_test::BinaryPath("sim/vorn-keytool"), "sign", standIns_.masterDer, standIns_.masterPublic,
                     root_.base() + "/signed.public", standIns_.serverRoot + signedFile}));
  ASSERT_EQ(keytool.Wait(), 0);
  const std::string fresh = PublicBlob(kUnsigned);
  vorn_test::WriteFile(standIns_.serverRoot + unsignedFile, fresh);
  Start(true);
  ASSERT_TRUE(PumpUntil([] { return g_AuthClient->encryptedSession != nullptr; }, 25000)) << server_.Output();

  // Master-signed: replaces the stale key.
  const std::string genuine = vorn_test::ReadFile(standIns_.serverRoot + signedFile);
  ASSERT_EQ(Auth_Client_AddKey(kSigned, 0, nullptr), 0);
  EXPECT_TRUE(PumpUntil([&] { return vorn_test::ReadFile(root_.device(signedFile)) == genuine; }, 10000))
      << server_.Output();

  // Unsigned: refused while a key is held, taken once the device holds none.
  vorn_test::LogCapture log;
  const std::string held = vorn_test::ReadFile(root_.device(unsignedFile));
  Auth_ClientKey* entry = nullptr;
  ASSERT_EQ(Auth_Client_AddKey(kUnsigned, 0, &entry), 0);
  ASSERT_TRUE(PumpUntil([&] { return log.has("refusing a plaintext copy of " + std::string(kUnsigned)); }, 10000))
      << server_.Output();
  EXPECT_EQ(vorn_test::ReadFile(root_.device(unsignedFile)), held);
  ASSERT_TRUE(PumpUntil([entry] { return entry->state == 0; }, 10000));
  std::remove(root_.device(unsignedFile).c_str());
  ASSERT_EQ(Auth_Client_AddKey(kUnsigned, 0, &entry), 0);  // reloads: nothing held now
  entry->lastRequest = 0;                                  // ask again at once
  EXPECT_TRUE(PumpUntil([&] { return vorn_test::ReadFile(root_.device(unsignedFile)) == fresh; }, 10000))
      << server_.Output();
}

}  // namespace
