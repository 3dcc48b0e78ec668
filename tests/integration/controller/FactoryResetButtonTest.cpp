// Five presses of the push-button start the factory reset when the ownership module allows
// it; other counts and a refusal leave everything as it was. The reset's microcontroller
// phase is only started here: its work step (which hands over to the reset script) never runs.
#include "VornController.h"
#include "TestSupport.h"

#include "FactoryResetMcu.h"
#include "Features/ControllerModule.h"

#include <gtest/gtest.h>

// Runs first: the allowed case below leaves its phase active for the rest of the process.
TEST(FactoryResetButton, WithoutAModuleRecordTheResetIsRefused)
{
  vorn_test::TempRoot root;
  ControllerModule_Unregister();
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
    int allowed;
    int resetStarted;
  };
  // The one case that starts the reset comes last: a started phase stays active.
  const Case cases[] = {
      {"four presses", 4, 1, 0},
      {"six presses", 6, 1, 0},
      {"five presses, refused", 5, 0, 0},
      {"five presses, allowed", 5, 1, 1},
  };
  ASSERT_EQ(ControllerModule_Register(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ControllerModule_SetResetAllowed(c.allowed);
    VornController_ButtonEvent(nullptr, c.presses, 100);
    EXPECT_EQ(FactoryResetMcu_Active(), c.resetStarted);
    EXPECT_EQ(ControllerEnroll_ResetInProgress(), c.resetStarted);
  }
}
