#include "Libs/Args.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Entry {
  std::string name, value;
  bool operator==(const Entry&) const = default;
};

std::vector<Entry> Entries()
{
  std::vector<Entry> out;
  for (LinkedListNode* node = g_Args.entries.first; node; node = node->next) {
    auto* e = static_cast<ArgsEntry*>(node->item);
    out.push_back({e->name, e->value});
  }
  return out;
}

void InitWith(std::vector<std::string> args)
{
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  Args_Init(static_cast<int>(args.size()), argv.data());
}

class ArgsTest : public testing::Test {
protected:
  void TearDown() override { Args_Dispose(); }
};

}  // namespace

TEST_F(ArgsTest, SplitsAtTheFirstEqualsSignElseAtTheFirstColon)
{
  std::vector<std::string> args = {"./VornController",
                                   "rp-router=host:8080",
                                   "level:WRN",
                                   "daemon",
                                   "key:sub=val",
                                   "key=one=two",
                                   "a:b:c",
                                   "=x",
                                   "empty="};
  const std::vector<std::string> before = args;
  InitWith(args);
  EXPECT_EQ(args, before) << "the process's own strings stay unchanged";
  const std::vector<Entry> expected = {
      {"app_path", "./VornController"},
      {"./VornController", ""},
      {"rp-router", "host:8080"},
      {"level", "WRN"},
      {"daemon", ""},
      {"key:sub", "val"},
      {"key", "one=two"},
      {"a", "b:c"},
      {"", "x"},
      {"empty", ""},
  };
  EXPECT_EQ(Entries(), expected);
}

TEST_F(ArgsTest, ReadGivesTheFirstValueOrTheEmptyTextNeverNull)
{
  InitWith({"prog", "rp-router=first", "rp-router=second", "rp-router-port", "daemon=1"});
  struct Case {
    const char* name;
    const char* value;
    int exists;
  };
  const Case cases[] = {
      {"rp-router", "first", 1}, {"rp-router-port", "", 1}, {"daemon", "1", 1},
      {"Daemon", "", 0},         {"missing", "", 0},        {"app_path", "prog", 1},
  };
  for (const auto& c : cases) {
    ASSERT_NE(Args_Read(c.name), nullptr) << c.name;
    EXPECT_STREQ(Args_Read(c.name), c.value) << c.name;
    EXPECT_EQ(Args_Exist(c.name), c.exists) << c.name;
    EXPECT_EQ(Args_Get(c.name) != nullptr, c.exists == 1) << c.name;
  }
  EXPECT_EQ(Args_Add("extra", nullptr), 0);
  EXPECT_EQ(Args_Exist("extra"), 1);
  EXPECT_STREQ(Args_Read("extra"), "");
}

TEST_F(ArgsTest, WithoutArgumentsOnlyTheDefaultAppPathIsListed)
{
  Args_Init(0, nullptr);
  EXPECT_EQ(Entries(), (std::vector<Entry>{{"app_path", "./VornController"}}));
  Args_Dispose();
  char* argv[] = {nullptr};
  Args_Init(1, argv);
  EXPECT_EQ(Entries(), (std::vector<Entry>{{"app_path", "./VornController"}}));
  Args_Dispose();
  EXPECT_EQ(g_Args.entries.count, 0);
}

// kbhit on a pseudo-terminal standing in for the console.
class KbhitTest : public testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    savedStdin_ = dup(STDIN_FILENO);
    ASSERT_EQ(dup2(slave_, STDIN_FILENO), STDIN_FILENO);
    std::clearerr(stdin);
  }
  void TearDown() override
  {
    // Drop anything left in stdin's buffer before the descriptor changes back.
    while (kbhit())
      std::getchar();
    dup2(savedStdin_, STDIN_FILENO);
    close(savedStdin_);
    close(slave_);
    close(master_);
    std::clearerr(stdin);
  }
  void Type(const char* keys) { ASSERT_EQ(write(master_, keys, strlen(keys)), static_cast<ssize_t>(strlen(keys))); }

  int master_ = -1, slave_ = -1, savedStdin_ = -1;
};

TEST_F(KbhitTest, SeesASingleWaitingKeyAndLeavesTheTerminalAsItWas)
{
  termios before{};
  ASSERT_EQ(tcgetattr(STDIN_FILENO, &before), 0);
  const int flagsBefore = fcntl(STDIN_FILENO, F_GETFL);

  EXPECT_EQ(kbhit(), 0) << "nothing typed yet";
  Type("s");  // no line feed: seen only in single-key mode
  EXPECT_TRUE(vorn_test::WaitUntil([] { return kbhit() == 1; }, 5000));
  EXPECT_EQ(kbhit(), 1) << "the key stays until read";
  EXPECT_EQ(std::getchar(), 's');
  EXPECT_EQ(kbhit(), 0);

  termios after{};
  ASSERT_EQ(tcgetattr(STDIN_FILENO, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(fcntl(STDIN_FILENO, F_GETFL), flagsBefore);
}

TEST(Kbhit, StandardInputThatIsNotATerminalIsReadAsItIs)
{
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int saved = dup(STDIN_FILENO);
  dup2(fds[0], STDIN_FILENO);
  std::clearerr(stdin);
  EXPECT_EQ(kbhit(), 0);
  ASSERT_EQ(write(fds[1], "q", 1), 1);
  EXPECT_EQ(kbhit(), 1);
  EXPECT_EQ(std::getchar(), 'q');
  close(fds[1]);
  EXPECT_EQ(kbhit(), 0) << "end of the pipe";
  EXPECT_EQ(kbhit(), 0);
  dup2(saved, STDIN_FILENO);
  close(saved);
  close(fds[0]);
  std::clearerr(stdin);
}
