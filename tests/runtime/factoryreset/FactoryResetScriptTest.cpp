// The factory-reset script: its file, its text (checked with "sh -n", never run) and its
// detached start, with a recorder program in the interpreter's place.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "FactoryReset.h"
#include "Libs/Settings.h"
#include "LogCapture.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;

class FactoryResetScriptTest : public testing::Test {
protected:
  void SetUp() override
  {
    fs::create_directories(root_.device("/tmp"));
    recorder_ = vorn_test::BinaryPath("sim/vorn-exec-recorder");
    record_ = root_.base() + "/record.txt";
    setenv("VORN_RECORDER_OUT", record_.c_str(), 1);
    g_Settings.factoryResetShell = recorder_.c_str();
  }
  void TearDown() override
  {
    g_Settings = saved_;
    unsetenv("VORN_RECORDER_OUT");
  }

  std::string Script() const { return root_.device(FACTORYRESET_SCRIPT_PATH); }

  // The recorder's lines as key=value, once it has written them (it runs detached).
  std::map<std::string, std::string> Record() const
  {
    vorn_test::WaitUntil([this] { return fs::exists(record_); }, 10000);
    std::map<std::string, std::string> fields;
    std::istringstream in(vorn_test::ReadFile(record_));
    for (std::string line; std::getline(in, line);) {
      const auto split = line.find_first_of("=:");
      if (split != std::string::npos)
        fields[line.substr(0, split)] = line.substr(line.find_first_not_of(" \t", split + 1));
    }
    return fields;
  }

  unsigned Mode(const std::string& path) const
  {
    struct stat st {};
    lstat(path.c_str(), &st);
    return st.st_mode & 07777;
  }

  vorn_test::TempRoot root_;
  vorn_test::LogCapture log_;
  std::string recorder_, record_;
  const Settings saved_ = g_Settings;
};

TEST_F(FactoryResetScriptTest, ScriptIsWrittenOwnerOnlyAndStartedDetachedAndClean)
{
  // What the launcher must not hand on: a blocked signal, an ignored one, an inheritable
  // descriptor.
  sigset_t block, saved;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &saved);
  struct sigaction ignore {
  }, savedHup{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGHUP, &ignore, &savedHup);
  const int leaked = open("/dev/null", O_RDONLY);

  const int rc = VornController_FactoryReset_RunScript();

  close(leaked);
  sigaction(SIGHUP, &savedHup, nullptr);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ASSERT_EQ(rc, 0);

  EXPECT_EQ(Mode(Script()), 0700u);
  EXPECT_EQ(fs::symlink_status(Script()).type(), fs::file_type::regular);
  auto record = Record();
  EXPECT_EQ(record["argv0"], "sh");
  EXPECT_EQ(record["argv1"], Script());
  EXPECT_NE(record["sid"], std::to_string(getsid(0)));  // a session of its own
  EXPECT_NE(record["ppid"], std::to_string(getpid()));  // not our child: it outlives us
  EXPECT_NE(record["pid"], record["sid"]);              // and not a session leader
  for (const char* fd : {"fd0", "fd1", "fd2"})
    EXPECT_EQ(record[fd], "/dev/null") << fd;
  EXPECT_EQ(record["extra_fds"], "0");
  EXPECT_EQ(record["SigBlk"], "0000000000000000");
  EXPECT_EQ(record["SigIgn"], "0000000000000000");
  EXPECT_TRUE(log_.all().empty());
}

TEST_F(FactoryResetScriptTest, ExistingFileOrLinkAtTheNameIsReplacedNeverFollowed)
{
  const std::string victim = root_.base() + "/victim";
  vorn_test::WriteFile(victim, "keep me");
  fs::create_symlink(victim, Script());
  ASSERT_EQ(VornController_FactoryReset_RunScript(), 0);
  EXPECT_EQ(vorn_test::ReadFile(victim), "keep me");
  EXPECT_EQ(fs::symlink_status(Script()).type(), fs::file_type::regular);
  EXPECT_EQ(Mode(Script()), 0700u);
  Record();

  // A world-readable leftover is not reused either.
  fs::remove(record_);
  vorn_test::WriteFile(Script(), "old");
  chmod(Script().c_str(), 0666);
  ASSERT_EQ(VornController_FactoryReset_RunScript(), 0);
  EXPECT_EQ(Mode(Script()), 0700u);
  EXPECT_EQ(vorn_test::ReadFile(Script()).rfind("#!/bin/sh\n", 0), 0u);
  Record();
}

