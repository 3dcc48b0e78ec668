// Real controllers exchanging points through the stand-in router, in a network namespace of
// the test's own: four links with MACs of their own (so four device ids), one controller
// per link, each with its own device root, working folder and "config.json" network. A, B
// and the fuzzer C share a network; D is on another one. The lab harness ("rp-" arguments)
// drives them; the app client (sim/vorn-app) reads and writes their points and replays a
// logged series, compared with the Python series reader.
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <jansson.h>

#include "ChildProcess.h"
#include "CloudStandIns.h"
#include "Libs/Communication/ComID.h"
#include "Libs/uuid.h"
#include "NetPeers.h"
#include "TestSupport.h"

namespace {

using vorn_test::ChildProcess;

constexpr const char* kNetwork = "5a5a5a5a-1111-4111-8111-000000000001";
constexpr const char* kOtherNetwork = "5a5a5a5a-2222-4222-8222-000000000002";

uint64_t WallMS()
{
  return uint64_t(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// The device id of a controller whose MAC is 02:00:00:00:00:0n.
std::string DeviceId(int n)
{
  const uint8_t mac[ComID_MacSize] = {2, 0, 0, 0, 0, uint8_t(n)};
  ComID id;
  ComID_FromMac(&id, mac);
  return ComID_ToString(&id);
}

std::string LabId(const char* name)
{
  uuid id;
  uuid_GenerateHash(&id, (std::string("rp-lab-") + name).c_str());
  return id.text;
}

json_t* Parse(const std::string& text) { return json_loads(text.c_str(), JSON_DECODE_ANY, nullptr); }

// The number in "I32(<n>)", or -1.
long Counter(const std::string& text)
{
  long n = -1;
  return std::sscanf(text.c_str(), "I32(%ld)", &n) == 1 ? n : -1;
}

struct Controller {
  int n = 0;
  std::string root, work, log, network;
  ChildProcess process;
};

class Controllers : public ::testing::Test {
protected:
  vorn_test::TempRoot temp_;
  std::optional<cloud_test::CloudStandIns> standIns_;
  std::map<char, Controller> controllers_;

  void SetUp() override
  {
    // Nothing of this test may reach the machine's network: as root the namespace must come.
    if (unshare(CLONE_NEWNET) != 0) {
      if (geteuid() == 0) FAIL() << "no network namespace could be made";
      GTEST_SKIP() << "no network namespace can be made here (needs root)";
    }
    ASSERT_EQ(net_test::Run("ip link set lo up"), 0);
    for (int n = 1; n <= 4; ++n) {
      const std::string link = "vc" + std::to_string(n);
      ASSERT_EQ(net_test::Run("ip link add " + link + " type bridge && ip link set " + link +
                              " address 02:00:00:00:00:0" + std::to_string(n) + " && ip link set " + link + " up"),
                0)
          << link;
    }
    standIns_.emplace(temp_.base());
    std::vector<std::string> roots;
    int n = 1;
    for (char name : {'a', 'b', 'c', 'd'}) {
      Controller& c = controllers_[name];
      c.n = n++;
      const std::string base = temp_.base() + "/" + name;
      c.root = base + "/root";
      c.work = base + "/work";
      c.log = base + "/controller.log";
      c.network = name == 'd' ? kOtherNetwork : kNetwork;
      std::filesystem::create_directories(c.root + "/etc/vorn/certs");
      std::filesystem::create_directories(c.work);
      vorn_test::WriteFile(c.work + "/config.json", std::string(R"j({"network":"UUID()j") + c.network + ")\"}");
      roots.push_back(c.root);
    }
    ASSERT_TRUE(standIns_->MakeMaster(roots));
    ASSERT_TRUE(standIns_->StartRouter());
    ASSERT_TRUE(standIns_->StartServer()) << standIns_->server.Output();
  }

  void TearDown() override
  {
    for (auto& [name, c] : controllers_)
      c.process.Stop(SIGTERM, 5000);
    if (standIns_) {
      standIns_->server.Stop();
      standIns_->router.Stop();
    }
  }

  void Start(char name, const std::vector<std::string>& lab)
  {
    Controller& c = controllers_[name];
    std::vector<std::string> argv = {vorn_test::BinaryPath("VornController"), "rp-router=127.0.0.1",
                                     "rp-router-port=" + std::to_string(standIns_->port),
                                     "mac-interface=vc" + std::to_string(c.n)};
    argv.insert(argv.end(), lab.begin(), lab.end());
    ChildProcess::Options options;
    options.outFile = c.log;
    options.err = ChildProcess::kOut;
    options.env = {"VORN_ROOT=" + c.root};
    options.dir = c.work;
    ASSERT_TRUE(c.process.Start(argv, options));
  }

  // Ends a controller as its console's "q" does, which writes out its log.
  void Quit(char name)
  {
    ChildProcess& process = controllers_[name].process;
    process.Type("q");
    EXPECT_EQ(process.WaitExit(30000), 0) << name;
  }

  // What a controller wrote: its standard output and its log file.
  std::string Log(char name)
  {
    const Controller& c = controllers_[name];
    return vorn_test::ReadFile(c.log) + vorn_test::ReadFile(c.work + "/V_cur.log");
  }
  // A log line's time stamp for a wall time.
  static std::string Stamp(uint64_t ms)
  {
    const time_t seconds = time_t(ms / 1000);
    tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "{%04d-%02d-%02d %02d:%02d:%02d.%03u}", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, unsigned(ms % 1000));
    return text;
  }

  // The lines of a controller's log that hold the text and were written from `fromMS` to
  // before `toMS` (wall times). The log file is written in batches: quit the controller first.
  size_t Count(char name, const std::string& text, uint64_t fromMS, uint64_t toMS = UINT64_MAX / 2)
  {
    const std::string from = Stamp(fromMS), to = Stamp(toMS);
    const std::string log = Log(name);
    size_t n = 0, at = 0;
    for (size_t end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
      const std::string line = log.substr(at, end - at);
      if (line.find(text) != std::string::npos && line.compare(0, from.size(), from) >= 0 &&
          line.compare(0, to.size(), to) < 0)
        ++n;
    }
    return n;
  }

  // The log lines of a controller that name the exchange or the point bus's requests.
  std::string Exchange(char name)
  {
    std::string lines;
    const std::string log = Log(name);
    size_t at = 0;
    for (size_t end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
      const std::string line = log.substr(at, end - at);
      if (line.find("RemotePoints") != std::string::npos || line.find("VirtualManager") != std::string::npos)
        lines += line + "\n";
    }
    return lines;
  }

  std::string DeviceFile(char name, const char* lab)
  {
    return controllers_[name].work + "/virtual/" + LabId(lab) + ".RPLAB";
  }

  // The lab device of a controller is ready once its file is written.
  bool WaitReady(char name, const char* lab)
  {
    return vorn_test::WaitUntil([&] { return vorn_test::Exists(DeviceFile(name, lab)); }, 60000);
  }

  // The app client against a controller: its exit status and output.
  std::pair<int, std::string> App(char name, const std::vector<std::string>& request)
  {
    const Controller& c = controllers_[name];
    std::vector<std::string> argv = {vorn_test::BinaryPath("sim/vorn-app"),
                                     "--router",
                                     "127.0.0.1:" + std::to_string(standIns_->port),
                                     "--device",
                                     DeviceId(c.n),
                                     "--network",
                                     c.network,
                                     "--keys",
                                     temp_.base() + "/app",
                                     "--master",
                                     standIns_->masterPublic,
                                     "--timeout",
                                     "40"};
    argv.insert(argv.end(), request.begin(), request.end());
    ChildProcess app;
    EXPECT_TRUE(app.Start(argv));
    const int status = app.WaitExit(60000);
    app.Poll();
    return {status, app.Output()};
  }

  // A point's current value through the point bus's session, or "" when no answer came.
  std::string PointValue(char name, const std::string& destination)
  {
    const auto [status, out] =
        App(name, {"--session", "VirtualDevice", "point", R"j({"cmd":"get","id":")j" + destination + "\"}"});
    json_t* reply = Parse(out);
    const char* value = json_string_value(json_object_get(json_object_get(reply, "data"), "value"));
    const std::string text = status == 0 && value ? value : "";
    json_decref(reply);
    return text;
  }
};

TEST_F(Controllers, PullsPushesOfOtherNetworksFuzzAndReplay)
{
  // A logs its lab counter "O" every second: its lab device is stored before it starts.
  const std::string a = LabId("a"), b = LabId("b"), d = LabId("d");
  std::filesystem::create_directories(controllers_['a'].work + "/virtual");
  vorn_test::WriteFile(
      DeviceFile('a', "a"),
      R"j({"id":")j" + a +
          R"j(","name":"a","model":"RPLAB","data":{"points":[)j"
          R"j({"name":"O","direction":1,"type":7,"logInterval":1000},{"name":"I","direction":0,"type":7},)j"
          R"j({"name":"PO","direction":1,"type":9},)j"
          R"j({"name":"P","direction":0,"type":9,"pulse":"BOOL(True)","default":"BOOL(False)"}]}})j");
  const std::string nodeA = DeviceId(1);
  const uint64_t startedAt = WallMS();
  Start('b', {"rp-dev=b", "rp-drive=2", "rp-connect-pull=a", "rp-ping=" + nodeA, "rp-watch"});
  Start('c', {"rp-fuzz=" + nodeA});
  Start('d', {"rp-dev=d", "rp-drive=1", "rp-connect=a", "rp-connect-pull=b", "rp-ping=" + nodeA, "rp-watch"});
  ASSERT_TRUE(WaitReady('b', "b")) << Log('b');
  Start('a', {"rp-dev=a", "rp-drive=1", "rp-connect-pull=b", "rp-pull-drop=10", "rp-watch"});

  // A's input pulls B's counter while it is connected.
  const std::string pulled = "\"I>" + b + ".O\"";
  ASSERT_TRUE(vorn_test::WaitUntil(
      [&] { return vorn_test::ReadFile(DeviceFile('a', "a")).find(pulled) != std::string::npos; }, 60000))
      << Log('a');
  const uint64_t connectedAt = vorn_test::RealMS();
  // A logs once its wall clock is set.
  ASSERT_TRUE(standIns_->SendClock()) << standIns_->router.Output();
  // The first pulled value comes once A has found B's host (before the drop).
  long first = 0;
  EXPECT_TRUE(vorn_test::WaitUntil([&] { return (first = Counter(PointValue('a', a + ".I"))) >= 1; }, 8000))
      << Log('a');
  // The pull stops 10 s after A's lab device became ready.
  ASSERT_TRUE(vorn_test::WaitUntil(
      [&] { return vorn_test::ReadFile(DeviceFile('a', "a")).find(pulled) == std::string::npos; }, 60000));
  const uint64_t droppedAfter = vorn_test::RealMS() - connectedAt;
  EXPECT_GE(droppedAfter, 7000u);
  EXPECT_LE(droppedAfter, 16000u);

  // From then on A's input keeps its value, though B counts on and D, on another network,
  // pushes its own counter into it every second.
  const long frozen = Counter(PointValue('a', a + ".I"));
  EXPECT_GE(frozen, first);
  const long countB = Counter(PointValue('b', b + ".O"));
  EXPECT_GT(countB, frozen);
  EXPECT_EQ(Counter(PointValue('a', a + ".I")), frozen);
  const uint64_t dAsked = WallMS();
  EXPECT_EQ(PointValue('d', d + ".I"), "I32(0)");

  // While C fuzzes A, A still answers B's genuine "get" and "ping" (B's pings from here on
  // are checked at the end).
  const uint64_t pingsFrom = WallMS();
  const long pulledByB = Counter(PointValue('b', b + ".I"));
  EXPECT_GE(pulledByB, 1);
  EXPECT_TRUE(vorn_test::WaitUntil([&] { return Counter(PointValue('b', b + ".I")) > pulledByB; }, 20000))
      << Exchange('b') << Exchange('a');
  EXPECT_TRUE(controllers_['a'].process.Running()) << Log('a');

  // The app lists A's devices and writes its (now free) input.
  const auto [listed, list] = App('a', {"--session", "VirtualDevice", "list"});
  EXPECT_EQ(listed, 0);
  EXPECT_NE(list.find("\"id\":\"" + a + "\""), std::string::npos) << list;
  // (A write of the value already pending answers 1: the input may have kept 5 from B.)
  const std::string value = frozen == 5 ? "I32(6)" : "I32(5)";
  const auto [written, write] = App('a', {"--session", "VirtualDevice", "point",
                                          R"j({"cmd":"write","id":")j" + a + R"j(.I","value":")j" + value + "\"}"});
  EXPECT_EQ(written, 0);
  EXPECT_EQ(write, "{\"code\":0,\"data\":{\"value\":\"" + value + "\"}}\n") << Exchange('a');
  EXPECT_EQ(PointValue('a', a + ".I"), value);

