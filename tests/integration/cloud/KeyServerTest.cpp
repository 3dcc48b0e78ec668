// The auth client against the stand-in key server behind the stand-in router: the server
// key fetched and pinned, the device key handed over on request, the encrypted session, the
// device's master-signed certificate (expiring a year later) fetched with "GetKey", and a
// mail queued while offline delivered once online.
#include <gtest/gtest.h>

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
#include "TestSupport.h"

namespace {

using vorn_test::ChildProcess;
constexpr const char* kDevice = "aaaaaaaa-0000-4000-8000-000000000001";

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

    ASSERT_TRUE(standIns_.StartRouter());
    ASSERT_TRUE(standIns_.StartServer()) << server_.Output();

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
}

}  // namespace
