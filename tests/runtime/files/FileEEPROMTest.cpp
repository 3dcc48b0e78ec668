// File-backed persistent memory: addressed reads and writes, gaps, formatting, refreshes.
#include "Libs/FileEEPROM.h"

#include "TestSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

using vorn_test::ReadFile;
using vorn_test::WriteFile;

namespace {

class FileEEPROMTest : public ::testing::Test {
protected:
  vorn_test::TempRoot root;
  FileEEPROM eeprom{};
  void TearDown() override { FileEEPROM_Dispose(&eeprom); }
};

std::string Image()
{
  std::string image(32768, '\0');
  for (size_t i = 0; i < image.size(); ++i)
    image[i] = static_cast<char>('A' + i % 26);
  return image;
}

TEST_F(FileEEPROMTest, InitializeCreatesOrOpens)
{
  EXPECT_EQ(FileEEPROM_Initialize(&eeprom, "new.dat"), 1);
  EXPECT_TRUE(vorn_test::Exists("new.dat"));
  EXPECT_EQ(eeprom.size, 0u);
  FileEEPROM_Dispose(&eeprom);
  EXPECT_EQ(eeprom.file, nullptr);
  EXPECT_EQ(eeprom.path, nullptr);

  WriteFile(root.device("/etc/vorn/hardware.dat"), Image());
  EXPECT_EQ(FileEEPROM_Initialize(&eeprom, "/etc/vorn/hardware.dat"), 0);
  EXPECT_STREQ(eeprom.path, "/etc/vorn/hardware.dat");
  EXPECT_EQ(eeprom.size, 32768u);
  FileEEPROM_Dispose(&eeprom);

  EXPECT_EQ(FileEEPROM_Initialize(&eeprom, "no/such/folder.dat"), -2);
  EXPECT_EQ(eeprom.file, nullptr);
}

TEST_F(FileEEPROMTest, ReadsAtTheEndAreCutOrRefused)
{
  const std::string image = Image();
  WriteFile("hw.dat", image);
  ASSERT_EQ(FileEEPROM_Initialize(&eeprom, "hw.dat"), 0);
  struct Case {
    uint32_t address;
    uint32_t count;
    int result;
  };
  const Case cases[] = {
      {0, 16, 16}, {32760, 16, 8}, {32767, 1, 1}, {32768, 4, -2}, {40000, 4, -2}, {100, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    std::string buffer(16, '\x7F');
    EXPECT_EQ(FileEEPROM_Read(&eeprom, c.address, buffer.data(), c.count), c.result);
    const size_t got = c.result > 0 ? static_cast<size_t>(c.result) : 0;
    EXPECT_EQ(buffer.substr(0, got), image.substr(c.address < image.size() ? c.address : 0, got));
    // The rest of the asked range is zero; beyond it the buffer is untouched.
    EXPECT_EQ(buffer.substr(got, c.count - got), std::string(c.count - got, '\0'));
    EXPECT_EQ(buffer.substr(c.count), std::string(16 - c.count, '\x7F'));
  }
}

TEST_F(FileEEPROMTest, WriteBeyondTheEndZeroFillsTheGap)
{
  ASSERT_EQ(FileEEPROM_Initialize(&eeprom, "e.dat"), 1);
  EXPECT_EQ(FileEEPROM_Write(&eeprom, 100, "WXYZ", 4), 4);
  EXPECT_EQ(eeprom.size, 104u);
  EXPECT_EQ(ReadFile("e.dat"), std::string(100, '\0') + "WXYZ");
  EXPECT_EQ(FileEEPROM_Write(&eeprom, 2, "ab", 2), 2);  // inside: nothing else moves
  char back[6] = {};
  EXPECT_EQ(FileEEPROM_Read(&eeprom, 0, back, 6), 6);
  EXPECT_EQ(std::string(back, 6), std::string("\0\0ab\0\0", 6));
  EXPECT_EQ(ReadFile("e.dat").size(), 104u);
  // A gap longer than one write of zeros takes, ending inside a chunk.
  constexpr uint32_t far = 104 + kFileEEPROMZeroChunk * kFileEEPROMZeroChunksPerWrite + 3;
  EXPECT_EQ(FileEEPROM_Write(&eeprom, far, "end", 3), 3);
  EXPECT_EQ(eeprom.size, far + 3);
  EXPECT_EQ(ReadFile("e.dat"),
            std::string(2, '\0') + "ab" + std::string(96, '\0') + "WXYZ" + std::string(far - 104, '\0') + "end");
}

TEST_F(FileEEPROMTest, FormatZeroesAndCuts)
{
  WriteFile("hw.dat", Image());
  ASSERT_EQ(FileEEPROM_Initialize(&eeprom, "hw.dat"), 0);
  EXPECT_EQ(FileEEPROM_Format(&eeprom, 0, 64), 0);
  EXPECT_EQ(ReadFile("hw.dat"), std::string(64, '\0'));
  EXPECT_EQ(eeprom.size, 64u);
  EXPECT_EQ(FileEEPROM_Format(&eeprom, 32, 96), 0);  // grows when the range passes the end
  EXPECT_EQ(ReadFile("hw.dat"), std::string(128, '\0'));
}

TEST_F(FileEEPROMTest, AnotherWritersBytesAreSeenAndNeverLost)
{
  WriteFile("ts.dat", std::string(100, 'a'));
  ASSERT_EQ(FileEEPROM_Initialize(&eeprom, "ts.dat"), 0);
  // Another writer appends: the known size (100) lags behind the file (300).
  WriteFile("ts.dat", std::string(100, 'a') + std::string(200, 'B'));

  char buffer[4] = {};
  EXPECT_EQ(FileEEPROM_Read(&eeprom, 100, buffer, 4), 4);  // the size is refreshed
  EXPECT_EQ(std::string(buffer, 4), "BBBB");

  // Let the size lag again, then write beyond it: the other writer's bytes stay, the file
  // keeps its length.
  WriteFile("ts.dat", std::string(100, 'a') + std::string(300, 'C'));
  EXPECT_EQ(FileEEPROM_Write(&eeprom, 350, "wxyz", 4), 4);
  EXPECT_EQ(ReadFile("ts.dat"), std::string(100, 'a') + std::string(250, 'C') + "wxyz" + std::string(46, 'C'));
  EXPECT_EQ(eeprom.size, 400u);

  // Beyond the real end only the real gap is zero-filled.
  EXPECT_EQ(FileEEPROM_Write(&eeprom, 410, "!", 1), 1);
  EXPECT_EQ(ReadFile("ts.dat").substr(396), "CCCC" + std::string(10, '\0') + "!");
}

// Reads are served from a window of the file; a read must return exactly the file's bytes
// wherever it falls against the window's edges, also past a write since the window was read.
TEST_F(FileEEPROMTest, ReadsAcrossTheWindowsEdgesReturnTheFilesBytes)
{
  std::string image = Image();
  WriteFile("hw.dat", image);
  ASSERT_EQ(FileEEPROM_Initialize(&eeprom, "hw.dat"), 0);
  constexpr uint32_t half = kFileEEPROMWindow / 2;
  struct Case {
    uint32_t address;
    uint32_t count;
  };
  // In order: forward within a window, across its end, back below its start, longer than
  // a window may serve, and a walk back over block-sized records.
  const Case cases[] = {
      {0, 9},           {66, 66},          {half - 1, 2},     {kFileEEPROMWindow - 4, 9}, {half * 3 - 1, 2},
      {half - 8, 9},    {10, half},        {10, half + 1},    {32768 - half, half},       {32700, 66},
      {20000 - 66, 66}, {20000 - 132, 66}, {20000 - 198, 66},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.address) + "+" + std::to_string(c.count));
    std::string buffer(c.count, '\0');
    ASSERT_EQ(FileEEPROM_Read(&eeprom, c.address, buffer.data(), c.count), int(c.count));
    EXPECT_EQ(buffer, image.substr(c.address, c.count));
    // The same record's next read follows a write into the window read for this one.
    const std::string written(3, char('0' + c.address % 10));
    ASSERT_EQ(FileEEPROM_Write(&eeprom, c.address + 1, written.data(), 3), 3);
    image.replace(c.address + 1, 3, written);
    ASSERT_EQ(FileEEPROM_Read(&eeprom, c.address, buffer.data(), c.count), int(c.count));
    EXPECT_EQ(buffer, image.substr(c.address, c.count));
  }
  EXPECT_EQ(ReadFile("hw.dat"), image);
}

