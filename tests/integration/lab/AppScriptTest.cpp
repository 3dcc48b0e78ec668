// ./scripts/app against a run folder made by hand, with no controller behind it: what it
// refuses before it touches anything, and how long its display steps may take when the
// display bridge answers slowly or not at all.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "ChildProcess.h"
#include "Peers.h"
#include "TestSupport.h"

namespace {

using vorn_test::ChildProcess;

class AppScript : public ::testing::Test {
protected:
  vorn_test::TempRoot temp_;
  const std::string run_ = temp_.base() + "/run";

  void SetUp() override
  {
    VORN_REQUIRE_PEER(vorn_test::PythonHas({"PIL"}), "/usr/bin/python3 with python3-pil");
    // What ./scripts/app looks for in a run folder: the router and device, the programs, the
    // controller's configuration, the run's test master key.
    std::filesystem::create_directories(run_ + "/work");
    std::filesystem::create_directories(run_ + "/root/etc/vorn");
    vorn_test::WriteFile(run_ + "/app.env", "ROUTER=127.0.0.1:9\nDEVICE=a3d1e733-0000-0000-0000-000000000000\nBIN=" +
                                                std::string(VORN_BINARY_DIR) + "\n");
    vorn_test::WriteFile(run_ + "/work/config.json", "{}\n");
    ChildProcess keytool;
    ASSERT_TRUE(keytool.Start(
        {VORN_BINARY_DIR "/sim/vorn-keytool", "master", run_ + "/master.der", run_ + "/root/etc/vorn/master.public"}));
    ASSERT_EQ(keytool.WaitExit(60000), 0);
  }

  // ./scripts/app with its arguments: exit status, standard output and error, and seconds taken.
  struct Ended {
    int status;
    std::string output;
    uint64_t seconds;
  };
  Ended App(const std::vector<std::string>& args, int ms)
  {
    std::vector<std::string> argv{VORN_SOURCE_DIR "/scripts/app"};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess app;
    ChildProcess::Options options;
    options.env = {"VORN_RUN_DIR=" + run_};
    options.err = ChildProcess::kOut;
    const uint64_t started = vorn_test::RealMS();
    EXPECT_TRUE(app.Start(argv, options));
    const int status = app.WaitExit(ms);
    app.Poll();
    return {status, app.Output(), (vorn_test::RealMS() - started) / 1000};
  }
  // Every file under the temporary folder whose name ends in ".bundle".
  std::vector<std::string> Archives() const
  {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(temp_.base()))
      if (entry.path().extension() == ".bundle") found.push_back(entry.path().string());
    return found;
  }
};

// The manifest's "uuid" names the archive's file under run/bundles: anything but a UUID's form
// ends the step with 2 and a message, before anything is signed or written.
TEST_F(AppScript, ABundleWhoseUuidIsNoUuidIsRefusedBeforeAnythingIsWritten)
{
  const std::pair<const char*, const char*> cases[] = {
      {R"({"uuid":"../../x","name":"x"})", R"(has the "uuid" "../../x", not a UUID)"},
      {R"({"uuid":"e8a3b1e0-0000-4000-8000-000000000001/../../../x","name":"x"})", "not a UUID"},
      {R"({"uuid":"/tmp/x","name":"x"})", "not a UUID"},
      {R"({"uuid":"","name":"x"})", R"(has the "uuid" "", not a UUID)"},
      {R"({"uuid":"e8a3b1e0-0000-4000-8000-00000000000","name":"x"})", "not a UUID"},  // one digit short
      {R"({"uuid":"e8a3b1e0-0000-4000-8000-000000000001\n","name":"x"})", "not a UUID"},
      {R"({"uuid":42,"name":"x"})", R"(has the "uuid" 42, not a UUID)"},
      {R"({"name":"x"})", R"(has no "uuid", not a UUID)"},
      {R"(["e8a3b1e0-0000-4000-8000-000000000001"])", "is no JSON object"},
      {"{\"uuid\":", "is no JSON object"},
  };
  const std::string folder = temp_.base() + "/bundle";
  std::filesystem::create_directories(folder);
  vorn_test::WriteFile(folder + "/Plant.logic", "{}\n");
  for (const auto& [manifest, said] : cases) {
    SCOPED_TRACE(manifest);
    vorn_test::WriteFile(folder + "/manifest.json", manifest);
    const Ended ended = App({"bundle", folder}, 60000);
    EXPECT_EQ(ended.status, 2) << ended.output;
    EXPECT_NE(ended.output.find(said), std::string::npos) << ended.output;
    EXPECT_EQ(Archives(), std::vector<std::string>{});
  }
}

