// The daemon link against a scripted stand-in (fake_daemon.py): command lines and socket
// names, frames joined and split across reads, oversize frames, deaths, restarts with their
// growing delays, and processes reaped. The worker runs on the driven clock.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "Libs/Modbus/ModbusDaemon.h"
#include "Libs/Settings.h"
#include "Libs/StateMachineWorker.h"
#include "LogCapture.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;

struct Received {
  uint8_t type;
  std::vector<uint8_t> payload;
};

class DaemonLink : public ::testing::Test {
protected:
  vorn_test::TempRoot root_;
  vorn_test::ManualClock clock_;
  vorn_test::LogCapture log_;
  ModbusDaemon link_{};
  std::vector<Received> received_;
  std::vector<int> ready_;

  void SetUp() override
  {
    StateMachineWorker_Initialize();
    fs::create_directories(root_.device("/tmp"));
    fs::create_directories(root_.device("/usr/bin"));
    fs::create_symlink(std::string(VORN_SOURCE_DIR) + "/tests/hardware/modbus/fake_daemon.py",
                       root_.device("/usr/bin/ModbusDaemon"));
  }
  void TearDown() override
  {
    ModbusDaemon_Dispose(&link_);
    StateMachineWorker_Dispose();
  }

  static void OnMessage(const uint8_t* frame, const uint8_t* payload, void* user)
  {
    auto* self = static_cast<DaemonLink*>(user);
    const size_t length = size_t(frame[1]) << 8 | frame[2];
    self->received_.push_back({frame[0], std::vector<uint8_t>(payload, payload + length)});
  }
  static void OnReady(int ready, void* user) { static_cast<DaemonLink*>(user)->ready_.push_back(ready); }

  // Turns the worker, the driven clock stepping `step` ms a turn, until done or 20 s passed.
  bool RunUntil(const std::function<bool()>& done, int64_t step = 20)
  {
    return vorn_test::WaitUntil(done, 20000, [&] {
      clock_.advance(step);
      StateMachineWorker_Work(nullptr);
    });
  }
  bool Connected()
  {
    return RunUntil([&] { return ModbusDaemon_IsReady(&link_) == 1; });
  }
  void StartTCPMaster(const char* program = "/usr/bin/ModbusDaemon")
  {
    ASSERT_EQ(0, ModbusDaemon_InitializeTCP(&link_, "127.0.0.1", 1502, program, OnMessage, OnReady, this));
  }

  // Asks the stand-in to send these byte pieces, 50 ms apart.
  int SendPieces(const std::vector<std::vector<uint8_t>>& pieces)
  {
    std::vector<uint8_t> payload{uint8_t(pieces.size())};
    for (const auto& piece : pieces) {
      payload.push_back(uint8_t(piece.size() >> 8));
      payload.push_back(uint8_t(piece.size()));
      payload.insert(payload.end(), piece.begin(), piece.end());
    }
    const uint8_t header[3] = {9, uint8_t(payload.size() >> 8), uint8_t(payload.size())};
    return ModbusDaemon_Send(&link_, header, payload.data());
  }

  static std::vector<uint8_t> Frame(uint8_t type, std::vector<uint8_t> payload)
  {
    std::vector<uint8_t> out{type, uint8_t(payload.size() >> 8), uint8_t(payload.size())};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
  }

  std::string Arguments() { return vorn_test::ReadFile(root_.device(link_.socketPath) + ".args"); }

  // Children of this test program that ended and were not reaped.
  static int Zombies()
  {
    int n = 0;
    for (const auto& p : vorn_test::Processes())
      n += p.ppid == getpid() && p.state == 'Z';
    return n;
  }
};

