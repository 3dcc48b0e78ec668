#include "ControllerEnroll.h"

#include <strings.h>

#include <array>
#include <cstdarg>
#include <cstdio>

#include "Libs/Auth/Auth_Client.h"
#include "Libs/Linux/StatusLed.h"
#include "Libs/OwnerTrust/MatterCrypto.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_EnrollSession.h"
#include "Libs/OwnerTrust/OwnerTrust_Passcode.h"
#include "Libs/OwnerTrust/OwnerTrust_UM.h"
#include "Libs/Platform.h"
#include "Libs/VLog/VLog.h"
#include "Libs/Veltrum/Oled/OledService.h"
#include "VornController.h"

namespace {

constexpr char kTag[] = "ControllerEnroll";
constexpr int kWindowLed = 0;
constexpr int kOwnershipLed = 1;
constexpr int kConnectivityLed = 2;

ControllerEnroll s_enroll{};

uint64_t Monotonic() { return static_cast<uint64_t>(Platform_MonotonicMS()); }

void WipeCode()
{
  explicit_bzero(s_enroll.code, sizeof s_enroll.code);
  explicit_bzero(s_enroll.displayText, sizeof s_enroll.displayText);
}

void Teardown()
{
  OwnerTrust_EnrollSession_Close();
  OwnerTrust_Passcode_DisarmSessionVerifier();
  OledService_ClearSystemCode();
  WipeCode();
  s_enroll.armedAt = 0;
  s_enroll.pbkdf2Duration = 0;
  s_enroll.reshowDeadline = 0;
  s_enroll.channelLostSince = 0;
  s_enroll.routeCheckDeadline = 0;
  s_enroll.state = ControllerEnroll_IDLE;
  StatusLed_Set(kWindowLed, STATUSLED_OFF);
  s_enroll.ledDeadline = 0;
}

__attribute__((format(printf, 1, 2))) void Abort(const char* format, ...)
{
  char reason[96];
  va_list args;
  va_start(args, format);
  std::vsnprintf(reason, sizeof reason, format, args);
  va_end(args);
  VLOG(VLOG_LEVEL_ERR, kTag, "Enrollment window aborted: %s", reason);
  Teardown();
  s_enroll.abortPending = 1;
  VornController_Wake();
}

// "ABCD-EFGH-JKMN-PQRS" from the 16 code characters.
void BuildDisplayText()
{
  size_t out = 0;
  for (size_t i = 0; i < OwnerTrust_Passcode_CODE_LENGTH; ++i) {
    if (i > 0 && i % 4 == 0) s_enroll.displayText[out++] = '-';
    s_enroll.displayText[out++] = s_enroll.code[i];
  }
  s_enroll.displayText[out] = '\0';
}

void Arm(uint64_t now)
{
  const uint64_t started = Monotonic();
  const int armed = OwnerTrust_Passcode_ArmFromCode(s_enroll.code, ControllerEnroll_ITERATIONS);
  s_enroll.pbkdf2Duration = Monotonic() - started;
  if (armed != 0) {
    Abort("session verifier derivation failed (%i)", armed);
    return;
  }
  if (s_enroll.pbkdf2Duration > ControllerEnroll_DERIVE_BUDGET_MS)
    VLOG(VLOG_LEVEL_WRN, kTag, "Setup code derivation took %llu ms, over the %llu ms budget",
         static_cast<unsigned long long>(s_enroll.pbkdf2Duration),
         static_cast<unsigned long long>(ControllerEnroll_DERIVE_BUDGET_MS));
  if (const int opened = OwnerTrust_EnrollSession_Open(s_enroll.code); opened != 0) {
    Abort("OwnerTrust_EnrollSession_Open failed (%i)", opened);
    return;
  }
  BuildDisplayText();
  explicit_bzero(s_enroll.code, sizeof s_enroll.code);
  OledService_ShowSystemCode(s_enroll.displayText, ControllerEnroll_SHOW_MS);
  StatusLed_Set(kWindowLed, STATUSLED_BLINK_SLOW);
  s_enroll.state = ControllerEnroll_ARMED;
  s_enroll.armedAt = now;
  s_enroll.reshowDeadline = now + ControllerEnroll_RESHOW_MS;
  s_enroll.channelLostSince = 0;
  s_enroll.ledDeadline = 0;
}

void WindowChanged(int open, int, void*)
{
  VornController_Wake();
  if (open != OwnerTrust_UM_OPEN) {
    Teardown();
    s_enroll.abortPending = 0;
    return;
  }
  if (s_enroll.state == ControllerEnroll_ARMED) {
    VLOG(VLOG_LEVEL_WRN, kTag, "UM opened while a window was still armed — rebuilding it");
    Teardown();
  }
  s_enroll.abortPending = 0;

  std::array<uint8_t, OwnerTrust_Passcode_CODE_LENGTH> random{};
  const int drawn = MatterCrypto_RandomBytes(random.data(), random.size());
  for (size_t i = 0; i < random.size(); ++i)
    s_enroll.code[i] = OwnerTrust_Passcode_ALPHABET[random[i] & 0x1F];
  s_enroll.code[OwnerTrust_Passcode_CODE_LENGTH] = '\0';
  explicit_bzero(random.data(), random.size());
  if (drawn != 0 || OwnerTrust_Passcode_IsCanonical(s_enroll.code) != 1) {
    WipeCode();
    Abort("CSPRNG failed");
    return;
  }
  Arm(Monotonic());
}

int OwnershipLedMode()
{
  switch (OwnerTrust_GetState()) {
    case OwnerTrust_State_PENDING: return STATUSLED_BLINK_SLOW;
    case OwnerTrust_State_VERIFIED: return STATUSLED_ON;
    default: return STATUSLED_OFF;
  }
}

int ConnectivityLedMode()
{
  if (g_AuthClient != nullptr && g_AuthClient->encryptedSession != nullptr) return STATUSLED_ON;
  return s_enroll.routePresent ? STATUSLED_BLINK_SLOW : STATUSLED_OFF;
}

void RefreshLeds(uint64_t now)
{
  if (now < s_enroll.ledDeadline) return;
  s_enroll.ledDeadline = now + ControllerEnroll_LED_PERIOD_MS;
  if (now >= s_enroll.routeCheckDeadline) {
    char name[16];
    s_enroll.routePresent = get_default_route_interface(name) == 0 ? 1 : 0;
    s_enroll.routeCheckDeadline = now + ControllerEnroll_ROUTE_PERIOD_MS;
  }
  if (s_enroll.resetInProgress) {
    StatusLed_Set(kWindowLed, STATUSLED_ON);
    StatusLed_Set(kOwnershipLed, STATUSLED_OFF);
    StatusLed_Set(kConnectivityLed, STATUSLED_OFF);
  } else if (OwnerTrust_UM_IsOpen() == 1) {
    StatusLed_Set(kWindowLed, STATUSLED_BLINK_SLOW);
    StatusLed_Set(kOwnershipLed, STATUSLED_OFF);
    StatusLed_Set(kConnectivityLed, STATUSLED_OFF);
  } else {
    StatusLed_Set(kWindowLed, STATUSLED_OFF);
    StatusLed_Set(kOwnershipLed, OwnershipLedMode());
    StatusLed_Set(kConnectivityLed, ConnectivityLedMode());
  }
}

}  // namespace

