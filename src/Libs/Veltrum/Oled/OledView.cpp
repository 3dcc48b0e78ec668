#include "Libs/Veltrum/Oled/OledView.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr int kMin16 = -32768;
constexpr int kMax16 = 32767;
constexpr int kScreen = 64;

int Clamp16(int64_t value) { return static_cast<int>(std::clamp<int64_t>(value, kMin16, kMax16)); }

// A number of the document, clamped into 16 bits: integers, reals (truncated) and numeric
// texts; the default when missing or of another type.
int Number(const json_t* object, const char* key, int def)
{
  const json_t* value = json_object_get(object, key);
  if (json_is_integer(value)) return Clamp16(json_integer_value(value));
  if (json_is_real(value)) {
    const double real = json_real_value(value);
    return std::isnan(real) ? 0 : Clamp16(static_cast<int64_t>(std::clamp(real, -1e9, 1e9)));
  }
  if (json_is_string(value)) return Clamp16(std::strtoll(json_string_value(value), nullptr, 10));
  return def;
}

const char* Text(const json_t* object, const char* key)
{
  const json_t* value = json_object_get(object, key);
  return json_is_string(value) ? json_string_value(value) : nullptr;
}

bool Flag(const json_t* object, const char* key) { return json_is_true(json_object_get(object, key)); }

const char* Type(const json_t* element)
{
  if (!json_is_object(element)) return nullptr;
  const char* type = Text(element, "type");
  return type && *type ? type : nullptr;
}

bool Focusable(const json_t* element)
{
  const char* type = Type(element);
  if (!type) return false;
  const char* link = Text(element, "link");
  return (link && *link) || std::strcmp(type, "Button") == 0;
}

// The focus-th focusable element, or null.
const json_t* FocusedElement(const OledPage* page, int focus)
{
  if (focus < 0) return nullptr;
  const json_t* elements = json_object_get(page, "elements");
  size_t index;
  const json_t* element;
  json_array_foreach(elements, index, element)
  {
    if (Focusable(element) && focus-- == 0) return element;
  }
  return nullptr;
}

int Color(const json_t* element)
{
  const char* color = Text(element, "color");
  if (color && std::strcmp(color, "black") == 0) return Display_BLACK;
  if (color && std::strcmp(color, "inverse") == 0) return Display_INVERSE;
  return Display_WHITE;
}

int Align(const json_t* element)
{
  const char* align = Text(element, "align");
  if (align && std::strcmp(align, "right") == 0) return Display_ALIGN_RIGHT;
  if (align && std::strcmp(align, "center") == 0) return Display_ALIGN_CENTER;
  return Display_ALIGN_LEFT;
}

const OledFont* Font(const OledViewContext* context, const char* name)
{
  return context && context->font ? context->font(name, context->user) : nullptr;
}

// Reads the element's "point" into value (kind 0 when there is none or it was not read).
void ReadPoint(const json_t* element, const OledViewContext* context, OledPointValue* value)
{
  *value = {};
  const char* address = Text(element, "point");
  if (!address || !*address || !context || !context->point) return;
  if (!context->point(address, value, context->user)) {
    *value = {};
    return;
  }
  value->text[sizeof(value->text) - 1] = '\0';
}

// The "Value" element's text, formatted into out (64 bytes).
void FormatValue(const json_t* element, const OledViewContext* context, char* out)
{
  OledPointValue value;
  ReadPoint(element, context, &value);
  switch (value.kind) {
    case OledPointValue_NUMBER: {
      const int decimals = std::max(0, Number(element, "decimals", 0));
      const char* sign = Flag(element, "showSign") && value.number >= 0 ? "+" : "";
      int used = std::snprintf(out, OledView_VALUE_TEXT, "%s%.*f", sign, decimals, value.number);
      used = std::clamp(used, 0, OledView_VALUE_TEXT - 1);
      if (Flag(element, "showUnit") && value.unit)
        std::snprintf(out + used, static_cast<size_t>(OledView_VALUE_TEXT - used), "%s", value.unit);
      return;
    }
    case OledPointValue_BOOLEAN:
      std::snprintf(out, OledView_VALUE_TEXT, "%s", value.boolean ? "true" : "false");
      return;
    case OledPointValue_TEXT:
      std::snprintf(out, OledView_VALUE_TEXT, "%.*s", OledView_VALUE_TEXT - 1, value.text);
      return;
    default: {
      const char* placeholder = Text(element, "placeholder");
      std::snprintf(out, OledView_VALUE_TEXT, "%s", placeholder && *placeholder ? placeholder : "--");
      return;
    }
  }
}

// Width of the raw bytes in the font, or 6 pixels per byte without one.
int RawWidth(const OledFont* font, const char* text)
{
  if (!text) return 0;
  const size_t length = std::strlen(text);
  if (!font) return static_cast<int>(std::min<size_t>(length, 1u << 20) * 6);
  return OledFont_TextWidth(font, text, length);
}

