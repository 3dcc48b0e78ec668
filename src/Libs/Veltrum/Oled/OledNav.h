// OledNav: the knob and the push button as navigation through the display pages: a stack of
// open pages above the homepage, a focus over the top page's focusable elements, vertical
// scrolling of tall pages and the selection on the homepage.
//
// A press is classified by how long the button is held: short selects (follows the focused
// element's link, or opens the selected homepage page), 600 ms goes back one page, 2000 ms
// goes home. Navigation knows nothing of pages: it asks through the port.
#pragma once

#include <cstdint>

#include "Libs/Veltrum/Oled/OledBox.h"

inline constexpr int OledNav_STACK = 16;
inline constexpr int OledNav_ID_MAX = 36;
inline constexpr uint64_t OledNav_BACK_MS = 600;
inline constexpr uint64_t OledNav_HOME_MS = 2000;
inline constexpr int OledNav_SCREEN = 64;
inline constexpr int OledNav_SCROLL_STEP = 8;  // pixels per knob step on a page without focus

// Press kinds.
enum OledNav_Press : int {
  OledNav_PRESS_SELECT = 0,
  OledNav_PRESS_BACK = 1,
  OledNav_PRESS_HOME = 2,
};

// Press state while the button is held.
enum OledNav_PressState : uint8_t {
  OledNav_HELD = 0,  // nothing decided yet
  OledNav_WENT_BACK = 1,
  OledNav_WENT_HOME = 2,
};

// Each callback takes the port's user data first; any may be absent (defaults: the page
// exists, no focusable elements, content height 64, no box, no link, no homepage pages).
struct OledNavPort {
  void* user;
  int (*PageExists)(void* user, const char* id);
  int (*FocusableCount)(void* user, const char* id);
  int (*ContentHeight)(void* user, const char* id);
  int (*ElementBounds)(void* user, const char* id, int focus, OledBox* out);
  const char* (*FocusedLink)(void* user, const char* id, int focus);
  int (*HomepageCount)(void* user);
  const char* (*HomepagePageIdAt)(void* user, int index);
};

struct OledNav {
  char stack[OledNav_STACK][OledNav_ID_MAX + 1];  // bottom first
  int depth;                                      // 0: the homepage
  int focus;                                      // -1: none
  int scroll;
  int homeSelection;
  int homeSelectionCopy;  // handed to the homepage view, which does not use it
  uint64_t pressStart;    // monotonic ms; 0 when no press is held
  uint8_t pressState;     // OledNav_PressState
  uint8_t redraw;         // the screen must be redrawn on the next render tick
  OledNavPort port;
};

// Cleared: the homepage, no focus, selection 0, redraw requested; the port is copied.
void OledNav_Initialize(OledNav* nav, const OledNavPort* port);
// The top page id, or null on the homepage.
const char* OledNav_CurrentPageId(const OledNav* nav);
// Moves the homepage selection, the focus (scrolling it into view) or the scroll position.
void OledNav_OnRotary(OledNav* nav, int steps);
void OledNav_OnButtonDown(OledNav* nav, uint64_t now);
// While a press is held: back at 600 ms, home at 2000 ms.
void OledNav_OnButtonTick(OledNav* nav, uint64_t now);
// Ends a press; a press that did nothing yet is handled by its classification.
void OledNav_OnButtonUp(OledNav* nav, uint64_t now);
// OledNav_Press of the held time: 2 also when it does not fit in 32 bits.
int OledNav_ClassifyPress(uint64_t held);
void OledNav_OnButton(OledNav* nav, int kind, uint64_t now);
// Opens a page: nothing for null, an unknown id or a full stack (16).
void OledNav_Push(OledNav* nav, const char* id);
void OledNav_Pop(OledNav* nav, uint64_t now);
void OledNav_PopToHome(OledNav* nav, uint64_t now);
// Before a page leaves: cuts the stack at its topmost occurrence, then drops pages that no
// longer exist from the top.
void OledNav_ReconcileAfterRemoval(OledNav* nav, const char* id);
