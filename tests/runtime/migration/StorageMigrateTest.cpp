// Storage migration from the SD card to flash, on a device root of the test's own.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "Libs/Args.h"
#include "ChildProcess.h"
#include "Libs/File.h"
#include "Libs/Settings.h"
#include "LogCapture.h"
#include "Storage_Migrate.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
using vorn_test::Exists;
using vorn_test::ReadFile;
using vorn_test::WriteFile;

constexpr uint8_t k_mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
const std::string k_id = "a3d1e733-0000-0000-0000-001a2b3c4d5e";

bool s_macKnown = true;
const char* s_interface = "eth0";  // the one interface with a MAC
int FakeMac(const char* name, uint8_t mac[6])
{
  if (!s_macKnown || std::strcmp(name, s_interface) != 0) return -1;
  std::memcpy(mac, k_mac, 6);
  return 0;
}

class StorageMigrateTest : public testing::Test {
protected:
  void SetUp() override
  {
    s_macKnown = true;
    s_interface = "eth0";
    g_Storage_Migrate_ReadMac = FakeMac;
  }
  void TearDown() override
  {
    g_Storage_Migrate_ReadMac = saved_;
    g_Settings = settings_;
    Args_Dispose();
  }

  std::string Dev(const std::string& path) const { return root_.device(path); }
  void Sd(const std::string& name, const std::string& content) const
  {
    fs::create_directories(fs::path(Dev("/mnt/Vorn/" + name)).parent_path());
    WriteFile(Dev("/mnt/Vorn/" + name), content);
  }
  unsigned Mode(const std::string& devicePath) const
  {
    struct stat st {};
    stat(Dev(devicePath).c_str(), &st);
    return st.st_mode & 0777;
  }
  std::string Conf() const { return ReadFile(Dev("/etc/sysupgrade.conf")); }

  Storage_Migrate_MacFn saved_ = g_Storage_Migrate_ReadMac;
  const Settings settings_ = g_Settings;
  vorn_test::TempRoot root_;
  vorn_test::LogCapture log_;
};

TEST_F(StorageMigrateTest, CopiesEachMissingFileWithOwnerOnlyMode)
{
  Sd(k_id + ".key", "wrap");
  Sd("certs/" + k_id + ".private", "private");
  Sd("certs/other.public", "public");
  Sd("certs/.hidden", "hidden");
  fs::create_directories(Dev("/mnt/Vorn/certs/sub"));
  Sd("owner.trust", "trust");
  Sd("owner.trust.bak", "bak");
  Sd("owner.trust.tmp", "tmp");
  Sd("unrelated", "x");

  EXPECT_EQ(Storage_Migrate_Run(), 0);
  struct Case {
    const char* destination;
    const char* content;
  } copies[] = {
      {"/etc/wrap.key", "wrap"},
      {"/etc/vorn/owner.trust", "trust"},
      {"/etc/vorn/owner.trust.bak", "bak"},
      {"/etc/vorn/owner.trust.tmp", "tmp"},
      {"/etc/vorn/certs/other.public", "public"},
  };
  for (const Case& c : copies) {
    EXPECT_EQ(ReadFile(Dev(c.destination)), c.content) << c.destination;
    EXPECT_EQ(Mode(c.destination), 0600u) << c.destination;
  }
  EXPECT_EQ(ReadFile(Dev("/etc/vorn/certs/" + k_id + ".private")), "private");
  EXPECT_FALSE(Exists(Dev("/etc/vorn/certs/.hidden")));
  EXPECT_FALSE(Exists(Dev("/etc/vorn/certs/sub")));
  EXPECT_FALSE(Exists(Dev("/etc/vorn/unrelated")));
  EXPECT_EQ(ReadFile(Dev("/mnt/Vorn/owner.trust")), "trust");  // the SD copy stays
  EXPECT_EQ(Conf(), "/etc/vorn/\n/etc/wrap.key\n");
  EXPECT_TRUE(log_.all().empty());
}

