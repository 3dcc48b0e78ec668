// The canvas: primitives with clipping, text conversion, measuring and drawing with every
// alignment, the built-in fonts and the font check, and dirty chunks on update.
#include "Libs/Veltrum/Oled/Display.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "OledTestFonts.h"

namespace {

using Pixels = std::set<std::pair<int, int>>;

class CanvasTest : public ::testing::Test {
protected:
  Display* canvas_ = nullptr;
  std::vector<std::vector<uint8_t>> sent_;  // dirty flags of each update
  int updateResult_ = 0;

  void SetUp() override { ASSERT_EQ(Display_Initialize(128, 64, OnUpdate, this, &canvas_), 0); }
  void TearDown() override { Display_Dispose(canvas_); }
  static int OnUpdate(const uint8_t*, const uint8_t* dirty, void* user)
  {
    auto* self = static_cast<CanvasTest*>(user);
    self->sent_.emplace_back(dirty, dirty + 64);
    return self->updateResult_;
  }
  bool Lit(int x, int y) const { return (canvas_->buffer[x + 128 * (y / 8)] >> (y % 8)) & 1; }
  Pixels LitPixels() const
  {
    Pixels out;
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 128; ++x)
        if (Lit(x, y)) out.insert({x, y});
    return out;
  }
  static Pixels Rect(int x0, int y0, int x1, int y1)  // inclusive
  {
    Pixels out;
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x)
        out.insert({x, y});
    return out;
  }
  static int Count(const std::vector<uint8_t>& flags)
  {
    int n = 0;
    for (uint8_t f : flags)
      n += f;
    return n;
  }
};

TEST_F(CanvasTest, PixelsOutsideTheCanvasAreIgnoredAndColoursLightClearOrInvert)
{
  Display_SetPixel(canvas_, 128, 0, 0);
  Display_SetPixel(canvas_, 0, 64, 0);
  Display_SetPixel(canvas_, -1, 3, 0);
  EXPECT_TRUE(LitPixels().empty());
  Display_SetPixel(canvas_, 127, 63, 0);
  EXPECT_EQ(canvas_->buffer[1023], 0x80);
  const struct {
    int color;
    uint8_t before, after;
  } cases[] = {{0, 0x00, 0x04}, {0, 0x04, 0x04}, {1, 0xFF, 0xFB}, {2, 0x04, 0x00},
               {2, 0x00, 0x04}, {3, 0x00, 0x00}, {-1, 0xFF, 0xFF}};
  for (const auto& c : cases) {
    canvas_->buffer[5] = c.before;
    Display_SetPixel(canvas_, 5, 2, c.color);
    EXPECT_EQ(canvas_->buffer[5], c.after) << c.color;
  }
}

TEST_F(CanvasTest, LinesAreClippedAtEveryEdge)
{
  const struct {
    bool horizontal;
    int x, y, length;
    Pixels expected;
  } cases[] = {
      {true, -5, 3, 10, Rect(0, 3, 4, 3)},
      {true, 120, 0, 20, Rect(120, 0, 127, 0)},
      {true, 0, -1, 50, {}},
      {true, 0, 64, 50, {}},
      {true, 10, 5, 0, {}},
      {true, 10, 5, -4, {}},
      {false, 7, -3, 5, Rect(7, 0, 7, 1)},
      {false, 7, 60, 10, Rect(7, 60, 7, 63)},
      {false, 128, 0, 10, {}},
      {false, 3, 5, 20, Rect(3, 5, 3, 24)},  // two whole-page bytes in between
      {true, -32768, 9, 65535, Rect(0, 9, 127, 9)},
  };
  for (const auto& c : cases) {
    Display_Clear(canvas_);
    if (c.horizontal)
      Display_DrawHorizontalLine(canvas_, c.x, c.y, c.length, 0);
    else
      Display_DrawVerticalLine(canvas_, c.x, c.y, c.length, 0);
    EXPECT_EQ(LitPixels(), c.expected) << c.x << "," << c.y << " " << c.length;
  }
}

