// Whole-file helpers, atomic writes cut at every step, recovery, copy and hashing.
#include "Libs/File.h"

#include "Libs/Folder.h"
#include "Libs/MD5.h"
#include "Libs/WAllocator.h"
#include "Libs/wString.h"
#include "ChildProcess.h"
#include "TestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

using vorn_test::Exists;
using vorn_test::ReadFile;
using vorn_test::RunInChild;
using vorn_test::WriteFile;

namespace {

bool AnyContents(const uint8_t*, size_t) { return true; }

// The check of the scratch files below: a complete file reads "scratch".
bool SaysScratch(const uint8_t* bytes, size_t size)
{
  return std::string(reinterpret_cast<const char*>(bytes), size) == "scratch";
}

class FileTest : public ::testing::Test {
protected:
  vorn_test::TempRoot root;
  void TearDown() override { g_File_AtomicStepHook = nullptr; }
};

TEST_F(FileTest, OpenReadSizeAndWriteAll)
{
  FILE* file = nullptr;
  EXPECT_EQ(File_Open(&file, "missing.bin", "rb"), -1);
  EXPECT_EQ(file, nullptr);

  ASSERT_EQ(File_Open(&file, "data.bin", "w+b"), 0);
  EXPECT_EQ(File_WriteAll(file, "0123456789", 10), 10);
  EXPECT_EQ(File_WriteAll(file, nullptr, 3), -1);
  fflush(file);
  EXPECT_EQ(File_GetSize(file), 10);
  EXPECT_EQ(ftell(file), 0);  // the size leaves the position at the start

  char buffer[16] = {};
  EXPECT_EQ(File_ReadAll(file, buffer, 4), 4);  // up to the maximum
  EXPECT_EQ(std::string(buffer, 4), "0123");
  EXPECT_EQ(File_ReadAll(file, buffer, sizeof(buffer)), 10);
  EXPECT_EQ(File_ReadAll(file, nullptr, 4), 1);

  errno = 0;
  EXPECT_EQ(File_Read(file, buffer, sizeof(buffer)), 0u);  // at the end
  EXPECT_EQ(errno, kFileReadEndOfFile);
  File_Close(file);
}

TEST_F(FileTest, ReadAllToHeapCases)
{
  WriteFile("empty.bin", "");
  WriteFile("ten.bin", "0123456789");
  struct Case {
    const char* path;
    size_t limit;
    bool found;
  };
  const Case cases[] = {
      {"ten.bin", 10, true},  // exactly the limit
      {"ten.bin", 9, false},  // one byte above the limit
      {"ten.bin", 0, false}, {"empty.bin", 10, false}, {"missing.bin", 10, false}, {nullptr, 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path ? c.path : "(none)") + " " + std::to_string(c.limit));
    size_t size = 99;
    void* block = File_ReadAllToHeap(c.path, c.limit, &size);
    EXPECT_EQ(block != nullptr, c.found);
    EXPECT_EQ(size, c.found ? 10u : 0u);
    if (block) {
      EXPECT_EQ(std::string(static_cast<char*>(block), size), "0123456789");
    }
    WAllocator_Free(block);
  }
}

TEST_F(FileTest, ReadPathToString)
{
  WriteFile("t.txt", "text");
  char* text = File_ReadPathToString("t.txt");
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "text");
  WAllocator_Free(text);
  WriteFile("e.txt", "");
  text = File_ReadPathToString("e.txt");
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "");
  WAllocator_Free(text);
  EXPECT_EQ(File_ReadPathToString("missing.txt"), nullptr);
}

TEST_F(FileTest, HashOfPathAndOfOpenFileKeepingItsPosition)
{
  WriteFile("abc.txt", "abc");
  uint8_t digest[16];
  ASSERT_EQ(File_Hash(nullptr, "abc.txt", digest), 0);
  EXPECT_STREQ(hex_toString(digest, 16), "900150983cd24fb0d6963f7d28e17f72");

  // Larger than one block, read through an open file at a position.
  const std::string big(3 * kFileHashBlock + 17, 'q');
  WriteFile("big.txt", big);
  FILE* file = nullptr;
  ASSERT_EQ(File_Open(&file, "big.txt", "rb"), 0);
  ASSERT_EQ(fseek(file, 100, SEEK_SET), 0);
  ASSERT_EQ(File_Hash(file, nullptr, digest), 0);
  EXPECT_EQ(ftell(file), 100);
  File_Close(file);
  const std::string expected = MD5_HashToString(big.data(), big.size());
  EXPECT_EQ(hex_toString(digest, 16), expected);

  EXPECT_EQ(File_Hash(nullptr, nullptr, digest), -1);
  EXPECT_EQ(File_Hash(nullptr, "missing.txt", digest), -2);
}

