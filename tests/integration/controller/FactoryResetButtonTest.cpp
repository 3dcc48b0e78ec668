// Five presses of the push-button start the factory reset when the ownership module allows
// it; other counts and a refusal leave everything as it was. The reset's microcontroller
// phase is only started here: its work step (which hands over to the reset script) never runs.
#include "VornController.h"
#include "TestSupport.h"

#include "ControllerModule.h"
#include "FactoryResetMcu.h"
#include "ControllerEnroll.h"
#include "Libs/OwnerTrust/OwnerTrust_Module.h"
#include "core/VornCore.h"

#include <gtest/gtest.h>

namespace {

int Refuses(void*) { return 0; }

// A module of this build's type whose reset policy says no.
void RegisterRefusingModule()
{
  OwnerTrustModule module{};
  ASSERT_EQ(uuid_Parse(&module.deviceType, VORNCORE_DEVICE_TYPE), 0);
  module.admit = Refuses;
  module.resetAllowed = Refuses;
  ASSERT_EQ(OwnerTrust_RegisterModule(&module), 0);
}

}  // namespace

// Runs first: the allowed case below leaves its phase active for the rest of the process.
TEST(FactoryResetButton, WithoutAModuleRecordTheResetIsRefused)
{
  vorn_test::TempRoot root;
  OwnerTrust_Module_Dispose();
  EXPECT_EQ(VornController_FactoryReset(), -1);
  EXPECT_EQ(FactoryResetMcu_Active(), 0);
  EXPECT_EQ(ControllerEnroll_ResetInProgress(), 0);
}

TEST(FactoryResetButton, OnlyFivePressesWithTheModulesConsentStartTheReset)
{
  vorn_test::TempRoot root;
  struct Case {
    const char* what;
    int presses;
    bool controllerModule;  // else a module that refuses the reset
    int resetStarted;
  };
  // The one case that starts the reset comes last: a started phase stays active.
  const Case cases[] = {
      {"four presses", 4, true, 0},
      {"six presses", 6, true, 0},
      {"five presses, refused", 5, false, 0},
      {"five presses, allowed", 5, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OwnerTrust_Module_Dispose();
    if (c.controllerModule) {
      ASSERT_EQ(ControllerModule_Register(), 0);
    } else {
      RegisterRefusingModule();
    }
    VornController_ButtonEvent(nullptr, c.presses, 100);
    EXPECT_EQ(FactoryResetMcu_Active(), c.resetStarted);
    EXPECT_EQ(ControllerEnroll_ResetInProgress(), c.resetStarted);
  }
}
