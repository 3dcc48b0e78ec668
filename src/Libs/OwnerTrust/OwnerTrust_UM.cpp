#include "Libs/OwnerTrust/OwnerTrust_UM.h"

#include "Libs/DateTimeMS.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Module.h"

#include <algorithm>

namespace {

struct Window {
  int state = OwnerTrust_UM_CLOSED;
  uint64_t deadline = 0;  // monotonic; 0 while closed
  OwnerTrustUMListener listener = nullptr;
  void* listenerContext = nullptr;
  OwnerTrustUMHoldPredicate hold = nullptr;
  void* holdContext = nullptr;
  int presses = 1;
  uint64_t minimumHold = 0;
};

Window s_window;

// Whether the window may open now: no module, module state not restored, owned with a
// single-owner module, the module's admit callback, or a record that failed closed.
bool Refused()
{
  const OwnerTrustModule* module = OwnerTrust_GetModule();
  if (!module) return true;
  if (!OwnerTrust_Module_IsRestored()) return true;
  if (OwnerTrust_IsOwned() && !OwnerTrust_Module_MultiOwner()) return true;
  if (module->admit(module->user) != 1) return true;
  return g_OwnerTrust.failedClosed != 0;
}

void Open(uint64_t now)
{
  s_window.deadline = now + OwnerTrust_UM_WINDOW_MS;
  if (s_window.state == OwnerTrust_UM_OPEN) return;
  s_window.state = OwnerTrust_UM_OPEN;
  if (s_window.listener) s_window.listener(1, 0, s_window.listenerContext);
}

}  // namespace

int OwnerTrust_UM_IsOpen() { return s_window.state == OwnerTrust_UM_OPEN ? 1 : 0; }

int OwnerTrust_UM_GetState() { return s_window.state; }

void OwnerTrust_UM_Close(int reason)
{
  if (s_window.state != OwnerTrust_UM_OPEN) return;
  s_window.state = OwnerTrust_UM_CLOSED;
  s_window.deadline = 0;
  if (s_window.listener) s_window.listener(0, reason, s_window.listenerContext);
}

void OwnerTrust_UM_CloseOnClaim() { OwnerTrust_UM_Close(OwnerTrust_UM_CLAIMED); }

int OwnerTrust_UM_SetListener(OwnerTrustUMListener callback, void* context)
{
  s_window.listener = callback;
  s_window.listenerContext = context;
  return 0;
}

int OwnerTrust_UM_SetHoldPredicate(OwnerTrustUMHoldPredicate callback, void* context)
{
  s_window.hold = callback;
  s_window.holdContext = context;
  return 0;
}

int OwnerTrust_UM_SetButtonPattern(int presses, uint64_t minimumHoldMS)
{
  if (presses <= 0) return -1;
  s_window.presses = presses;
  s_window.minimumHold = minimumHoldMS;
  return 0;
}

int OwnerTrust_UM_OnButton(int presses, uint64_t firstPressMS)
{
  if (presses != s_window.presses || firstPressMS < s_window.minimumHold || Refused()) return 0;
  Open(SystemMonotonicMS(nullptr));
  return 1;
}

void OwnerTrust_UM_ButtonTrampoline(void*, int presses, uint64_t firstPressMS)
{
  OwnerTrust_UM_OnButton(presses, firstPressMS);
}

void OwnerTrust_UM_Work(uint64_t now)
{
  OwnerTrust_Module_BootCheck(now);
  if (OwnerTrust_Module_AlwaysOpen()) {
    if (s_window.state == OwnerTrust_UM_CLOSED && now >= OwnerTrust_UM_ALWAYS_OPEN_AT_MS && !Refused()) Open(now);
    return;
  }
  if (s_window.state != OwnerTrust_UM_OPEN) return;
  if (s_window.hold && s_window.hold(s_window.holdContext) == 1) {
    s_window.deadline = now + OwnerTrust_UM_WINDOW_MS;
    return;
  }
  if (now >= s_window.deadline) OwnerTrust_UM_Close(OwnerTrust_UM_TIMED_OUT);
}

uint64_t OwnerTrust_UM_Due(uint64_t now)
{
  const uint64_t boot = OwnerTrust_Module_BootCheckDue(now);
  if (OwnerTrust_Module_AlwaysOpen()) {
    // Whether the module admits it is asked on every pass once the time has come.
    if (s_window.state != OwnerTrust_UM_CLOSED) return boot;
    return std::min(boot, std::max(now, OwnerTrust_UM_ALWAYS_OPEN_AT_MS));
  }
  if (s_window.state != OwnerTrust_UM_OPEN) return boot;
  if (s_window.hold) return now;
  return std::min(boot, s_window.deadline);
}

void OwnerTrust_UM_Dispose() { s_window = Window{}; }
