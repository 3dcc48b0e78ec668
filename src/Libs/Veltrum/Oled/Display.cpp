#include "Libs/Veltrum/Oled/Display.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <cstring>
#include <utility>

#include "Libs/WAllocator.h"

namespace {

// The byte before the current one in the UTF-8 conversion, kept across strings.
uint8_t s_previousByte = 0;

void Apply(Display* canvas, int index, uint8_t mask, int color)
{
  uint8_t& byte = canvas->buffer[index];
  switch (color) {
    case Display_WHITE: byte |= mask; break;
    case Display_BLACK: byte &= static_cast<uint8_t>(~mask); break;
    case Display_INVERSE: byte ^= mask; break;
    default: break;
  }
}

int FloorDiv8(int value) { return value >= 0 ? value / 8 : -((-value + 7) / 8); }

int ConvertText(Display* canvas, const char* text)
{
  const size_t length = strnlen(text, Display_TEXT_BUFFER);
  if (length >= static_cast<size_t>(Display_TEXT_BUFFER)) return -1;
  int out = 0;
  for (size_t i = 0; i < length; ++i) {
    const auto byte = static_cast<uint8_t>(text[i]);
    if (byte < 0x80) {
      s_previousByte = 0;
      canvas->text[out++] = static_cast<char>(byte);
      continue;
    }
    const uint8_t previous = std::exchange(s_previousByte, byte);
    if (previous == 0xC2)
      canvas->text[out++] = static_cast<char>(byte);
    else if (previous == 0xC3)
      canvas->text[out++] = static_cast<char>(byte | 0xC0);
    else if (previous == 0x82 && byte == 0xAC)
      canvas->text[out++] = static_cast<char>(0x80);
  }
  canvas->text[out] = '\0';
  return out;
}

// One glyph bitmap with its top left corner at (x, y).
void DrawGlyph(Display* canvas, int x, int y, const uint8_t* bitmap, int bytes, int rows, int color)
{
  const int page0 = FloorDiv8(y);
  const int shift = y - page0 * 8;
  for (int i = 0; i < bytes; ++i) {
    const int column = x + i / rows;
    if (column < 0 || column >= canvas->width) continue;
    const int page = page0 + i % rows;
    const int index = column + canvas->width * page;
    if (page >= 0 && index < Display_BUFFER) Apply(canvas, index, static_cast<uint8_t>(bitmap[i] << shift), color);
    // The lower part also when the upper page lies above the canvas: the rows that show.
    if (shift != 0 && page + 1 >= 0 && index + canvas->width < Display_BUFFER)
      Apply(canvas, index + canvas->width, static_cast<uint8_t>(bitmap[i] >> (8 - shift)), color);
  }
}

// One line of converted text.
void Display_DrawStringInternal(Display* canvas, int x, int y, const char* text, int length, int align, int width,
                                const OledFont* font, int color)
{
  const int height = OledFont_Height(font);
  int x0 = x;
  if (align == Display_ALIGN_RIGHT)
    x0 = x - width;
  else if (align == Display_ALIGN_CENTER || align == Display_ALIGN_CENTER_BOTH)
    x0 = x - width / 2;
  if (align == Display_ALIGN_CENTER_BOTH) y -= height / 2;
  if (x0 + width < 0 || x0 > canvas->width || y + height < 0) return;
  const int rows = OledFont_RowsPerColumn(font);
  uint8_t pen = 0;
  for (int i = 0; i < length; ++i) {
    OledFontGlyph glyph;
    if (!OledFont_Glyph(font, static_cast<uint8_t>(text[i]), &glyph)) continue;
    if (glyph.offset != OledFont_NO_BITMAP && x0 + pen + glyph.advance >= 0 && x0 + pen <= canvas->width &&
        y <= canvas->height)
      DrawGlyph(canvas, x0 + pen, y, OledFont_Bitmap(font, glyph), OledFont_BitmapBytes(font, glyph), rows, color);
    pen = static_cast<uint8_t>(pen + glyph.advance);
  }
}

// The stepping of the midpoint circle: calls step(x, y) for each point of the first octant.
template <typename Step>
void CircleSteps(int radius, Step step)
{
  int x = 0, y = radius, d = 1 - radius;
  do {
    ++x;
    if (d < 0) {
      d += 2 * x + 3;
    } else {
      --y;
      d += 2 * x - 2 * y + 5;
    }
    step(x, y);
  } while (x < y);
}

}  // namespace

