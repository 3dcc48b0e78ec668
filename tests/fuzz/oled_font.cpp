// Fonts from bundles: a font that passes the check is drawn and measured without reading
// past its bytes (the bytes sit in a block of exactly their size).
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Libs/Veltrum/Oled/Display.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static Display* canvas = nullptr;
  if (!canvas && Display_Initialize(128, 64, nullptr, nullptr, &canvas) != 0) return 0;
  auto* font = static_cast<uint8_t*>(std::malloc(size ? size : 1));
  if (!font) return 0;
  if (size) std::memcpy(font, data, size);
  if (OledFont_Check(font, size) == OledFont_OK) {
    // Every code, in lines, at the edges and in the middle, in every alignment and colour.
    char text[300];
    size_t n = 0;
    for (int code = 1; code < 256; ++code) {
      text[n++] = static_cast<char>(code);
      if (code % 64 == 0) text[n++] = '\n';
    }
    text[n] = '\0';
    const int places[][2] = {{0, 0}, {-7, -5}, {120, 60}, {64, 32}, {-300, 10}};
    for (const auto& p : places)
      for (int align = 0; align < 4; ++align)
        Display_DrawString(canvas, p[0], p[1], text, font, align, align % 3);
    Display_DrawStringMaxWidth(canvas, 0, 0, 40, text, font, 0, 0);
    Display_GetStringWidth(canvas, text, font);
  }
  std::free(font);
  return 0;
}