// A bridge stand-in that answers every "dump" only after two seconds and whose panel stays
// blank, however often it is announced: the step ends at its one deadline, well within the
// newcomer fixture's 150 s, with the blank picture.
TEST_F(AppScript, TheScreenEndsAtItsDeadlineWhenTheBridgeAnswersSlowly)
{
  ASSERT_EQ(mkfifo((run_ + "/bridge.in").c_str(), 0600), 0);
  vorn_test::WriteFile(run_ + "/bridge.log", "pty /dev/pts/0\n");
  ChildProcess bridge;
  ASSERT_TRUE(bridge.Start({"/usr/bin/python3", "-c",
                            "import os, sys, time\n"
                            "run = sys.argv[1]\n"
                            "fifo = os.fdopen(os.open(run + '/bridge.in', os.O_RDWR))\n"
                            "print('reading', flush=True)\n"
                            "for line in fifo:\n"
                            "    words = line.split()\n"
                            "    if words[:1] == ['dump']:\n"
                            "        time.sleep(2)\n"
                            "        open(words[1], 'wb').write(bytes(8 * 132))\n"
                            "        with open(run + '/bridge.log', 'a') as log:\n"
                            "            log.write('dumped %s\\n' % words[1])\n",
                            run_}));
  // Until the stand-in holds the FIFO open, a write finds no reader: the bridge "does not answer".
  ASSERT_TRUE(bridge.WaitFor("reading", 60000)) << bridge.Output();
  const Ended ended = App({"screen"}, 150000);
  EXPECT_EQ(ended.status, 0) << ended.output;
  EXPECT_LT(ended.seconds, 90u);
  EXPECT_NE(ended.output.find("app: the display is still blank after 60 s"), std::string::npos) << ended.output;
  EXPECT_NE(ended.output.find("the display shows no setup code"), std::string::npos) << ended.output;
  struct stat png {};
  EXPECT_EQ(stat((run_ + "/screen.png").c_str(), &png), 0);
  EXPECT_GT(png.st_size, 0);
}

// A bridge that reads nothing (its FIFO left without a reader), at the first dump or after it
// answered one with a blank panel, is said so at once; the step never blocks on the FIFO and
// does not wait out its deadline for a bridge that is gone.
TEST_F(AppScript, TheScreenSaysSoAtOnceWhenNoBridgeReads)
{
  ASSERT_EQ(mkfifo((run_ + "/bridge.in").c_str(), 0600), 0);
  vorn_test::WriteFile(run_ + "/bridge.log", "pty /dev/pts/0\n");
  {
    SCOPED_TRACE("no bridge");
    const Ended ended = App({"screen"}, 30000);
    EXPECT_EQ(ended.status, 1) << ended.output;
    EXPECT_NE(ended.output.find("app: the display bridge does not answer"), std::string::npos) << ended.output;
    EXPECT_LT(ended.seconds, 10u);
  }
  {
    SCOPED_TRACE("a bridge that leaves after its first answer");
    ChildProcess bridge;
    ASSERT_TRUE(bridge.Start({"/usr/bin/python3", "-c",
                              "import os, sys\n"
                              "run = sys.argv[1]\n"
                              "fifo = os.fdopen(os.open(run + '/bridge.in', os.O_RDWR))\n"
                              "print('reading', flush=True)\n"
                              "words = fifo.readline().split()\n"
                              "open(words[1], 'wb').write(bytes(8 * 132))\n"
                              "with open(run + '/bridge.log', 'a') as log:\n"
                              "    log.write('dumped %s\\n' % words[1])\n",
                              run_}));
    ASSERT_TRUE(bridge.WaitFor("reading", 60000)) << bridge.Output();
    const Ended ended = App({"screen"}, 30000);
    EXPECT_EQ(ended.status, 1) << ended.output;
    EXPECT_NE(ended.output.find("app: the display bridge does not answer"), std::string::npos) << ended.output;
    EXPECT_EQ(ended.output.find("still blank"), std::string::npos) << ended.output;
    EXPECT_LT(ended.seconds, 10u);
  }
}

}  // namespace
