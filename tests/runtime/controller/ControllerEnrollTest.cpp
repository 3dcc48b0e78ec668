// The controller's enrollment glue on a driven clock, with the LEDs on the stand-in GPIO
// tree, the display service without a panel and an in-process cloud client whose router is
// unreachable: the code a window opening draws and arms, what the display shows and when,
// the carrier lost, an abort, the teardown's wiping and the LED table.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "ControllerEnroll.h"
#include "ControllerModule.h"
#include "VornController.h"
#include "GpioTree.h"
#include "Libs/Auth/Auth_Client.h"
#include "Libs/Linux/StatusLed.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_EnrollSession.h"
#include "Libs/OwnerTrust/OwnerTrust_Enrollment.h"
#include "Libs/OwnerTrust/OwnerTrust_Module.h"
#include "Libs/OwnerTrust/OwnerTrust_Passcode.h"
#include "Libs/OwnerTrust/OwnerTrust_UM.h"
#include "Libs/Services/Services.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/Veltrum/Oled/OledService.h"
#include "Libs/wCom/Client/CloudClient.h"
#include "LogCapture.h"
#include "OwnerRecords.h"
#include "TestSupport.h"
#include "../../ownership/OwnershipPeer.h"

namespace {

constexpr const char* kDevice = "a3d1e733-0000-0000-0000-0000000000c3";
constexpr const char* kOwner = "0f000000-0000-4000-8000-0000000000c3";
constexpr const char* kRouteHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
constexpr const char* kDefaultRoute = "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";

bool AllZero(const void* data, size_t size)
{
  const auto* bytes = static_cast<const uint8_t*>(data);
  return std::all_of(bytes, bytes + size, [](uint8_t b) { return b == 0; });
}

std::string Hex(const uint8_t* data, size_t size)
{
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i)
    out += {kDigits[data[i] >> 4], kDigits[data[i] & 15]};
  return out;
}

class ControllerEnrollTest : public ::testing::Test {
protected:
  vorn_test::TempRoot root_;
  vorn_test::ManualClock clock_;
  vorn_test::LogCapture log_;
  GpioTree tree_{root_};
  vorn_test::OwnershipRecord record_;
  uint64_t ledClock_ = 1000;

  void SetUp() override
  {
    for (int gpio : {22, 18, 23})
      tree_.AddLine(gpio, "0");
    ASSERT_EQ(StatusLed_Initiate(22, 18, 23), 0);
    StateMachineWorker_Initialize();
    ComValue id{};
    ASSERT_GT(ComValue_Parse((std::string("UUID(") + kDevice + ")").c_str(), &id), 0);
    ASSERT_EQ(CloudClient_InitializeGlobal("127.0.0.1", 1, &id), 0);
    ASSERT_EQ(Services_InitializeGlobal(), 0);
    ASSERT_EQ(OledService_Initialize(), 0);
    OwnerTrust_Module_Dispose();
    OwnerTrust_UM_Dispose();
    testing::internal::CaptureStdout();
    ASSERT_EQ(ControllerModule_Register(), 0);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(ControllerEnroll_Initialize(), 0);
  }

  void TearDown() override
  {
    ControllerEnroll_Dispose();
    OwnerTrust_Enrollment_Dispose();
    OwnerTrust_UM_Dispose();
    OwnerTrust_Module_Dispose();
    OledService_Dispose();
    Services_DisposeGlobal();
    Auth_Client_DisposeGlobal();
    CloudClient_DisposeGlobal();
    StateMachineWorker_Dispose();
    StatusLed_Dispose();
  }

  static uint64_t Now() { return uint64_t(Platform_MonotonicMS()); }
  static const ControllerEnroll& Glue() { return *ControllerEnroll_Record(); }
  static std::string Shown() { return g_OledService->codeShown ? g_OledService->code : ""; }
  static std::string Plain(const std::string& display)
  {
    std::string code = display;
    code.erase(std::remove(code.begin(), code.end(), '-'), code.end());
    return code;
  }