TEST_F(CanvasTest, AVerticalLineInvertsExactlyItsOwnPixels)
{
  for (int y = 0; y < 64; y += 3)
    Display_SetPixel(canvas_, 9, y, 0);
  Pixels before = LitPixels();
  Display_DrawVerticalLine(canvas_, 9, 2, 29, 2);
  for (int y = 2; y < 31; ++y) {
    const auto it = before.find({9, y});
    if (it != before.end())
      before.erase(it);
    else
      before.insert({9, y});
  }
  EXPECT_EQ(LitPixels(), before);
}

TEST_F(CanvasTest, RectanglesOutlinedAndFilled)
{
  Display_DrawRect(canvas_, 10, 10, 5, 4, 2);
  Pixels outline = Rect(10, 10, 14, 13);
  for (const auto& p : Rect(11, 11, 13, 12))
    outline.erase(p);
  for (const auto& corner : Pixels{{10, 10}, {14, 10}, {10, 13}, {14, 13}})
    outline.erase(corner);  // drawn twice in colour 2: dark
  EXPECT_EQ(LitPixels(), outline);

  Display_Clear(canvas_);
  Display_FillRect(canvas_, -2, 60, 4, 10, 0);
  EXPECT_EQ(LitPixels(), Rect(0, 60, 1, 63));
}

TEST_F(CanvasTest, LinesStepAlongTheLongerAxisWithBothEnds)
{
  const struct {
    int x0, y0, x1, y1;
    Pixels expected;
  } cases[] = {
      {0, 0, 4, 2, {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}}},
      {4, 2, 0, 0, {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}}},
      {1, 1, 2, 5, {{1, 1}, {1, 2}, {1, 3}, {2, 4}, {2, 5}}},
      {3, 3, 3, 3, {{3, 3}}},
      {-2, 0, 2, 0, {{0, 0}, {1, 0}, {2, 0}}},
  };
  for (const auto& c : cases) {
    Display_Clear(canvas_);
    Display_DrawLine(canvas_, c.x0, c.y0, c.x1, c.y1, 0);
    EXPECT_EQ(LitPixels(), c.expected) << c.x0 << "," << c.y0 << "-" << c.x1 << "," << c.y1;
  }
}

TEST_F(CanvasTest, CirclesByTheMidpointSteps)
{
  Display_DrawCircle(canvas_, 10, 10, 3, 0);
  const Pixels ring{{13, 10}, {7, 10}, {10, 13}, {10, 7}, {11, 13}, {9, 13}, {11, 7}, {9, 7},
                    {13, 11}, {7, 11}, {13, 9},  {7, 9},  {12, 12}, {8, 12}, {12, 8}, {8, 8}};
  EXPECT_EQ(LitPixels(), ring);

  Display_Clear(canvas_);
  Display_FillCircle(canvas_, 10, 10, 3, 0);
  // Each line 2r long from cx - r: one pixel short on the right.
  Pixels disc = Rect(9, 7, 10, 7);
  disc.merge(Rect(8, 8, 11, 8));
  disc.merge(Rect(7, 9, 12, 11));
  disc.merge(Rect(8, 12, 11, 12));
  disc.merge(Rect(9, 13, 10, 13));
  EXPECT_EQ(LitPixels(), disc);

  Display_Clear(canvas_);
  Display_DrawCircleQuads(canvas_, 10, 10, 3, 1, 0);  // upper right only, no axis points
  for (const auto& [x, y] : LitPixels()) {
    EXPECT_GT(x, 10);
    EXPECT_LT(y, 10);
  }
  Display_Clear(canvas_);
  Display_DrawCircleQuads(canvas_, 10, 10, 3, 1 | 2 | 4 | 8, 0);
  EXPECT_EQ(LitPixels(), ring);
}

TEST_F(CanvasTest, ProgressBarFillsItsShareOfTheInside)
{
  Display_DrawProgressBar(canvas_, 0, 0, 100, 10, 50, 0);
  EXPECT_TRUE(Lit(5, 0));  // top edge
  // The bar: (100 - 10 + 1) x 50 / 100 = 45 wide from x + r + 1, its end cap of radius 3 at 50.
  EXPECT_TRUE(Lit(30, 4));
  EXPECT_TRUE(Lit(52, 5));
  EXPECT_FALSE(Lit(60, 5));
  Display_Clear(canvas_);
  Display_DrawProgressBar(canvas_, 0, 0, 100, 10, 250, 0);  // clamped to 100
  EXPECT_TRUE(Lit(90, 5));
}