TEST_F(DaemonLink, CommandLinesAndSocketNames)
{
  const std::string socket = root_.device("/tmp");
  const struct {
    const char* what;
    std::function<int(ModbusDaemon*, DaemonLink*)> init;
    const char* socketPath;
    const char* name;
    std::string args;
  } cases[] = {
      {"RTU master",
       [](ModbusDaemon* l, DaemonLink* t) {
         return ModbusDaemon_Initialize(l, "/dev/ttyS1", 19200, 'E', 8, 1, "/usr/bin/ModbusDaemon", OnMessage, OnReady,
                                        t);
       },
       "/run/vorn/modbus/master_ttyS1_ce7d3018.sock", "/dev/ttyS1", "--master\n/dev/ttyS1\n19200\nE\n8\n1\n"},
      {"TCP master",
       [](ModbusDaemon* l, DaemonLink* t) {
         return ModbusDaemon_InitializeTCP(l, "10.0.0.5", 502, "/usr/bin/ModbusDaemon", OnMessage, OnReady, t);
       },
       "/run/vorn/modbus/master_10.0.0.5_502_19c9dae2.sock", "10.0.0.5:502", "--master\n--tcp\n10.0.0.5\n502\n"},
      {"RTU slave",
       [](ModbusDaemon* l, DaemonLink* t) {
         return ModbusDaemon_InitializeSlaveRTU(l, "/dev/ttyUSB0", 9600, 'N', 8, 2, 1, 2, 100, 4,
                                                "/usr/bin/ModbusDaemon", OnMessage, OnReady, t);
       },
       "/run/vorn/modbus/slave_ttyUSB0_6fb529ce.sock", "/dev/ttyUSB0",
       "--slave\n/dev/ttyUSB0\n9600\nN\n8\n2\n1\n2\n100\n4\n"},
      {"TCP slave",
       [](ModbusDaemon* l, DaemonLink* t) {
         return ModbusDaemon_InitializeSlaveTCP(l, "0.0.0.0", 1502, 0, 0, 100, 0, "/usr/bin/ModbusDaemon", OnMessage,
                                                OnReady, t);
       },
       "/run/vorn/modbus/slave_0.0.0.0_1502_11d4e649.sock", "slave:0.0.0.0:1502",
       "--slave\n--tcp\n0.0.0.0\n1502\n0\n0\n100\n0\n"},
      // Names from device data keep [A-Za-z0-9._-] only, and the path stays within 63.
      {"unsafe characters",
       [](ModbusDaemon* l, DaemonLink* t) {
         return ModbusDaemon_Initialize(l, "/dev/../x y;$(z)", 9600, 'N', 8, 1, "/usr/bin/ModbusDaemon", OnMessage,
                                        OnReady, t);
       },
       "/run/vorn/modbus/master_x_y___z__d968ebc0.sock", "/dev/../x y;$(z)",
       "--master\n/dev/../x y;$(z)\n9600\nN\n8\n1\n"},
      {"long host",
       [](ModbusDaemon* l, DaemonLink* t) {
         return ModbusDaemon_InitializeTCP(l, "plc-with-a-really-long-host-name.factory.example", 65000,
                                           "/usr/bin/ModbusDaemon", OnMessage, OnReady, t);
       },
       "/run/vorn/modbus/master_plc-with-a-really-l_65000_18a13112.sock",
       "plc-with-a-really-long-host-name.factory.example:65000",
       "--master\n--tcp\nplc-with-a-really-long-host-name.factory.example\n65000\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(0, c.init(&link_, this));
    EXPECT_STREQ(c.socketPath, link_.socketPath);
    EXPECT_LE(std::strlen(link_.socketPath), size_t(ModbusDaemon_SOCKET_PATH_MAX));
    EXPECT_STREQ(c.name, link_.name);
    EXPECT_EQ(ModbusDaemon_STATE_SPAWN, link_.state);
    EXPECT_EQ(ModbusDaemon_RESTART_FIRST_MS, link_.restartDelay);
    EXPECT_EQ(-1, link_.pid);
    ASSERT_TRUE(Connected());
    EXPECT_EQ(c.args + root_.device(c.socketPath) + "\n", Arguments());
    ModbusDaemon_Dispose(&link_);
    EXPECT_FALSE(vorn_test::Exists(root_.device(c.socketPath)));
  }
  EXPECT_EQ((std::vector<int>{1, 1, 1, 1, 1, 1}), ready_);  // Dispose calls no ready callback
  EXPECT_EQ(0, Zombies());
}

// Keys that once shared a socket: the same last part of two device paths, names equal once
// cleaned or cut. Each link gets a path of its own, the same one every time, within 63
// characters, also under a long folder.
TEST_F(DaemonLink, CollidingKeysGetSocketsOfTheirOwn)
{
  using Init = std::function<int(ModbusDaemon*)>;
  const auto rtu = [](const char* path) {
    return Init([=](ModbusDaemon* l) { return ModbusDaemon_Initialize(l, path, 9600, 'N', 8, 1, "p", {}, {}, {}); });
  };
  const auto slave = [](const char* path) {
    return Init([=](ModbusDaemon* l) {
      return ModbusDaemon_InitializeSlaveRTU(l, path, 9600, 'N', 8, 1, 1, 1, 1, 1, "p", {}, {}, {});
    });
  };
  const auto tcp = [](const char* host, int port) {
    return Init([=](ModbusDaemon* l) { return ModbusDaemon_InitializeTCP(l, host, port, "p", {}, {}, {}); });
  };
  const auto tcpSlave = [](const char* host, int port) {
    return Init(
        [=](ModbusDaemon* l) { return ModbusDaemon_InitializeSlaveTCP(l, host, port, 1, 1, 1, 1, "p", {}, {}, {}); });
  };
  const struct {
    const char* what;
    Init first, second;
  } cases[] = {
      {"same last part", rtu("/dev/ttyUSB0"), rtu("/dev/serial/by-id/ttyUSB0")},
      {"same last part, slaves", slave("/dev/ttyUSB0"), slave("/dev/serial/by-id/ttyUSB0")},
      {"equal once cleaned", rtu("/dev/x y"), rtu("/dev/x_y")},
      {"long hosts sharing a prefix", tcp("plc-with-a-really-long-host-name.hall-a.example", 502),
       tcp("plc-with-a-really-long-host-name.hall-b.example", 502)},
      {"long slave hosts sharing a prefix", tcpSlave("plc-with-a-really-long-host-name.hall-a.example", 502),
       tcpSlave("plc-with-a-really-long-host-name.hall-b.example", 502)},
  };
  const Settings saved = g_Settings;
  for (const char* folder : {"/run/vorn/modbus", "/var/lib/a-longer-socket-folder-xy"}) {
    g_Settings.modbusSocketFolder = folder;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " in " + folder);
      std::vector<std::string> paths;
      for (const Init* init : {&c.first, &c.second, &c.first}) {
        ModbusDaemon link{};
        ASSERT_EQ(0, (*init)(&link));
        paths.emplace_back(link.socketPath);
        ModbusDaemon_Dispose(&link);
      }
      EXPECT_NE(paths[0], paths[1]);
      EXPECT_EQ(paths[0], paths[2]);
      for (const std::string& path : paths) {
        EXPECT_EQ(0u, path.rfind(std::string(folder) + "/", 0)) << path;
        EXPECT_LE(path.size(), size_t(ModbusDaemon_SOCKET_PATH_MAX)) << path;
      }
    }
  }
  g_Settings = saved;
}