TEST_F(FileTest, MoveRemoveAndDevicePaths)
{
  WriteFile(root.device("/etc/vorn/a"), "A");
  EXPECT_EQ(File_Move("/etc/vorn/a", "/etc//vorn/b"), 0);
  EXPECT_EQ(ReadFile(root.device("/etc/vorn/b")), "A");
  EXPECT_FALSE(Exists(root.device("/etc/vorn/a")));
  EXPECT_EQ(File_Move("/etc/vorn/a", "/etc/vorn/c"), -1);
  EXPECT_EQ(File_Remove("/etc/vorn/b"), 0);
  EXPECT_EQ(File_Remove("/etc/vorn/b"), -1);
}

TEST_F(FileTest, GuardCountsFileSystemCallsOnlyInsideTheCryptoStack)
{
  WriteFile("g.txt", "g");
  const uint32_t before = g_WStackRun_HostViolations;
  FILE* file = nullptr;
  ASSERT_EQ(File_Open(&file, "g.txt", "rb"), 0);
  File_Close(file);
  EXPECT_EQ(g_WStackRun_HostViolations, before);

  ++g_WStackRun_HostDepth;
  ASSERT_EQ(File_Open(&file, "g.txt", "rb"), 0);  // File_Open
  File_Close(file);
  EXPECT_EQ(File_Rename("g.txt", "h.txt"), 0);  // File_Rename
  EXPECT_EQ(File_Remove("h.txt"), 0);           // File_Remove
  EXPECT_EQ(Folder_Create("d"), 0);             // Folder_Create
  --g_WStackRun_HostDepth;
  EXPECT_EQ(g_WStackRun_HostViolations, before + 4);
}

// --- atomic writes -------------------------------------------------------------------

TEST_F(FileTest, AtomicWriteScratchNames)
{
  struct Case {
    const char* path;
    bool tmpAppended;  // File_WriteAtomicTmp, else File_WriteAtomic
    const char* scratch;
  };
  const Case cases[] = {
      {"config.json", false, "config.tmp"},
      {"a.b/c", false, "a.b/c.tmp"},
      {"keys/k.public", true, "keys/k.public.tmp"},
  };
  ASSERT_EQ(Folder_Create("a.b"), 0);
  ASSERT_EQ(Folder_Create("keys"), 0);
  static std::string s_seen;
  static const char* s_scratch;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    s_seen.clear();
    s_scratch = c.scratch;
    // Just before the rename the scratch file holds the complete new contents.
    g_File_AtomicStepHook = [](int step) {
      if (step == 6) s_seen = ReadFile(s_scratch);
    };
    const int result = c.tmpAppended ? File_WriteAtomicTmp(c.path, "new", 3) : File_WriteAtomic(c.path, "new", 3);
    g_File_AtomicStepHook = nullptr;
    EXPECT_EQ(result, 0);
    EXPECT_EQ(s_seen, "new");
    EXPECT_EQ(ReadFile(c.path), "new");
    EXPECT_FALSE(Exists(c.scratch));
  }
}

TEST_F(FileTest, AtomicWriteOfNothingLeavesAnEmptyFile)
{
  WriteFile("e.json", "old");
  EXPECT_EQ(File_WriteAtomic("e.json", nullptr, 0), 0);
  EXPECT_TRUE(Exists("e.json"));
  EXPECT_EQ(ReadFile("e.json"), "");
}

TEST_F(FileTest, AtomicWriteBadArguments)
{
  const std::string longPath(kFileAtomicPathLimit, 'p');
  const std::string longestTmp(kFileTmpNameMax - 4, 'p');  // + ".tmp" = 1023
  struct Case {
    const char* name;
    std::function<int()> call;
    int result;
  };
  const Case cases[] = {
      {"no path", [] { return File_WriteAtomic(nullptr, "x", 1); }, -1},
      {"empty path", [] { return File_WriteAtomic("", "x", 1); }, -1},
      {"negative n", [] { return File_WriteAtomic("f.json", "x", -1); }, -1},
      {"no bytes", [] { return File_WriteAtomic("f.json", nullptr, 1); }, -1},
      {"scratch is the path", [] { return File_WriteAtomic("x.tmp", "x", 1); }, -1},
      {"1020 characters", [&] { return File_WriteAtomic(longPath.c_str(), "x", 1); }, -1},
      {"tmp: empty path", [] { return File_WriteAtomicTmp("", "x", 1); }, -1},
      {"tmp: no bytes", [] { return File_WriteAtomicTmp("f", nullptr, 2); }, -1},
      {"tmp: 1024 characters", [&] { return File_WriteAtomicTmp((longestTmp + "p").c_str(), "x", 1); }, -1},
      {"tmp: shortest", [] { return File_WriteAtomicTmp("f", "x", 1); }, 0},
      {"open fails", [] { return File_WriteAtomic("no/such/f.json", "x", 1); }, -2},
      {"tmp: open fails", [] { return File_WriteAtomicTmp("no/such/f", "x", 1); }, -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.result);
  }
}