  // The three LEDs' modes as the lines show them over two blink phases: '0' off, '1' on,
  // '2' blinking.
  std::string Leds()
  {
    std::string first, second, modes;
    StatusLed_Work(ledClock_);
    for (int gpio : {22, 18, 23})
      first += tree_.Read(gpio, "value");
    ledClock_ += STATUSLED_SLOW_PHASE_MS;
    StatusLed_Work(ledClock_);
    for (int gpio : {22, 18, 23})
      second += tree_.Read(gpio, "value");
    ledClock_ += STATUSLED_SLOW_PHASE_MS;
    for (size_t i = 0; i < 3; ++i)
      modes += first[i] != second[i] ? '2' : first[i];
    return modes;
  }

  // Opens the window with a press and checks that the glue armed a code.
  std::string Open()
  {
    EXPECT_EQ(OwnerTrust_UM_OnButton(1, 0), 1);
    EXPECT_EQ(Glue().state, ControllerEnroll_ARMED);
    return Glue().displayText;
  }

  static void ExpectTornDown()
  {
    EXPECT_EQ(Glue().state, ControllerEnroll_IDLE);
    EXPECT_TRUE(AllZero(Glue().code, sizeof Glue().code));
    EXPECT_TRUE(AllZero(Glue().displayText, sizeof Glue().displayText));
    EXPECT_EQ(OwnerTrust_Passcode_SessionVerifierArmed(), 0);
    EXPECT_EQ(OwnerTrust_EnrollSession_IsOpen(), 0);
    EXPECT_EQ(OledService_SystemCodeActive(), 0);
    EXPECT_EQ(ControllerEnroll_IsWindowOpen(), 0);
  }
};

TEST_F(ControllerEnrollTest, AnOpeningWindowArmsAFreshCodeAndShowsIt)
{
  const uint64_t opened = Now();
  const std::string display = Open();
  ASSERT_EQ(display.size(), 19u);
  for (size_t i = 0; i < display.size(); ++i) {
    if (i == 4 || i == 9 || i == 14)
      EXPECT_EQ(display[i], '-') << i;
    else
      EXPECT_NE(std::strchr(OwnerTrust_Passcode_ALPHABET, display[i]), nullptr) << display;
  }
  const std::string code = Plain(display);
  EXPECT_TRUE(AllZero(Glue().code, sizeof Glue().code));  // the plain code is gone once armed
  EXPECT_EQ(Glue().armedAt, opened);
  EXPECT_EQ(ControllerEnroll_IsWindowOpen(), 1);

  // The display shows it for 120 s.
  EXPECT_EQ(Shown(), display);
  EXPECT_EQ(g_OledService->codeExpiry, opened + 120000);

  // The carrier is open on the network of that code.
  uint8_t id[16], expected[16];
  ASSERT_EQ(OwnerTrust_EnrollSession_GetNetworkId(id), 0);
  ASSERT_EQ(OwnerTrust_EnrollSession_NetworkIdFromCode(code.c_str(), expected), 0);
  EXPECT_EQ(std::memcmp(id, expected, 16), 0);

  // The armed verifier is that code's, with 10000 iterations and a 16-byte salt.
  OwnerTrustPasscodeSession session{};
  ASSERT_EQ(OwnerTrust_Passcode_BeginSession(&session), 0);
  EXPECT_EQ(session.verifier.iterations, 10000u);
  ASSERT_EQ(session.verifier.saltLength, 16);
  std::string out;
  ASSERT_EQ(
      ownership_test::Run({"/usr/bin/python3", std::string(VORN_SOURCE_DIR) + "/sim/enroll/spake2p.py", "derive-code",
                           "code=" + code, "salt=" + Hex(session.verifier.salt, 16), "iterations=10000"},
                          &out),
      0);
  EXPECT_NE(out.find("w0=" + Hex(session.verifier.w0, 32)), std::string::npos) << out;
  EXPECT_NE(out.find("L=" + Hex(session.verifier.L, 65)), std::string::npos) << out;
  OwnerTrust_Passcode_EndSession(&session);
  EXPECT_FALSE(log_.has("budget"));

  // Every window draws another code.
  OwnerTrust_UM_Close(OwnerTrust_UM_BY_CONTROLLER);
  ExpectTornDown();
  EXPECT_NE(Open(), display);
}