// The sockets live in a folder of the program's own: created owner-only, narrowed when wider;
// a folder that is a link, or one too long for any socket name, starts no daemon.
TEST_F(DaemonLink, TheSocketFolderIsPrivate)
{
  const std::string folder = root_.device("/run/vorn/modbus");
  StartTCPMaster();
  ASSERT_TRUE(Connected());
  EXPECT_EQ(fs::perms::owner_all, fs::status(folder).permissions());
  EXPECT_TRUE(fs::is_socket(root_.device(link_.socketPath)));
  ModbusDaemon_Dispose(&link_);

  fs::permissions(folder, fs::perms::all);
  StartTCPMaster();
  ASSERT_TRUE(Connected());
  EXPECT_EQ(fs::perms::owner_all, fs::status(folder).permissions());
  ModbusDaemon_Dispose(&link_);

  // A link in its place, to a folder anyone may write: refused, nothing started.
  fs::remove_all(folder);
  fs::create_directories(root_.device("/tmp/open"));
  fs::permissions(root_.device("/tmp/open"), fs::perms::all);
  fs::create_directory_symlink(root_.device("/tmp/open"), folder);
  StartTCPMaster();
  ASSERT_TRUE(
      RunUntil([&] { return log_.has("socket folder refused: /run/vorn/modbus: not a folder of this program"); }));
  EXPECT_EQ(-1, link_.pid);
  EXPECT_TRUE(fs::is_empty(root_.device("/tmp/open")));
  ModbusDaemon_Dispose(&link_);

  const Settings saved = g_Settings;
  g_Settings.modbusSocketFolder = "/var/lib/a-deployment-whose-socket-folder-name-is-far-too-long";
  StartTCPMaster();
  g_Settings = saved;
  EXPECT_STREQ("", link_.socketPath);
  ASSERT_TRUE(RunUntil([&] { return log_.has("socket folder refused: no socket path fits"); }));
  EXPECT_EQ(-1, link_.pid);
}