  // A replay of A's logged counter carries what the file holds.
  uuid series;
  uuid_GenerateHash(&series, ("cdb-" + a + "-O").c_str());
  const uint64_t to = WallMS() - 3000;
  const auto [replayed, frames] =
      App('a', {"--session", "Replay", "--replay", series.text, "--to", std::to_string(to)});
  ASSERT_EQ(replayed, 0) << frames;
  std::map<uint64_t, std::string> received;
  uint64_t start = 0, interval = 0;
  int visited = 0;
  size_t at = 0;
  for (size_t end; (end = frames.find('\n', at)) != std::string::npos; at = end + 1) {
    json_t* line = Parse(frames.substr(at, end - at));
    if (json_t* load = json_object_get(line, "load")) {
      start = json_integer_value(json_object_get(load, "start"));
      interval = json_integer_value(json_object_get(load, "interval"));
    }
    if (json_t* frame = json_object_get(line, "frame")) {
      visited += int(json_integer_value(json_object_get(frame, "count")));
      size_t i;
      json_t* entry;
      json_array_foreach(json_object_get(frame, "entries"), i, entry)
      {
        const uint64_t time = json_integer_value(json_object_get(entry, "time"));
        EXPECT_EQ(received.count(time), 0u) << time;
        received[time] = json_string_value(json_object_get(entry, "value"));
      }
    }
    json_decref(line);
  }
  EXPECT_NE(frames.find("{\"setFrame\":0}"), std::string::npos) << frames;
  EXPECT_NE(frames.find("{\"endFrame\":true}"), std::string::npos) << frames;
  ASSERT_EQ(interval, 1000u);
  const uint64_t rangeEnd = (to / interval + 1) * interval;
  EXPECT_EQ(uint64_t(visited), (rangeEnd - start) / interval);
  EXPECT_GE(received.size(), 5u);