TEST_F(FileTest, FailedRenameRemovesTheScratchAndKeepsTheTarget)
{
  // A folder with contents cannot be replaced by a file.
  WriteFile("target.json/inner", "keep");
  EXPECT_EQ(File_WriteAtomic("target.json", "new", 3), -6);
  EXPECT_FALSE(Exists("target.tmp"));
  EXPECT_EQ(ReadFile("target.json/inner"), "keep");
  EXPECT_EQ(File_WriteAtomicTmp("target.json", "new", 3), -6);
  EXPECT_FALSE(Exists("target.json.tmp"));
}

TEST_F(FileTest, WriteBeyondTheFileSizeLimitRemovesTheScratchAndKeepsTheTarget)
{
  WriteFile("big.json", "old");
  const std::string contents(64 * 1024, 'n');
  const int status = RunInChild([&] {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{5000, 5000};
    setrlimit(RLIMIT_FSIZE, &limit);
    return -File_WriteAtomic("big.json", contents.data(), static_cast<int32_t>(contents.size()));
  });
  // The stream reports the refused bytes at the write (-3) or at its flush (-4).
  EXPECT_TRUE(status == 3 || status == 4) << status;
  EXPECT_EQ(ReadFile("big.json"), "old");
  EXPECT_FALSE(Exists("big.tmp"));
}

// A write cut at each step (the process ends there, as in a power cut of the program) leaves
// the target with its old or its new complete contents, never a torn or empty file.
TEST_F(FileTest, AtomicWriteCutAtEveryStepKeepsOldOrNew)
{
  const std::string oldContents(10000, 'o');
  const std::string newContents(20000, 'n');
  for (const bool tmpAppended : {false, true}) {
    for (int step = 1; step <= 8; ++step) {
      SCOPED_TRACE(std::string(tmpAppended ? "tmp-appended" : "extension") + " step " + std::to_string(step));
      WriteFile("state.json", oldContents);
      static int s_cut;
      s_cut = step;
      const int status = RunInChild([&] {
        g_File_AtomicStepHook = [](int at) {
          if (at == s_cut) _exit(100);
        };
        return tmpAppended ? File_WriteAtomicTmp("state.json", newContents.data(), 20000)
                           : File_WriteAtomic("state.json", newContents.data(), 20000);
      });
      ASSERT_EQ(status, 100);
      const std::string after = ReadFile("state.json");
      EXPECT_TRUE(after == oldContents || after == newContents) << after.size() << " bytes";
      if (step <= 6) {
        EXPECT_EQ(after, oldContents);
      } else {
        EXPECT_EQ(after, newContents);
      }
      // Recovery never replaces a present target with a left-over scratch file.
      EXPECT_EQ(File_RecoverTmp("state.json", AnyContents), 0);
      EXPECT_EQ(ReadFile("state.json"), after);
      // The next write starts over a stale scratch file.
      ASSERT_EQ(tmpAppended ? File_WriteAtomicTmp("state.json", "x", 1) : File_WriteAtomic("state.json", "x", 1), 0);
      EXPECT_EQ(ReadFile("state.json"), "x");
      EXPECT_FALSE(Exists("state.json.tmp"));
      EXPECT_FALSE(Exists("state.tmp"));
    }
  }
}

