#include "Features/ControllerModule.h"

#include "Libs/Linux/StatusLed.h"
#include "Libs/OwnerTrust/OwnerTrust_UM.h"

namespace {

constexpr int kWindowLed = 0;

bool s_reset_in_progress = false;

void WindowChanged(int open, int, void*)
{
  StatusLed_Set(kWindowLed, open == 1 ? STATUSLED_BLINK_SLOW : STATUSLED_OFF);
}

}  // namespace

int ControllerEnroll_Initialize()
{
  s_reset_in_progress = false;
  OwnerTrust_UM_SetListener(WindowChanged, nullptr);
  return 0;
}

void ControllerEnroll_Work(uint64_t) {}

void ControllerEnroll_SetResetInProgress() { s_reset_in_progress = true; }

int ControllerEnroll_ResetInProgress() { return s_reset_in_progress ? 1 : 0; }

void ControllerEnroll_Dispose()
{
  s_reset_in_progress = false;
  OwnerTrust_UM_SetListener(nullptr, nullptr);
}
