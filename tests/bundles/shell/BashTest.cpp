// The remote shell: a command's output collected whole, its bounds (time limit and output
// cap kill the command's whole process group; standard input is /dev/null), and the session
// "BASH" answering a client stack: encrypted messages only, owners only, nothing run for
// anyone else.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "../SessionFixture.h"
#include "OwnerRecords.h"
#include "Libs/Bash.h"
#include "Libs/Settings.h"
#include "PointBusFixture.h"
#include "TestSupport.h"

namespace {

// Runs the command; its output, or "<none>" when the run failed.
std::string RunCommand(const std::string& command)
{
  char* output = Bash_Run(command.c_str());
  std::string text = output ? output : "<none>";
  std::free(output);
  return text;
}

// True once no process has that pid (waits up to 10 s: the killed one is reaped by init).
bool Gone(pid_t pid)
{
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (kill(pid, 0) == 0 || errno != ESRCH) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class BashRun : public testing::Test {
protected:
  void TearDown() override { g_Settings = saved_; }
  vorn_test::TempRoot root_;
  Settings saved_ = g_Settings;
};

TEST_F(BashRun, TheWholeStandardOutputComesBack)
{
  struct Case {
    const char* what;
    std::string command, output;
  };
  const Case cases[] = {
      {"one line", "echo hello", "hello\n"},
      {"3000 bytes, past two doublings", "head -c 3000 /dev/zero | tr '\\0' x", std::string(3000, 'x')},
      {"standard error only", "echo oops >&2", ""},
      {"the exit status is not looked at", "echo partial; exit 3", "partial\n"},
      {"standard input is empty, not the console", "cat; echo end", "end\n"},
      {"bytes that are not UTF-8", "printf 'a\\377b'", "a?b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RunCommand(c.command), c.output);
  }
}

TEST_F(BashRun, ACommandPastItsTimeOrOutputBoundFailsAndItsGroupIsKilled)
{
  g_Settings.shellTimeLimitMS = 300;
  g_Settings.shellOutputMaxBytes = 4096;
  struct Case {
    const char* what;
    std::string command;
  };
  // Each leaves a background child in the group whose pid it records.
  const Case cases[] = {
      {"runs too long", "sleep 30 & echo $! > child; wait"},
      {"closes its output and runs on", "sleep 30 >/dev/null & echo $! > child; exec >&-; wait"},
      {"writes too much", "sleep 30 & echo $! > child; head -c 5000 /dev/zero; wait"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove("child");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RunCommand(c.command), "<none>");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    const pid_t child = std::stoi(vorn_test::ReadFile("child"));
    EXPECT_TRUE(Gone(child)) << child;
  }
  // Output up to the cap is fine.
  EXPECT_EQ(RunCommand("head -c 4096 /dev/zero | tr '\\0' y").size(), 4096u);
}

class BashSession : public bundles_test::SessionPair {
protected:
  void SetUp() override
  {
    SessionPair::SetUp();
    ASSERT_EQ(Bash_Init(), 0);
    ASSERT_NE(g_Bash->session.session, nullptr);
    EXPECT_EQ(Bash_Init(), 1);
  }
  void TearDown() override
  {
    Bash_Dispose();
    SessionPair::TearDown();
  }

  std::string Run(wComSession* client, const std::string& body) { return AskSigned(client, "run", body); }
};

TEST_F(BashSession, AVerifiedOwnerRunsCommandsAndGetsTheirOutput)
{
  vorn_test::TestMaster master;
  owners_->AddOwner(kClient, &master);
  wComSession* client = Client(stack_test::Str("BASH"), true);
  struct Case {
    const char* method;
    std::string body, answer;
  };
  const Case cases[] = {
      {"status", "{}", R"({"code":1,"data":{"status":"ok"}})"},
      {"run", R"({"cmd":"echo hello"})", R"({"code":0,"data":{"output":"hello\n","status":"ok"}})"},
      {"run", R"({"cmd":"echo oops >&2"})", R"({"code":0,"data":{"output":"","status":"ok"}})"},
      {"run", "{}", R"({"code":1,"data":{"error":"Missing 'cmd' parameter"}})"},
      {"run", R"({"cmd":42})", R"({"code":1,"data":{"error":"Missing 'cmd' parameter"}})"},
      {"run", R"({"cmd":"sleep 30"})", R"({"code":1,"data":{"error":"Failed to run command"}})"},
      {"other", "{}", R"({"code":-1,"data":"Unknown method"})"},
  };
  g_Settings.shellTimeLimitMS = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.body);
    EXPECT_EQ(AskSigned(client, c.method, c.body), c.answer);
  }
  g_Settings.shellTimeLimitMS = Settings_DEFAULTS.shellTimeLimitMS;
  const std::string big = Run(client, R"({"cmd":"head -c 3000 /dev/zero | tr '\\0' x"})");
  EXPECT_NE(big.find(std::string(3000, 'x')), std::string::npos);
}

TEST_F(BashSession, NobodyButAVerifiedOwnerGetsACommandRun)
{
  wComSession* plain = Client(stack_test::Str("BASH"), false);
  EXPECT_EQ(Ask(plain, "run", points_test::Json(R"({"cmd":"touch ran"})")), R"({"code":-1})");
  wComSession* client = Client(stack_test::Str("BASH"), true);
  // Unowned: the owner scope admits nobody; then owned by a Pending owner.
  EXPECT_EQ(Run(client, R"({"cmd":"touch ran"})"), R"({"code":-403})");
  EXPECT_EQ(AskSigned(client, "status", "{}"), R"({"code":-403})");
  owners_->AddOwner(kClient);
  EXPECT_EQ(Run(client, R"({"cmd":"touch ran"})"), R"({"code":-403})");
  EXPECT_FALSE(std::filesystem::exists("ran"));
}

}  // namespace
