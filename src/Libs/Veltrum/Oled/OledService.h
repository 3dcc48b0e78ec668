// OledService: the user interface on the board's display and knob, the service "Oled".
//
// It keeps the display pages and fonts that bundles install, answers the views for fonts
// and point values, decides on every render tick what to show (a page, the homepage of
// pinned pages, the PIN dial or the setup code), switches the screen off after 30 s without
// input, and routes knob and button input to the navigation or to the PIN entry. Its work
// runs on the render ticks and input calls of the board master, whether or not the service
// is started; stopping the service removes every page and font.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Libs/LinkedList.h"
#include "Libs/Veltrum/Oled/Display.h"
#include "Libs/Veltrum/Oled/OledNav.h"
#include "Libs/Veltrum/Oled/OledView.h"

struct Service;
struct SH1106;

inline constexpr const char* OledService_UUID = "5e7c1a04-3f2b-49d6-bd11-7a0c8e2f4b93";
inline constexpr const char* OledService_NAME = "Oled";
inline constexpr const char* OledService_ICON = "3132438";
inline constexpr int OledService_BUNDLE_MAX = 36;
inline constexpr int OledService_PAGE_ID_MAX = 36;
inline constexpr int OledService_FONT_NAME_MAX = 63;
inline constexpr int OledService_CODE_MAX = 23;
inline constexpr uint64_t OledService_SCREEN_OFF_MS = 30000;
inline constexpr uint64_t OledService_PAGE_MS = 200;   // pages redraw at least this often
inline constexpr uint64_t OledService_DIAL_MS = 40;    // PIN dial animation step
inline constexpr uint64_t OledService_CODE_MS = 1000;  // setup-code screen redraw
inline constexpr int OledService_TEXT_WIDTH = 124;     // widest text line of the code screen

// OledService_RegisterFont results besides 0, -1, -2 and -3.
inline constexpr int OledService_FONT_REFUSED = -4;  // the bytes do not hold a whole font

struct OledPageEntry {
  char bundle[OledService_BUNDLE_MAX + 1];
  char id[OledService_PAGE_ID_MAX + 1];
  OledPage* page;    // a held reference
  const char* name;  // the page's "name" (inside the JSON), or null
  uint8_t hasIcon;   // the page has an "icon" object
  uint8_t pinned;    // "pinnedToHome" is true and the page has an icon
};

struct OledFontEntry {
  char bundle[OledService_BUNDLE_MAX + 1];  // the bundle that first registered it
  char name[OledService_FONT_NAME_MAX + 1];
  uint8_t* bytes;  // a private copy
  size_t length;
  int references;
};

enum OledPin_Status : int {
  OledPin_ENTERING = 0,
  OledPin_COMPLETE = 1,
  OledPin_CANCELLED = 2,
};

struct OledPin {
  int value;  // 0..99
  int groups[OledView_PIN_GROUPS];
  int entered;          // 0..4
  int status;           // OledPin_Status
  uint64_t pressStart;  // monotonic ms; 0 no press
  uint8_t pressState;   // 0 short so far, 1 one group removed, 2 cancelled
  uint8_t redraw;
};

struct OledService {
  Service* service;  // first: set by Services_Register
  LinkedList pages;  // OledPageEntry, in registration order
  LinkedList fonts;  // OledFontEntry, in registration order
  OledNav nav;
  OledPin pin;
  uint8_t pinMode;
  int dialPosition;  // 1/256 of a value, 0..25599
  uint8_t codeShown;
  char code[OledService_CODE_MAX + 1];
  uint64_t codeExpiry;  // monotonic ms
  uint8_t fullRedraw;
  OledViewContext view;
  uint64_t nextRender;  // monotonic ms
  uint8_t activity;
  uint64_t lastActivity;  // monotonic ms; 0 before the first
  uint8_t screenOff;
  SH1106* driver;  // the panel the screen is switched on and off with; set by the owner
  // The pinned pages in homepage order, rebuilt when the page list changed.
  OledPageEntry** pinned;
  const OledPage** pinnedPages;  // their pages, for the homepage view
  int pinnedCount;
  int pinnedCapacity;
  uint8_t pinnedStale;
};