int Display_Initialize(uint16_t width, uint16_t height, Display_UpdateFn update, void* user, Display** out)
{
  if (static_cast<int>(width) * ((height + 7) / 8) > Display_BUFFER) return -2;
  auto* canvas = static_cast<Display*>(WAllocator_Calloc(sizeof(Display)));
  if (!canvas) return -1;
  canvas->width = width;
  canvas->height = height;
  canvas->update = update;
  canvas->updateUser = user;
  *out = canvas;
  return 0;
}

void Display_Clear(Display* canvas) { std::memset(canvas->buffer, 0, sizeof(canvas->buffer)); }

void Display_SetPixel(Display* canvas, int x, int y, int color)
{
  if (x < 0 || x >= canvas->width || y < 0 || y >= canvas->height) return;
  Apply(canvas, x + canvas->width * (y / 8), static_cast<uint8_t>(1 << (y & 7)), color);
}

void Display_DrawHorizontalLine(Display* canvas, int x, int y, int length, int color)
{
  if (y < 0 || y >= canvas->height) return;
  int64_t from = x, to = static_cast<int64_t>(x) + length;
  from = std::max<int64_t>(from, 0);
  to = std::min<int64_t>(to, canvas->width);
  const auto mask = static_cast<uint8_t>(1 << (y & 7));
  for (int64_t column = from; column < to; ++column)
    Apply(canvas, static_cast<int>(column) + canvas->width * (y / 8), mask, color);
}

void Display_DrawVerticalLine(Display* canvas, int x, int y, int length, int color)
{
  if (x < 0 || x >= canvas->width) return;
  const int64_t from = std::max<int64_t>(y, 0);
  const int64_t to = std::min<int64_t>(static_cast<int64_t>(y) + length, canvas->height);
  // Whole bytes where the line covers a page's eight rows, the same as pixel by pixel.
  for (int64_t row = from; row < to;) {
    const int page = static_cast<int>(row / 8);
    const int64_t end = std::min<int64_t>(to, (page + 1) * 8);
    uint8_t mask = 0;
    for (int64_t r = row; r < end; ++r)
      mask |= static_cast<uint8_t>(1 << (r & 7));
    Apply(canvas, x + canvas->width * page, mask, color);
    row = end;
  }
}

void Display_DrawLine(Display* canvas, int x0, int y0, int x1, int y1, int color)
{
  const bool steep = std::abs(static_cast<int64_t>(y1) - y0) > std::abs(static_cast<int64_t>(x1) - x0);
  if (steep) {
    std::swap(x0, y0);
    std::swap(x1, y1);
  }
  if (x0 > x1) {
    std::swap(x0, x1);
    std::swap(y0, y1);
  }
  const int64_t dx = static_cast<int64_t>(x1) - x0;
  const int64_t dy = std::abs(static_cast<int64_t>(y1) - y0);
  const int ystep = y0 < y1 ? 1 : -1;
  int64_t error = dx / 2;
  int64_t y = y0;
  for (int64_t x = x0; x <= x1; ++x) {
    if (steep)
      Display_SetPixel(canvas, static_cast<int>(y), static_cast<int>(x), color);
    else
      Display_SetPixel(canvas, static_cast<int>(x), static_cast<int>(y), color);
    error -= dy;
    if (error < 0) {
      y += ystep;
      error += dx;
    }
  }
}

void Display_DrawRect(Display* canvas, int x, int y, int width, int height, int color)
{
  Display_DrawHorizontalLine(canvas, x, y, width, color);
  Display_DrawVerticalLine(canvas, x, y, height, color);
  Display_DrawVerticalLine(canvas, x + width - 1, y, height, color);
  Display_DrawHorizontalLine(canvas, x, y + height - 1, width, color);
}

