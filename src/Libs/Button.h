// Button: a debounced push-button that reports series of presses to its listeners.
//
// Button_Work samples the line once per call. A level steady for more than
// BUTTON_DEBOUNCE_MS becomes the button's state; presses are counted until the button has
// stayed released for the idle time, then every listener is called in attach order with
// (user data, press count, duration of the first press in ms). A button without a value
// file reads as never pressed.
//
// Results: 0 success; -1 no callback / out of memory / line unavailable (see each call);
// -2 out of memory (Button_Attach) or initiation failed (Button_InitiatePtr).
#pragma once

#include "Libs/LinkedList.h"

#include <cstdint>

// A level must be steady for more than this many ms to count.
constexpr uint64_t BUTTON_DEBOUNCE_MS = 50;

// A line that is read, not watched, is sampled at least this often while nothing is pending.
constexpr uint64_t BUTTON_POLL_MS = 20;

using Button_Callback = void (*)(void* userData, int pressCount, uint64_t firstPressMS);

struct Button {
  int gpio;               // -1 after disposal
  int pressCount;         // presses counted in the current series
  uint64_t firstPress;    // start of the series' first press while held, its duration after
  uint64_t lastChange;    // when the raw level last changed
  uint64_t lastRelease;   // when the debounced state last went to released
  uint64_t idleTime;      // released this long before a series is reported
  uint64_t holdTime;      // how long the first press has been held; 0 after a report
  uint8_t rawLevel;       // the last sample
  uint8_t pressed;        // the debounced state
  uint8_t reportPending;  // a series waits for the idle time
  int fd;                 // the open "value" file, -1 when none
  uint8_t activeLow;      // the line's polarity as exported
  LinkedList listeners;   // Button_Listener items in attach order
};

struct Button_Listener {
  void* userData;
  Button_Callback callback;
};

// Clears the record: no value file, empty listener list. 0.
int Button_Initiate(Button* button, int gpio, uint64_t idleTime);
// Button_Initiate, then exports the line as an input with the polarity and opens its value
// file: 0, or -1 (logged) when the line cannot be exported or opened.
int Button_InitiateLinux(Button* button, int gpio, uint64_t idleTime, int activeLow);
// Allocates and initiates a button (no line opened): 0, -1 out of memory, -2 failed.
int Button_InitiatePtr(Button** button, int gpio, uint64_t idleTime);
// 1 when the global button exists, else Button_InitiatePtr for it.
int Button_InitiateGlobal(int gpio, uint64_t idleTime);
// Appends a listener: 0, -1 for no callback, -2 out of memory.
int Button_Attach(Button* button, Button_Callback callback, void* userData);
// Removes the first listener with this callback and user data.
void Button_Detach(Button* button, Button_Callback callback, void* userData);
// One sample at monotonic time now.
void Button_Work(Button* button, uint64_t now);
// The latest monotonic ms at which Button_Work must run next: the poll period while the line
// can be read, the end of a pending debounce or idle time, now while the first press is held.
uint64_t Button_NextDue(const Button* button, uint64_t now);
// Closes the value file and frees the listeners; the GPIO becomes -1.
void Button_Dispose(Button* button);
// Disposes and frees an allocated button and sets the holder to nullptr.
void Button_DisposePtr(Button** button);
void Button_DisposeGlobal();

extern Button* g_Button;
