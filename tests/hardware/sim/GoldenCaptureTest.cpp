// A golden capture of the line during a board's first sync (tests/hardware/sim/golden/): the
// independent decoder still reads it as recorded, and the program's own frame reader finds
// the same frames in each direction.
#include "ChildProcess.h"
#include "Libs/wCom/wComLink.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kGolden = std::string(VORN_SOURCE_DIR) + "/tests/hardware/sim/golden/";

std::vector<uint8_t> Direction(const std::string& capture, char mark)
{
  std::ifstream in(capture);
  std::vector<uint8_t> bytes;
  for (std::string line; std::getline(in, line);) {
    if (line.size() < 2 || line[0] != mark) continue;
    for (size_t i = 2; i + 1 < line.size(); i += 2)
      bytes.push_back(uint8_t(std::stoi(line.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

TEST(GoldenCaptureTest, DecoderReadsTheCaptureAsRecorded)
{
  vorn_test::ChildProcess decoder;
  ASSERT_TRUE(decoder.Start({"/usr/bin/python3", std::string(VORN_SOURCE_DIR) + "/tests/hardware/sim/link_capture.py",
                             kGolden + "first_sync.cap"}));
  ASSERT_EQ(decoder.WaitExit(20000), 0) << decoder.Output();
  EXPECT_EQ(decoder.Output(), vorn_test::ReadFile(kGolden + "first_sync.txt"));
}

TEST(GoldenCaptureTest, FrameReaderFindsTheSameFrames)
{
  const std::string listing = vorn_test::ReadFile(kGolden + "first_sync.txt");
  for (const char mark : {'>', '<'}) {
    const char who = mark == '>' ? 'C' : 'M';
    std::vector<std::string> expected;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);)
      if (line[0] == who) expected.push_back(line);
    LinkFrame_Reader reader{};
    wComLinkBuffer buffer{};
    std::vector<std::string> found;
    for (uint8_t byte : Direction(kGolden + "first_sync.cap", mark)) {
      if (LinkFrame_ReadByte(&reader, &buffer, byte, ComMessage_MAX_SIZE) != LinkFrame_Read_FRAME) continue;
      found.push_back(buffer.data[0] == LinkFrame_MARKER_DATA ? "DATA" : "control");
      wComLink_ResetBuffer(&buffer);
    }
    ASSERT_EQ(found.size(), expected.size()) << who;
    for (size_t i = 0; i < found.size(); ++i)
      EXPECT_EQ(found[i] == "DATA", expected[i].rfind(std::string(1, who) + " DATA", 0) == 0) << expected[i];
  }
}

}  // namespace