TEST_F(FileTest, RecoverTmpCases)
{
  struct Case {
    const char* name;
    bool target;
    const char* scratch;  // contents of the scratch file, none: missing
    int result;
    const char* contents;  // of the target afterwards, none: missing
  };
  const Case cases[] = {
      {"both", true, "scratch", 0, "target"},
      {"neither", false, nullptr, 0, nullptr},
      {"target only", true, nullptr, 0, "target"},
      {"scratch only", false, "scratch", 1, "scratch"},
      {"torn scratch only", false, "scra", -3, nullptr},
      {"empty scratch only", false, "", -3, nullptr},
      {"torn scratch beside the target", true, "scra", 0, "target"},
  };
  ASSERT_EQ(Folder_Create("keys"), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    File_Remove("keys/k.public");
    File_Remove("keys/k.public.tmp");
    if (c.target) WriteFile("keys/k.public", "target");
    if (c.scratch) WriteFile("keys/k.public.tmp", c.scratch);
    EXPECT_EQ(File_RecoverTmp("keys/k.public", SaysScratch), c.result);
    if (c.contents) {
      EXPECT_EQ(ReadFile("keys/k.public"), c.contents);
    } else {
      EXPECT_FALSE(Exists("keys/k.public"));
    }
    // A scratch file that failed its check is gone; one beside a target is left alone.
    EXPECT_EQ(Exists("keys/k.public.tmp"), c.target && c.scratch != nullptr);
  }
  EXPECT_EQ(File_RecoverTmp(nullptr, SaysScratch), -1);
  EXPECT_EQ(File_RecoverTmp("", SaysScratch), -1);
  EXPECT_EQ(File_RecoverTmp(std::string(kFileTmpNameMax, 'k').c_str(), SaysScratch), -1);
  EXPECT_EQ(File_RecoverTmp("keys/k.public", nullptr), -1);

  WriteFile(root.device("/etc/vorn/certs/x.public.tmp"), "scratch");
  EXPECT_EQ(File_RecoverTmp("/etc/vorn/certs/x.public", SaysScratch), 1);
  EXPECT_EQ(ReadFile(root.device("/etc/vorn/certs/x.public")), "scratch");
}

// --- copy ----------------------------------------------------------------------------

TEST_F(FileTest, CopyReplacesTheDestination)
{
  WriteFile("src.bin", std::string(10000, 's'));
  WriteFile("dst.bin", "old");
  EXPECT_EQ(File_Copy("src.bin", "dst.bin"), 0);
  EXPECT_EQ(ReadFile("dst.bin"), std::string(10000, 's'));
  EXPECT_EQ(ReadFile("dst.bin.tmp"), "old");  // the set-aside copy stays

  EXPECT_EQ(File_Copy("src.bin", "fresh.bin"), 0);  // no previous destination
  EXPECT_EQ(ReadFile("fresh.bin"), std::string(10000, 's'));
  EXPECT_EQ(File_Copy("missing.bin", "dst.bin"), -1);
}

TEST_F(FileTest, CopyPutsThePreviousDestinationBackWhenItCannotOpenTheNewOne)
{
  WriteFile("src.bin", "new");
  WriteFile("dst.bin", "old");
  const int status = RunInChild([] {
    // Leave room for exactly one more descriptor: the source opens, the destination not.
    const int lowest = dup(0);
    close(lowest);
    const rlimit limit{static_cast<rlim_t>(lowest + 1), static_cast<rlim_t>(lowest + 1)};
    setrlimit(RLIMIT_NOFILE, &limit);
    return -File_Copy("src.bin", "dst.bin");
  });
  EXPECT_EQ(status, 2);
  EXPECT_EQ(ReadFile("dst.bin"), "old");
  EXPECT_FALSE(Exists("dst.bin.tmp"));
}

TEST_F(FileTest, CopyPutsThePreviousDestinationBackWhenTheWriteFails)
{
  WriteFile("src.bin", std::string(64 * 1024, 's'));
  WriteFile("dst.bin", "old");
  const int status = RunInChild([] {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{8192, 8192};
    setrlimit(RLIMIT_FSIZE, &limit);
    return -File_Copy("src.bin", "dst.bin");
  });
  EXPECT_EQ(status, 3);
  EXPECT_EQ(ReadFile("dst.bin"), "old");
  EXPECT_FALSE(Exists("dst.bin.tmp"));
}

TEST_F(FileTest, CopyPutsThePreviousDestinationBackWhenTheSourceCannotBeRead)
{
  // A pipe has no size and no end that a copy could trust.
  ASSERT_EQ(mkfifo("pipe", 0600), 0);
  const int keepOpen = open("pipe", O_RDWR);
  ASSERT_GE(keepOpen, 0);
  WriteFile("dst.bin", "old");
  EXPECT_EQ(File_Copy("pipe", "dst.bin"), -4);
  close(keepOpen);
  EXPECT_EQ(ReadFile("dst.bin"), "old");
  EXPECT_FALSE(Exists("dst.bin.tmp"));
}

}  // namespace
