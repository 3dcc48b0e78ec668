// The auth client against the stand-in key server behind the stand-in router: the server
// key fetched and pinned, the device key handed over on request, the encrypted session, the
// device's master-signed certificate fetched with "GetKey", and a mail queued while offline
// delivered once online.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "ChildProcess.h"
#include "Libs/Auth/Auth_Client.h"
#include "Libs/Scheduler.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/wCom/Client/CloudClient.h"
#include "Libs/wCom/Client/CloudClientSession.h"
#include "TestSupport.h"

namespace {

using cloud_test::ChildProcess;
constexpr const char* kDevice = "aaaaaaaa-0000-4000-8000-000000000001";

class KeyServerTest : public ::testing::Test {
protected:
  vorn_test::TempRoot root_;
  uint16_t port_ = cloud_test::FreePort();
  ChildProcess router_, server_, keytool_;
  std::string serverRoot_ = root_.base() + "/server";
  std::string records_ = root_.base() + "/records";

  void SetUp() override {
    mkdir(serverRoot_.c_str(), 0700);
    mkdir((serverRoot_ + "/etc").c_str(), 0700);
    mkdir((serverRoot_ + "/etc/vorn").c_str(), 0700);
    mkdir(records_.c_str(), 0700);
    std::string masterDer = root_.base() + "/master.der";
    std::string masterPublic = serverRoot_ + "/etc/vorn/master.public";
    ASSERT_TRUE(keytool_.Start({vorn_test::BinaryPath("sim/vorn-keytool"), "master", masterDer, masterPublic}));
    ASSERT_EQ(keytool_.Wait(), 0);
    ASSERT_TRUE(vorn_test::Exists(masterPublic));
    vorn_test::WriteFile(root_.device(ComPublicKey_DefaultMasterKeyPath), vorn_test::ReadFile(masterPublic));
    ComPublicKey_SetMasterKeyPath(nullptr);
    // The device key pair the core made: private and unsigned public record.
    ComPrivateKey* priv = nullptr;
    ASSERT_GE(ComPrivateKey_InitializePtr(nullptr, 0, &priv), 0);
    ASSERT_EQ(ComPrivateKey_Generate(priv, 1, kDevice, 1), 0);
    ASSERT_EQ(ComPrivateKey_Save(priv), 0);
    ComPublicKey* pub = nullptr;
    ASSERT_GE(ComPublicKey_InitializePtr(nullptr, 0, &pub), 0);
    ASSERT_EQ(ComPrivateKey_ExportPublicKey(priv, pub), 0);
    ASSERT_EQ(ComPublicKey_Save(pub), 0);
    ComPublicKey_DisposePtr(&pub);
    ComPrivateKey_DisposePtr(&priv);

    ASSERT_TRUE(router_.Start({vorn_test::BinaryPath("sim/cloud-router"), std::to_string(port_)}));
    ASSERT_TRUE(router_.WaitFor("listening", 5000, nullptr));
    ASSERT_TRUE(server_.Start({vorn_test::BinaryPath("sim/key-server"), std::to_string(port_), serverRoot_, masterDer,
                               records_}));
    ASSERT_TRUE(server_.WaitFor("ready", 10000, nullptr));

    StateMachineWorker_Initialize();
    Scheduler_Initialize();
    ComValue id;
    ComValue_Clear(&id);
    ComValue_Parse((std::string("UUID(") + kDevice + ")").c_str(), &id);
    ASSERT_EQ(CloudClient_InitializeGlobal("127.0.0.1", port_, &id), 0);
    ASSERT_EQ(Auth_Client_InitializeGlobal(), 0);
    ASSERT_EQ(Auth_Client_AddKey(kDevice, 1, nullptr), 0);
  }
  void TearDown() override {
    Auth_Client_DisposeGlobal();
    CloudClient_DisposeGlobal();
    Scheduler_Dispose();
    StateMachineWorker_Dispose();
  }
  void Pump() {
    uint64_t now = SystemMonotonicMS(nullptr);
    StateMachineWorker_Work(&now);
    server_.Poll();
  }
  bool PumpUntil(const std::function<bool()>& done, uint64_t ms) {
    return cloud_test::PumpUntil([this] { Pump(); }, done, ms);
  }
};

TEST_F(KeyServerTest, PinsTheServerKeyGoesOnlineAndDeliversQueuedMail) {
  ASSERT_TRUE(PumpUntil([] { return g_AuthClient->session != nullptr; }, 5000));
  ASSERT_EQ(g_AuthClient->encryptedSession, nullptr);
  ASSERT_EQ(Auth_Client_SendMail(nullptr, "ops@example.org", "Alarm", "Boiler 2 failed"), 0);

  ASSERT_TRUE(PumpUntil([] { return g_AuthClient->encryptedSession != nullptr; }, 25000)) << server_.Output();
  // The server's key came with "PubKey" and is pinned; the device key went with "SetPublicKey".
  EXPECT_TRUE(vorn_test::Exists(root_.device(std::string("/etc/vorn/certs/") + Auth_Client_CONFIG_SERVERID + ".public")));
  EXPECT_NE(server_.Output().find(std::string("setpublickey ") + kDevice), std::string::npos);

  ASSERT_TRUE(server_.WaitFor("mail ops@example.org", 5000, [this] { Pump(); }));
  EXPECT_EQ(vorn_test::ReadFile(records_ + "/mail.log"), "ops@example.org|Alarm|Boiler 2 failed\n");

  // "GetKey" brings the master-signed copy of the device's own key, which replaces the
  // unsigned one.
  Auth_ClientKey* own = nullptr;
  ASSERT_EQ(Auth_Client_GetKey(kDevice, &own), 0);
  EXPECT_TRUE(PumpUntil([own] { return own->publicKey != nullptr && own->publicKey->isSigned; }, 5000))
      << server_.Output();
}

}  // namespace