TEST_F(CanvasTest, XbmBitsSetPixelsLeftmostBitFirst)
{
  const uint8_t bits[] = {0x81, 0x01, 0x02, 0x00};  // 9 x 2
  Display_DrawXbm(canvas_, 3, 4, 9, 2, bits, 0);
  EXPECT_EQ(LitPixels(), (Pixels{{3, 4}, {10, 4}, {11, 4}, {4, 5}}));
}

TEST_F(CanvasTest, Utf8IsConvertedIntoTheFontCodes)
{
  const std::vector<uint8_t> font = vorn_test::CodeWidthFont();
  const struct {
    const char* text;
    int width;
  } cases[] = {
      {"A", 0x41},
      {"\xC3\x84", 0xC4},
      {"\xC2\xB0", 0xB0},
      {"\xE2\x82\xAC", 0x80},
      {"\xE2\x80\x93", 0},  // any other three-byte sequence
      {"\xF0\x9F\x98\x80", 0},
      {"a\nbc", 0x62 + 0x63},
  };
  for (const auto& c : cases) {
    Display_GetStringWidth(canvas_, "x", font.data());  // forget the previous byte
    EXPECT_EQ(Display_GetStringWidth(canvas_, c.text, font.data()), c.width) << c.text;
  }
  // The previous byte is remembered across strings until a byte below 0x80.
  Display_GetStringWidth(canvas_, "\xC3", font.data());
  EXPECT_EQ(Display_GetStringWidth(canvas_, "\xA9", font.data()), 0xE9);
  EXPECT_EQ(Display_GetStringWidth(canvas_, std::string(2048, 'a').c_str(), font.data()), 0);
}

TEST_F(CanvasTest, TheBuiltInFontsPassTheFontCheckWithTheirHeadersAndWidths)
{
  const struct {
    const OledFont* font;
    size_t length;
    uint8_t widest, height;
    int withoutBitmap;
  } fonts[] = {{Monospaced_plain_8, Monospaced_plain_8_Length, 5, 10, 2},
               {ArialMT_Plain_16, ArialMT_Plain_16_Length, 16, 19, 35}};
  for (const auto& f : fonts) {
    EXPECT_EQ(OledFont_Check(f.font, f.length), OledFont_OK);
    EXPECT_EQ(f.font[0], f.widest);
    EXPECT_EQ(f.font[1], f.height);
    EXPECT_EQ(f.font[2], 32);
    EXPECT_EQ(f.font[3], 224);
    int withoutBitmap = 0;
    for (int code = 32; code < 256; ++code) {
      OledFontGlyph glyph;
      ASSERT_TRUE(OledFont_Glyph(f.font, static_cast<uint8_t>(code), &glyph));
      withoutBitmap += glyph.offset == OledFont_NO_BITMAP;
      EXPECT_LE(glyph.advance, f.widest);
      if (f.font == Monospaced_plain_8) {
        EXPECT_EQ(glyph.advance, 5) << code;
      }
    }
    EXPECT_EQ(withoutBitmap, f.withoutBitmap);
  }
  const struct {
    const char* text;
    const OledFont* font;
    int width;
  } widths[] = {{"SETUP CODE", Monospaced_plain_8, 50},
                {"\xC3\xA9\xE2\x82\xAC", Monospaced_plain_8, 10},
                {" ", ArialMT_Plain_16, 4},
                {"-", ArialMT_Plain_16, 5},
                {"0123456789", ArialMT_Plain_16, 90},
                {"A", ArialMT_Plain_16, 11}};
  for (const auto& w : widths)
    EXPECT_EQ(Display_GetStringWidth(canvas_, w.text, w.font), w.width) << w.text;
}