const ControllerEnroll* ControllerEnroll_Record() { return &s_enroll; }

int ControllerEnroll_Initialize()
{
  s_enroll = ControllerEnroll{};
  OwnerTrust_EnrollSession_Close();
  OwnerTrust_Passcode_DisarmSessionVerifier();
  OledService_ClearSystemCode();
  if (const int result = OwnerTrust_UM_SetListener(WindowChanged, nullptr); result != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag,
         "OwnerTrust_UM_SetListener failed (%i) — a button press would open UM with no code, no channel", result);
    return -1;
  }
  if (const int result = OwnerTrust_UM_SetHoldPredicate(OwnerTrust_EnrollSession_HoldPredicate, nullptr); result != 0)
    VLOG(VLOG_LEVEL_WRN, kTag,
         "OwnerTrust_UM_SetHoldPredicate failed (%i) — the window will not slide during a session", result);
  s_enroll.initialised = 1;
  return 0;
}

void ControllerEnroll_Work(uint64_t now)
{
  if (!s_enroll.initialised) return;
  OwnerTrust_EnrollSession_Work(now);

  if (s_enroll.abortPending) {
    s_enroll.abortPending = 0;
    if (OwnerTrust_UM_IsOpen() == 1) OwnerTrust_UM_Close(OwnerTrust_UM_BY_CONTROLLER);
  }

  if (s_enroll.state == ControllerEnroll_ARMED) {
    if (OwnerTrust_UM_IsOpen() != 1) {
      Teardown();
    } else {
      if (now >= s_enroll.reshowDeadline) {
        OledService_ShowSystemCode(s_enroll.displayText, ControllerEnroll_SHOW_MS);
        s_enroll.reshowDeadline = now + ControllerEnroll_RESHOW_MS;
      }
      if (OwnerTrust_EnrollSession_IsOpen() == 1) {
        s_enroll.channelLostSince = 0;
      } else {
        if (s_enroll.channelLostSince == 0) s_enroll.channelLostSince = now;
        if (now - s_enroll.channelLostSince >= ControllerEnroll_CHANNEL_LOST_MS) {
          VLOG(VLOG_LEVEL_WRN, kTag, "Enrollment channel lost while the window is open — closing UM");
          OwnerTrust_UM_Close(OwnerTrust_UM_BY_CONTROLLER);
        }
      }
    }
  } else if (OledService_SystemCodeActive() == 1 && OwnerTrust_UM_IsOpen() != 1) {
    OledService_ClearSystemCode();
  }

  RefreshLeds(now);
}

