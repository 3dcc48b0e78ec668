// The device-type module (registration codes and lines, capabilities, the module state, the
// boot banner, the controller's own module) and the enrollment window on the driven clock.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ControllerModule.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Module.h"
#include "Libs/OwnerTrust/OwnerTrust_Steps.h"
#include "Libs/OwnerTrust/OwnerTrust_UM.h"
#include "OwnerRecords.h"
#include "TestSupport.h"
#include "core/VornCore.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

int s_admit = 1;
int Admit(void*) { return s_admit; }
int Reset(void*) { return 1; }

OwnerTrustModule Module(uint8_t permissive, uint8_t multiOwner, uint8_t alwaysOpen)
{
  OwnerTrustModule m{};
  uuid_Parse(&m.deviceType, VORNCORE_DEVICE_TYPE);
  m.permissive = permissive;
  m.multiOwner = multiOwner;
  m.alwaysOpen = alwaysOpen;
  m.admit = Admit;
  m.resetAllowed = Reset;
  return m;
}

// What the restore callback and the window listener were given.
std::vector<std::pair<int, int>> s_restores;  // (first byte, present)
std::vector<std::pair<int, int>> s_events;    // (open, reason)
int s_hold = 0;

void Restore(void*, const uint8_t* bytes, int present)
{
  for (int i = 1; i < 64; ++i)
    EXPECT_EQ(bytes[i], 0) << i;
  s_restores.emplace_back(bytes[0], present);
}
int Save(void*, uint8_t* buffer, int) { return buffer[0] = 5, 1; }
int SaveTooMuch(void*, uint8_t*, int) { return 65; }
void Listen(int open, int reason, void*) { s_events.emplace_back(open, reason); }
int Hold(void*) { return s_hold; }

class ModuleWindowTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    s_admit = 1;
    s_hold = 0;
    s_restores.clear();
    s_events.clear();
    OwnerTrust_Module_Dispose();
    OwnerTrust_UM_Dispose();
    OwnerTrust_UM_SetListener(Listen, nullptr);
  }
  void TearDown() override
  {
    OwnerTrust_Module_Dispose();
    OwnerTrust_UM_Dispose();
  }
  // Registers a module (its line captured) and restores its state.
  void Register(OwnerTrustModule module)
  {
    CaptureStdout();
    ASSERT_EQ(OwnerTrust_RegisterModule(&module), 0);
    GetCapturedStdout();
    ASSERT_EQ(OwnerTrust_Module_SetPersistence(Save, Restore), 0);
  }
  uint64_t Now() const { return uint64_t(Platform_MonotonicMS()); }

  vorn_test::TempRoot root_;
  vorn_test::ManualClock clock_;
  vorn_test::OwnershipRecord record_;
};

TEST_F(ModuleWindowTest, RegistrationCodesAndLines)
{
  const std::string refused = "❌ OwnerTrust: module registration refused — ";
  OwnerTrustModule noAdmit = Module(1, 1, 0);
  noAdmit.admit = nullptr;
  OwnerTrustModule otherType = Module(1, 1, 0);
  uuid_Parse(&otherType.deviceType, "11111111-2222-4333-8444-555555555555");
  struct Case {
    const char* what;
    OwnerTrustModule module;
    int result;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"a callback missing", noAdmit, -1, refused + "the admit and resetAllowed callbacks are mandatory\n"},
      {"another device type", otherType, -3,
       refused + "the device type 11111111-2222-4333-8444-555555555555 does not match this build "
                 "(a3d1e733-06cb-4741-8570-15393e262402)\n"},
      {"multi-owner, not permissive", Module(0, 1, 0), -4, refused + "multi-owner requires permissive admission\n"},
      {"always open, single owner", Module(1, 0, 1), -5, refused + "always-open requires multi-owner\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CaptureStdout();
    EXPECT_EQ(OwnerTrust_RegisterModule(&c.module), c.result);
    EXPECT_EQ(GetCapturedStdout(), c.line);
    EXPECT_EQ(OwnerTrust_GetModule(), nullptr);
    EXPECT_EQ(OwnerTrust_Module_Capabilities(), 4);
  }
  EXPECT_EQ(OwnerTrust_RegisterModule(nullptr), -1);

  const OwnerTrustModule single = Module(0, 0, 0);
  CaptureStdout();
  ASSERT_EQ(OwnerTrust_RegisterModule(&single), 0);
  EXPECT_EQ(GetCapturedStdout(), "✅ OwnerTrust: module registered for type a3d1e733-06cb-4741-8570-15393e262402\n");
  EXPECT_EQ(OwnerTrust_Module_Capabilities(), 4);
  CaptureStdout();
  const OwnerTrustModule always = Module(1, 1, 1);
  EXPECT_EQ(OwnerTrust_RegisterModule(&always), -2);
  EXPECT_EQ(GetCapturedStdout(), refused + "a module is already registered\n");
  EXPECT_EQ(OwnerTrust_Module_MultiOwner(), 0);  // the first stays

  OwnerTrust_Module_Dispose();
  CaptureStdout();
  ASSERT_EQ(OwnerTrust_RegisterModule(&always), 0);
  EXPECT_EQ(GetCapturedStdout(),
            "✅ OwnerTrust: module registered for type a3d1e733-06cb-4741-8570-15393e262402 — permissive admission — "
            "multi-owner enrollment sessions — always-open window: the passcode is the only gate\n");
  EXPECT_EQ(OwnerTrust_Module_Capabilities(), 3);
  EXPECT_EQ(OwnerTrust_Module_AlwaysOpen(), 1);
}

