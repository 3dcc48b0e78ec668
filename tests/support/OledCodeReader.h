// Reads the setup code off the panel's RAM as the bridge stand-in dumps it (8 pages of 132
// columns, bit 0 the top row; columns 2 to 129 are the canvas's x 0 to 127). The code screen
// is "SETUP CODE" on top and the code "XXXX-XXXX-XXXX-XXXX" below, on one line at y 31 or
// split at its middle dash into lines at y 21 and 41, each centred on x 64 in the 16-pixel
// font when it fits, else in the 8-pixel one. The reader renders candidates with the canvas
// and fonts of the program: per line it tries each left edge and font and grows the line
// character by character while the prefix, drawn from that edge, matches the dump's pixels;
// a line counts once its centred render matches its whole band, and the code only when the
// re-rendered screen equals the dump.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Libs/OwnerTrust/OwnerTrust_Passcode.h"
#include "Libs/Veltrum/Oled/Display.h"
#include "Libs/Veltrum/Oled/OledFont.h"

namespace vorn_test {

class OledCodeReader {
public:
  static constexpr int kPages = 8, kColumns = 132, kFirstColumn = 2, kWidth = 128, kHeight = 64;
  using Frame = std::array<uint8_t, Display_BUFFER>;  // the canvas's layout

  OledCodeReader() { Display_Initialize(kWidth, kHeight, NoUpdate, nullptr, &canvas_); }
  ~OledCodeReader() { Display_Dispose(canvas_); }
  OledCodeReader(const OledCodeReader&) = delete;
  OledCodeReader& operator=(const OledCodeReader&) = delete;

  // The canvas frame of a RAM dump; none when the dump has the wrong size.
  static std::optional<Frame> FromRam(std::string_view ram)
  {
    if (ram.size() != size_t(kPages * kColumns)) return std::nullopt;
    Frame frame{};
    for (int page = 0; page < kPages; ++page)
      for (int x = 0; x < kWidth; ++x)
        frame[size_t(page * kWidth + x)] = uint8_t(ram[size_t(page * kColumns + kFirstColumn + x)]);
    return frame;
  }
  // A canvas frame as the panel's RAM holds it (the hidden columns dark).
  static std::string ToRam(const uint8_t* frame)
  {
    std::string ram(size_t(kPages * kColumns), '\0');
    for (int page = 0; page < kPages; ++page)
      for (int x = 0; x < kWidth; ++x)
        ram[size_t(page * kColumns + kFirstColumn + x)] = char(frame[page * kWidth + x]);
    return ram;
  }

  // The code with its dashes, or "" when the dump shows no code screen exactly.
  std::string Read(std::string_view ram)
  {
    const std::optional<Frame> frame = FromRam(ram);
    if (!canvas_ || !frame) return "";
    // Split into two lines of "XXXX-XXXX", or one line of the whole code.
    const std::string first = ReadLine(*frame, 21, 16, 41, "XXXX-XXXX");
    const std::string second = first.empty() ? "" : ReadLine(*frame, 41, 41, kHeight, "XXXX-XXXX");
    if (!second.empty()) {
      const std::string code = first + "-" + second;
      if (Screen({{first, 21}, {second, 41}}) == *frame) return code;
    }
    const std::string whole = ReadLine(*frame, 31, 16, kHeight, "XXXX-XXXX-XXXX-XXXX");
    if (!whole.empty() && Screen({{whole, 31}}) == *frame) return whole;
    return "";
  }

private:
  struct Line {
    std::string text;
    int y;
  };

  static int NoUpdate(const uint8_t*, const uint8_t*, void*) { return 0; }

  static bool Lit(const Frame& frame, int x, int y) { return (frame[size_t(x + kWidth * (y / 8))] >> (y % 8)) & 1; }

  static bool Equal(const Frame& a, const Frame& b, int x0, int x1, int y0, int y1)
  {
    for (int x = std::max(x0, 0); x < std::min(x1, kWidth); ++x)
      for (int y = y0; y < y1; ++y)
        if (Lit(a, x, y) != Lit(b, x, y)) return false;
    return true;
  }

  // The font the screen uses for a line of text.
  const OledFont* FontFor(const std::string& text)
  {
    return Display_GetStringWidth(canvas_, text.c_str(), ArialMT_Plain_16) <= 124 ? ArialMT_Plain_16
                                                                                  : Monospaced_plain_8;
  }

  Frame Render(const std::function<void()>& draw)
  {
    Display_Clear(canvas_);
    draw();
    Frame frame{};
    std::memcpy(frame.data(), canvas_->buffer, frame.size());
    return frame;
  }

  Frame Screen(const std::vector<Line>& lines)
  {
    return Render([&] {
      Display_DrawString(canvas_, 64, 5, "SETUP CODE", Monospaced_plain_8, Display_ALIGN_CENTER, Display_WHITE);
      for (const Line& line : lines)
        Display_DrawString(canvas_, 64, line.y, line.text.c_str(), FontFor(line.text), Display_ALIGN_CENTER,
                           Display_WHITE);
    });
  }

  // The text of the line at y whose rows y0 to y1 match the dump; pattern: 'X' a code
  // character, anything else itself.
  std::string ReadLine(const Frame& frame, int y, int y0, int y1, std::string_view pattern)
  {
    for (const OledFont* font : {ArialMT_Plain_16, Monospaced_plain_8})
      for (int left = 0; left < kWidth; ++left) {
        std::string text;
        if (Grow(frame, font, left, y, y0, y1, pattern, &text)) return text;
      }
    return "";
  }

  // Depth first: each next character whose prefix, drawn from left, matches the dump there.
  bool Grow(const Frame& frame, const OledFont* font, int left, int y, int y0, int y1, std::string_view pattern,
            std::string* text)
  {
    if (text->size() == pattern.size()) {
      if (FontFor(*text) != font) return false;
      const Frame line =
          Render([&] { Display_DrawString(canvas_, 64, y, text->c_str(), font, Display_ALIGN_CENTER, Display_WHITE); });
      return Equal(line, frame, 0, kWidth, y0, y1);
    }
    const char wanted = pattern[text->size()];
    const std::string_view choices =
        wanted == 'X' ? std::string_view(OwnerTrust_Passcode_ALPHABET) : std::string_view(&pattern[text->size()], 1);
    for (const char c : choices) {
      text->push_back(c);
      const int width = Display_GetStringWidth(canvas_, text->c_str(), font);
      const Frame prefix =
          Render([&] { Display_DrawString(canvas_, left, y, text->c_str(), font, Display_ALIGN_LEFT, Display_WHITE); });
      // A line that would leave the screen is none of the screen's.
      if (left + width <= kWidth && Equal(prefix, frame, left, left + width, y0, y1) &&
          Grow(frame, font, left, y, y0, y1, pattern, text))
        return true;
      text->pop_back();
    }
    return false;
  }

  Display* canvas_ = nullptr;
};

}  // namespace vorn_test