  const std::string file = controllers_['a'].work + "/TS/" + series.text + ".ts";
  ChildProcess reader;
  ASSERT_TRUE(
      reader.Start({"/usr/bin/python3", std::string(VORN_SOURCE_DIR) + "/tests/points/timeseries/ts_reader.py", file}));
  ASSERT_EQ(reader.WaitExit(30000), 0);
  reader.Poll();
  json_t* stored = Parse(reader.Output());
  std::map<uint64_t, std::string> expected;
  size_t i;
  json_t* slot;
  json_array_foreach(json_object_get(stored, "slots"), i, slot)
  {
    const uint64_t time = json_integer_value(json_object_get(slot, "time"));
    if (time >= start && time < rangeEnd)
      expected[time] = "I32(" + std::to_string(json_integer_value(json_object_get(slot, "value"))) + ")";
  }
  json_decref(stored);
  EXPECT_EQ(received, expected);

  // B's pings to A since the fuzzing check began (at least two) were all answered; D's, from
  // another network, timed out (counted until the app first spoke to D).
  ASSERT_TRUE(vorn_test::WaitUntil([&] { return WallMS() >= pingsFrom + 12000; }, 20000));
  for (char name : {'b', 'd'})
    controllers_[name].process.Stop(SIGTERM, 5000);
  EXPECT_EQ(Count('b', "RemotePoints: rpoint ping timed out", pingsFrom), 0u) << Exchange('b');
  EXPECT_GE(Count('d', "RemotePoints: rpoint ping timed out", startedAt, dAsked), 2u) << Exchange('d');
}

TEST_F(Controllers, PushesReachAWatchingInput)
{
  const std::string a = LabId("a"), b = LabId("b");
  Start('a', {"rp-dev=a", "rp-watch"});
  Start('b', {"rp-dev=b", "rp-drive=2", "rp-connect=a"});
  ASSERT_TRUE(WaitReady('a', "a")) << Log('a');
  ASSERT_TRUE(WaitReady('b', "b")) << Log('b');
  ASSERT_TRUE(vorn_test::WaitUntil([&] { return Counter(PointValue('a', a + ".I")) >= 1; }, 60000)) << Log('a');
  const long pushed = Counter(PointValue('a', a + ".I"));
  const long counter = Counter(PointValue('b', b + ".O"));
  EXPECT_GE(counter, pushed);
  // B goes on counting, and each new value reaches A's input.
  EXPECT_TRUE(vorn_test::WaitUntil([&] { return Counter(PointValue('a', a + ".I")) > pushed; }, 30000)) << Log('a');
}

}  // namespace