TEST_F(StorageMigrateTest, FlashCopiesAreNeverOverwritten)
{
  Sd(k_id + ".key", "sd");
  Sd("owner.trust", "sd");
  fs::create_directories(Dev("/etc/vorn"));
  WriteFile(Dev("/etc/wrap.key"), "flash");
  WriteFile(Dev("/etc/vorn/owner.trust"), "flash");
  Storage_Migrate_Run();
  EXPECT_EQ(ReadFile(Dev("/etc/wrap.key")), "flash");
  EXPECT_EQ(ReadFile(Dev("/etc/vorn/owner.trust")), "flash");
}

TEST_F(StorageMigrateTest, FlashPrivateKeySkipsTheWholeCertificateFolder)
{
  Sd("certs/other.public", "public");
  fs::create_directories(Dev("/etc/vorn/certs"));
  WriteFile(Dev("/etc/vorn/certs/" + k_id + ".private"), "flash");
  Storage_Migrate_Run();
  EXPECT_FALSE(Exists(Dev("/etc/vorn/certs/other.public")));
}

TEST_F(StorageMigrateTest, NoSdCardCopiesNothingQuietlyAndStillEnsuresTheLines)
{
  Storage_Migrate_Run();
  EXPECT_TRUE(fs::is_directory(Dev("/etc/vorn/certs")));
  EXPECT_EQ(Conf(), "/etc/vorn/\n/etc/wrap.key\n");
  EXPECT_EQ(Mode("/etc/sysupgrade.conf"), 0644u);
  EXPECT_TRUE(log_.all().empty());
  // A second start changes nothing.
  Storage_Migrate_Run();
  EXPECT_EQ(Conf(), "/etc/vorn/\n/etc/wrap.key\n");
}

TEST_F(StorageMigrateTest, WithoutMacOnlyTheOwnershipFilesMove)
{
  s_macKnown = false;
  Sd(k_id + ".key", "wrap");
  Sd("certs/other.public", "public");
  Sd("owner.trust", "trust");
  Storage_Migrate_Run();
  EXPECT_TRUE(log_.has("migrate: no MAC on eth0 — skipping the uuid-named files (wrap key, cert check)"));
  EXPECT_FALSE(Exists(Dev("/etc/wrap.key")));
  EXPECT_FALSE(Exists(Dev("/etc/vorn/certs/other.public")));
  EXPECT_EQ(ReadFile(Dev("/etc/vorn/owner.trust")), "trust");
}

TEST_F(StorageMigrateTest, UnwritableFlashSkipsFilesButNotTheLines)
{
  fs::create_directories(Dev("/etc"));
  WriteFile(Dev("/etc/vorn"), "not a folder");
  Sd("owner.trust", "trust");
  Storage_Migrate_Run();
  EXPECT_TRUE(log_.has("migrate: cannot create /etc/vorn/certs — flash not writable? Skipping file migration"));
  EXPECT_EQ(Conf(), "/etc/vorn/\n/etc/wrap.key\n");
}

TEST_F(StorageMigrateTest, ConfLinesAreMatchedTrimmedAndAppendedOnNewLines)
{
  struct Case {
    const char* before;
    const char* after;
  } cases[] = {
      {"/etc/config/\n/etc/passwd", "/etc/config/\n/etc/passwd\n/etc/vorn/\n"},
      {"\t /etc/vorn/ \r\n", "\t /etc/vorn/ \r\n"},
      {"/etc/vorn/x\n# /etc/vorn/\n", "/etc/vorn/x\n# /etc/vorn/\n/etc/vorn/\n"},
      {"", "/etc/vorn/\n"},
  };
  fs::create_directories(Dev("/etc"));
  for (const Case& c : cases) {
    WriteFile(Dev("/etc/sysupgrade.conf"), c.before);
    EXPECT_EQ(Migrate_EnsureConfLine("/etc/vorn/"), 0);
    EXPECT_EQ(Conf(), c.after) << c.before;
  }
  fs::remove(Dev("/etc/sysupgrade.conf"));
  fs::create_directories(Dev("/etc/sysupgrade.conf"));
  EXPECT_EQ(Migrate_EnsureConfLine("/etc/vorn/"), -1);
  EXPECT_TRUE(log_.has("migrate: open /etc/sysupgrade.conf for append failed errno="));
}

