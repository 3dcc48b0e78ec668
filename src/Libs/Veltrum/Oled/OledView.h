// OledView: what the display shows, drawn from its inputs alone: a page described by a JSON
// document that a bundle installed (OledPage), the homepage grid of pinned pages and the PIN
// entry dial; and the layout answers that navigation asks about a page (content height,
// focusable elements, their boxes and links). Fonts and point values come through the
// context the display service gives. The views keep no state.
//
// Page document: {"id", "name", "icon": {"w", "h", "xbm"}, "pinnedToHome", "canvas":
// {"height"}, "elements": [...]}. Element keys: "type" (required), "x", "y", "color"
// ("black", "inverse", else lit), "link" (a page id: the element takes the focus), and per
// type: "Text" ("text", "font", "align"), "Value" ("point", "font", "align", "decimals",
// "showSign", "showUnit", "placeholder"), "Button" ("width", "height", "text", "font"),
// "Icon" ("icon"), "Led" ("point", "radius"), "Line" ("x2", "y2"), "Rectangle" ("width",
// "height", "fill"), "Circle" ("radius", "fill").
//
// Every number of a page document is clamped into -32768..32767 before it is used, so that no
// document can make a primitive step through more than the canvas's 16-bit range.
#pragma once

#include <jansson.h>

#include <cstdint>

#include "Libs/Veltrum/Oled/Display.h"
#include "Libs/Veltrum/Oled/OledBox.h"

using OledPage = json_t;

inline constexpr int OledView_VALUE_TEXT = 64;   // formatted values
inline constexpr int OledView_POINT_TEXT = 128;  // a text point's value
inline constexpr int OledView_ICON_MAX_BYTES = 512;
inline constexpr int OledView_DEFAULT_HEIGHT = 64;  // content height without "canvas"
inline constexpr int OledView_PIN_GROUPS = 4;
inline constexpr int OledView_DIAL_STEPS = 25600;  // 100 values in 1/256

enum OledPointValue_Kind : int {
  OledPointValue_NONE = 0,
  OledPointValue_NUMBER = 1,
  OledPointValue_BOOLEAN = 2,
  OledPointValue_TEXT = 3,
};

struct OledPointValue {
  int kind;  // OledPointValue_Kind
  double number;
  uint8_t boolean;
  char text[OledView_POINT_TEXT];
  const char* unit;  // the point's unit text, or null
};

// (font name or null, user data) the font, or null.
using OledFontResolverFn = const OledFont* (*)(const char* name, void* user);
// (point address, value out, user data) 1 when the point was read, else 0.
using OledPointResolverFn = int (*)(const char* address, OledPointValue* out, void* user);

struct OledViewContext {
  OledFontResolverFn font;
  OledPointResolverFn point;
  void* user;
};

// Clears the canvas and draws the page scrolled by scroll pixels, with a focus box around
// the focus-th focusable element (none when negative) and a scroll bar when it is taller
// than the screen.
void OledView_RenderPage(Display* canvas, const OledPage* page, int scroll, int focus, const OledViewContext* context);
// Clears the canvas and draws the pages' icons and names in a row, the selected one framed;
// "No pages" without pages. The further index is not used.
void OledView_RenderHomepage(Display* canvas, const OledPage* const* pages, int count, int selected, int unused,
                             const OledViewContext* context);
// Clears the canvas and draws the group boxes with the entered values and the dial at
// position (1/256 of a value).
void OledView_RenderPinEntry(Display* canvas, const int* groups, int entered, int groupCount, int position,
                             const OledViewContext* context);
// The largest of "canvas/height" (64) and the bottom of every element box.
int OledView_ContentHeight(const OledPage* page, const OledViewContext* context);
// Elements with a non-empty "link", and buttons.
int OledView_FocusableCount(const OledPage* page);
// 1 and the box of the focus-th focusable element; 0 when there is none or it has no box.
int OledView_ElementBounds(const OledPage* page, int focus, OledBox* out, const OledViewContext* context);
// The non-empty "link" of the focus-th focusable element (inside the document), or null.
const char* OledView_FocusedLink(const OledPage* page, int focus);