// Two records of one file (a reader and a writer): once one writes or formats, the other's
// next read shows it, though it read those bytes before.
TEST_F(FileEEPROMTest, AWriteThroughAnotherRecordOfTheFileIsSeenByTheNextRead)
{
  WriteFile("ts.dat", std::string(1000, 'a'));
  FileEEPROM writer{};
  ASSERT_EQ(FileEEPROM_Initialize(&eeprom, "ts.dat"), 0);
  ASSERT_EQ(FileEEPROM_Initialize(&writer, "ts.dat"), 0);
  char buffer[4] = {};
  ASSERT_EQ(FileEEPROM_Read(&eeprom, 500, buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "aaaa");

  EXPECT_EQ(FileEEPROM_Write(&writer, 501, "XY", 2), 2);
  ASSERT_EQ(FileEEPROM_Read(&eeprom, 500, buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "aXYa");

  // Growing the file: the reader's known size lags, its read past it looks again.
  EXPECT_EQ(FileEEPROM_Write(&writer, 1000, "tail", 4), 4);
  ASSERT_EQ(FileEEPROM_Read(&eeprom, 1000, buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "tail");

  // Formatting cuts the file to 600 zero bytes: the reader reads zeros, and nothing past the cut.
  EXPECT_EQ(FileEEPROM_Format(&writer, 0, 600), 0);
  ASSERT_EQ(FileEEPROM_Read(&eeprom, 500, buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), std::string(4, '\0'));
  std::string past(4, '\x7F');
  EXPECT_EQ(FileEEPROM_Read(&eeprom, 598, past.data(), 4), 2);
  EXPECT_EQ(past, std::string(4, '\0'));
  FileEEPROM_Dispose(&writer);
}

// Records of one file share its write count whatever name opened them, also once another
// record of the file has closed: after a write through any of them, each one's next read shows
// it, though each had read those bytes into its window before.
TEST_F(FileEEPROMTest, RecordsOfOneFileSeeEachOthersWritesThroughAnyName)
{
  std::string image(1000, 'a');
  WriteFile("ts.dat", image);
  ASSERT_EQ(link("ts.dat", "alias.dat"), 0);
  FileEEPROM records[3]{};
  const char* const names[3] = {"ts.dat", "alias.dat", "alias.dat"};
  bool isOpen[3] = {};
  const auto checkAll = [&](const std::string& when) {
    for (int r = 0; r < 3; ++r) {
      if (!isOpen[r]) continue;
      SCOPED_TRACE(when + ", read through record " + std::to_string(r));
      std::string buffer(16, '\0');
      ASSERT_EQ(FileEEPROM_Read(&records[r], 0, buffer.data(), 16), 16);
      EXPECT_EQ(buffer, image.substr(0, 16));
    }
  };
  struct Step {
    int opens;   // a record opened before the step, or -1
    int closes;  // a record closed before the step, or -1
    int writer;
    uint32_t address;
    char byte;
  };
  const Step steps[] = {
      {0, -1, 0, 1, 'A'},  {1, -1, 1, 2, 'B'},
      {-1, -1, 0, 3, 'C'}, {-1, 1, 0, 4, 'D'},  // record 1 closed: 0 keeps its count
      {2, -1, 2, 5, 'E'},  {-1, -1, 0, 6, 'F'},
  };
  for (const Step& step : steps) {
    if (step.closes >= 0) {
      FileEEPROM_Dispose(&records[step.closes]);
      isOpen[step.closes] = false;
    }
    if (step.opens >= 0) {
      ASSERT_EQ(FileEEPROM_Initialize(&records[step.opens], names[step.opens]), 0);
      isOpen[step.opens] = true;
    }
    const std::string when = std::string(1, step.byte);
    checkAll(when + " before");
    ASSERT_EQ(FileEEPROM_Write(&records[step.writer], step.address, &step.byte, 1), 1);
    image[step.address] = step.byte;
    checkAll(when + " after");
  }
  for (FileEEPROM& record : records)
    FileEEPROM_Dispose(&record);
  EXPECT_EQ(ReadFile("ts.dat"), image);
}

// A window is read again after a write to its own file only. Bytes another program wrote
// inside it show after this program's next write to that file, not to another file.
TEST_F(FileEEPROMTest, AWriteToAnotherFileKeepsTheWindow)
{
  WriteFile("a.dat", std::string(1000, 'a'));
  WriteFile("b.dat", std::string(1000, 'b'));
  FileEEPROM other{};
  ASSERT_EQ(FileEEPROM_Initialize(&eeprom, "a.dat"), 0);
  ASSERT_EQ(FileEEPROM_Initialize(&other, "b.dat"), 0);
  char buffer[4] = {};
  ASSERT_EQ(FileEEPROM_Read(&eeprom, 500, buffer, 4), 4);

  const int outside = open("a.dat", O_WRONLY);
  ASSERT_GE(outside, 0);
  ASSERT_EQ(pwrite(outside, "ZZZZ", 4, 500), 4);
  close(outside);

  EXPECT_EQ(FileEEPROM_Write(&other, 0, "x", 1), 1);
  EXPECT_EQ(FileEEPROM_Format(&other, 0, 10), 0);
  ASSERT_EQ(FileEEPROM_Read(&eeprom, 500, buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "aaaa") << "the window was read again";

  EXPECT_EQ(FileEEPROM_Write(&eeprom, 900, "y", 1), 1);
  ASSERT_EQ(FileEEPROM_Read(&eeprom, 500, buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "ZZZZ");
  FileEEPROM_Dispose(&other);
}

// A file that takes no bytes (a full disk): writes, gap fills and formats all fail; none
// is reported done.
TEST_F(FileEEPROMTest, WritesTheFileRefusesFail)
{
  ASSERT_EQ(symlink("/dev/full", "full.dat"), 0);
  ASSERT_EQ(FileEEPROM_Initialize(&eeprom, "full.dat"), 1);
  EXPECT_EQ(FileEEPROM_Write(&eeprom, 0, "abcd", 4), -2);
  EXPECT_EQ(eeprom.size, 0u);
  EXPECT_EQ(FileEEPROM_Write(&eeprom, 100, "abcd", 4), -2);  // the gap's zeros fail first
  EXPECT_EQ(eeprom.size, 0u);
  EXPECT_EQ(FileEEPROM_Format(&eeprom, 0, 200), -2);
}

TEST_F(FileEEPROMTest, ClosedRecordRefusesEverything)
{
  char buffer[4];
  EXPECT_EQ(FileEEPROM_Read(&eeprom, 0, buffer, 4), -1);
  EXPECT_EQ(FileEEPROM_Write(&eeprom, 0, "x", 1), -1);
  EXPECT_EQ(FileEEPROM_Format(&eeprom, 0, 4), -1);
  FileEEPROM_Flush(&eeprom);
  FileEEPROM_Dispose(&eeprom);
}

}  // namespace
