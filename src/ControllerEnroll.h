// ControllerEnroll: the controller's glue between the enrollment window, the setup code, the
// display, the three status LEDs and the enrollment carrier.
//
// When the window opens it draws a fresh random setup code, arms a session verifier for it,
// opens the carrier's temporary network for it and shows it on the display ("SETUP CODE",
// four groups of four joined by '-'); the plain code is wiped as soon as it is armed. While
// the window is open the code is shown again every 30 s, and a carrier lost for 2 s closes
// the window. When the window closes everything is wiped. Any failure while arming closes
// the window on the next Work, so it never stays open without a code and a rendezvous.
//
// Status LEDs (modes of StatusLed):
//   factory reset in progress   LED 0 on, LEDs 1 and 2 off
//   enrollment window open      LED 0 blinking, LEDs 1 and 2 off
//   otherwise                   LED 0 off; LED 1 the ownership state (blinking Pending, on
//                               Verified, off Unowned); LED 2 the connectivity (on with a
//                               connected authentication client, else blinking with a default
//                               route, else off)
#pragma once

#include <cstdint>

inline constexpr uint32_t ControllerEnroll_ITERATIONS = 10000;
// The derivation on the board should take no longer than this.
inline constexpr uint64_t ControllerEnroll_DERIVE_BUDGET_MS = 1500;
inline constexpr uint64_t ControllerEnroll_SHOW_MS = 120000;
inline constexpr uint64_t ControllerEnroll_RESHOW_MS = 30000;
// A carrier closed for this long while armed closes the window.
inline constexpr uint64_t ControllerEnroll_CHANNEL_LOST_MS = 2000;
inline constexpr uint64_t ControllerEnroll_LED_PERIOD_MS = 250;
inline constexpr uint64_t ControllerEnroll_ROUTE_PERIOD_MS = 2000;
inline constexpr const char* ControllerEnroll_TITLE = "SETUP CODE";
inline constexpr int ControllerEnroll_DISPLAY_SIZE = 24;

enum ControllerEnrollState : uint8_t {
  ControllerEnroll_IDLE = 0,
  ControllerEnroll_ARMED = 2,  // code shown, carrier open
};

struct ControllerEnroll {
  uint8_t initialised;
  uint8_t state;  // ControllerEnrollState
  char code[17];  // wiped as soon as the code is armed
  char displayText[ControllerEnroll_DISPLAY_SIZE];
  uint64_t armedAt;
  uint64_t pbkdf2Duration;
  uint64_t reshowDeadline;
  uint64_t channelLostSince;  // 0: carrier open
  uint8_t abortPending;       // the next Work closes the window
  uint8_t resetInProgress;    // set by SetResetInProgress, never cleared
  uint64_t ledDeadline;
  uint64_t routeCheckDeadline;
  uint8_t routePresent;
};

// The record (tests inspect it).
const ControllerEnroll* ControllerEnroll_Record();

// Zeroes the record, closes any carrier, disarms any session verifier, clears the code
// screen and installs the window listener and hold predicate: 0, or -1 when the listener
// cannot be installed.
int ControllerEnroll_Initialize();
// Once per main-loop pass, first of the controller's work steps; nothing before Initialize.
void ControllerEnroll_Work(uint64_t now);
// When ControllerEnroll_Work next has something to do: now while the window, its carrier or its
// code screen is up or an abort waits, else the next refresh of the LEDs while a status LED line
// is open. UINT64_MAX before Initialize. A window opened or closed, an abort and the reset path wake the controller's work.
uint64_t ControllerEnroll_NextDue(uint64_t now);
// The factory-reset path: LED 0 on, LEDs 1 and 2 off from now on.
void ControllerEnroll_SetResetInProgress();
// 1 after ControllerEnroll_SetResetInProgress.
int ControllerEnroll_ResetInProgress();
// Tears the window glue down and removes the hold predicate and the listener.
void ControllerEnroll_Dispose();
// 1 when armed, the window is open and the carrier is open.
int ControllerEnroll_IsWindowOpen();
