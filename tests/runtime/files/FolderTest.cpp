// Folder helpers: path resolution, creation, listing and recursive removal.
#include "Libs/Folder.h"

#include "Libs/File.h"
#include "Libs/wString.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

using vorn_test::Exists;
using vorn_test::ReadFile;
using vorn_test::WriteFile;

namespace {

class FolderTest : public ::testing::Test {
protected:
  vorn_test::TempRoot root;
};

TEST(Folder, GetFullPath)
{
  struct Case {
    const char* path;
    const char* resolved;
  };
  const Case cases[] = {
      {"a//b///c", "a/b/c"}, {"/etc//x", "/etc/x"}, {"plain", "plain"}, {"", ""}, {"//", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Folder_GetFullPath(c.path), g_FolderBuffer);
    EXPECT_STREQ(g_FolderBuffer, c.resolved);
  }
  Folder_GetFullPath("kept");
  EXPECT_STREQ(Folder_GetFullPath(nullptr), "kept");  // the buffer as it is
  // A path that does not fit is never cut into another path.
  EXPECT_STREQ(Folder_GetFullPath(std::string(kFolderBufferSize, 'x').c_str()), "");
  EXPECT_STREQ(Folder_GetFullPath(std::string(kFolderBufferSize - 1, 'x').c_str()),
               std::string(kFolderBufferSize - 1, 'x').c_str());
}

TEST_F(FolderTest, CreateWithParentsAndAgain)
{
  ASSERT_EQ(mkdir("a", 0777), 0);
  EXPECT_EQ(Folder_Create("a/b/c"), 0);
  EXPECT_EQ(Folder_Exists("a/b"), 1);
  EXPECT_EQ(Folder_Exists("a/b/c"), 1);
  EXPECT_EQ(Folder_Create("a/b/c"), 1);
  EXPECT_EQ(Folder_Create("x\\y"), 0);  // "\\" separates too: creates "x", then "x\\y"
  EXPECT_EQ(Folder_Exists("x"), 1);

  EXPECT_EQ(Folder_Create(""), -1);
  EXPECT_EQ(Folder_Create(nullptr), -1);
  EXPECT_EQ(Folder_Create(std::string(kFolderCreateMax + 1, 'l').c_str()), -1);
  WriteFile("file", "f");
  EXPECT_EQ(Folder_Create("file/sub"), -1);  // a parent that is a file
}

TEST_F(FolderTest, CreateRecursiveAndDevicePaths)
{
  EXPECT_EQ(Folder_CreateRecursive("/etc//vorn/certs"), 0);
  EXPECT_TRUE(Exists(root.device("/etc/vorn/certs")));
  EXPECT_EQ(Folder_Exists("/etc/vorn/certs"), 1);
  EXPECT_EQ(Folder_CreateRecursive("p/q/r"), 0);
  EXPECT_EQ(Folder_Exists("p/q/r"), 1);
  EXPECT_EQ(Folder_CreateRecursive(""), -1);
  EXPECT_EQ(Folder_Exists("nowhere"), 0);
}

// What a listing gives for one entry (the item's pointers point into the item itself).
struct Listed {
  std::string fullPath, path, extension;
  int isDirectory, directory, isRegularFile;
  off_t size;
};

std::map<std::string, Listed> List(const char* folder)
{
  std::map<std::string, Listed> items;
  FolderIterator it;
  EXPECT_EQ(Folder_Open(&it, folder), 0);
  for (; Folder_HasNext(&it); Folder_Next(&it)) {
    FolderItem item;
    if (Folder_ReadItem(&it, &item) == 0) {
      EXPECT_EQ(item.itemName, item.name);
      items[item.name] = {item.fullPath,  item.path,          item.extension,     item.isDirectory,
                          item.directory, item.isRegularFile, item.status.st_size};
    }
  }
  Folder_Close(&it);
  EXPECT_EQ(it.dir, nullptr);
  return items;
}

TEST_F(FolderTest, ListingOfRelativeAndDeviceFolders)
{
  WriteFile("TS/a.ts", "1");
  WriteFile("TS/noext", "2");
  ASSERT_EQ(Folder_Create("TS/sub"), 0);
  auto items = List("TS");
  ASSERT_EQ(items.size(), 5u);  // ".", ".." and three entries
  ASSERT_TRUE(items.count("."));
  ASSERT_TRUE(items.count(".."));
  const Listed& a = items["a.ts"];
  EXPECT_EQ(a.path, "TS/a.ts");
  EXPECT_EQ(a.fullPath, "TS/a.ts");
  EXPECT_EQ(a.extension, "ts");
  EXPECT_EQ(a.isRegularFile, 1);
  EXPECT_EQ(a.isDirectory, 0);
  EXPECT_EQ(a.size, 1);
  EXPECT_EQ(items["noext"].extension, "");
  EXPECT_EQ(items["sub"].isDirectory, 1);
  EXPECT_EQ(items["sub"].directory, 1);

  WriteFile(root.device("/tmp/dev.txt"), "d");
  items = List("/tmp");
  ASSERT_TRUE(items.count("dev.txt"));
  EXPECT_EQ(items["dev.txt"].fullPath, "/tmp/dev.txt");
  EXPECT_EQ(items["dev.txt"].path, "tmp/dev.txt");

  FolderIterator it;
  EXPECT_EQ(Folder_Open(&it, ""), -1);
  EXPECT_EQ(Folder_Open(&it, "nowhere"), -1);
  FolderItem item;
  EXPECT_EQ(Folder_ReadItem(&it, &item), -1);
  Folder_Close(nullptr);
}

TEST_F(FolderTest, RemoveAllKeepsTheFolderAndRemoveTakesIt)
{
  WriteFile("tree/a.txt", "a");
  WriteFile("tree/sub/b.txt", "b");
  WriteFile("tree/sub/deeper/c.txt", "c");
  EXPECT_EQ(Folder_RemoveAll("tree"), 0);
  EXPECT_EQ(Folder_Exists("tree"), 1);
  EXPECT_EQ(List("tree").size(), 2u);
  WriteFile("tree/sub/d.txt", "d");
  EXPECT_EQ(Folder_Remove("tree"), 0);
  EXPECT_FALSE(Exists("tree"));

  EXPECT_EQ(Folder_RemoveAll(""), 0);  // the listing cannot be opened
  EXPECT_EQ(Folder_RemoveAll("nowhere"), 0);
  EXPECT_EQ(Folder_Remove("nowhere"), -2);
}

TEST_F(FolderTest, RemovalOfADeviceFolderStaysUnderTheDevicePath)
{
  WriteFile(root.device("/tmp/work/sub/x"), "device");
  // A folder of the same relative name in the working folder must be left alone.
  WriteFile("tmp/work/sub/x", "working folder");
  EXPECT_EQ(Folder_Remove("/tmp/work"), 0);
  EXPECT_FALSE(Exists(root.device("/tmp/work")));
  EXPECT_EQ(ReadFile("tmp/work/sub/x"), "working folder");
}

TEST_F(FolderTest, RemovalNeverFollowsSymbolicLinks)
{
  WriteFile("outside/keep.txt", "keep");
  WriteFile("tree/own.txt", "own");
  ASSERT_EQ(symlink((root.work() + "/outside").c_str(), "tree/link-to-folder"), 0);
  ASSERT_EQ(symlink((root.work() + "/outside/keep.txt").c_str(), "tree/link-to-file"), 0);
  ASSERT_EQ(symlink("/nonexistent/target", "tree/dangling"), 0);
  EXPECT_EQ(Folder_Remove("tree"), 0);
  EXPECT_FALSE(Exists("tree"));
  EXPECT_EQ(ReadFile("outside/keep.txt"), "keep");

  // Named directly, a link is removed as a link: its target keeps its contents.
  ASSERT_EQ(symlink("outside", "named-link"), 0);
  EXPECT_EQ(Folder_Remove("named-link"), 0);
  EXPECT_FALSE(Exists("named-link"));
  EXPECT_EQ(ReadFile("outside/keep.txt"), "keep");
}

}  // namespace