TEST_F(StorageMigrateTest, FailedCopyLeavesNoDestination)
{
  fs::create_directories(Dev("/etc/vorn"));
  fs::create_directories(Dev("/mnt/Vorn/owner.trust"));  // readable name, unreadable bytes
  EXPECT_EQ(Migrate_CopyFile("/mnt/Vorn/owner.trust", "/etc/vorn/owner.trust"), -3);
  EXPECT_TRUE(log_.has("migrate: read /mnt/Vorn/owner.trust failed errno=21"));
  EXPECT_FALSE(Exists(Dev("/etc/vorn/owner.trust")));

  EXPECT_EQ(Migrate_CopyFile("/mnt/Vorn/missing", "/etc/vorn/x"), -1);
  EXPECT_TRUE(log_.has("migrate: open /mnt/Vorn/missing failed errno=2"));
  Sd("owner.trust.bak", "bak");
  EXPECT_EQ(Migrate_CopyFile("/mnt/Vorn/owner.trust.bak", "/etc/none/x"), -2);
  EXPECT_TRUE(log_.has("migrate: create /etc/none/x failed errno=2"));

  // Through the absent-copy path the failure names both files.
  fs::create_directories(Dev("/etc/vorn/owner.trust.tmp"));
  Sd("owner.trust.tmp", "tmp");
  Migrate_CopyIfAbsent("/mnt/Vorn/owner.trust.tmp", "/etc/vorn/owner.trust.tmp");
  EXPECT_TRUE(
      log_.has("migrate: copy /mnt/Vorn/owner.trust.tmp -> /etc/vorn/owner.trust.tmp FAILED (SD copy left in place, "
               "will retry next start)"));
  EXPECT_EQ(log_.find("FAILED")->tag, "Storage");
}

TEST_F(StorageMigrateTest, LinkInTheDestinationsPlaceIsNotFollowed)
{
  fs::create_directories(Dev("/etc/vorn"));
  Sd("owner.trust", "trust");
  fs::create_symlink(Dev("/elsewhere"), Dev("/etc/vorn/owner.trust"));
  EXPECT_EQ(Migrate_CopyFile("/mnt/Vorn/owner.trust", "/etc/vorn/owner.trust"), -2);
  EXPECT_FALSE(Exists(Dev("/elsewhere")));
}

TEST_F(StorageMigrateTest, SyncDirReportsAMissingFolder)
{
  Migrate_SyncDir("/nowhere");
  ASSERT_TRUE(log_.has("migrate: fsync dir /nowhere: open failed errno=2"));
  EXPECT_EQ(log_.find("fsync dir")->level, VLOG_LEVEL_WRN);
  EXPECT_EQ(Migrate_FileExists("/nowhere"), 0);
}

// The MAC is read from the interface the device id comes from: the argument
// "mac-interface", else the setting; not always "eth0".
TEST_F(StorageMigrateTest, TheMacComesFromTheDeviceIdInterface)
{
  struct Case {
    const char* argument;  // nullptr: none given
    const char* setting;
    const char* interface;  // the one with a MAC
  } cases[] = {
      {nullptr, "eth0", "eth0"},
      {nullptr, "enp3s0", "enp3s0"},
      {"wlan0", "enp3s0", "wlan0"},
      {"", "enp3s0", "enp3s0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interface);
    fs::remove(Dev("/etc/wrap.key"));
    Args_Dispose();
    if (c.argument != nullptr) {
      ASSERT_EQ(Args_Add("mac-interface", c.argument), 0);
    }
    g_Settings.macInterface = c.setting;
    s_interface = c.interface;
    Sd(k_id + ".key", "wrap");
    log_.clear();
    Storage_Migrate_Run();
    EXPECT_EQ(ReadFile(Dev("/etc/wrap.key")), "wrap");
    EXPECT_FALSE(log_.has("no MAC on"));
  }
  s_interface = "wlan0";
  fs::remove(Dev("/etc/wrap.key"));
  Storage_Migrate_Run();
  EXPECT_TRUE(log_.has("migrate: no MAC on enp3s0 — skipping the uuid-named files (wrap key, cert check)"));
  EXPECT_FALSE(Exists(Dev("/etc/wrap.key")));
}

}  // namespace