void Display_FillRect(Display* canvas, int x, int y, int width, int height, int color)
{
  // Columns outside the canvas draw nothing; only the visible ones are visited.
  const int64_t from = std::max<int64_t>(x, 0);
  const int64_t to = std::min<int64_t>(static_cast<int64_t>(x) + width, canvas->width);
  for (int64_t column = from; column < to; ++column)
    Display_DrawVerticalLine(canvas, static_cast<int>(column), y, height, color);
}

void Display_DrawCircle(Display* canvas, int cx, int cy, int radius, int color)
{
  CircleSteps(radius, [&](int x, int y) {
    Display_SetPixel(canvas, cx + x, cy + y, color);
    Display_SetPixel(canvas, cx - x, cy + y, color);
    Display_SetPixel(canvas, cx + x, cy - y, color);
    Display_SetPixel(canvas, cx - x, cy - y, color);
    Display_SetPixel(canvas, cx + y, cy + x, color);
    Display_SetPixel(canvas, cx - y, cy + x, color);
    Display_SetPixel(canvas, cx + y, cy - x, color);
    Display_SetPixel(canvas, cx - y, cy - x, color);
  });
  Display_SetPixel(canvas, cx + radius, cy, color);
  Display_SetPixel(canvas, cx - radius, cy, color);
  Display_SetPixel(canvas, cx, cy + radius, color);
  Display_SetPixel(canvas, cx, cy - radius, color);
}

void Display_FillCircle(Display* canvas, int cx, int cy, int radius, int color)
{
  CircleSteps(radius, [&](int x, int y) {
    Display_DrawHorizontalLine(canvas, cx - x, cy - y, 2 * x, color);
    Display_DrawHorizontalLine(canvas, cx - x, cy + y, 2 * x, color);
    Display_DrawHorizontalLine(canvas, cx - y, cy - x, 2 * y, color);
    Display_DrawHorizontalLine(canvas, cx - y, cy + x, 2 * y, color);
  });
  Display_DrawHorizontalLine(canvas, cx - radius, cy, 2 * radius, color);
}

void Display_DrawCircleQuads(Display* canvas, int cx, int cy, int radius, int quads, int color)
{
  CircleSteps(radius, [&](int x, int y) {
    if (quads & 1) {
      Display_SetPixel(canvas, cx + x, cy - y, color);
      Display_SetPixel(canvas, cx + y, cy - x, color);
    }
    if (quads & 2) {
      Display_SetPixel(canvas, cx - y, cy - x, color);
      Display_SetPixel(canvas, cx - x, cy - y, color);
    }
    if (quads & 4) {
      Display_SetPixel(canvas, cx - y, cy + x, color);
      Display_SetPixel(canvas, cx - x, cy + y, color);
    }
    if (quads & 8) {
      Display_SetPixel(canvas, cx + x, cy + y, color);
      Display_SetPixel(canvas, cx + y, cy + x, color);
    }
  });
  if ((quads & 1) && (quads & 8)) Display_SetPixel(canvas, cx + radius, cy, color);
  if ((quads & 4) && (quads & 8)) Display_SetPixel(canvas, cx, cy + radius, color);
  if ((quads & 2) && (quads & 4)) Display_SetPixel(canvas, cx - radius, cy, color);
  if ((quads & 1) && (quads & 2)) Display_SetPixel(canvas, cx, cy - radius, color);
}

void Display_DrawProgressBar(Display* canvas, int x, int y, int width, int height, int percent, int color)
{
  const int radius = height / 2;
  const int left = x + radius, middle = y + radius;
  const int span = width - 2 * radius + 1;
  Display_DrawCircleQuads(canvas, left, middle, radius, 2 | 4, color);
  Display_DrawHorizontalLine(canvas, left, y, span, color);
  Display_DrawHorizontalLine(canvas, left, y + height, span, color);
  Display_DrawCircleQuads(canvas, x + width - radius, middle, radius, 1 | 8, color);
  const int bar = span * std::clamp(percent, 0, 100) / 100;
  Display_FillCircle(canvas, left, middle, radius - 2, color);
  Display_FillRect(canvas, left + 1, y + 2, bar, height - 3, color);
  Display_FillCircle(canvas, left + bar, middle, radius - 2, color);
}