TEST_F(DaemonLink, SendsNothingBeforeItIsConnected)
{
  StartTCPMaster();
  const uint16_t values[1] = {7};
  EXPECT_EQ(ModbusDaemon_NOT_READY, ModbusDaemon_SendWrite(&link_, 1, 6, 0, 1, values));
  EXPECT_EQ(ModbusDaemon_NOT_READY, ModbusDaemon_SendSubscribe(&link_, 1, 3, 0, 1, 1000));
  ASSERT_TRUE(Connected());
  EXPECT_EQ((std::vector<int>{1}), ready_);
}

TEST_F(DaemonLink, FramesLaidOutAsTheDaemonExpects)
{
  StartTCPMaster();
  ASSERT_TRUE(Connected());
  const uint16_t values[2] = {0x1234, 0xABCD};
  // The stand-in echoes every frame it does not know.
  ASSERT_EQ(0, ModbusDaemon_SendSubscribe(&link_, 7, 3, 0x0102, 4, 0x00010203));
  ASSERT_EQ(0, ModbusDaemon_SendUnsubscribe(&link_, 7, 4, 0xFFFF, 1));
  ASSERT_EQ(0, ModbusDaemon_SendWrite(&link_, 2, 6, 40, 2, values));
  ASSERT_EQ(0, ModbusDaemon_SendSetRegister(&link_, 3, 0x0A0B, 1, values));
  ASSERT_TRUE(RunUntil([&] { return received_.size() == 4; }));
  const std::vector<std::vector<uint8_t>> expected = {
      {7, 3, 0x01, 0x02, 0, 4, 0, 1, 2, 3},
      {7, 4, 0xFF, 0xFF, 0, 1},
      {2, 6, 0, 40, 0, 2, 0x12, 0x34, 0xAB, 0xCD},
      {3, 0x0A, 0x0B, 0, 1, 0x12, 0x34},
  };
  const uint8_t types[] = {1, 2, 3, 7};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(types[i], received_[i].type) << i;
    EXPECT_EQ(expected[i], received_[i].payload) << i;
  }
  // The longest write that fits the daemon's buffer goes out; a longer one is refused.
  const std::vector<uint16_t> many(2044, 0x0102);
  EXPECT_EQ(ModbusDaemon_NOT_READY, ModbusDaemon_SendWrite(&link_, 1, 16, 0, 2044, many.data()));
  EXPECT_EQ(ModbusDaemon_NOT_READY, ModbusDaemon_SendSetRegister(&link_, 3, 0, 2045, many.data()));
  ASSERT_EQ(0, ModbusDaemon_SendWrite(&link_, 1, 16, 0, 2043, many.data()));
  ASSERT_TRUE(RunUntil([&] { return received_.size() == 5; }));
  EXPECT_EQ(6u + 2 * 2043, received_[4].payload.size());
  EXPECT_EQ(1, ModbusDaemon_IsReady(&link_));
}