TEST_F(CanvasTest, TheFontCheckFindsEveryPartOutsideTheBytes)
{
  std::vector<uint8_t> good = vorn_test::BlockFont(10, 3, 4, 32, 3);
  ASSERT_EQ(OledFont_Check(good.data(), good.size()), OledFont_OK);
  const auto with = [&](size_t at, uint8_t value) {
    std::vector<uint8_t> f = good;
    f[at] = value;
    return f;
  };
  const struct {
    std::vector<uint8_t> font;
    size_t length;
    int result;
  } cases[] = {
      {good, 3, OledFont_NO_HEADER},
      {with(3, 0), good.size(), OledFont_NO_CHARACTERS},
      {with(1, 0), good.size(), OledFont_BAD_HEIGHT},
      {with(1, 65), good.size(), OledFont_BAD_HEIGHT},
      {with(3, 200), good.size(), OledFont_TABLE_OUTSIDE},
      {good, good.size() - 1, OledFont_BITMAP_OUTSIDE},
      {with(4 + 4 * 2 + 1, 1), good.size(), OledFont_BITMAP_OUTSIDE},     // offset 1: one byte too far
      {with(4 + 4 * 1 + 2, 0), good.size(), OledFont_BITMAP_OUTSIDE},     // size 0: advance 4 x 2 rows
      {with(4 + 4 * 1 + 0, 0xFF), good.size(), OledFont_BITMAP_OUTSIDE},  // offset 0xFF00
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(OledFont_Check(cases[i].font.data(), cases[i].length), cases[i].result) << i;
  std::vector<uint8_t> none = with(4 + 4 * 1 + 0, 0xFF);
  none[4 + 4 * 1 + 1] = 0xFF;  // 0xFFFF: no bitmap, nothing to check
  EXPECT_EQ(OledFont_Check(none.data(), none.size()), OledFont_OK);
}

TEST_F(CanvasTest, TextAlignments)
{
  const std::vector<uint8_t> font = vorn_test::BlockFont(10, 3, 4);
  const struct {
    int align, x, y;
    Pixels expected;
  } cases[] = {
      {Display_ALIGN_LEFT, 10, 5, Rect(10, 5, 12, 14)},
      {Display_ALIGN_RIGHT, 10, 5, Rect(6, 5, 8, 14)},
      {Display_ALIGN_CENTER, 10, 5, Rect(8, 5, 10, 14)},
      {Display_ALIGN_CENTER_BOTH, 10, 5, Rect(8, 0, 10, 9)},
      {7, 10, 5, Rect(10, 5, 12, 14)},
  };
  for (const auto& c : cases) {
    Display_Clear(canvas_);
    Display_DrawString(canvas_, c.x, c.y, "A", font.data(), c.align, 0);
    EXPECT_EQ(LitPixels(), c.expected) << c.align;
  }
}

TEST_F(CanvasTest, CentreBothSpreadsLinesAroundY)
{
  const std::vector<uint8_t> font = vorn_test::BlockFont(10, 3, 4);
  Display_DrawString(canvas_, 20, 32, "A\nB", font.data(), Display_ALIGN_CENTER_BOTH, 0);
  Pixels expected = Rect(18, 22, 20, 31);  // centre 27: 5 above y
  expected.merge(Rect(18, 32, 20, 41));    // centre 37: 5 below y
  EXPECT_EQ(LitPixels(), expected);

  Display_Clear(canvas_);  // consecutive breaks give no empty line
  Display_DrawString(canvas_, 0, 0, "\nA\n\nB", font.data(), Display_ALIGN_LEFT, 0);
  expected = Rect(0, 0, 2, 9);
  expected.merge(Rect(0, 10, 2, 19));
  EXPECT_EQ(LitPixels(), expected);
}

TEST_F(CanvasTest, GlyphsAreClippedPixelByPixel)
{
  const std::vector<uint8_t> font = vorn_test::BlockFont(10, 3, 4);
  const struct {
    int x, y;
    Pixels expected;
  } cases[] = {
      {-2, 10, Rect(0, 10, 0, 19)}, {126, 10, Rect(126, 10, 127, 19)},
      {0, -3, Rect(0, 0, 2, 6)},  // the rows below the top edge show
      {0, 58, Rect(0, 58, 2, 63)},  {0, -10, {}},
  };
  for (const auto& c : cases) {
    Display_Clear(canvas_);
    Display_DrawString(canvas_, c.x, c.y, "A", font.data(), Display_ALIGN_LEFT, 0);
    EXPECT_EQ(LitPixels(), c.expected) << c.x << "," << c.y;
  }
}

TEST_F(CanvasTest, ThePenWrapsAt256Pixels)
{
  const std::vector<uint8_t> font = vorn_test::BlockFont(8, 1, 128);
  Display_DrawString(canvas_, 0, 0, "ABC", font.data(), Display_ALIGN_LEFT, 2);
  // A at 0, B at 128 (outside), C at 256 wraps to 0 and inverts A back.
  EXPECT_TRUE(LitPixels().empty());
  Display_DrawString(canvas_, 0, 0, std::string(2048, 'A').c_str(), font.data(), Display_ALIGN_LEFT, 0);
  EXPECT_TRUE(LitPixels().empty());
}

TEST_F(CanvasTest, WordWrapBreaksAtSpacesAndDashes)
{
  const std::vector<uint8_t> font = vorn_test::BlockFont(8, 1, 2);
  Display_DrawStringMaxWidth(canvas_, 0, 0, 10, "aa bb-cc", font.data(), Display_ALIGN_LEFT, 0);
  EXPECT_TRUE(Lit(0, 0) && Lit(2, 0) && !Lit(4, 0));     // "aa"
  EXPECT_TRUE(Lit(0, 8) && Lit(2, 8) && !Lit(4, 8));     // "bb": the line ends before the dash
  EXPECT_TRUE(Lit(0, 16) && Lit(2, 16) && !Lit(4, 16));  // "cc"
}

TEST_F(CanvasTest, UpdatesSendEverythingFourTimesThenOnlyChangedChunks)
{
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(Display_Update(canvas_, 0), 0);
  ASSERT_EQ(sent_.size(), 4u);
  for (const auto& flags : sent_)
    EXPECT_EQ(Count(flags), 64);
  EXPECT_EQ(Display_Update(canvas_, 0), 1);
  EXPECT_EQ(sent_.size(), 4u);

  Display_SetPixel(canvas_, 17, 9, 0);    // page 1, chunk 1
  Display_SetPixel(canvas_, 127, 63, 0);  // page 7, chunk 7
  ASSERT_EQ(Display_Update(canvas_, 0), 0);
  std::vector<uint8_t> expected(64, 0);
  expected[1 * 8 + 1] = expected[7 * 8 + 7] = 1;
  EXPECT_EQ(sent_.back(), expected);

  // A refused update keeps the shadow: the same chunks are dirty next time.
  Display_SetPixel(canvas_, 0, 0, 0);
  updateResult_ = 1;
  EXPECT_EQ(Display_Update(canvas_, 0), 1);
  updateResult_ = 0;
  EXPECT_EQ(Display_Update(canvas_, 0), 0);
  EXPECT_EQ(Count(sent_.back()), 1);
  EXPECT_EQ(Display_Update(canvas_, 1), 0);
  EXPECT_EQ(Count(sent_.back()), 64);

  // Every 100th update sends everything.
  while (canvas_->updateCount < 100) {
    Display_SetPixel(canvas_, 50, 50, 2);
    ASSERT_EQ(Display_Update(canvas_, 0), 0);
    ASSERT_EQ(Count(sent_.back()), 1);
  }
  EXPECT_EQ(Display_Update(canvas_, 0), 0);
  EXPECT_EQ(Count(sent_.back()), 64);

  Display_Invalidate(canvas_);
  const size_t before = sent_.size();
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(Display_Update(canvas_, 0), 0);
  EXPECT_EQ(sent_.size(), before + 4);
  EXPECT_EQ(Count(sent_.back()), 64);
  EXPECT_EQ(Display_Update(canvas_, 0), 1);
}

TEST_F(CanvasTest, ACanvasLargerThanTheBufferIsRefused)
{
  Display* big = nullptr;
  EXPECT_EQ(Display_Initialize(128, 72, nullptr, nullptr, &big), -2);
  EXPECT_EQ(big, nullptr);
}

}  // namespace