void Display_DrawXbm(Display* canvas, int x, int y, int width, int height, const uint8_t* bits, int color)
{
  const int rowBytes = (width + 7) / 8;
  for (int row = 0; row < height; ++row)
    for (int column = 0; column < width; ++column)
      if ((bits[row * rowBytes + column / 8] >> (column & 7)) & 1) Display_SetPixel(canvas, x + column, y + row, color);
}

uint16_t Display_GetStringWidth(Display* canvas, const char* text, const OledFont* font)
{
  const int length = ConvertText(canvas, text);
  if (length < 0) return 0;
  return OledFont_TextWidth(font, canvas->text, static_cast<size_t>(length));
}

void Display_DrawString(Display* canvas, int x, int y, const char* text, const OledFont* font, int align, int color)
{
  const int length = ConvertText(canvas, text);
  if (length < 0) return;
  const char* converted = canvas->text;
  const int height = OledFont_Height(font);
  if (align == Display_ALIGN_CENTER_BOTH)
    y -= height * static_cast<int>(std::count(converted, converted + length, '\n')) / 2;
  int start = 0;
  for (int i = 0; i <= length; ++i) {
    if (i < length && converted[i] != '\n') continue;
    if (i > start) {
      const uint16_t width = OledFont_TextWidth(font, converted + start, static_cast<size_t>(i - start));
      Display_DrawStringInternal(canvas, x, y, converted + start, i - start, align, width, font, color);
      y += height;
    }
    start = i + 1;
  }
}

void Display_DrawStringMaxWidth(Display* canvas, int x, int y, int maxWidth, const char* text, const OledFont* font,
                                int align, int color)
{
  const int length = ConvertText(canvas, text);
  if (length < 0) return;
  const char* converted = canvas->text;
  const int height = OledFont_Height(font);
  int line = 0, start = 0, running = 0;
  int breakAt = -1, breakWidth = 0;
  for (int i = 0; i < length; ++i) {
    OledFontGlyph glyph;
    const int advance = OledFont_Glyph(font, static_cast<uint8_t>(converted[i]), &glyph) ? glyph.advance : 0;
    running += advance;
    if (converted[i] == ' ' || converted[i] == '-') {
      breakAt = i;
      breakWidth = running;
    }
    if (running < maxWidth) continue;
    int end = breakAt, width = breakWidth, next = breakAt + 1;
    if (breakAt < 0) {
      // No break: the line ends before this character, which starts the next line.
      end = next = i > start ? i : i + 1;
      width = i > start ? running - advance : running;
    }
    Display_DrawStringInternal(canvas, x, y + line * height, converted + start, end - start, align, width, font, color);
    ++line;
    start = next;
    running -= width;
    breakAt = -1;
  }
  if (start < length)
    Display_DrawStringInternal(canvas, x, y + line * height, converted + start, length - start, align, running, font,
                               color);
}

int Display_Update(Display* canvas, int force)
{
  if (!canvas->update) return -1;
  uint8_t dirty[Display_CHUNKS];
  const bool all =
      force == 1 || canvas->updateCount < Display_FULL_UPDATES || canvas->updateCount % Display_REFRESH_EVERY == 0;
  if (all) {
    std::fill(std::begin(dirty), std::end(dirty), uint8_t{1});
  } else {
    bool any = false;
    for (int flag = 0; flag < Display_CHUNKS; ++flag) {
      const int offset = (flag / 8) * 128 + (flag % 8) * Display_CHUNK_BYTES;
      dirty[flag] = std::memcmp(canvas->buffer + offset, canvas->shadow + offset, Display_CHUNK_BYTES) != 0;
      any = any || dirty[flag];
    }
    if (!any) return 1;
  }
  const int result = canvas->update(canvas->buffer, dirty, canvas->updateUser);
  if (result == 0) {
    ++canvas->updateCount;
    std::memcpy(canvas->shadow, canvas->buffer, sizeof(canvas->shadow));
  }
  return result;
}

void Display_Invalidate(Display* canvas) { canvas->updateCount = 0; }

void Display_Dispose(Display* canvas) { WAllocator_Free(canvas); }