TEST_F(ModuleWindowTest, TheModuleStateIsRestoredAtOnceAndStoredOnRequest)
{
  EXPECT_EQ(OwnerTrust_Module_SetPersistence(Save, Restore), -1);  // no module
  EXPECT_EQ(OwnerTrust_Module_StateChanged(), -1);
  CaptureStdout();
  const OwnerTrustModule module = Module(1, 1, 0);
  ASSERT_EQ(OwnerTrust_RegisterModule(&module), 0);
  GetCapturedStdout();
  EXPECT_EQ(OwnerTrust_Module_IsRestored(), 0);
  EXPECT_EQ(OwnerTrust_Module_SetPersistence(nullptr, Restore), -1);
  ASSERT_EQ(OwnerTrust_Module_SetPersistence(SaveTooMuch, Restore), 0);
  // A new device: 64 zero bytes, nothing stored before.
  EXPECT_EQ(s_restores, (std::vector<std::pair<int, int>>{{0, 0}}));
  EXPECT_EQ(OwnerTrust_Module_IsRestored(), 1);
  EXPECT_EQ(OwnerTrust_Module_StateChanged(), -2);
  ASSERT_EQ(OwnerTrust_Module_SetPersistence(Save, Restore), 0);
  EXPECT_EQ(OwnerTrust_Module_StateChanged(), 0);

  // The next start restores what was stored.
  OwnerTrust_Module_Dispose();
  OwnerTrust_Dispose();
  ASSERT_EQ(OwnerTrust_Initialize(), 0);
  CaptureStdout();
  ASSERT_EQ(OwnerTrust_RegisterModule(&module), 0);
  GetCapturedStdout();
  s_restores.clear();
  ASSERT_EQ(OwnerTrust_Module_SetPersistence(Save, Restore), 0);
  EXPECT_EQ(s_restores, (std::vector<std::pair<int, int>>{{5, 1}}));
}

TEST_F(ModuleWindowTest, WithoutAModuleTheBannerComesOnceTenSecondsAfterTheFirstPass)
{
  const std::string banner =
      "❌ OwnerTrust: no device-type module is registered — the enrollment window is permanently closed, enrollment "
      "is impossible\n";
  const uint64_t first = 5000;
  CaptureStdout();
  OwnerTrust_UM_Work(first);
  OwnerTrust_UM_Work(first + 9999);
  EXPECT_EQ(GetCapturedStdout(), "");
  CaptureStdout();
  OwnerTrust_UM_Work(first + 10000);
  OwnerTrust_UM_Work(first + 50000);
  EXPECT_EQ(GetCapturedStdout(), banner);
  EXPECT_EQ(OwnerTrust_UM_OnButton(1, 0), 0);  // and the window never opens

  // With a module, no banner.
  OwnerTrust_Module_Dispose();
  Register(Module(1, 1, 0));
  CaptureStdout();
  OwnerTrust_UM_Work(0);
  OwnerTrust_UM_Work(20000);
  EXPECT_EQ(GetCapturedStdout(), "");
}

TEST_F(ModuleWindowTest, TheControllersModule)
{
  CaptureStdout();
  ASSERT_EQ(ControllerModule_Register(), 0);
  EXPECT_EQ(GetCapturedStdout(),
            "✅ OwnerTrust: module registered for type a3d1e733-06cb-4741-8570-15393e262402 — permissive admission — "
            "multi-owner enrollment sessions\n");
  EXPECT_EQ(ControllerModule_IsRestored(), 1);
  EXPECT_EQ(OwnerTrust_Module_Capabilities(), 3);
  const OwnerTrustModule* module = OwnerTrust_GetModule();
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(module->resetAllowed(module->user), 1);
  EXPECT_EQ(module->admit(module->user), 1);
  EXPECT_EQ(module->alwaysOpen, 0);
  // Its state: one byte 1, the rest zero.
  ASSERT_EQ(OwnerTrust_Module_StateChanged(), 0);
  uint8_t state[64];
  ASSERT_EQ(OwnerTrust_GetModuleState(state), 1);
  EXPECT_EQ(state[0], 1);
  EXPECT_EQ(state[63], 0);
  CaptureStdout();
  EXPECT_EQ(ControllerModule_Register(), -2);
  const std::string out = GetCapturedStdout();
  EXPECT_NE(out.find("a module is already registered"), std::string::npos) << out;
  EXPECT_NE(out.find("❌ ControllerModule: OwnerTrust_RegisterModule failed (-2)"), std::string::npos) << out;
}

