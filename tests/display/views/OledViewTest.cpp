// The views: element boxes, content height and scroll bar, focus, values, icons, the
// homepage grid and the PIN dial; and page documents that say too much.
#include "Libs/Veltrum/Oled/OledView.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "OledTestFonts.h"
#include "TestSupport.h"

namespace {

// Fonts: "block" (10 rows, 3-pixel glyphs advanced by 4) for every name.
struct Fixture {
  std::vector<uint8_t> block = vorn_test::BlockFont(10, 3, 4);
  std::map<std::string, OledPointValue> points;

  static const OledFont* Font(const char*, void* user) { return static_cast<Fixture*>(user)->block.data(); }
  static int Point(const char* address, OledPointValue* out, void* user)
  {
    auto& points = static_cast<Fixture*>(user)->points;
    const auto it = points.find(address);
    if (it == points.end()) return 0;
    *out = it->second;
    return 1;
  }
};

OledPointValue Number(double v, const char* unit = nullptr)
{
  OledPointValue p{};
  p.kind = OledPointValue_NUMBER;
  p.number = v;
  p.unit = unit;
  return p;
}

OledPointValue Boolean(bool v)
{
  OledPointValue p{};
  p.kind = OledPointValue_BOOLEAN;
  p.boolean = v;
  return p;
}

class ViewTest : public ::testing::Test {
protected:
  Fixture fixture_;
  OledViewContext context_{Fixture::Font, Fixture::Point, &fixture_};
  OledViewContext noFonts_{nullptr, Fixture::Point, &fixture_};
  Display* canvas_ = nullptr;
  std::vector<json_t*> documents_;

