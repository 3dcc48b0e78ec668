// The command-line conventions of the program, its stand-ins and the scripts: --help and
// --version, a help that touches no file, a warning for an argument the program does not read,
// an unknown option refused, the app client's exit statuses and the test script's verdict.
#include "ChildProcess.h"
#include "TestSupport.h"
#include "core/VornCore.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using vorn_test::ChildProcess;

struct Ended {
  int status;
  std::string output;
};

// `err`: where standard error goes (ChildProcess::kOut: into the output).
Ended Start(const std::vector<std::string>& argv, const std::string& dir = "", int err = ChildProcess::kNull,
            const std::vector<std::string>& env = {})
{
  ChildProcess program;
  ChildProcess::Options options;
  options.in = ChildProcess::kNull;
  options.err = err;
  options.dir = dir;
  options.env = env;
  EXPECT_TRUE(program.Start(argv, options)) << argv[0];
  const int status = program.WaitExit(20000);
  program.Poll();
  return {status, program.Output()};
}

// The entries of a folder, "." and ".." aside.
std::vector<std::string> Entries(const std::string& path)
{
  std::vector<std::string> names;
  if (DIR* dir = opendir(path.c_str())) {
    while (const dirent* entry = readdir(dir))
      if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") names.emplace_back(entry->d_name);
    closedir(dir);
  }
  return names;
}

}  // namespace

TEST(Conventions, EveryProgramAnswersHelpAndVersionOnStandardOutput)
{
  const std::vector<std::string> programs = {
      "VornController",     "sim/vorn-app",           "sim/vorn-mcp",     "sim/cloud-router", "sim/cloud-echo",
      "sim/key-server",     "sim/vorn-node",          "sim/vorn-keytool", "sim/ModbusDaemon", "sim/vorn-mcu",
      "sim/veltrum-bridge", "sim/vorn-exec-recorder", "sim/tolm-server"};
  // The Python programs run from the source tree with Debian's interpreter.
  const std::vector<std::string> scripts = {"blockstore/blockstore.py",    "bns/bns-server.py",
                                            "enroll/framing.py",           "enroll/prover.py",
                                            "enroll/router_prover.py",     "enroll/spake2p.py",
                                            "firmware/firmware-server.py", "firmware/make-ofw.py",
                                            "mcp/mcpmanifest.py",          "ownertrust/ownertrust.py",
                                            "ownertrust/share_client.py",  "spotprice/price-server.py",
                                            "wcom_peer/owner_rotation.py", "wcom_peer/wcom_peer.py",
                                            "weather/weather-server.py"};
  std::vector<std::vector<std::string>> commands;
  for (const std::string& program : programs)
    commands.push_back({vorn_test::BinaryPath(program)});
  for (const std::string& script : scripts)
    commands.push_back({"/usr/bin/python3", std::string(VORN_SOURCE_DIR) + "/sim/" + script});
  for (const std::vector<std::string>& command : commands) {
    SCOPED_TRACE(command.back());
    const std::string name = command.back().substr(command.back().rfind('/') + 1);
    auto with = [&command](const char* argument) {
      std::vector<std::string> argv = command;
      argv.emplace_back(argument);
      return argv;
    };
    for (const char* help : {"--help", "-h"}) {
      const Ended run = Start(with(help));
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.output.rfind("usage: ", 0), 0u) << run.output;
    }
    const Ended version = Start(with("--version"));
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.output, name + " " + std::to_string(VornCore_SOFTWARE_VERSION) + "\n");
  }
}

TEST(Conventions, TheControllersHelpListsItsArgumentsAndTouchesNoFile)
{
  vorn_test::TempRoot root;
  for (const char* help : {"help", "--help"}) {
    const Ended run = Start({vorn_test::BinaryPath("VornController"), "rp-router=127.0.0.1", help}, root.work());
    EXPECT_EQ(run.status, 0);
    for (const char* argument : {"daemon", "mac-interface=<interface>", "rp-router=<host>", "rp-watch", "--version"})
      EXPECT_NE(run.output.find("  " + std::string(argument) + " "), std::string::npos) << argument << run.output;
  }
  EXPECT_EQ(Entries(root.work()), std::vector<std::string>{});
  EXPECT_EQ(Entries(root.root()), std::vector<std::string>{});
}