TEST_F(ModuleWindowTest, APressOpensTheWindowForItsTime)
{
  Register(Module(1, 1, 0));
  const uint64_t opened = Now();
  EXPECT_EQ(OwnerTrust_UM_OnButton(1, 80), 1);
  EXPECT_EQ(OwnerTrust_UM_IsOpen(), 1);
  EXPECT_EQ(OwnerTrust_UM_GetState(), OwnerTrust_UM_OPEN);
  EXPECT_EQ(s_events, (std::vector<std::pair<int, int>>{{1, 0}}));
  OwnerTrust_UM_Work(opened + OwnerTrust_UM_WINDOW_MS - 1);
  EXPECT_EQ(OwnerTrust_UM_IsOpen(), 1);
  OwnerTrust_UM_Work(opened + OwnerTrust_UM_WINDOW_MS);
  EXPECT_EQ(OwnerTrust_UM_IsOpen(), 0);
  EXPECT_EQ(s_events, (std::vector<std::pair<int, int>>{{1, 0}, {0, OwnerTrust_UM_TIMED_OUT}}));

  // A press while open re-arms it: 120000 ms from that press, no second open event.
  s_events.clear();
  ASSERT_EQ(OwnerTrust_UM_OnButton(1, 80), 1);
  clock_.advance(100000);
  const uint64_t rearmed = Now();
  OwnerTrust_UM_ButtonTrampoline(nullptr, 1, 80);
  OwnerTrust_UM_Work(rearmed + OwnerTrust_UM_WINDOW_MS - 1);
  EXPECT_EQ(OwnerTrust_UM_IsOpen(), 1);
  EXPECT_EQ(s_events, (std::vector<std::pair<int, int>>{{1, 0}}));
  OwnerTrust_UM_Work(rearmed + OwnerTrust_UM_WINDOW_MS);
  EXPECT_EQ(s_events.back(), std::make_pair(0, int(OwnerTrust_UM_TIMED_OUT)));

  // Closing: by a claim, by the controller; closing a closed window tells nobody.
  s_events.clear();
  OwnerTrust_UM_OnButton(1, 80);
  OwnerTrust_UM_CloseOnClaim();
  OwnerTrust_UM_OnButton(1, 80);
  OwnerTrust_UM_Close(OwnerTrust_UM_BY_CONTROLLER);
  OwnerTrust_UM_Close(OwnerTrust_UM_BY_CONTROLLER);
  EXPECT_EQ(s_events, (std::vector<std::pair<int, int>>{{1, 0}, {0, 0}, {1, 0}, {0, 2}}));
}

TEST_F(ModuleWindowTest, TheHoldPredicateKeepsTheWindowOpen)
{
  Register(Module(1, 1, 0));
  ASSERT_EQ(OwnerTrust_UM_SetHoldPredicate(Hold, nullptr), 0);
  const uint64_t opened = Now();
  ASSERT_EQ(OwnerTrust_UM_OnButton(1, 0), 1);
  s_hold = 1;
  const uint64_t lastHeld = opened + 200000;
  for (uint64_t now = opened; now <= lastHeld; now += 50000)
    OwnerTrust_UM_Work(now);
  EXPECT_EQ(OwnerTrust_UM_IsOpen(), 1);
  s_hold = 0;
  OwnerTrust_UM_Work(lastHeld + OwnerTrust_UM_WINDOW_MS - 1);
  EXPECT_EQ(OwnerTrust_UM_IsOpen(), 1);
  OwnerTrust_UM_Work(lastHeld + OwnerTrust_UM_WINDOW_MS);
  EXPECT_EQ(OwnerTrust_UM_IsOpen(), 0);
  OwnerTrust_UM_SetHoldPredicate(nullptr, nullptr);
}

