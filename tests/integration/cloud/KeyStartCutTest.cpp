// A first start cut while the wrap key was being created, then a restart against the
// stand-in router and key server: the device makes a usable key pair and registers it, and
// the server's master-signed copy of it comes back through "GetKey" and is accepted.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "ChildProcess.h"
#include "CloudStandIns.h"
#include "Libs/Auth/Auth_Client.h"
#include "Libs/Communication/ComPrivateKey.h"
#include "Libs/DateTimeMS.h"
#include "Libs/File.h"
#include "Libs/Scheduler.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/wCom/Client/CloudClient.h"
#include "Libs/wrap_key.h"
#include "TestSupport.h"
#include "core/VornCoreRuntime.h"

namespace {

constexpr uint8_t kMac[6] = {0x02, 0, 0, 0, 0, 0x77};

TEST(KeyStartCutTest, DeviceRegistersAUsableKeyPairAfterACutWrapKeyCreation)
{
  vorn_test::TempRoot root;
  cloud_test::CloudStandIns standIns{root.base()};
  ASSERT_TRUE(standIns.MakeMaster({root.root()}));
  ComPublicKey_SetMasterKeyPath(nullptr);
  std::filesystem::create_directories(root.device("/etc/vorn/certs"));
  VornCore_ResetRecord(kMac);
  const std::string id = ComID_ToString(&g_VornCore.deviceId);

  // First start: the process ends as the wrap key is about to take its name.
  ASSERT_EQ(vorn_test::RunInChild([] {
              g_File_AtomicStepHook = [](int step) {
                if (step == File_AtomicStep_Link) _exit(100);
              };
              VornCore_InitializeKey();
              return 0;
            }),
            100);
  EXPECT_FALSE(vorn_test::Exists(root.device(wrap_key_GlobalPath)));
  EXPECT_TRUE(vorn_test::Exists(root.device(std::string(wrap_key_GlobalPath) + ".new")));

  // Restart with the cloud.
  ASSERT_TRUE(standIns.StartRouter());
  ASSERT_TRUE(standIns.StartServer()) << standIns.server.Output();
  StateMachineWorker_Initialize();
  Scheduler_Initialize();
  ComValue deviceId;
  ComID_ToComValue(&g_VornCore.deviceId, &deviceId);
  ASSERT_EQ(CloudClient_InitializeGlobal("127.0.0.1", standIns.port, &deviceId), 0);
  ASSERT_EQ(Auth_Client_InitializeGlobal(), 0);
  EXPECT_EQ(VornCore_InitializeKey(), 0);
  EXPECT_FALSE(vorn_test::Exists(root.device(std::string(wrap_key_GlobalPath) + ".new")));

  // The stored private key unlocks with the stored wrap key.
  ComPrivateKey* stored = nullptr;
  ASSERT_EQ(ComPrivateKey_InitializePtr(id.c_str(), 1, &stored), 1);
  EXPECT_NE(ComPrivateKey_SoftUnlock(stored), nullptr);
  ComPrivateKey_DisposePtr(&stored);

  auto pump = [&] {
    uint64_t now = SystemMonotonicMS(nullptr);
    StateMachineWorker_Work(&now);
    standIns.server.Poll();
  };
  ASSERT_TRUE(vorn_test::WaitUntil([] { return g_AuthClient->encryptedSession != nullptr; }, 25000, pump))
      << standIns.server.Output();
  Auth_ClientKey* own = nullptr;
  ASSERT_EQ(Auth_Client_GetKey(id.c_str(), &own), 0);
  EXPECT_TRUE(
      vorn_test::WaitUntil([own] { return own->publicKey != nullptr && own->publicKey->isSigned; }, 10000, pump))
      << standIns.server.Output();

  Auth_Client_DisposeGlobal();
  CloudClient_DisposeGlobal();
  Scheduler_Dispose();
  StateMachineWorker_Dispose();
  VornCore_ResetRecord(nullptr);
}

}  // namespace