// The element's extent in content coordinates; false for a type without one.
bool ElementBox(const json_t* element, const OledViewContext* context, OledBox* box)
{
  const char* type = Type(element);
  if (!type) return false;
  const int x = Number(element, "x", 0), y = Number(element, "y", 0);
  switch (type[0]) {
    case 'B':
    case 'R': *box = {x, y, Number(element, "width", 0), Number(element, "height", 0)}; return true;
    case 'C': {
      const int r = Number(element, "radius", 0);
      *box = {x - r, y - r, 2 * r, 2 * r};
      return true;
    }
    case 'I': {
      const json_t* icon = json_object_get(element, "icon");
      *box = {x, y, Number(icon, "w", 0), Number(icon, "h", 0)};
      return true;
    }
    case 'L': {
      if (std::strcmp(type, "Led") == 0) {
        const int r = Number(element, "radius", 4);
        *box = {x - r, y - r, 2 * r, 2 * r};
        return true;
      }
      const int x2 = Number(element, "x2", x), y2 = Number(element, "y2", y);
      *box = {std::min(x, x2), std::min(y, y2), std::abs(x2 - x) + 1, std::abs(y2 - y) + 1};
      return true;
    }
    case 'T':
    case 'V': {
      char formatted[OledView_VALUE_TEXT];
      const char* text = Text(element, "text");
      if (type[0] == 'V') {
        FormatValue(element, context, formatted);
        text = formatted;
      }
      const OledFont* font = Font(context, Text(element, "font"));
      const int width = RawWidth(font, text);
      const int height = font ? OledFont_Height(font) : 8;
      const int align = Align(element);
      const int left = align == Display_ALIGN_CENTER ? x - width / 2 : align == Display_ALIGN_RIGHT ? x - width : x;
      *box = {left, y, width, height};
      return true;
    }
    default: return false;
  }
}

int Base64Value(char c)
{
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Draws an icon object {"w", "h", "xbm"} at (x, y) when its Base64 bits decode to exactly the
// h x ((w + 7) / 8) bytes it needs (at most 512).
void DrawIcon(Display* canvas, int x, int y, const json_t* icon, int color)
{
  const int w = Number(icon, "w", 0), h = Number(icon, "h", 0);
  const char* xbm = Text(icon, "xbm");
  if (w <= 0 || h <= 0 || !xbm || !*xbm) return;
  const int64_t needed = static_cast<int64_t>(h) * ((w + 7) / 8);
  if (needed > OledView_ICON_MAX_BYTES) return;
  std::array<uint8_t, OledView_ICON_MAX_BYTES> bits;
  int64_t count = 0;
  uint32_t accumulator = 0;
  int pending = 0;
  for (const char* p = xbm; *p && *p != '='; ++p) {
    if (*p == '\t' || *p == '\n' || *p == '\r' || *p == ' ') continue;
    const int value = Base64Value(*p);
    if (value < 0) return;
    accumulator = (accumulator << 6 | static_cast<uint32_t>(value)) & 0xFFFFFF;
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      if (count == needed) return;
      bits[count++] = static_cast<uint8_t>(accumulator >> pending);
    }
  }
  if (count != needed) return;
  Display_DrawXbm(canvas, x, y, w, h, bits.data(), color);
}

void DrawText(Display* canvas, int x, int y, const char* text, const OledFont* font, int align, int color)
{
  if (text && font) Display_DrawString(canvas, x, y, text, font, align, color);
}

bool PointIsOn(const OledPointValue& value)
{
  return (value.kind == OledPointValue_NUMBER && value.number != 0) ||
         (value.kind == OledPointValue_BOOLEAN && value.boolean);
}