TEST_F(FactoryResetScriptTest, StartFailuresAreReported)
{
  g_Settings.factoryResetShell = "/nonexistent/sh";
  EXPECT_EQ(VornController_FactoryReset_RunScript(), -3);
  EXPECT_TRUE(log_.has("exec /nonexistent/sh /tmp/vorn-factory-reset.sh failed: errno=2"));
  EXPECT_TRUE(fs::exists(Script()));  // stays in /tmp

  fs::remove_all(root_.device("/tmp"));
  EXPECT_EQ(VornController_FactoryReset_RunScript(), -1);
  EXPECT_TRUE(log_.has("cannot create /tmp/vorn-factory-reset.sh: errno=2"));
}

TEST_F(FactoryResetScriptTest, ShortWriteRemovesTheFile)
{
  rlimit saved{}, tiny{100, 100};
  getrlimit(RLIMIT_FSIZE, &saved);
  tiny.rlim_max = saved.rlim_max;
  struct sigaction ignore {
  }, savedXfsz{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &savedXfsz);
  setrlimit(RLIMIT_FSIZE, &tiny);
  const int rc = VornController_FactoryReset_RunScript();
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &savedXfsz, nullptr);
  EXPECT_EQ(rc, -2);
  EXPECT_TRUE(log_.has("write /tmp/vorn-factory-reset.sh failed: errno=27"));
  EXPECT_FALSE(fs::exists(Script()));
}

TEST_F(FactoryResetScriptTest, ScriptTextParsesAndDoesItsStepsInOrder)
{
  ASSERT_EQ(VornController_FactoryReset_RunScript(), 0);
  Record();
  const std::string text = vorn_test::ReadFile(Script());
  // Syntax only: "-n" reads the script without running any of it.
  EXPECT_EQ(std::system(("/bin/sh -n '" + Script() + "'").c_str()), 0);

  const char* steps[] = {
      "umask 077",
      "cd / ||",
      "echo \"$LED\" >|\"$GPIO/export\"",
      "rm -f \"$KEEP\"",
      "(set -C; tar -czf - -C / $KEEP_LIST >\"$KEEP\")",
      "/etc/init.d/VornController stop",
      "pgrep VornCore",
      "killall -9 VornCoreHealth VornController",
      "fuser -k -m \"$MNT\"",
      "umount -l \"$MNT\"",
      "mkfs.ext4 -F -L Vorn \"$CARD\"",
      "mkfs.ext4 -F -F -L Vorn \"$CARD\"",
      "cp /usr/bin/VornController \"$MNT/VornController\"",
      "rm -rf \"$MNT/lost+found\"",
      "jffs2reset -y",
      "cp \"$KEEP\" /overlay/sysupgrade.tgz",
      "reboot",
  };
  size_t at = 0;
  for (const char* step : steps) {
    const size_t found = text.find(step, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << step;
    at = found;
  }
  for (const char* fact :
       {"KEEP=/tmp/vorn-factory-keep.tgz", "TAG=vorn-factory-reset", "CARD=/dev/sda1", "MNT=/mnt/Vorn", "LED=22",
        "logger -t \"$TAG\"", "etc/vorn etc/wrap.key etc/sysupgrade.conf usr/bin/UpdateSoftware usr/bin/UpdateOS"})
    EXPECT_NE(text.find(fact), std::string::npos) << fact;
  // Noclobber stays inside the archive's subshell: sysfs writes elsewhere must still work.
  EXPECT_EQ(text.find("set -C"), text.rfind("set -C"));
}

}  // namespace
