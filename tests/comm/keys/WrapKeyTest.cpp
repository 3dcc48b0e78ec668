#include "Libs/wrap_key.h"
#include "Libs/File.h"
#include "ChildProcess.h"
#include "TestKeys.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

using namespace keys_test;

namespace {

constexpr const char* kId = "a3d1e733-06cb-4741-8570-15393e262402";

unsigned ModeOf(const std::string& path)
{
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

Bytes Key(uint8_t fill) { return Bytes(32, fill); }

}  // namespace

TEST(wrap_key, ReadPrefersTheGlobalFileAndChecksTheSize)
{
  vorn_test::TempRoot root;
  const std::string global = root.device("/etc/wrap.key");
  const std::string perId = root.work() + "/" + kId + ".key";
  uint8_t out[32];

  EXPECT_EQ(wrap_key_read(kId, out), 1) << "no wrap key file at all";

  vorn_test::WriteFile(perId, ToString(Key(0x22)));
  ASSERT_EQ(wrap_key_read(kId, out), 0);
  EXPECT_EQ(Bytes(out, out + 32), Key(0x22));

  vorn_test::WriteFile(global, ToString(Key(0x11)));
  ASSERT_EQ(wrap_key_read(kId, out), 0);
  EXPECT_EQ(Bytes(out, out + 32), Key(0x11)) << "the global file wins";

  for (size_t size : {31u, 33u, 0u}) {
    vorn_test::WriteFile(global, std::string(size, 'k'));
    EXPECT_EQ(wrap_key_read(kId, out), -2) << size;
  }
  chmod(global.c_str(), 0);
  if (geteuid() != 0) {
    EXPECT_EQ(wrap_key_read(kId, out), -3);
  }
}

TEST(wrap_key, WriteCreatesOwnerOnlyFilesAndNeverOverwrites)
{
  vorn_test::TempRoot root;
  const std::string global = root.device("/etc/wrap.key");
  const std::string perId = root.work() + "/" + kId + ".key";
  const Bytes key = Key(0x5A);

  // Without /etc under the root the global file cannot be made: the per-id file is.
  ASSERT_EQ(wrap_key_write(kId, key.data()), 0);
  EXPECT_EQ(ToBytes(vorn_test::ReadFile(perId)), key);
  EXPECT_EQ(ModeOf(perId), 0600u);
  EXPECT_FALSE(vorn_test::Exists(global));
  EXPECT_EQ(wrap_key_write(kId, Key(0x77).data()), -1) << "an existing per-id key is kept";
  EXPECT_EQ(ToBytes(vorn_test::ReadFile(perId)), key);

  std::filesystem::create_directories(root.device("/etc"));
  ASSERT_EQ(wrap_key_write(kId, key.data()), 0);
  EXPECT_EQ(ToBytes(vorn_test::ReadFile(global)), key);
  EXPECT_EQ(ModeOf(global), 0600u);

  EXPECT_EQ(wrap_key_write(kId, Key(0x77).data()), 1);
  EXPECT_EQ(ToBytes(vorn_test::ReadFile(global)), key);
  EXPECT_EQ(File_Exist("/etc/wrap.key"), 1);
  EXPECT_EQ(File_Exist("/etc/none.key"), 0);
}

TEST(wrap_key, GenerateReturnsTheStoredKeyOrNewBytesWithoutWriting)
{
  vorn_test::TempRoot root;
  uint8_t first[32], second[32];
  ASSERT_EQ(wrap_key_generate(kId, first), 1);
  ASSERT_EQ(wrap_key_generate(kId, second), 1);
  EXPECT_NE(Bytes(first, first + 32), Bytes(second, second + 32));
  EXPECT_FALSE(vorn_test::Exists(root.work() + "/" + kId + ".key"));

  ASSERT_EQ(wrap_key_write(kId, first), 0);
  ASSERT_EQ(wrap_key_generate(kId, second), 0);
  EXPECT_EQ(Bytes(first, first + 32), Bytes(second, second + 32));
}

namespace {

int s_cutAt = 0;

// Runs fn in a child process that ends at the step (as a power cut of the program would).
int CutAt(int step, const std::function<void()>& fn)
{
  s_cutAt = step;
  return vorn_test::RunInChild([&] {
    g_File_AtomicStepHook = [](int at) {
      if (at == s_cutAt) _exit(100);
    };
    fn();
    return 0;
  });
}

}  // namespace

// The creation cut at each of its steps, the link and the removal of the scratch file
// included: the key's name never holds a partial key, and the next start (which writes again
// when there is no key) ends with one whole key and no scratch file.
TEST(wrap_key, CreationCutAtEveryStepLeavesNoPartialKey)
{
  const int steps[] = {File_AtomicStep_Open,        File_AtomicStep_Write, File_AtomicStep_Sync,
                       File_AtomicStep_Close,       File_AtomicStep_Link,  File_AtomicStep_FolderSync,
                       File_AtomicStep_DropScratch, File_AtomicStep_Done};
  for (const bool global : {true, false}) {
    bool linked = false;  // the steps before this one linked the key to its name
    for (const int step : steps) {
      SCOPED_TRACE(std::string(global ? "global" : "per-id") + " file, cut at step " + std::to_string(step));
      vorn_test::TempRoot root;
      if (global) std::filesystem::create_directories(root.device("/etc"));
      const std::string path = global ? root.device("/etc/wrap.key") : root.work() + "/" + kId + ".key";
      const Bytes key = Key(0x3C);
      ASSERT_EQ(CutAt(step, [&] { wrap_key_write(kId, key.data()); }), 100);

      EXPECT_EQ(vorn_test::Exists(path), linked);
      if (linked) {
        EXPECT_EQ(ToBytes(vorn_test::ReadFile(path)), key);
        EXPECT_EQ(ModeOf(path), 0600u);
      }
      // The next start: a key that is there is kept, a missing one is made whole.
      const Bytes next = Key(0x4D);
      EXPECT_EQ(wrap_key_write(kId, next.data()), linked ? (global ? 1 : -1) : 0);
      uint8_t out[32];
      ASSERT_EQ(wrap_key_read(kId, out), 0);
      EXPECT_EQ(Bytes(out, out + 32), linked ? key : next);
      EXPECT_FALSE(vorn_test::Exists(path + ".new"));
      linked = linked || step == File_AtomicStep_Link;
    }
  }
}

// A key that appears between the check and the link is kept: the link never replaces it.
TEST(wrap_key, LinkNeverReplacesAKeyThatAppeared)
{
  vorn_test::TempRoot root;
  std::filesystem::create_directories(root.device("/etc"));
  static std::string s_global;
  s_global = root.device("/etc/wrap.key");
  g_File_AtomicStepHook = [](int at) {
    if (at == File_AtomicStep_Link) vorn_test::WriteFile(s_global, std::string(32, 'o'));
  };
  EXPECT_EQ(wrap_key_write(kId, Key(0x11).data()), 1);
  g_File_AtomicStepHook = nullptr;
  EXPECT_EQ(vorn_test::ReadFile(s_global), std::string(32, 'o'));
  EXPECT_FALSE(vorn_test::Exists(s_global + ".new"));
}