void DrawElement(Display* canvas, const json_t* element, int scroll, const OledViewContext* context)
{
  const char* type = Type(element);
  if (!type) return;
  const std::string_view kind = type;
  const int x = Number(element, "x", 0), y = Number(element, "y", 0);
  const int top = y - scroll;
  const int color = Color(element);
  if (kind == "Text") {
    DrawText(canvas, x, top, Text(element, "text"), Font(context, Text(element, "font")), Align(element), color);
  } else if (kind == "Value") {
    char formatted[OledView_VALUE_TEXT];
    FormatValue(element, context, formatted);
    DrawText(canvas, x, top, formatted, Font(context, Text(element, "font")), Align(element), color);
  } else if (kind == "Button") {
    const int w = Number(element, "width", 0), h = Number(element, "height", 0);
    Display_DrawRect(canvas, x, top, w, h, color);
    DrawText(canvas, x + w / 2, top + h / 2, Text(element, "text"), Font(context, Text(element, "font")),
             Display_ALIGN_CENTER_BOTH, color);
  } else if (kind == "Icon") {
    DrawIcon(canvas, x, top, json_object_get(element, "icon"), color);
  } else if (kind == "Led") {
    OledPointValue value;
    ReadPoint(element, context, &value);
    const int r = std::max(1, Number(element, "radius", 4));
    if (PointIsOn(value))
      Display_FillCircle(canvas, x, top, r, color);
    else
      Display_DrawCircle(canvas, x, top, r, color);
  } else if (kind == "Line") {
    const int x2 = Number(element, "x2", x), y2 = Number(element, "y2", y);
    if (y == y2)
      Display_DrawHorizontalLine(canvas, std::min(x, x2), top, std::abs(x2 - x) + 1, color);
    else if (x == x2)
      Display_DrawVerticalLine(canvas, x, std::min(y, y2) - scroll, std::abs(y2 - y) + 1, color);
    else
      Display_DrawLine(canvas, x, top, x2, y2 - scroll, color);
  } else if (kind == "Rectangle") {
    const int w = Number(element, "width", 0), h = Number(element, "height", 0);
    if (Flag(element, "fill"))
      Display_FillRect(canvas, x, top, w, h, color);
    else
      Display_DrawRect(canvas, x, top, w, h, color);
  } else if (kind == "Circle") {
    const int r = Number(element, "radius", 0);
    if (Flag(element, "fill"))
      Display_FillCircle(canvas, x, top, r, color);
    else
      Display_DrawCircle(canvas, x, top, r, color);
  }
}

void DrawScrollBar(Display* canvas, int contentHeight, int scroll)
{
  for (int y = 0; y < kScreen; y += 2)
    Display_SetPixel(canvas, 127, y, Display_WHITE);
  const int thumb = std::max(4, 4096 / contentHeight);
  int position = std::max(0, static_cast<int>(static_cast<int64_t>(scroll) * kScreen / contentHeight));
  if (position + thumb > kScreen) position = kScreen - thumb;
  Display_FillRect(canvas, 126, position, 2, thumb, Display_WHITE);
}

// The value of n mod m in 0..m-1.
int Modulo(int n, int m) { return ((n % m) + m) % m; }

}  // namespace

void OledView_RenderPage(Display* canvas, const OledPage* page, int scroll, int focus, const OledViewContext* context)
{
  Display_Clear(canvas);
  const json_t* elements = json_object_get(page, "elements");
  size_t index;
  const json_t* element;
  json_array_foreach(elements, index, element) { DrawElement(canvas, element, scroll, context); }
  OledBox box;
  if (focus >= 0 && OledView_ElementBounds(page, focus, &box, context))
    Display_DrawRect(canvas, box.x - 1, box.y - scroll - 1, box.width + 2, box.height + 2, Display_INVERSE);
  const int height = OledView_ContentHeight(page, context);
  if (height > kScreen) DrawScrollBar(canvas, height, scroll);
}

void OledView_RenderHomepage(Display* canvas, const OledPage* const* pages, int count, int selected, int,
                             const OledViewContext* context)
{
  Display_Clear(canvas);
  const OledFont* font = Font(context, nullptr);
  if (count <= 0) {
    DrawText(canvas, 64, 28, "No pages", font, Display_ALIGN_CENTER, Display_WHITE);
    return;
  }
  const auto cellWidth = [&](const OledPage* page) {
    const json_t* icon = json_object_get(page, "icon");
    const int width = std::max(Number(icon, "w", 0), RawWidth(font, Text(page, "name")));
    return width <= 0 ? 8 : width;
  };
  // Cell offsets from the start of the row, gaps included.
  int64_t total = 0, selectedLeft = 0, selectedWidth = 0;
  for (int i = 0; i < count; ++i) {
    const int width = cellWidth(pages[i]);
    if (i == selected) {
      selectedLeft = total;
      selectedWidth = width;
    }
    total += width + (i + 1 < count ? 6 : 0);
  }
  int64_t x = (128 - total) / 2;
  if (total > 122) x = std::max<int64_t>(std::min<int64_t>(64 - (selectedLeft + selectedWidth / 2), 3), 125 - total);
  const int fontHeight = font ? OledFont_Height(font) : 8;
  for (int i = 0; i < count; ++i) {
    const OledPage* page = pages[i];
    const json_t* icon = json_object_get(page, "icon");
    const int width = cellWidth(page);
    const int iconHeight = json_is_object(icon) ? Number(icon, "h", 0) : 0;
    const int gap = json_is_object(icon) ? 2 : 0;
    const int cellHeight = iconHeight + gap + fontHeight;
    const int top = std::max(0, (kScreen - cellHeight) / 2);
    const int left = Clamp16(x);
    DrawIcon(canvas, left + (width - Number(icon, "w", 0)) / 2, top, icon, Display_WHITE);
    DrawText(canvas, left + width / 2, top + iconHeight + gap, Text(page, "name"), font, Display_ALIGN_CENTER,
             Display_WHITE);
    if (i == selected) Display_DrawRect(canvas, left - 1, top - 1, width + 2, cellHeight + 2, Display_INVERSE);
    x += width + 6;
  }
}

