// The enrollment window: a device can be claimed, or given a further owner, only while it is
// open. The push-button opens it; it closes by itself 120000 ms later (unless the hold
// predicate keeps it open), when a claim succeeds, or when the controller closes it. The
// module record can forbid opening, keep the device to one owner or keep the window always
// open. Nothing is logged for a refusal to open.
#pragma once

#include <cstdint>

constexpr uint64_t OwnerTrust_UM_WINDOW_MS = 120000;
// An always-open window first opens once the monotonic clock has reached this.
constexpr uint64_t OwnerTrust_UM_ALWAYS_OPEN_AT_MS = 60000;

enum : int {
  OwnerTrust_UM_CLOSED = 0,
  OwnerTrust_UM_OPEN = 1,
};

// Close reasons passed to the listener.
enum : int {
  OwnerTrust_UM_CLAIMED = 0,
  OwnerTrust_UM_TIMED_OUT = 1,
  OwnerTrust_UM_BY_CONTROLLER = 2,
};

// Called with (1, 0) when the window opens and (0, reason) when it closes.
using OwnerTrustUMListener = void (*)(int open, int reason, void* context);
// While it returns 1 the open window does not run out.
using OwnerTrustUMHoldPredicate = int (*)(void* context);

int OwnerTrust_UM_IsOpen();
int OwnerTrust_UM_GetState();
// Closes an open window (deadline 0, listener told); nothing when closed.
void OwnerTrust_UM_Close(int reason);
// Closes after a successful claim (reason 0).
void OwnerTrust_UM_CloseOnClaim();
// Replace the one listener or hold predicate (null removes it): 0.
int OwnerTrust_UM_SetListener(OwnerTrustUMListener callback, void* context);
int OwnerTrust_UM_SetHoldPredicate(OwnerTrustUMHoldPredicate callback, void* context);
// Presses (default 1) and minimum duration of the first press (default 0 ms): 0, -1 for no
// presses.
int OwnerTrust_UM_SetButtonPattern(int presses, uint64_t minimumHoldMS);
// 1 when the presses match the pattern and nothing refuses: the window opened or re-armed.
int OwnerTrust_UM_OnButton(int presses, uint64_t firstPressMS);
// The core's push-button listener: OwnerTrust_UM_OnButton (the context is ignored).
void OwnerTrust_UM_ButtonTrampoline(void* context, int presses, uint64_t firstPressMS);
// Every main-loop pass: the module boot check, the always-open rule, the hold and time-out.
void OwnerTrust_UM_Work(uint64_t now);
// When OwnerTrust_UM_Work next has something to do: now while a hold is asked every pass, the
// window's deadline or opening time, or UINT64_MAX.
uint64_t OwnerTrust_UM_Due(uint64_t now);
// Closed without telling anyone, listener, predicate and pattern back to their defaults
// (the end of a run, and tests).
void OwnerTrust_UM_Dispose();