TEST_F(ControllerEnrollTest, TheCodeIsShownAgainEvery30Seconds)
{
  const uint64_t opened = Now();
  const std::string display = Open();
  ControllerEnroll_Work(opened + 29999);
  EXPECT_EQ(g_OledService->codeExpiry, opened + 120000);
  for (uint64_t at : {opened + 30000, opened + 60000, opened + 90000}) {
    clock_.advance(int64_t(at - Now()));
    ControllerEnroll_Work(at);
    EXPECT_EQ(g_OledService->codeExpiry, at + 120000);
    EXPECT_EQ(Shown(), display);
  }
  EXPECT_EQ(Glue().reshowDeadline, opened + 120000);
}

TEST_F(ControllerEnrollTest, ALostCarrierClosesTheWindowAfterTwoSeconds)
{
  const uint64_t opened = Now();
  Open();
  ControllerEnroll_Work(opened + 100);
  EXPECT_EQ(Glue().channelLostSince, 0u);
  OwnerTrust_EnrollSession_Close();
  ControllerEnroll_Work(opened + 1000);
  EXPECT_EQ(Glue().channelLostSince, opened + 1000);
  ControllerEnroll_Work(opened + 2999);
  EXPECT_EQ(OwnerTrust_UM_IsOpen(), 1);
  EXPECT_EQ(Glue().state, ControllerEnroll_ARMED);
  ControllerEnroll_Work(opened + 3000);
  EXPECT_TRUE(log_.has("Enrollment channel lost while the window is open — closing UM"));
  EXPECT_EQ(OwnerTrust_UM_IsOpen(), 0);
  ExpectTornDown();
}

TEST_F(ControllerEnrollTest, AFailedArmingClosesTheWindowOnTheNextPass)
{
  CloudClient_DisposeGlobal();  // no carrier can open
  ASSERT_EQ(OwnerTrust_UM_OnButton(1, 0), 1);
  EXPECT_TRUE(log_.has("Enrollment window aborted: OwnerTrust_EnrollSession_Open failed (-3)"));
  ExpectTornDown();
  EXPECT_EQ(Glue().abortPending, 1);
  EXPECT_EQ(OwnerTrust_UM_IsOpen(), 1);
  ControllerEnroll_Work(Now());
  EXPECT_EQ(OwnerTrust_UM_IsOpen(), 0);
  EXPECT_EQ(Glue().abortPending, 0);
  EXPECT_EQ(Leds()[0], '0');
}

TEST_F(ControllerEnrollTest, TheLedsFollowTheirTable)
{
  const auto work = [&] {
    clock_.advance(int64_t(ControllerEnroll_ROUTE_PERIOD_MS));
    ControllerEnroll_Work(Now());
    return Leds();
  };
  // Nothing: no window, unowned, no route.
  EXPECT_EQ(work(), "000");
  // A default route without an authenticated cloud session blinks LED 2; with one it is on.
  vorn_test::WriteFile(root_.device("/proc/net/route"), std::string(kRouteHeader) + kDefaultRoute);
  EXPECT_EQ(work(), "002");
  ASSERT_EQ(Auth_Client_InitializeGlobal(), 0);
  int marker = 0;
  g_AuthClient->encryptedSession = reinterpret_cast<wComSession*>(&marker);
  EXPECT_EQ(work(), "001");
  g_AuthClient->encryptedSession = nullptr;
  vorn_test::WriteFile(root_.device("/proc/net/route"), kRouteHeader);
  EXPECT_EQ(work(), "000");

  // Ownership: Pending blinks LED 1, Verified lights it.
  record_.AddOwner(kOwner);
  EXPECT_EQ(work(), "020");
  {
    vorn_test::TestMaster master;
    ASSERT_EQ(OwnerTrust_Reset(), 0);
    record_.AddOwner(kOwner, &master);
  }
  EXPECT_EQ(work(), "010");

  // An open window: LED 0 blinks, the others are dark.
  Open();
  EXPECT_EQ(work(), "200");
  OwnerTrust_UM_Close(OwnerTrust_UM_BY_CONTROLLER);
  EXPECT_EQ(work(), "010");

  // A factory reset: LED 0 on and the others off from then on, window or not.
  ControllerEnroll_SetResetInProgress();
  EXPECT_EQ(Leds(), "100");
  EXPECT_EQ(work(), "100");
  ASSERT_EQ(OwnerTrust_UM_OnButton(1, 0), 1);
  EXPECT_EQ(work(), "100");
}

