// The software update of the controller against a loopback HTTP server (python3
// http.server): the downloaded program is installed over "VornController" in the working
// folder only when every step succeeded, and only then is a restart asked for.
#include "VornController.h"
#include "ChildProcess.h"
#include "LogCapture.h"
#include "NetPeers.h"
#include "TestSupport.h"

#include "Libs/File.h"
#include "Libs/MD5.h"
#include "Libs/Settings.h"
#include "Libs/StateMachineWorker.h"
#include "core/VornCore.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace {

void Md5Of(std::string_view text, uint8_t digest[16])
{
  MD5Context context;
  MD5_Init(&context);
  MD5_Update(&context, text.data(), text.size());
  MD5_Final(digest, &context);
}

class SoftwareInstall : public testing::Test {
protected:
  void SetUp() override
  {
    mkdir((root_.base() + "/www").c_str(), 0755);
    mkdir(root_.device("/tmp").c_str(), 0755);
    vorn_test::WriteFile(root_.base() + "/www/software.bin", k_new);
    vorn_test::WriteFile("VornController", k_old);
    chmod("VornController", 0700);
    port_ = net_test::FreePort(SOCK_STREAM);
    ASSERT_TRUE(server_.Start({"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                               root_.base() + "/www", std::to_string(port_)}));
    ASSERT_TRUE(net_test::WaitForTcp(port_));
    StateMachineWorker_Initialize();
    g_VornCore.restartDeadline = 0;
  }

  void TearDown() override
  {
    StateMachineWorker_Dispose();
    server_.Stop();
  }

  // Runs the worker until a restart is asked for or the time is up (a loopback download
  // ends well within it).
  void RunWorker(std::chrono::milliseconds limit)
  {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end && g_VornCore.restartDeadline == 0)
      StateMachineWorker_Work(nullptr);
    // The client frees itself on the turn after its final callback.
    for (int turn = 0; turn < 20; ++turn)
      StateMachineWorker_Work(nullptr);
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/software.bin"; }

  // Files of the working folder besides the program (a scratch file left behind shows here).
  int OtherFiles() const
  {
    int count = 0;
    DIR* dir = opendir(".");
    while (const dirent* e = readdir(dir))
      if (std::string(e->d_name).rfind("VornController.", 0) == 0) ++count;
    closedir(dir);
    return count;
  }

  static constexpr const char* k_new = "#!/bin/sh\necho new\n";
  static constexpr const char* k_old = "old program";
  vorn_test::TempRoot root_;
  uint16_t port_ = 0;
  net_test::Peer server_;
};

}  // namespace

TEST_F(SoftwareInstall, AMatchingDownloadReplacesTheProgramAndAsksForARestart)
{
  uint8_t digest[16];
  MD5Context context;
  MD5_Init(&context);
  MD5_Update(&context, k_new, std::char_traits<char>::length(k_new));
  MD5_Final(digest, &context);
  ASSERT_EQ(VornController_OTAStart(Url().c_str(), digest), 0);
  RunWorker(std::chrono::seconds(10));
  EXPECT_EQ(vorn_test::ReadFile("VornController"), k_new);
  struct stat st {};
  ASSERT_EQ(stat("VornController", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_NE(g_VornCore.restartDeadline, 0u);
  EXPECT_EQ(g_VornCore.restartReason, 3);
  EXPECT_EQ(OtherFiles(), 0) << "no scratch file left";
}

TEST_F(SoftwareInstall, AWrongDigestOrAMissingFileKeepsTheOldProgram)
{
  struct Case {
    const char* what;
    std::string path;
    uint8_t digest[16];
    uint32_t cap;  // the image size setting
  };
  uint8_t matching[16];
  Md5Of(k_new, matching);
  const uint32_t cap = g_Settings.softwareImageMaxBytes;
  // The download does not check an all-zero digest; the install's own check of the copy does.
  Case cases[] = {{"wrong digest", "/software.bin", {1, 2, 3}, cap},
                  {"missing file", "/missing.bin", {1, 2, 3}, cap},
                  {"all-zero digest", "/software.bin", {}, cap},
                  {"image over the cap", "/software.bin", {}, uint32_t(std::char_traits<char>::length(k_new) - 1)}};
  std::memcpy(cases[3].digest, matching, 16);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_Settings.softwareImageMaxBytes = c.cap;
    const uint8_t* digest = c.digest;
    const std::string url = "http://127.0.0.1:" + std::to_string(port_) + c.path;
    ASSERT_EQ(VornController_OTAStart(url.c_str(), digest), 0);
    RunWorker(std::chrono::seconds(3));
    g_Settings.softwareImageMaxBytes = cap;
    EXPECT_EQ(vorn_test::ReadFile("VornController"), k_old);
    EXPECT_EQ(g_VornCore.restartDeadline, 0u);
    EXPECT_EQ(OtherFiles(), 0);
  }
}

namespace {

// The install's scratch files beside the program.
std::vector<std::string> ScratchFiles()
{
  std::vector<std::string> names;
  DIR* dir = opendir(".");
  while (const dirent* e = readdir(dir))
    if (std::string(e->d_name).rfind("VornController.", 0) == 0) names.emplace_back(e->d_name);
  closedir(dir);
  return names;
}

// Clears the step hook when the test ends, also after a failed assertion.
struct StepHookReset {
  ~StepHookReset() { g_File_AtomicStepHook = nullptr; }
};

}  // namespace

// An install cut at each step (the process ends there) leaves the old or the new program,
// whole and with its permission bits; once renamed, no scratch file is left. The next
// install goes through over whatever the cut left.
TEST_F(SoftwareInstall, AnInstallCutAtEveryStepLeavesTheOldOrTheNewProgram)
{
  struct Cut {
    File_AtomicStep step;
    bool installed;
  };
  const Cut cuts[] = {
      {File_AtomicStep_Open, false},   {File_AtomicStep_Write, false},     {File_AtomicStep_Sync, false},
      {File_AtomicStep_Close, false},  {File_AtomicStep_Verify, false},    {File_AtomicStep_Permissions, false},
      {File_AtomicStep_Rename, false}, {File_AtomicStep_FolderSync, true}, {File_AtomicStep_Done, true},
  };
  uint8_t digest[16];
  Md5Of(k_new, digest);
  for (const Cut& cut : cuts) {
    SCOPED_TRACE("step " + std::to_string(cut.step));
    for (const std::string& name : ScratchFiles())
      std::remove(name.c_str());
    vorn_test::WriteFile("VornController", k_old);
    chmod("VornController", 0700);
    static int s_cut;
    s_cut = cut.step;
    const int status = vorn_test::RunInChild([&] {
      g_File_AtomicStepHook = [](int step) {
        if (step == s_cut) _exit(100);
      };
      if (VornController_OTAStart(Url().c_str(), digest) != 0) return 1;
      RunWorker(std::chrono::seconds(10));
      return 0;
    });
    ASSERT_EQ(status, 100);
    EXPECT_EQ(vorn_test::ReadFile("VornController"), cut.installed ? k_new : k_old);
    struct stat st {};
    ASSERT_EQ(stat("VornController", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, cut.installed ? 0755u : 0700u);
    EXPECT_LE(OtherFiles(), cut.installed ? 0 : 1);

    ASSERT_EQ(VornController_OTAStart(Url().c_str(), digest), 0);
    RunWorker(std::chrono::seconds(10));
    EXPECT_EQ(vorn_test::ReadFile("VornController"), k_new);
    EXPECT_NE(g_VornCore.restartDeadline, 0u);
    g_VornCore.restartDeadline = 0;
  }
}

// The copy is hashed again before it replaces the program: a copy changed after its sync is
// not installed, and its scratch file goes.
TEST_F(SoftwareInstall, ACopyChangedBeforeItsDigestCheckIsNotInstalled)
{
  vorn_test::LogCapture log;
  const StepHookReset reset;
  static bool s_changed;
  s_changed = false;
  g_File_AtomicStepHook = [](int step) {
    if (step != File_AtomicStep_Verify) return;
    for (const std::string& name : ScratchFiles()) {
      FILE* file = std::fopen(name.c_str(), "ab");
      std::fputs("x", file);
      std::fclose(file);
    }
    s_changed = true;
  };
  uint8_t digest[16];
  Md5Of(k_new, digest);
  ASSERT_EQ(VornController_OTAStart(Url().c_str(), digest), 0);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!s_changed && std::chrono::steady_clock::now() < end)
    StateMachineWorker_Work(nullptr);
  ASSERT_TRUE(s_changed);
  EXPECT_TRUE(log.has("Software install failed at digest of the copy; keeping the installed program"));
  EXPECT_EQ(vorn_test::ReadFile("VornController"), k_old);
  struct stat st {};
  ASSERT_EQ(stat("VornController", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(OtherFiles(), 0) << "the scratch file is removed";
  EXPECT_EQ(g_VornCore.restartDeadline, 0u);
  // The client frees itself on the turn after its final callback.
  for (int turn = 0; turn < 20; ++turn)
    StateMachineWorker_Work(nullptr);
}

// The rename reaches storage with the folder that holds the program, wherever it is.
TEST_F(SoftwareInstall, TheProgramsOwnFolderIsSyncedAfterTheRename)
{
  const StepHookReset reset;
  const char* const program = g_Settings.programFile;
  struct ProgramReset {
    const char* program;
    ~ProgramReset() { g_Settings.programFile = program; }
  } restore{program};
  mkdir("bin", 0755);
  vorn_test::WriteFile("bin/VornController", k_old);
  g_Settings.programFile = "bin/VornController";
  static std::vector<std::string> s_open;
  s_open.clear();
  g_File_AtomicStepHook = [](int step) {
    if (step == File_AtomicStep_FolderSync) s_open = vorn_test::OpenFolders();
  };
  uint8_t digest[16];
  Md5Of(k_new, digest);
  ASSERT_EQ(VornController_OTAStart(Url().c_str(), digest), 0);
  RunWorker(std::chrono::seconds(10));
  EXPECT_EQ(vorn_test::ReadFile("bin/VornController"), k_new);
  EXPECT_NE(std::find(s_open.begin(), s_open.end(), std::filesystem::canonical("bin").string()), s_open.end());
}