// An option it does not know ends the program with 2 and its argument list before it reads
// or writes a file; a "name=value" it does not read only warns (below).
TEST(Conventions, AnOptionTheControllerDoesNotKnowEndsItAtOnce)
{
  vorn_test::TempRoot root;
  for (const char* option : {"--hepl", "-x", "--rp-router=127.0.0.1", "-"}) {
    SCOPED_TRACE(option);
    const Ended run =
        Start({vorn_test::BinaryPath("VornController"), "rp-router=127.0.0.1", "rp-router-port=1", option}, root.work(),
              ChildProcess::kOut);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.output.find("unknown option \"" + std::string(option) + "\""), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("usage: VornController"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("  rp-router=<host> "), std::string::npos) << run.output;
  }
  EXPECT_EQ(Entries(root.work()), std::vector<std::string>{});
  EXPECT_EQ(Entries(root.root()), std::vector<std::string>{});
}

TEST(Conventions, AnArgumentTheControllerDoesNotReadGetsOneWarning)
{
  vorn_test::TempRoot root;
  ChildProcess controller;
  ChildProcess::Options options;
  options.err = ChildProcess::kOut;
  ASSERT_TRUE(controller.Start({vorn_test::BinaryPath("VornController"), "rp-router=127.0.0.1", "rp-router-port=1",
                                "mac-interface=lo", "rp-routr=10.0.0.1", "verbose"},
                               options));
  const std::string line = "Unknown argument \"rp-routr\" ignored";
  ASSERT_TRUE(controller.WaitFor(line, 20000)) << controller.Output();
  ASSERT_TRUE(controller.WaitFor("Unknown argument \"verbose\" ignored", 20000)) << controller.Output();
  controller.Type("q");
  EXPECT_EQ(controller.WaitExit(20000), 0);
  const std::string& output = controller.Output();
  EXPECT_EQ(output.find(line), output.rfind(line));
  EXPECT_EQ(output.find("Unknown argument \"rp-router"), std::string::npos);
  EXPECT_EQ(output.find("Unknown argument \"mac-interface"), std::string::npos);
}

TEST(Conventions, TheAppClientsUsageAndUnreachableRouterFailAtOnce)
{
  vorn_test::TempRoot root;
  const std::string app = vorn_test::BinaryPath("sim/vorn-app");
  const std::string keys = "--keys=" + root.base() + "/app";
  const std::string device = "--device=11111111-0000-4000-8000-000000000001";
  struct Case {
    std::vector<std::string> argv;
    int status;
    const char* said;  // on standard error, after the "vorn-app: " prefix
  };
  const Case cases[] = {
      {{app, "--device"}, 2, "missing value of --device"},
      {{app, "--bogus", "x", "Discover"}, 2, "unknown option --bogus"},
      {{app, "--device", "not a uuid", "Discover"}, 2, "--device needs"},
      // A body that is not JSON is a bad argument, refused before the router is asked.
      {{app, "--router=127.0.0.1:1", device, keys, "Write", "{timezone: CET}"}, 2, "the body is not JSON"},
      {{app, "--router=127.0.0.1:1", device, keys, "Read", "{}", "--then", "Write", "{"}, 2, "the body is not JSON"},
      // Nobody listens on port 1: refused at once, long before the time-out.
      {{app, "--router=127.0.0.1:1", device, keys, "--timeout=30", "Discover"}, 1, "cannot reach the router"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.back());
    const uint64_t start = vorn_test::RealMS();
    const Ended run = Start(c.argv, "", ChildProcess::kOut);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.output.rfind(std::string("vorn-app: ") + c.said, 0), 0u) << run.output;
    EXPECT_LT(vorn_test::RealMS() - start, 10000u);
  }
}

namespace {

// A tree of its own for the scripts: they work from the folder above their own, so whatever
// one did before answering would show there.
std::string ScriptsTree(const vorn_test::TempRoot& root)
{
  const std::string tree = root.base() + "/tree";
  std::filesystem::create_directories(tree);
  std::filesystem::copy(std::string(VORN_SOURCE_DIR) + "/scripts", tree + "/scripts",
                        std::filesystem::copy_options::recursive);
  return tree;
}

void WriteProgram(const std::string& path, const std::string& text)
{
  vorn_test::WriteFile(path, text);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

}  // namespace

// Every script answers -h and --help with its header and 0, and refuses an option it neither
// knows nor passes on with 2, before it does anything: the tree around it stays as it was.
TEST(Conventions, EveryScriptAnswersHelpAndRefusesAnUnknownOption)
{
  vorn_test::TempRoot root;
  const std::string tree = ScriptsTree(root);
  std::vector<std::string> before = Entries(tree + "/scripts");
  std::sort(before.begin(), before.end());
  const std::vector<std::string> passOn = {"app", "test", "test-build"};  // to vorn-app, ctest, cmake
  size_t scripts = 0;
  for (const auto& entry : std::filesystem::directory_iterator(tree + "/scripts")) {
    if (!entry.is_regular_file()) continue;
    ++scripts;
    const std::string name = entry.path().filename();
    const std::string text = vorn_test::ReadFile(entry.path());
    SCOPED_TRACE(name);
    for (const char* help : {"--help", "-h"}) {
      const Ended run = Start({entry.path(), help}, tree, ChildProcess::kOut);
      EXPECT_EQ(run.status, 0) << run.output;
      const std::string first = run.output.substr(0, run.output.find('\n'));
      EXPECT_GT(first.size(), 10u) << run.output;
      EXPECT_NE(text.find(first), std::string::npos) << "not the header: " << run.output;
    }
    if (std::find(passOn.begin(), passOn.end(), name) != passOn.end()) continue;
    const Ended refused = Start({entry.path(), "--no-such-option"}, tree, ChildProcess::kOut);
    EXPECT_EQ(refused.status, 2) << refused.output;
    EXPECT_NE(refused.output.find("unknown option --no-such-option"), std::string::npos) << refused.output;
  }
  EXPECT_GE(scripts, 14u);
  EXPECT_EQ(Entries(tree), std::vector<std::string>{"scripts"});
  std::vector<std::string> after = Entries(tree + "/scripts");
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, before);
}

