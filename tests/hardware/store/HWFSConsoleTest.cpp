// The file system's console: every command on a small tree, with its printed output and
// the log lines of failures.
#include "LogCapture.h"
#include "StoreFixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using store_test::RamImage;

class HWFSConsoleTest : public testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_EQ(HWFS_Initialize(&fs, &image.memory), 0);
    console.out = open_memstream(&text, &length);
    ASSERT_EQ(HWFS_NewGUI(&fs, &console), 0);
  }
  void TearDown() override
  {
    HWFS_GUI_Dispose(&console);
    std::fclose(console.out);
    std::free(text);
  }
  // Runs the line and returns what it printed.
  std::string Run(const char* line, int expected = 0)
  {
    const size_t before = length;
    EXPECT_EQ(HWFS_GUI_RunCommand(&console, line), expected) << line;
    std::fflush(console.out);
    return std::string(text + before, length - before);
  }

  RamImage image;
  HWFS fs{};
  HWFS_GUI console{};
  char* text = nullptr;
  size_t length = 0;
  vorn_test::LogCapture log;
};

TEST_F(HWFSConsoleTest, CommandsOnATree)
{
  Run("mkdir PIO");
  Run("cd PIO");
  Run("open 0.pio w");
  Run("write \"hello world\"");
  Run("fill 0x21 3");
  Run("close");
  Run("open 1.pio w");
  Run("close");
  Run("cd ..");
  Run("mkdir etc");
  EXPECT_EQ(Run("ls"),
            "/\n"
            " ├──PIO\n"
            " │    ├──0.pio (14)\n"
            " │    └──1.pio (0)\n"
            " └──etc\n");
  Run("cd PIO");
  EXPECT_EQ(Run("ls"), "/PIO\n ├──0.pio (14)\n └──1.pio (0)\n");
  Run("open 0.pio r");
  Run("seek 6");
  EXPECT_EQ(Run("read 100"), "77 6f 72 6c 64 21 21 21\n");  // at most to the end
  Run("close");
  Run("open 1.pio w");
  Run("delete");
  EXPECT_EQ(Run("ls"), "/PIO\n └──0.pio (14)\n");
  Run("cd");
  EXPECT_EQ(Run("free"), "free blocks: " + std::to_string(HardwareMemory_CountFreeBlocks(&image.memory)) + "\n");
  for (const char* quiet : {"offset", "size", "block", "file", "directory"})
    EXPECT_EQ(Run(quiet), "");
  EXPECT_TRUE(log.all().empty());
  Run("format");
  EXPECT_EQ(Run("ls"), "/\n");
  EXPECT_EQ(Run("free"), "free blocks: 469\n");
}

TEST_F(HWFSConsoleTest, FailuresAndOtherWordsAreLogged)
{
  struct Case {
    const char* line;
    const char* logged;
  };
  const Case cases[] = {
      {"cd nothere", "error: No such file or directory"},
      {"mkdir toolongname", "error: Name too long"},
      {"open x q", "error: Invalid mode"},
      {"write text", "error: Invalid operation"},
      {"frobnicate", "Unknown command \"frobnicate\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    log.clear();
    Run(c.line);
    ASSERT_EQ(log.all().size(), 1u);
    EXPECT_EQ(log.all()[0].text, c.logged);
    EXPECT_EQ(log.all()[0].level, VLOG_LEVEL_WRN);
    EXPECT_EQ(log.all()[0].tag, "HWFS");
  }
  Run("open f w");
  log.clear();
  Run("open g w");
  EXPECT_TRUE(log.has("error: File already open"));
  Run("close");
  Run("open f r");
  log.clear();
  Run("delete");
  EXPECT_TRUE(log.has("error: Invalid operation"));
}

TEST_F(HWFSConsoleTest, EndAndEmptyLines)
{
  for (const char* quit : {"q", "quit", "exit", "  exit  "})
    EXPECT_EQ(HWFS_GUI_RunCommand(&console, quit), 1) << quit;
  EXPECT_EQ(HWFS_GUI_RunCommand(&console, ""), -1);
  EXPECT_EQ(HWFS_GUI_RunCommand(&console, "   "), -1);
}

TEST(HWFSConsoleRootTest, ConsoleNeedsTheRoot)
{
  RamImage image;
  HWFS fs{};
  ASSERT_EQ(HWFS_Initialize(&fs, &image.memory), 0);
  for (int i = 0; i < HWFS_HANDLES; ++i)
    HWFS_Open(&fs, "/", "d");
  HWFS_GUI console{};
  EXPECT_EQ(HWFS_NewGUI(&fs, &console), -1);
  EXPECT_EQ(errno, HWFS_ERROR_ROOT_NOT_FOUND);
}

}  // namespace