uint64_t ControllerEnroll_NextDue(uint64_t now)
{
  if (!s_enroll.initialised) return UINT64_MAX;
  if (s_enroll.abortPending || s_enroll.state == ControllerEnroll_ARMED || OwnerTrust_UM_IsOpen() == 1 ||
      OwnerTrust_EnrollSession_IsOpen() == 1 || OledService_SystemCodeActive() == 1)
    return now;
  // The refresh only chooses the LEDs' modes: without a line nothing of it can be seen.
  return StatusLed_HasLine() ? s_enroll.ledDeadline : UINT64_MAX;
}

void ControllerEnroll_SetResetInProgress()
{
  s_enroll.resetInProgress = 1;
  StatusLed_Set(kWindowLed, STATUSLED_ON);
  StatusLed_Set(kOwnershipLed, STATUSLED_OFF);
  StatusLed_Set(kConnectivityLed, STATUSLED_OFF);
  s_enroll.ledDeadline = 0;
  VornController_Wake();
}

int ControllerEnroll_ResetInProgress() { return s_enroll.resetInProgress; }

void ControllerEnroll_Dispose()
{
  if (!s_enroll.initialised) return;
  Teardown();
  s_enroll.abortPending = 0;
  OwnerTrust_UM_SetHoldPredicate(nullptr, nullptr);
  OwnerTrust_UM_SetListener(nullptr, nullptr);
  s_enroll.initialised = 0;
}

int ControllerEnroll_IsWindowOpen()
{
  return s_enroll.state == ControllerEnroll_ARMED && OwnerTrust_UM_IsOpen() == 1 &&
                 OwnerTrust_EnrollSession_IsOpen() == 1
             ? 1
             : 0;
}