// The one display service, or none.
extern OledService* g_OledService;

// Creates the service and registers "Oled" (enabled by default). 0; 1 it exists already;
// -1 out of memory; -2 the registration failed (logged, nothing kept).
int OledService_Initialize();
// Removes every page and font; 0, or -1 without the service. The navigation keeps its stack.
int OledService_Stop();
// Stops, unregisters and frees the service.
void OledService_Dispose();
// Adds the page (a reference is held), replacing the bundle's page of the same "id".
// 0; -1 no service, bundle or page; -2 no "id" string; -3 out of memory.
int OledService_RegisterPage(const char* bundle, OledPage* page);
// 0, or -1 when the bundle has no page of that id.
int OledService_UnregisterPage(const char* bundle, const char* id);
// Adds the font (copied), or counts one more user of a font of that name (the bytes are
// then ignored). 0; -1 no service, a null argument or length 0; -2 or -3 out of memory;
// -4 the bytes do not hold the header, the jump table and every bitmap (logged).
int OledService_RegisterFont(const char* bundle, const char* name, const uint8_t* bytes, size_t length);
// One user less of the font of that name (of any bundle), removed at 0; 0, or -1 unknown.
int OledService_UnregisterFont(const char* bundle, const char* name);
// Removes the bundle's pages and every font it first registered; 0, or -1 no service or name.
int OledService_UnregisterBundle(const char* bundle);
// Shows the setup code (its first 23 characters) for duration ms, at once; null clears it.
void OledService_ShowSystemCode(const char* code, uint64_t durationMS);
void OledService_ClearSystemCode();
// 1 while the code is shown.
int OledService_SystemCodeActive();
// Input from the board master; ignored while the code is shown.
void OledService_OnRotary(int steps);
void OledService_OnButtonDown(uint64_t now);
void OledService_OnButtonUp(uint64_t now);
// An already classified press (OledNav_Press).
void OledService_OnButton(int kind, uint64_t now);
// Decides and draws what the screen shows; called at most every 10 ms.
void OledService_RenderTick(Display* canvas, uint64_t now);
// When a render tick next has something to do (monotonic ms): input to take, a page's redraw,
// the dial's next step, the setup code's redraw or end, the screen's time-out; now while a
// press is held; UINT64_MAX while the screen is off and nothing happened. Every setter above
// that gives it work asks the worker for a run of the board master's task.
uint64_t OledService_NextDue(uint64_t now);

// The views' resolvers (user data: the service).
const OledFont* OledService_FontResolver(const char* name, void* user);
int OledService_PointResolver(const char* address, OledPointValue* out, void* user);

// The navigation port, answered from the page list (the first page of an id wins).
int OledNavPort_PageExists(void* user, const char* id);
int OledNavPort_FocusableCount(void* user, const char* id);
int OledNavPort_ContentHeight(void* user, const char* id);
int OledNavPort_ElementBounds(void* user, const char* id, int focus, OledBox* out);
const char* OledNavPort_FocusedLink(void* user, const char* id, int focus);
int OledNavPort_HomepageCount(void* user);
const char* OledNavPort_HomepagePageIdAt(void* user, int index);

// The PIN entry; nothing happens unless the status is 0 (entering).
void OledPin_Initialize(OledPin* pin);
void OledPin_OnRotary(OledPin* pin, int steps);
void OledPin_OnButtonDown(OledPin* pin, uint64_t now);
// While held: cancelled at 2000 ms; at 600 ms, once per press, the last group is removed.
void OledPin_OnButtonTick(OledPin* pin, uint64_t now);
// A short press stores the value as the next group; the fourth completes the entry.
void OledPin_OnButtonUp(OledPin* pin);
// The status; 2 for a missing record.
int OledPin_Status(const OledPin* pin);