namespace {

int s_cutStep = 0;
int s_cutOccurrence = 0;

// Runs the migration in a child process that ends at the given occurrence of a step (as a
// power cut of the program would): occurrence 1 cuts the wrap key's copy, 2 a certificate's,
// 3 the ownership store's.
int MigrateCutAt(int step, int occurrence)
{
  s_cutStep = step;
  s_cutOccurrence = occurrence;
  return vorn_test::RunInChild([] {
    g_File_AtomicStepHook = [](int at) {
      if (at == s_cutStep && --s_cutOccurrence == 0) _exit(100);
    };
    Storage_Migrate_Run();
    return 0;
  });
}

}  // namespace

// Each copy cut at each step, its link and the removal of its scratch name included: a
// destination is missing or whole, never partial, and the next start completes the migration
// without leaving scratch files.
TEST_F(StorageMigrateTest, CopiesCutAtEveryStepLeaveNoPartialFile)
{
  const std::string wrap(32, 'w'), cert(3000, 'c'), trust(5000, 't');
  const int steps[] = {File_AtomicStep_Open,        File_AtomicStep_Write, File_AtomicStep_Sync,
                       File_AtomicStep_Close,       File_AtomicStep_Link,  File_AtomicStep_FolderSync,
                       File_AtomicStep_DropScratch, File_AtomicStep_Done};
  const struct {
    std::string destination;
    const std::string& content;
  } files[] = {{"/etc/wrap.key", wrap}, {"/etc/vorn/certs/x.public", cert}, {"/etc/vorn/owner.trust", trust}};
  for (int occurrence = 1; occurrence <= 3; ++occurrence) {
    bool linked = false;  // the steps before this one linked the copy to its name
    for (const int step : steps) {
      SCOPED_TRACE("copy " + std::to_string(occurrence) + " cut at step " + std::to_string(step));
      fs::remove_all(Dev("/etc"));
      Sd(k_id + ".key", wrap);
      Sd("certs/x.public", cert);
      Sd("owner.trust", trust);
      ASSERT_EQ(MigrateCutAt(step, occurrence), 100);
      for (const auto& f : files) {
        if (Exists(Dev(f.destination))) {
          EXPECT_EQ(ReadFile(Dev(f.destination)), f.content) << f.destination;
        }
      }
      EXPECT_EQ(Exists(Dev(files[occurrence - 1].destination)), linked);
      linked = linked || step == File_AtomicStep_Link;

      EXPECT_EQ(Storage_Migrate_Run(), 0);
      for (const auto& f : files) {
        EXPECT_EQ(ReadFile(Dev(f.destination)), f.content) << f.destination;
        EXPECT_EQ(Mode(f.destination), 0600u) << f.destination;
        EXPECT_FALSE(Exists(Dev(f.destination) + ".new")) << f.destination;
      }
    }
  }
}

// The key folders are private however they came to be: made 0700, a wider one of ours
// tightened, a link in their place not followed.
TEST_F(StorageMigrateTest, KeyFoldersAreOwnerOnly)
{
  EXPECT_EQ(Storage_Migrate_Run(), 0);
  EXPECT_EQ(Mode("/etc/vorn"), 0700u);
  EXPECT_EQ(Mode("/etc/vorn/certs"), 0700u);

  chmod(Dev("/etc/vorn").c_str(), 0755);
  chmod(Dev("/etc/vorn/certs").c_str(), 0755);
  EXPECT_EQ(Storage_Migrate_Run(), 0);
  EXPECT_EQ(Mode("/etc/vorn"), 0700u);
  EXPECT_EQ(Mode("/etc/vorn/certs"), 0700u);

  fs::remove_all(Dev("/etc/vorn"));
  fs::create_directories(Dev("/elsewhere/certs"));
  chmod(Dev("/elsewhere").c_str(), 0755);
  fs::create_directory_symlink(Dev("/elsewhere"), Dev("/etc/vorn"));
  Storage_Migrate_Run();
  EXPECT_EQ(Mode("/elsewhere"), 0755u);
}