void OledView_RenderPinEntry(Display* canvas, const int* groups, int entered, int groupCount, int position,
                             const OledViewContext* context)
{
  Display_Clear(canvas);
  const OledFont* font = Font(context, nullptr);
  const int fontHeight = font ? OledFont_Height(font) : 8;
  char label[8];
  const int start = std::max(0, (132 - 28 * groupCount) / 2);
  for (int g = 0; g < groupCount; ++g) {
    const int x = start + 28 * g;
    if (g == entered)
      Display_DrawRect(canvas, x, 0, 24, 13, Display_WHITE);
    else
      Display_DrawHorizontalLine(canvas, x, 12, 24, Display_WHITE);
    if (g < entered) {
      std::snprintf(label, sizeof(label), "%02d", Modulo(groups[g], 100));
      DrawText(canvas, x + 12, (13 - fontHeight) / 2 - 1, label, font, Display_ALIGN_CENTER, Display_WHITE);
    }
  }
  Display_DrawHorizontalLine(canvas, 62, 15, 5, Display_WHITE);
  Display_DrawHorizontalLine(canvas, 63, 16, 3, Display_WHITE);
  Display_SetPixel(canvas, 64, 17, Display_WHITE);

  const int p = Modulo(position, OledView_DIAL_STEPS);
  const int v = ((p + 128) / 256) % 100;
  const auto reduce = [](int d) {
    while (d > OledView_DIAL_STEPS / 2)
      d -= OledView_DIAL_STEPS;
    while (d < -OledView_DIAL_STEPS / 2)
      d += OledView_DIAL_STEPS;
    return d;
  };
  bool previousVisible = false;
  int previousX = 0, previousY = 0;
  for (int k = -6; k <= 6; ++k) {
    const int d = reduce((2 * v + k) * 128 - p);
    const int dx = d * 26 / 256;
    const int x = 64 - dx, y = fontHeight + 32 + d * d / 16384;
    const bool visible = dx >= -63 && dx <= 63 && y < kScreen;
    if (visible) {
      Display_DrawVerticalLine(canvas, x, y, k % 2 == 0 ? 6 : 3, Display_WHITE);
      if (previousVisible) Display_DrawLine(canvas, previousX, previousY, x, y, Display_WHITE);
    }
    previousVisible = visible;
    previousX = x;
    previousY = y;
  }
  for (int k = -3; k <= 3; ++k) {
    const int r = Modulo(v + k, 100);
    const int d = reduce((256 * r - p + OledView_DIAL_STEPS) % OledView_DIAL_STEPS);
    const int dx = d * 26 / 256;
    const int y = 30 + d * d / 16384;
    if (dx < -74 || dx > 74 || y > kScreen) continue;
    std::snprintf(label, sizeof(label), "%02d", r);
    DrawText(canvas, 64 - dx, y, label, font, Display_ALIGN_CENTER, Display_WHITE);
  }
  const int w = font ? OledFont_TextWidth(font, "00", 2) : 12;
  Display_DrawRect(canvas, 62 - w / 2, 28, w + 4, fontHeight + 4, Display_WHITE);
}

int OledView_ContentHeight(const OledPage* page, const OledViewContext* context)
{
  int64_t height = OledView_DEFAULT_HEIGHT;
  const json_t* canvas = json_object_get(page, "canvas");
  if (json_is_object(canvas)) height = Number(canvas, "height", OledView_DEFAULT_HEIGHT);
  const json_t* elements = json_object_get(page, "elements");
  size_t index;
  const json_t* element;
  json_array_foreach(elements, index, element)
  {
    OledBox box;
    if (ElementBox(element, context, &box))
      height = std::max<int64_t>(height, static_cast<int64_t>(box.y) + box.height);
  }
  return static_cast<int>(height);
}

int OledView_FocusableCount(const OledPage* page)
{
  int count = 0;
  const json_t* elements = json_object_get(page, "elements");
  size_t index;
  const json_t* element;
  json_array_foreach(elements, index, element) { count += Focusable(element) ? 1 : 0; }
  return count;
}

int OledView_ElementBounds(const OledPage* page, int focus, OledBox* out, const OledViewContext* context)
{
  const json_t* element = FocusedElement(page, focus);
  return element && ElementBox(element, context, out) ? 1 : 0;
}

const char* OledView_FocusedLink(const OledPage* page, int focus)
{
  const json_t* element = FocusedElement(page, focus);
  const char* link = element ? Text(element, "link") : nullptr;
  return link && *link ? link : nullptr;
}
