// Display: the frame buffer of the 128 x 64 monochrome display, its drawing primitives,
// text in bitmap fonts, and the update step that hands changed 16-byte chunks to the panel
// driver through the update callback.
//
// Pixel (x, y) is bit y % 8 (bit 0 the top row) of byte x + width * (y / 8): 8 pages of 8
// rows, one byte per column and page. Everything outside the canvas is clipped.
//
// Lines and circles step through their whole span, pixel by pixel, as the canvas's 16-bit
// geometry expects: callers keep coordinates and sizes within -32768..32767 (the views clamp
// every value of a page document), so no primitive takes more than a few times 65536 steps.
//
// The canvas allocates nothing after creation: text is converted into its own buffer.
#pragma once

#include <cstdint>

#include "Libs/Veltrum/Oled/OledFont.h"

inline constexpr int Display_BUFFER = 1024;
inline constexpr int Display_CHUNK_BYTES = 16;
inline constexpr int Display_CHUNKS = 64;  // flag page x 8 + chunk
inline constexpr int Display_TEXT_BUFFER = 2048;
inline constexpr int32_t Display_FULL_UPDATES = 4;     // after an invalidation
inline constexpr int32_t Display_REFRESH_EVERY = 100;  // every 100th update sends everything

// Colours; any other value draws nothing.
enum Display_Color : int {
  Display_WHITE = 0,    // lights the pixel
  Display_BLACK = 1,    // clears it
  Display_INVERSE = 2,  // inverts it
};

// Text alignment; any other value is taken as left.
enum Display_Align : int {
  Display_ALIGN_LEFT = 0,         // x is the left edge
  Display_ALIGN_RIGHT = 1,        // x is the right edge
  Display_ALIGN_CENTER = 2,       // x is the centre
  Display_ALIGN_CENTER_BOTH = 3,  // x is the centre, y the vertical centre
};

// (frame buffer, 64 dirty flags, user data) 0 when the chunks were sent.
using Display_UpdateFn = int (*)(const uint8_t* buffer, const uint8_t* dirty, void* user);

struct Display {
  uint16_t width;
  uint16_t height;
  uint8_t buffer[Display_BUFFER];
  uint8_t shadow[Display_BUFFER];  // the buffer as it was last sent
  int32_t updateCount;             // updates sent since the last invalidation
  char text[Display_TEXT_BUFFER];  // the converted text of the current string
  Display_UpdateFn update;
  void* updateUser;
};

// A cleared canvas. 0; -1 out of memory; -2 the size does not fit the 1024-byte buffer.
int Display_Initialize(uint16_t width, uint16_t height, Display_UpdateFn update, void* user, Display** out);
void Display_Clear(Display* canvas);
void Display_SetPixel(Display* canvas, int x, int y, int color);
void Display_DrawHorizontalLine(Display* canvas, int x, int y, int length, int color);
void Display_DrawVerticalLine(Display* canvas, int x, int y, int length, int color);
// Bresenham along the longer axis, both end points drawn.
void Display_DrawLine(Display* canvas, int x0, int y0, int x1, int y1, int color);
void Display_DrawRect(Display* canvas, int x, int y, int width, int height, int color);
void Display_FillRect(Display* canvas, int x, int y, int width, int height, int color);
void Display_DrawCircle(Display* canvas, int cx, int cy, int radius, int color);
void Display_FillCircle(Display* canvas, int cx, int cy, int radius, int color);
// Quadrants by mask bit: 1 upper right, 2 upper left, 4 lower left, 8 lower right.
void Display_DrawCircleQuads(Display* canvas, int cx, int cy, int radius, int quads, int color);
void Display_DrawProgressBar(Display* canvas, int x, int y, int width, int height, int percent, int color);
// XBM bits: rows of (width + 7) / 8 bytes, bit 0 the leftmost pixel; set bits are drawn.
void Display_DrawXbm(Display* canvas, int x, int y, int width, int height, const uint8_t* bits, int color);
// Texts are UTF-8, converted into the fonts' 8-bit codes in the canvas's text buffer: bytes
// below 0x80 pass; after 0xC2 a byte passes, after 0xC3 it gains 0x40, 0xAC after 0x82 is the
// euro sign 0x80; every other byte is dropped. The previous byte is remembered across strings
// and forgotten at every byte below 0x80. A text of 2048 bytes or more is not drawn.
//
// Width of the widest line of the converted text; 0 for a text of 2048 bytes or more.
uint16_t Display_GetStringWidth(Display* canvas, const char* text, const OledFont* font);
// Draws the UTF-8 text line by line (lines end at "\n"; empty lines are skipped).
void Display_DrawString(Display* canvas, int x, int y, const char* text, const OledFont* font, int align, int color);
// Word-wrapped at spaces and "-" so that each line stays below the maximum width.
void Display_DrawStringMaxWidth(Display* canvas, int x, int y, int maxWidth, const char* text, const OledFont* font,
                                int align, int color);
// Sends the changed chunks (all of them when forced, during the first four updates after an
// invalidation and on every 100th update): the callback's result; 1 when nothing changed;
// -1 without a callback. Only a sent update counts and becomes the shadow.
int Display_Update(Display* canvas, int force);
// The next four updates send the whole buffer.
void Display_Invalidate(Display* canvas);
void Display_Dispose(Display* canvas);