TEST_F(ModuleWindowTest, TheDueTimeIsTheBannerTheWindowsEndOrEveryPassWhileAHoldIsAsked)
{
  Register(Module(1, 1, 0));
  const uint64_t first = Now();
  EXPECT_EQ(OwnerTrust_UM_Due(first), first) << "the first pass is taken";
  OwnerTrust_UM_Work(first);
  EXPECT_EQ(OwnerTrust_UM_Due(first), first + OwnerTrust_MODULE_BANNER_MS);
  OwnerTrust_UM_Work(first + OwnerTrust_MODULE_BANNER_MS);
  EXPECT_EQ(OwnerTrust_UM_Due(first + OwnerTrust_MODULE_BANNER_MS), UINT64_MAX) << "closed: nothing to do";
  clock_.advance(OwnerTrust_MODULE_BANNER_MS);
  const uint64_t opened = Now();
  ASSERT_EQ(OwnerTrust_UM_OnButton(1, 80), 1);
  EXPECT_EQ(OwnerTrust_UM_Due(opened), opened + OwnerTrust_UM_WINDOW_MS);
  ASSERT_EQ(OwnerTrust_UM_SetHoldPredicate(Hold, nullptr), 0);
  EXPECT_EQ(OwnerTrust_UM_Due(opened + 5), opened + 5);
  OwnerTrust_UM_SetHoldPredicate(nullptr, nullptr);
}

TEST_F(ModuleWindowTest, WhatKeepsTheWindowClosed)
{
  struct Case {
    const char* what;
    OwnerTrustModule module;
    bool restore, owned;
    int admit;
    int presses;
    uint64_t firstPress;
    int opened;
  };
  const Case cases[] = {
      {"unowned, single-owner module", Module(0, 0, 0), true, false, 1, 1, 0, 1},
      {"owned, single-owner module", Module(0, 0, 0), true, true, 1, 1, 0, 0},
      {"owned, multi-owner module", Module(1, 1, 0), true, true, 1, 1, 0, 1},
      {"before the state is restored", Module(1, 1, 0), false, false, 1, 1, 0, 0},
      {"the module does not admit", Module(1, 1, 0), true, false, 0, 1, 0, 0},
      {"two presses", Module(1, 1, 0), true, false, 1, 2, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OwnerTrust_Module_Dispose();
    OwnerTrust_UM_Close(OwnerTrust_UM_BY_CONTROLLER);
    ASSERT_EQ(OwnerTrust_Reset(), 0);
    if (c.owned) record_.OwnedByAStranger();
    CaptureStdout();
    ASSERT_EQ(OwnerTrust_RegisterModule(&c.module), 0);
    GetCapturedStdout();
    if (c.restore) {
      ASSERT_EQ(OwnerTrust_Module_SetPersistence(Save, Restore), 0);
    }
    s_admit = c.admit;
    EXPECT_EQ(OwnerTrust_UM_OnButton(c.presses, c.firstPress), c.opened);
    EXPECT_EQ(OwnerTrust_UM_IsOpen(), c.opened);
  }
}

TEST_F(ModuleWindowTest, TheButtonPattern)
{
  Register(Module(1, 1, 0));
  EXPECT_EQ(OwnerTrust_UM_SetButtonPattern(0, 0), -1);
  ASSERT_EQ(OwnerTrust_UM_SetButtonPattern(2, 500), 0);
  EXPECT_EQ(OwnerTrust_UM_OnButton(1, 600), 0);
  EXPECT_EQ(OwnerTrust_UM_OnButton(2, 499), 0);
  EXPECT_EQ(OwnerTrust_UM_OnButton(3, 600), 0);
  EXPECT_EQ(OwnerTrust_UM_IsOpen(), 0);
  EXPECT_EQ(OwnerTrust_UM_OnButton(2, 500), 1);
  EXPECT_EQ(OwnerTrust_UM_IsOpen(), 1);
}

TEST_F(ModuleWindowTest, AnAlwaysOpenWindowOpensFromOneMinuteOnAndNeverTimesOut)
{
  Register(Module(1, 1, 1));
  OwnerTrust_UM_Work(59999);
  EXPECT_EQ(OwnerTrust_UM_IsOpen(), 0);
  OwnerTrust_UM_Work(60000);
  EXPECT_EQ(OwnerTrust_UM_IsOpen(), 1);
  OwnerTrust_UM_Work(60000 + 10 * OwnerTrust_UM_WINDOW_MS);
  EXPECT_EQ(OwnerTrust_UM_IsOpen(), 1);
  // Closed by a claim, it opens again on the next pass unless something refuses.
  OwnerTrust_UM_CloseOnClaim();
  s_admit = 0;
  OwnerTrust_UM_Work(2000000);
  EXPECT_EQ(OwnerTrust_UM_IsOpen(), 0);
  s_admit = 1;
  OwnerTrust_UM_Work(2000001);
  EXPECT_EQ(OwnerTrust_UM_IsOpen(), 1);
  EXPECT_EQ(s_events, (std::vector<std::pair<int, int>>{{1, 0}, {0, 0}, {1, 0}}));
}

}  // namespace