  void SetUp() override { ASSERT_EQ(Display_Initialize(128, 64, nullptr, nullptr, &canvas_), 0); }
  void TearDown() override
  {
    for (json_t* d : documents_)
      json_decref(d);
    Display_Dispose(canvas_);
  }
  json_t* Page(const std::string& text)
  {
    json_error_t error;
    json_t* page = json_loads(text.c_str(), 0, &error);
    EXPECT_NE(page, nullptr) << error.text << ": " << text;
    documents_.push_back(page);
    return page;
  }
  json_t* Elements(const std::string& elements) { return Page(R"({"id":"p","elements":[)" + elements + "]}"); }
  bool Lit(int x, int y) const { return (canvas_->buffer[x + 128 * (y / 8)] >> (y % 8)) & 1; }
  int LitCount() const
  {
    int n = 0;
    for (int i = 0; i < 1024; ++i)
      n += __builtin_popcount(canvas_->buffer[i]);
    return n;
  }
  // The lit columns of a row, as a text of "x" per lit pixel position.
  std::vector<int> Columns(int y) const
  {
    std::vector<int> out;
    for (int x = 0; x < 128; ++x)
      if (Lit(x, y)) out.push_back(x);
    return out;
  }
};

TEST_F(ViewTest, ElementBoxesByTheFirstLetterOfTheType)
{
  fixture_.points["d.v"] = Number(12.5);
  const struct {
    const char* element;
    OledBox box;
  } cases[] = {
      {R"({"type":"Button","x":3,"y":4,"width":20,"height":9,"link":"q"})", {3, 4, 20, 9}},
      {R"({"type":"Rectangle","x":3,"y":4,"width":20,"link":"q"})", {3, 4, 20, 0}},
      {R"({"type":"Circle","x":30,"y":20,"radius":5,"link":"q"})", {25, 15, 10, 10}},
      {R"({"type":"Icon","x":1,"y":2,"icon":{"w":16,"h":8},"link":"q"})", {1, 2, 16, 8}},
      {R"({"type":"Led","x":10,"y":10,"link":"q"})", {6, 6, 8, 8}},
      {R"({"type":"Line","x":10,"y":10,"x2":4,"y2":30,"link":"q"})", {4, 10, 7, 21}},
      {R"({"type":"Text","x":64,"y":5,"text":"abc","align":"center","link":"q"})", {58, 5, 12, 10}},
      {R"({"type":"Text","x":64,"y":5,"text":"abc","align":"right","link":"q"})", {52, 5, 12, 10}},
      {R"({"type":"Value","x":0,"y":0,"point":"d.v","decimals":1,"link":"q"})", {0, 0, 16, 10}},
  };
  for (const auto& c : cases) {
    OledBox box{};
    ASSERT_EQ(OledView_ElementBounds(Elements(c.element), 0, &box, &context_), 1) << c.element;
    EXPECT_EQ(std::vector<int>({box.x, box.y, box.width, box.height}),
              std::vector<int>({c.box.x, c.box.y, c.box.width, c.box.height}))
        << c.element;
  }
  // Without a font: 6 pixels per byte, 8 rows.
  OledBox box{};
  ASSERT_EQ(OledView_ElementBounds(Elements(R"({"type":"Text","text":"abc","link":"q"})"), 0, &box, &noFonts_), 1);
  EXPECT_EQ(box.width, 18);
  EXPECT_EQ(box.height, 8);
  EXPECT_EQ(OledView_ElementBounds(Elements(R"({"type":"Zebra","link":"q"})"), 0, &box, &context_), 0);
  EXPECT_EQ(OledView_ElementBounds(Elements(R"({"type":"Button"})"), -1, &box, &context_), 0);
}

TEST_F(ViewTest, FocusableElementsAndTheirLinks)
{
  json_t* page = Elements(R"({"type":"Text","text":"a"},{"type":"Button","link":""},{"type":"Text","link":"x"},)"
                          R"({"link":"no type"},{"type":"Circle","link":"y"})");
  EXPECT_EQ(OledView_FocusableCount(page), 3);
  EXPECT_EQ(OledView_FocusedLink(page, 0), nullptr);  // a button without a link
  EXPECT_STREQ(OledView_FocusedLink(page, 1), "x");
  EXPECT_STREQ(OledView_FocusedLink(page, 2), "y");
  EXPECT_EQ(OledView_FocusedLink(page, 3), nullptr);
  EXPECT_EQ(OledView_FocusedLink(page, -1), nullptr);
}

TEST_F(ViewTest, ContentHeightAndTheScrollBar)
{
  json_t* small = Elements(R"({"type":"Rectangle","x":0,"y":10,"width":10,"height":20})");
  EXPECT_EQ(OledView_ContentHeight(small, &context_), 64);
  OledView_RenderPage(canvas_, small, 0, -1, &context_);
  EXPECT_FALSE(Lit(127, 0));

  json_t* tall = Elements(R"({"type":"Rectangle","x":0,"y":90,"width":10,"height":10})");
  EXPECT_EQ(OledView_ContentHeight(tall, &context_), 100);
  EXPECT_EQ(OledView_ContentHeight(Page(R"({"id":"p","canvas":{"height":150}})"), &context_), 150);
  OledView_RenderPage(canvas_, tall, 0, -1, &context_);
  // Dotted track in column 127, a 40-pixel thumb (4096 / 100) at the top in 126 and 127.
  for (int y = 40; y < 64; ++y)
    EXPECT_EQ(Lit(127, y), y % 2 == 0) << y;
  for (int y = 0; y < 40; ++y)
    EXPECT_TRUE(Lit(126, y) && Lit(127, y)) << y;
  EXPECT_FALSE(Lit(126, 40));
  OledView_RenderPage(canvas_, tall, 36, -1, &context_);  // 36 x 64 / 100 = 23
  EXPECT_TRUE(Lit(126, 23) && Lit(126, 62));
  EXPECT_FALSE(Lit(126, 22) || Lit(126, 63));
  OledView_RenderPage(canvas_, tall, 40, -1, &context_);  // 25 + 40 passes the bottom: moved up to 24
  EXPECT_TRUE(Lit(126, 24) && Lit(126, 63));
  EXPECT_FALSE(Lit(126, 23));
}

TEST_F(ViewTest, TheFocusBoxFramesTheFocusedElementInInverse)
{
  json_t* page = Elements(R"({"type":"Text","x":64,"y":20,"text":"abc","align":"center","link":"q"})");
  OledView_RenderPage(canvas_, page, 0, 0, &context_);
  // Text 12 wide from 58; the box one pixel outside it (its corners inverted twice).
  EXPECT_TRUE(Lit(60, 19) && Lit(57, 25) && Lit(70, 25) && Lit(64, 30));
  EXPECT_FALSE(Lit(57, 19) || Lit(56, 25));
  EXPECT_TRUE(Lit(58, 20));                              // the first glyph
  OledView_RenderPage(canvas_, page, 10, 0, &context_);  // scrolled: both move up
  EXPECT_TRUE(Lit(60, 9) && Lit(58, 10));
}

TEST_F(ViewTest, ValuesFormattedByTheirKind)
{
  fixture_.points["d.zero"] = Number(0);
  fixture_.points["d.neg"] = Number(-2.25, "kW");
  fixture_.points["d.flag"] = Boolean(true);
  OledPointValue text{};
  text.kind = OledPointValue_TEXT;
  std::strcpy(text.text, "hello");
  fixture_.points["d.text"] = text;
  const struct {
    const char* element;
    int width;  // characters of 4 pixels
  } cases[] = {
      {R"("point":"d.missing","placeholder":"n/a")", 3},
      {R"("point":"d.missing")", 2},  // "--"
      {R"("point":"","placeholder":"")", 2},
      {R"("point":"d.zero","decimals":1,"showSign":true)", 4},                 // "+0.0"
      {R"("point":"d.neg","decimals":1,"showSign":true,"showUnit":true)", 6},  // "-2.2kW" (or -2.3)
      {R"("point":"d.neg","decimals":-3)", 2},                                 // "-2"
      {R"("point":"d.flag","decimals":3)", 4},                                 // "true"
      {R"("point":"d.text")", 5},
  };
  for (const auto& c : cases) {
    OledBox box{};
    const std::string element = std::string(R"({"type":"Value","link":"q",)") + c.element + "}";
    ASSERT_EQ(OledView_ElementBounds(Elements(element), 0, &box, &context_), 1);
    EXPECT_EQ(box.width, 4 * c.width) << element;
  }
}

TEST_F(ViewTest, LedsAreFilledWhenTheirPointIsOn)
{
  fixture_.points["d.on"] = Number(3);
  fixture_.points["d.off"] = Boolean(false);
  OledView_RenderPage(canvas_, Elements(R"({"type":"Led","x":20,"y":20,"point":"d.on","radius":4})"), 0, -1, &context_);
  EXPECT_TRUE(Lit(20, 20));
  OledView_RenderPage(canvas_, Elements(R"({"type":"Led","x":20,"y":20,"point":"d.off"})"), 0, -1, &context_);
  EXPECT_FALSE(Lit(20, 20));
  EXPECT_TRUE(Lit(24, 20));
  OledView_RenderPage(canvas_, Elements(R"({"type":"Led","x":20,"y":20,"radius":0})"), 0, -1, &context_);
  EXPECT_TRUE(Lit(21, 20));  // radius at least 1
}

TEST_F(ViewTest, IconsAreDrawnOnlyWhenTheirBitsDecodeToExactlyTheNeededBytes)
{
  // 8 x 2: two bytes 0xFF 0x81 are "/4E=".
  const struct {
    const char* xbm;
    bool drawn;
  } cases[] = {
      {"/4E=", true},      {"/4E", true}, {" /4\nE", true}, {"/w==", false},  // one byte too few
      {"/4EA", false},                                                        // three bytes
      {"/4EAAA==", false},                                                    // three bytes: one too many
      {"/4E*", false},     {"", false},
  };
  for (const auto& c : cases) {
    const std::string element =
        std::string(R"({"type":"Icon","x":5,"y":5,"icon":{"w":8,"h":2,"xbm":")") + c.xbm + R"("}})";
    std::string escaped;
    for (char ch : element)
      escaped += ch == '\n' ? std::string("\\n") : std::string(1, ch);
    OledView_RenderPage(canvas_, Elements(escaped), 0, -1, &context_);
    EXPECT_EQ(LitCount(), c.drawn ? 10 : 0) << c.xbm;
  }
  OledView_RenderPage(canvas_, Elements(R"({"type":"Icon","icon":{"w":72,"h":57,"xbm":"AAAA"}})"), 0, -1, &context_);
  EXPECT_EQ(LitCount(), 0);  // 9 x 57 = 513 bytes needed: over 512
}

TEST_F(ViewTest, LinesShapesAndColours)
{
  OledView_RenderPage(canvas_,
                      Elements(R"({"type":"Rectangle","x":0,"y":0,"width":10,"height":10,"fill":true},)"
                               R"({"type":"Line","x":5,"y":5,"x2":20},)"
                               R"({"type":"Line","x":30,"y":12,"y2":2,"color":"inverse"},)"
                               R"({"type":"Circle","x":50,"y":30,"radius":3,"fill":true,"color":"black"})"),
                      0, -1, &context_);
  EXPECT_EQ(Columns(5),
            (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 30}));
  for (int y = 2; y <= 12; ++y)
    EXPECT_TRUE(Lit(30, y));
}

TEST_F(ViewTest, HomepageCellsAreCentredAndTheSelectedOneFramed)
{
  OledView_RenderHomepage(canvas_, nullptr, 0, 0, 0, &context_);
  EXPECT_EQ(Columns(28).front(), 64 - 16);  // "No pages": 32 pixels centred on 64
  const OledPage* one[] = {Page(R"({"id":"a","icon":{"w":30,"h":10},"name":"ab"})")};
  OledView_RenderHomepage(canvas_, one, 1, 0, 0, &context_);
  // Width 30 starts at 49; cell height 10 + 2 + 10 = 22 from row 21; frame one pixel outside.
  EXPECT_TRUE(Lit(50, 20) && Lit(48, 30) && Lit(79, 30) && Lit(50, 43));
  EXPECT_FALSE(Lit(47, 30));
  EXPECT_TRUE(Lit(60, 33));  // name "ab" (8 wide) centred on 64 from row 33

  // Wide rows centre the selected cell, within [125 - W, 3].
  std::vector<json_t*> many;
  for (int i = 0; i < 6; ++i)
    many.push_back(Page(R"({"id":"x","icon":{"w":40,"h":10}})"));
  std::vector<const OledPage*> pages(many.begin(), many.end());
  OledView_RenderHomepage(canvas_, pages.data(), 6, 0, 0, &context_);
  EXPECT_TRUE(Lit(2, 26));  // first cell at 3: its frame at 2
  OledView_RenderHomepage(canvas_, pages.data(), 6, 3, 0, &context_);
  EXPECT_TRUE(Lit(43, 26));  // 64 - (138 + 20) = -94: its frame at 44 - 1
  OledView_RenderHomepage(canvas_, pages.data(), 6, 5, 0, &context_);
  EXPECT_TRUE(Lit(84, 26));  // not less than 125 - 270 = -145: cell 5 at -145 + 230 = 85
}

TEST_F(ViewTest, ThePinDialAtZero)
{
  const int groups[4] = {12, 0, 0, 0};
  OledView_RenderPinEntry(canvas_, groups, 1, 4, 0, &context_);
  // Group boxes at 10, 38, 66, 94: group 1 is being entered (a box), the others underlined.
  EXPECT_TRUE(Lit(38, 0) && Lit(61, 12) && Lit(38, 12));
  EXPECT_TRUE(Lit(10, 12) && Lit(33, 12) && !Lit(10, 0));
  EXPECT_TRUE(Lit(18, 0));                                 // "12" centred on 22 at row (13 - 10) / 2 - 1 = 0: from 18
  EXPECT_TRUE(Lit(64, 17) && Lit(62, 15) && Lit(66, 15));  // pointer
  // Labels on the parabola: 00 at 64 (row 30), 01 at 38 and 99 at 90 (row 34), 02 at 12 and
  // 98 at 116 (row 46); 03 and 97 are beyond the visible range.
  const struct {
    int centre, row;
  } labels[] = {{64, 30}, {38, 34}, {90, 34}, {12, 46}, {116, 46}};
  for (const auto& l : labels) {
    EXPECT_TRUE(Lit(l.centre - 4, l.row) && Lit(l.centre, l.row)) << l.centre;
    EXPECT_FALSE(Lit(l.centre - 5, l.row)) << l.centre;
  }
  // The frame around the centre label: w = 8, from 58, 12 + 2 wide... rows 28 to 41.
  EXPECT_TRUE(Lit(58, 28) && Lit(69, 28) && Lit(58, 41));
}

TEST_F(ViewTest, HugeNumbersInADocumentAreClampedAndDrawQuickly)
{
  json_t* page = Elements(R"({"type":"Line","x":-1000000000,"y":-1000000000,"x2":1000000000,"y2":999999999},)"
                          R"({"type":"Circle","x":64,"y":32,"radius":2000000000},)"
                          R"({"type":"Circle","x":64,"y":32,"radius":1e300,"fill":true},)"
                          R"({"type":"Rectangle","x":-5e9,"y":0,"width":9e18,"height":10,"fill":true},)"
                          R"({"type":"Text","x":"123456789012345678901234","y":0,"text":"a","link":"q"},)"
                          R"({"type":"Value","decimals":2147483647,"point":"d.v","link":"q"})");
  fixture_.points["d.v"] = Number(1e300);
  const uint64_t start = vorn_test::RealMS();
  OledView_RenderPage(canvas_, page, 0, 0, &context_);
  OledView_ContentHeight(page, &context_);
  EXPECT_LT(vorn_test::RealMS() - start, 2000u);
  OledBox box{};
  ASSERT_EQ(OledView_ElementBounds(page, 0, &box, &context_), 1);
  EXPECT_EQ(box.x, 32767);
}

}  // namespace