// A board whose clock moves 2 s while the code is derived.
int64_t s_slowClock = 5000000;
int64_t SlowClock() { return s_slowClock += 2000; }

TEST_F(ControllerEnrollTest, ASlowDerivationIsReported)
{
  Platform_SetMonotonicClock(SlowClock);
  Open();
  Platform_UseManualClock(Platform_WallClockMS(), 1000000);
  EXPECT_GE(Glue().pbkdf2Duration, 2000u);
  EXPECT_TRUE(log_.has("1500 ms budget"));
  EXPECT_EQ(Glue().state, ControllerEnroll_ARMED);
}

}  // namespace

// The controller's work sleeps between LED refreshes while nothing else is up; a window that
// opens or closes and an abort wake it at once.
TEST_F(ControllerEnrollTest, TheControllersWorkSleepsUntilTheLedRefreshAndTheWindowWakesIt)
{
  ASSERT_EQ(Services_Register(VornController_SERVICE_UUID, "VornController", "5881095", 1, &g_VornController), 0);
  Service* service = g_VornController.service;
  service->work = VornController_Work;
  service->due = VornController_Due;
  ASSERT_EQ(Service_Start(service), 0);
  StateMachineTask* task = service->task;
  const auto turn = [&] {
    task->resume_ms = 0;
    Service_TaskFunc(task, Now());
  };
  turn();
  EXPECT_EQ(task->resume_ms, Now() + ControllerEnroll_LED_PERIOD_MS);
  EXPECT_EQ(ControllerEnroll_NextDue(Now()), Glue().ledDeadline);

  struct Case {
    const char* label;
    std::function<void()> event;
    bool up;  // the work runs on every turn after the event's
  };
  const Case cases[] = {
      {"a window opened by the button", [&] { Open(); }, true},
      {"the window closed", [&] { OwnerTrust_UM_Close(OwnerTrust_UM_BY_CONTROLLER); }, false},
      {"an abort",
       [&] {
         CloudClient_DisposeGlobal();  // no carrier can open
         ASSERT_EQ(OwnerTrust_UM_OnButton(1, 0), 1);
         EXPECT_EQ(Glue().abortPending, 1);
       },
       false},  // the turn closes the window
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    clock_.advance(10);
    StateMachineWorker_SuspendTask(task, 0);  // asleep, however long
    c.event();
    EXPECT_EQ(task->resume_ms, 0u);
    turn();
    EXPECT_EQ(task->resume_ms == 0, c.up);
  }
  EXPECT_EQ(OwnerTrust_UM_IsOpen(), 0);
  g_VornController.service = nullptr;  // the registry's teardown frees it
}

// The LED refresh is waited for only while a status LED can show it; an open window still keeps
// the work up without one.
TEST_F(ControllerEnrollTest, WithoutAStatusLedLineTheIdleWorkWaitsForNoRefresh)
{
  struct Case {
    const char* label;
    std::array<int, 3> gpios;
    bool refreshes;
  } cases[] = {
      {"no line opens", {70, 71, 72}, false},
      {"one line opens", {70, 22, 72}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    StatusLed_Dispose();
    StatusLed_Initiate(c.gpios[0], c.gpios[1], c.gpios[2]);
    ControllerEnroll_Work(Now());
    EXPECT_EQ(ControllerEnroll_NextDue(Now()), c.refreshes ? Glue().ledDeadline : UINT64_MAX);
    EXPECT_EQ(StatusLed_NextDue(Now()), UINT64_MAX) << "nothing blinks";
  }
  Open();
  EXPECT_EQ(ControllerEnroll_NextDue(Now()), Now());
}
