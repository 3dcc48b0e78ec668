// StatusLed: the board's three status LEDs, each blinking in one of four modes.
//
// Channels 0 to 2 are set up on their GPIO lines as outputs. Modes: 0 off, 1 on, 2 blinking
// with 500 ms phases, 3 blinking with 100 ms phases; any other value is off. Channels in
// the same blinking mode share one blink clock and blink together. A channel whose line
// could not be opened stays dark. Messages use the tag "StatusLed".
#pragma once

#include <cstdint>

constexpr int STATUSLED_CHANNELS = 3;
constexpr uint64_t STATUSLED_SLOW_PHASE_MS = 500;
constexpr uint64_t STATUSLED_FAST_PHASE_MS = 100;

enum StatusLed_Mode : int {
  STATUSLED_OFF = 0,
  STATUSLED_ON = 1,
  STATUSLED_BLINK_SLOW = 2,
  STATUSLED_BLINK_FAST = 3,
};

// Sets the channels up on the three lines and writes them off: 0, or the first
// channel's error (a negative errno).
int StatusLed_Initiate(int gpio0, int gpio1, int gpio2);
// Changes a channel's mode; ignored before initiation and for a channel above 2.
void StatusLed_Set(int channel, int mode);
// Advances the blink clocks and writes the levels that changed.
void StatusLed_Work(uint64_t now);
// When StatusLed_Work next changes a level (monotonic ms; now or earlier: at once): a mode set
// and not yet written, or the next edge of a blinking channel. UINT64_MAX when nothing blinks.
uint64_t StatusLed_NextDue(uint64_t now);
// 1 when a channel's line is open (a mode can be seen), else 0.
int StatusLed_HasLine();
// Writes every open channel off and closes it.
void StatusLed_Dispose();