TEST_F(DaemonLink, FramesJoinedAndSplitAcrossReads)
{
  StartTCPMaster();
  ASSERT_TRUE(Connected());
  std::vector<uint8_t> joined = Frame(4, {1, 3, 0, 0, 0, 1, 0, 42});
  const std::vector<uint8_t> second = Frame(6, {1, 1});
  joined.insert(joined.end(), second.begin(), second.end());
  const std::vector<uint8_t> split = Frame(5, {1, 3, 0, 9, 0, 0, 0, 145});
  const std::vector<uint8_t> head(split.begin(), split.begin() + 2);  // inside the header
  const std::vector<uint8_t> middle(split.begin() + 2, split.begin() + 6);
  const std::vector<uint8_t> tail(split.begin() + 6, split.end());
  ASSERT_EQ(0, SendPieces({joined, head, middle, tail, Frame(6, {})}));
  ASSERT_TRUE(RunUntil([&] { return received_.size() == 4; }));
  const std::vector<uint8_t> types = {4, 6, 5, 6};
  for (size_t i = 0; i < types.size(); ++i)
    EXPECT_EQ(types[i], received_[i].type) << i;
  EXPECT_EQ((std::vector<uint8_t>{1, 3, 0, 0, 0, 1, 0, 42}), received_[0].payload);
  EXPECT_EQ((std::vector<uint8_t>{1, 3, 0, 9, 0, 0, 0, 145}), received_[2].payload);
  EXPECT_TRUE(received_[3].payload.empty());
}

TEST_F(DaemonLink, OversizeFrameRestartsAndNeverResumesMidFrame)
{
  StartTCPMaster();
  ASSERT_TRUE(Connected());
  // A header announcing 5000 bytes, then bytes that would parse as frames if the link
  // resumed inside it.
  std::vector<uint8_t> huge = {4, 0x13, 0x88};
  for (int i = 0; i < 200; ++i) {
    const std::vector<uint8_t> inner = Frame(4, {1, 3, 0, 0, 0, 1, 0, 1});
    huge.insert(huge.end(), inner.begin(), inner.end());
  }
  ASSERT_EQ(0, SendPieces({huge}));
  ASSERT_TRUE(RunUntil([&] { return log_.has("Dead. Restarting in 2000ms (attempt 1)"); }));
  EXPECT_TRUE(received_.empty());
  ASSERT_TRUE(Connected());
  EXPECT_EQ((std::vector<int>{1, 0, 1}), ready_);
  EXPECT_EQ(0, link_.attempts);
  // The new connection parses from a clean start.
  ASSERT_EQ(0, SendPieces({Frame(6, {1, 1})}));
  ASSERT_TRUE(RunUntil([&] { return received_.size() == 1; }));
  EXPECT_EQ(6, received_[0].type);
}

