#include "Libs/Veltrum/Oled/OledFont.h"

#include <algorithm>

int OledFont_Check(const OledFont* font, size_t length)
{
  if (!font || length < OledFont_HEADER) return OledFont_NO_HEADER;
  if (OledFont_Count(font) == 0) return OledFont_NO_CHARACTERS;
  if (OledFont_Height(font) < 1 || OledFont_Height(font) > OledFont_MAX_HEIGHT) return OledFont_BAD_HEIGHT;
  const size_t bitmaps = OledFont_HEADER + OledFont_ENTRY * OledFont_Count(font);
  if (bitmaps > length) return OledFont_TABLE_OUTSIDE;
  for (int i = 0; i < OledFont_Count(font); ++i) {
    const uint8_t* entry = font + OledFont_HEADER + OledFont_ENTRY * i;
    const OledFontGlyph glyph{static_cast<uint16_t>(entry[0] << 8 | entry[1]), entry[2], entry[3]};
    if (glyph.offset == OledFont_NO_BITMAP) continue;
    if (bitmaps + glyph.offset + static_cast<size_t>(OledFont_BitmapBytes(font, glyph)) > length)
      return OledFont_BITMAP_OUTSIDE;
  }
  return OledFont_OK;
}

bool OledFont_Glyph(const OledFont* font, uint8_t code, OledFontGlyph* out)
{
  const int index = code - OledFont_First(font);
  if (index < 0 || index >= OledFont_Count(font)) return false;
  const uint8_t* entry = font + OledFont_HEADER + OledFont_ENTRY * index;
  *out = {static_cast<uint16_t>(entry[0] << 8 | entry[1]), entry[2], entry[3]};
  return true;
}

int OledFont_BitmapBytes(const OledFont* font, const OledFontGlyph& glyph)
{
  return glyph.size != 0 ? glyph.size : glyph.advance * OledFont_RowsPerColumn(font);
}

uint16_t OledFont_TextWidth(const OledFont* font, const char* text, size_t length)
{
  uint16_t widest = 0, line = 0;
  for (size_t i = 0; i < length; ++i) {
    const auto code = static_cast<uint8_t>(text[i]);
    if (code == '\n') {
      widest = std::max(widest, line);
      line = 0;
      continue;
    }
    OledFontGlyph glyph;
    if (OledFont_Glyph(font, code, &glyph)) line = static_cast<uint16_t>(line + glyph.advance);
  }
  return std::max(widest, line);
}
