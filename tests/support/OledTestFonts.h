// Fonts made for display tests: glyphs whose pixels and widths are known by construction.
#pragma once

#include <cstdint>
#include <vector>

namespace vorn_test {

// Every character a solid block glyphWidth columns wide and the full height tall, advanced by
// advance pixels (codes first to first + count - 1).
inline std::vector<uint8_t> BlockFont(int height, int glyphWidth, int advance, uint8_t first = 32, uint8_t count = 224)
{
  const int rows = 1 + (height - 1) / 8;
  std::vector<uint8_t> glyph;
  for (int column = 0; column < glyphWidth; ++column)
    for (int r = 0; r < rows; ++r) {
      const int bits = height - 8 * r;
      glyph.push_back(static_cast<uint8_t>(bits >= 8 ? 0xFF : (1 << bits) - 1));
    }
  std::vector<uint8_t> font{static_cast<uint8_t>(glyphWidth), static_cast<uint8_t>(height), first, count};
  for (int i = 0; i < count; ++i)  // every entry shares the one bitmap
    font.insert(font.end(), {0, 0, static_cast<uint8_t>(glyph.size()), static_cast<uint8_t>(advance)});
  font.insert(font.end(), glyph.begin(), glyph.end());
  return font;
}

// No bitmaps; each code advances by its own value, so a width tells which codes were drawn.
inline std::vector<uint8_t> CodeWidthFont()
{
  std::vector<uint8_t> font{255, 8, 1, 255};
  for (int code = 1; code < 256; ++code)
    font.insert(font.end(), {0xFF, 0xFF, 0, static_cast<uint8_t>(code)});
  return font;
}

}  // namespace vorn_test