TEST_F(DaemonLink, DeathsRestartAfterTheDelayAndAreReaped)
{
  StartTCPMaster();
  ASSERT_TRUE(Connected());
  const int firstPid = link_.pid;
  const uint8_t quit[3] = {10, 0, 0};
  ASSERT_EQ(0, ModbusDaemon_Send(&link_, quit, nullptr));
  ASSERT_TRUE(RunUntil([&] { return link_.state == ModbusDaemon_STATE_DEAD; }, 1));
  EXPECT_TRUE(log_.has("ModbusDaemon(127.0.0.1:1502): Dead. Restarting in 2000ms (attempt 1)"));
  EXPECT_EQ((std::vector<int>{1, 0}), ready_);
  EXPECT_EQ(-1, link_.pid);
  EXPECT_EQ(-1, link_.socket);
  EXPECT_EQ(0, Zombies());
  // Nothing starts before the delay is over.
  clock_.advance(1990);
  StateMachineWorker_Work(nullptr);
  EXPECT_EQ(ModbusDaemon_STATE_DEAD, link_.state);
  ASSERT_TRUE(Connected());
  EXPECT_NE(firstPid, link_.pid);
  // A connection resets the delay: the next death waits 2000 ms again.
  ASSERT_EQ(0, ModbusDaemon_Send(&link_, quit, nullptr));
  ASSERT_TRUE(RunUntil([&] { return log_.count("Restarting in 2000ms (attempt 1)") == 2; }, 1));
  EXPECT_EQ(0, Zombies());
}

TEST_F(DaemonLink, AFailedExecWritesOneLineToStandardErrorAndEndsTheChild)
{
  const std::string errors = root_.base() + "/stderr";
  std::fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  const int file = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  dup2(file, STDERR_FILENO);
  close(file);
  StartTCPMaster("/usr/bin/NoSuchDaemon");
  const bool dead = RunUntil([&] { return log_.has("Restarting in 2000ms (attempt 1)"); }, 50);
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  ASSERT_TRUE(dead);
  const std::string line = "ModbusDaemon: execl(/usr/bin/NoSuchDaemon) failed: No such file or directory\n";
  const std::string written = vorn_test::ReadFile(errors);
  EXPECT_NE(written.find(line), std::string::npos) << written;
  EXPECT_EQ(written.find(line), written.rfind(line)) << written;
  EXPECT_FALSE(log_.has("execl"));  // the parent's log never sees it
}

TEST_F(DaemonLink, ADaemonThatIgnoresTheEndIsKilledAndReapedWithoutWaiting)
{
  StartTCPMaster();
  ASSERT_TRUE(Connected());
  const uint8_t ignoreTerm[3] = {11, 0, 0};
  ASSERT_EQ(0, ModbusDaemon_Send(&link_, ignoreTerm, nullptr));
  ASSERT_TRUE(RunUntil([&] { return vorn_test::ReadFile(root_.device(link_.socketPath) + ".ignoring") == "1"; }));
  const uint8_t quit[3] = {12, 0, 0};  // the socket closes, the process stays
  ASSERT_EQ(0, ModbusDaemon_Send(&link_, quit, nullptr));
  ASSERT_TRUE(RunUntil([&] { return link_.state == ModbusDaemon_STATE_DEAD; }, 1));
  EXPECT_EQ(-1, link_.pid);
  // Reaped at once or on the next pass, after the restart delay, at the latest.
  EXPECT_TRUE(RunUntil([&] { return Zombies() == 0 && link_.killed[0] == 0; }, 100));
}

TEST_F(DaemonLink, MissingProgramBacksOffToSixtySeconds)
{
  StartTCPMaster("/usr/bin/NoSuchDaemon");
  const char* expected[] = {"Restarting in 2000ms (attempt 1)",  "Restarting in 4000ms (attempt 2)",
                            "Restarting in 8000ms (attempt 3)",  "Restarting in 16000ms (attempt 4)",
                            "Restarting in 32000ms (attempt 5)", "Restarting in 60000ms (attempt 6)",
                            "Restarting in 60000ms (attempt 7)"};
  ASSERT_TRUE(RunUntil([&] { return log_.has(expected[6]); }, 250));
  for (const char* text : expected)
    EXPECT_EQ(1, log_.count(text)) << text;
  EXPECT_TRUE(ready_.empty());
  EXPECT_EQ(0, Zombies());
}

}  // namespace
