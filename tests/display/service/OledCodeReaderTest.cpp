// The test reader of the setup code (tests/support/OledCodeReader.h) against the "Oled"
// service's own code screen: random codes in both layouts and fonts come back exactly, and a
// screen that differs by one pixel, or shows no code, reads as nothing.
#include "OledCodeReader.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "PointBusFixture.h"
#include "Libs/Services/Services.h"
#include "Libs/Veltrum/Oled/OledService.h"

namespace {

class CodeReaderTest : public points_test::PointBus {
protected:
  Display* canvas_ = nullptr;
  vorn_test::OledCodeReader reader_;

  void SetUp() override
  {
    PointBus::SetUp();
    ASSERT_EQ(Services_InitializeGlobal(), 0);
    ASSERT_EQ(OledService_Initialize(), 0);
    ASSERT_EQ(Display_Initialize(128, 64, NoUpdate, nullptr, &canvas_), 0);
  }
  void TearDown() override
  {
    OledService_Dispose();
    Display_Dispose(canvas_);
    Services_DisposeGlobal();
    PointBus::TearDown();
  }
  static int NoUpdate(const uint8_t*, const uint8_t*, void*) { return 0; }

  // The panel RAM of the service's code screen for the code.
  std::string Shown(const std::string& code)
  {
    OledService_ShowSystemCode(code.c_str(), 120000);
    OledService_RenderTick(canvas_, Now());
    clock_.advance(10);
    std::string ram = vorn_test::OledCodeReader::ToRam(canvas_->buffer);
    OledService_ClearSystemCode();
    return ram;
  }
};

TEST_F(CodeReaderTest, RandomCodesReadBackExactlyFromTheServicesScreen)
{
  std::mt19937 random(20261215);
  const std::string alphabet = OwnerTrust_Passcode_ALPHABET;
  std::vector<std::string> codes = {
      "WWWW-WWWW-MMMM-MMMM",  // halves too wide for the 16-pixel font
      "1111-1111-1111-1111",  // narrow glyphs
  };
  for (int n = 0; n < 24; ++n) {
    std::string code;
    for (int i = 0; i < 16; ++i) {
      if (i > 0 && i % 4 == 0) code += '-';
      code += alphabet[random() % alphabet.size()];
    }
    codes.push_back(code);
  }
  for (const std::string& code : codes) {
    SCOPED_TRACE(code);
    const std::string ram = Shown(code);
    EXPECT_EQ(reader_.Read(ram), code);
    // One pixel changed in the code's rows: the screen is not a code screen.
    std::string touched = ram;
    touched[3 * 132 + 2 + 64] ^= 0x10;
    EXPECT_EQ(reader_.Read(touched), "");
  }
}

TEST_F(CodeReaderTest, AScreenWithoutACodeReadsAsNothing)
{
  OledService_RenderTick(canvas_, Now());
  EXPECT_EQ(reader_.Read(vorn_test::OledCodeReader::ToRam(canvas_->buffer)), "");
  EXPECT_EQ(reader_.Read(std::string(132 * 8, '\0')), "");
  EXPECT_EQ(reader_.Read("short"), "");
}

}  // namespace
