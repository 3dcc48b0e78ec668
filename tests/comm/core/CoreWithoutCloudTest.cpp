// The core when its cloud link cannot be built: start-up goes on without it, the iteration
// runs, and nothing can be spawned from a core session that does not exist.
#include <gtest/gtest.h>

#include <filesystem>

#include "Libs/Args.h"
#include "Libs/OwnerTrust/OwnerTrust_Steps.h"
#include "Libs/Services/Services.h"
#include "Libs/Settings.h"
#include "Libs/ota.h"
#include "Libs/wCom/Client/CloudClient.h"
#include "TestSupport.h"
#include "core/VornCoreRuntime.h"

namespace {

TEST(CoreWithoutCloudTest, StartsAndRunsWithoutACloudLink)
{
  vorn_test::TempRoot root;
  vorn_test::ManualClock clock;
  std::filesystem::create_directories(root.device("/etc/vorn/certs"));
  // No router named and no default host: the cloud client reports its failure.
  const Settings saved = g_Settings;
  g_Settings.routerHost = "";
  const char* argv[] = {"VornController"};
  Args_Init(1, const_cast<char**>(argv));
  ASSERT_EQ(OwnerTrust_RegisterSteps(), 0);

  ASSERT_EQ(VornCore_Init(nullptr, "VornController"), 0);
  EXPECT_EQ(g_CloudClient, nullptr);
  EXPECT_EQ(g_VornCore.coreSession, nullptr);
  EXPECT_EQ(g_VornCore.homeNetwork, nullptr);
  EXPECT_EQ(g_VornCore.cloudDataSent, 1);
  EXPECT_NE(g_Services, nullptr);  // the rest of the start-up went on

  VornCore_Work();
  clock.advance(static_cast<int64_t>(VornCore_CLOUD_DATA_DELAY_MS) + 1000);
  VornCore_Work();
  EXPECT_EQ(g_VornCore.timeZoneApplied, 1);
  ComValue channel;
  ComValue_Clear(&channel);
  ComValue_Parse("STRING(Services)", &channel);
  wComSession* session = nullptr;
  EXPECT_EQ(VornCore_SpawnSession(&channel, nullptr, &session), -1);
  EXPECT_EQ(session, nullptr);

  OTA_Dispose();
  VornCore_Dispose();
  VornCore_ResetRecord(nullptr);
  Args_Dispose();
  unsetenv("TZ");
  g_Settings = saved;
}

}  // namespace
