// What the file, folder and persistent-memory helpers write to the log: level, tag and text,
// with device paths as the caller gave them (never the root they are mapped under).
#include "Libs/File.h"
#include "Libs/FileEEPROM.h"
#include "Libs/Folder.h"
#include "LogCapture.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <string>
#include <vector>

namespace {

using Line = vorn_test::LogCapture::Line;

class FileLogTest : public ::testing::Test {
protected:
  vorn_test::TempRoot root;
  vorn_test::LogCapture log;

  // The one line logged since the last call.
  Line Logged()
  {
    EXPECT_EQ(log.all().size(), 1u);
    Line line = log.all().empty() ? Line{} : log.all().back();
    log.clear();
    return line;
  }
};

TEST_F(FileLogTest, MessagesOfTheFileLayer)
{
  vorn_test::WriteFile(root.device("/etc/vorn/k.public.tmp"), "k");
  vorn_test::WriteFile("blocker/inner", "x");
  vorn_test::WriteFile("plain", "x");
  FileEEPROM closed{};
  struct Case {
    const char* name;
    std::function<void()> call;
    int level;
    const char* tag;
    std::string text;
  };
  const Case cases[] = {
      {"recovered", [] { File_RecoverTmp("/etc/vorn/k.public", [](const uint8_t*, size_t) { return true; }); },
       VLOG_LEVEL_WRN, "File",
       "File_RecoverTmp: \"/etc/vorn/k.public\" was missing — promoted its complete scratch copy"},
      {"incomplete scratch",
       [] {
         vorn_test::WriteFile("c.json.tmp", "{\"a\":");
         File_RecoverTmp("c.json", [](const uint8_t*, size_t) { return false; });
       },
       VLOG_LEVEL_WRN, "File",
       "File_RecoverTmp: \"c.json\" was missing — its scratch copy was incomplete and is removed"},
      {"rename", [] { File_Move("missing", "other"); }, VLOG_LEVEL_ERR, "File",
       "Rename failed: No such file or directory"},
      {"scratch not opened", [] { File_WriteAtomic("/etc/none/c.json", "x", 1); }, VLOG_LEVEL_ERR, "File",
       "File_WriteAtomic: could not open \"/etc/none/c.tmp\": No such file or directory"},
      {"mkdir", [] { Folder_Create("plain/sub"); }, VLOG_LEVEL_ERR, "Folder", "mkdir(plain/sub) failed: 20"},
      {"eeprom closed", [&] { FileEEPROM_Write(&closed, 0, "x", 1); }, VLOG_LEVEL_ERR, "FileEEPROM",
       "FileEEPROM_Write failed: File not opened!"},
      {"eeprom not opened",
       [] {
         FileEEPROM e{};
         FileEEPROM_Initialize(&e, "/etc/none/hw.dat");
       },
       VLOG_LEVEL_ERR, "FileEEPROM", "Failed to open /etc/none/hw.dat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.call();
    const Line line = Logged();
    EXPECT_EQ(line.level, c.level);
    EXPECT_EQ(line.tag, c.tag);
    EXPECT_EQ(line.text, c.text);
  }
}

TEST_F(FileLogTest, FailedRemovalReportsAndNamesTheFolders)
{
  vorn_test::WriteFile("locked/sub/x", "x");
  ASSERT_EQ(chmod(root.base().c_str(), 0755), 0);
  ASSERT_EQ(chmod(root.work().c_str(), 0777), 0);
  ASSERT_EQ(chmod("locked", 0777), 0);
  ASSERT_EQ(chmod("locked/sub", 0555), 0);
  // Root removes anything: try as an ordinary user.
  const bool dropped = geteuid() == 0 && seteuid(65534) == 0;
  const int remove = Folder_Remove("locked");
  const std::vector<Line> lines = log.all();
  const int removeAll = Folder_RemoveAll("locked");
  if (dropped) {
    ASSERT_EQ(seteuid(0), 0);
  }
  ASSERT_EQ(chmod("locked/sub", 0755), 0);
  EXPECT_EQ(remove, -1);
  EXPECT_EQ(removeAll, -1);
  EXPECT_EQ(vorn_test::ReadFile("locked/sub/x"), "x");
  // The inner folder reports first, then the outer one.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "Failed to remove folder locked/sub. Folder_RemoveAll returned errorcode: -2");
  EXPECT_EQ(lines[1].text, "Failed to remove folder locked. Folder_RemoveAll returned errorcode: -1");
  EXPECT_EQ(lines[1].tag, "Folder");
  EXPECT_EQ(lines[1].level, VLOG_LEVEL_ERR);
}

}  // namespace