// ./scripts/app's help names each command of its own beside the requests it passes on.
TEST(Conventions, TheAppScriptsHelpListsItsCommands)
{
  const Ended run = Start({std::string(VORN_SOURCE_DIR) + "/scripts/app", "--help"}, "", ChildProcess::kOut);
  EXPECT_EQ(run.status, 0);
  for (const char* command : {"list", "Discover", "screen", "claim", "share", "bundle"})
    EXPECT_NE(run.output.find(std::string("./scripts/app ") + command + " "), std::string::npos) << command;
}

// ./scripts/test ends with its verdict over the tests and the fuzz harnesses, from ctest's
// summary and the fuzz run's lines (a run that names nothing counts as one failure); with
// arguments for ctest there is no fuzz run. The steps before are stand-ins that succeed.
TEST(Conventions, TheTestScriptEndsWithItsVerdict)
{
  vorn_test::TempRoot root;
  const std::string tree = ScriptsTree(root);
  for (const char* step : {"deps", "include-cycles", "test-build"})
    WriteProgram(tree + "/scripts/" + step, "#!/bin/sh\nexit 0\n");
  WriteProgram(tree + "/scripts/fuzz", "#!/bin/sh\nprintf '%b' \"$FAKE_FUZZ\"\nexit \"$FAKE_FUZZ_RC\"\n");
  std::filesystem::create_directories(tree + "/bin");
  WriteProgram(tree + "/bin/ctest", "#!/bin/sh\nprintf '%b' \"$FAKE_CTEST\"\nexit \"$FAKE_CTEST_RC\"\n");

  struct Case {
    const char* ctest;
    int ctestStatus;
    const char* fuzz;
    int fuzzStatus;
    std::vector<std::string> args;
    const char* verdict;
    int status;
  };
  const Case cases[] = {
      {"100% tests passed, 0 tests failed out of 7\n",
       0,
       "fuzz: a passed (9 s, 10 inputs, 1 inputs/s)\nfuzz: b passed (9 s, 10 inputs, 1 inputs/s)\nfuzz: took 9 s\n",
       0,
       {},
       "9 passed, 0 failed",
       0},
      {"75% tests passed, 2 tests failed out of 8\n",
       8,
       "fuzz: a passed (9 s, 10 inputs, 1 inputs/s)\nfuzz: b FAILED\nboom\nfuzz: took 9 s\n",
       1,
       {},
       "7 passed, 3 failed",
       1},
      {"100% tests passed, 0 tests failed out of 3\n",
       0,
       "fuzz: a FAILED\n",
       1,
       {"-L", "points"},
       "3 passed, 0 failed",
       0},
      {"ctest: crashed\n", 1, "the build failed\n", 1, {}, "0 passed, 2 failed", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verdict);
    std::vector<std::string> argv = {tree + "/scripts/test"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Ended run = Start(argv, tree, ChildProcess::kOut,
                            {"PATH=" + tree + "/bin:" + std::getenv("PATH"), std::string("FAKE_CTEST=") + c.ctest,
                             "FAKE_CTEST_RC=" + std::to_string(c.ctestStatus), std::string("FAKE_FUZZ=") + c.fuzz,
                             "FAKE_FUZZ_RC=" + std::to_string(c.fuzzStatus)});
    EXPECT_EQ(run.status, c.status) << run.output;
    std::string last = run.output;
    while (!last.empty() && last.back() == '\n')
      last.pop_back();
    last = last.substr(last.rfind('\n') + 1);
    EXPECT_EQ(last, c.verdict) << run.output;
  }
}
