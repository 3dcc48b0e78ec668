// Page documents from bundles: whatever the JSON says, the views draw within the canvas,
// answer the layout questions and finish quickly (numbers are clamped to 16 bits).
#include <jansson.h>

#include <cstring>

#include "Libs/Veltrum/Oled/OledView.h"

namespace {

const OledFont* Font(const char* name, void*)
{
  return name && std::strcmp(name, "big") == 0 ? ArialMT_Plain_16 : Monospaced_plain_8;
}

// A point's value chosen by its address, of every kind.
int Point(const char* address, OledPointValue* out, void*)
{
  const size_t length = std::strlen(address);
  *out = {};
  switch (length % 5) {
    case 0: return 0;
    case 1:
      out->kind = OledPointValue_NUMBER;
      out->number = length % 2 ? -1e300 : 123.456;
      out->unit = "kWh";
      return 1;
    case 2:
      out->kind = OledPointValue_BOOLEAN;
      out->boolean = length % 2;
      return 1;
    case 3:
      out->kind = OledPointValue_TEXT;
      std::memset(out->text, 'x', sizeof(out->text) - 1);
      return 1;
    default:
      out->kind = OledPointValue_NUMBER;
      out->number = 0.0 / 0.0;
      return 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static Display* canvas = nullptr;
  if (!canvas && Display_Initialize(128, 64, nullptr, nullptr, &canvas) != 0) return 0;
  json_t* page = json_loadb(reinterpret_cast<const char*>(data), size, 0, nullptr);
  if (!page) return 0;
  const OledViewContext context{Font, Point, nullptr};
  const int height = OledView_ContentHeight(page, &context);
  const int focusable = OledView_FocusableCount(page);
  for (int focus = -1; focus <= focusable && focus < 8; ++focus) {
    OledBox box;
    OledView_ElementBounds(page, focus, &box, &context);
    OledView_FocusedLink(page, focus);
    OledView_RenderPage(canvas, page, focus < 0 ? 0 : height - 64, focus, &context);
  }
  const OledPage* pages[] = {page, page, page};
  OledView_RenderHomepage(canvas, pages, 3, static_cast<int>(size % 3), 0, &context);
  json_decref(page);
  return 0;
}
