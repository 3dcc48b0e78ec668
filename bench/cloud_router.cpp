// Round trips through the stand-in cloud router against the same traffic through mosquitto.
//
// Router: this process is the requester, a node on our stack (cloud client, cloud network,
// cloud session) whose worker runs without throttle; between passes it waits on its sockets
// and on the times its worker asks for, never blind. Two responders answer through
// sim/cloud-router on a free loopback port:
//  - the real VornController in the console (with the stand-in key server behind the router),
//    asked the core session's "Discover" in plaintext with the request body of the row; it
//    answers with its device record (about 300 bytes);
//  - sim/cloud-echo, which answers every JSON request with {"code":0,"data":<its body>}:
//    unthrottled (paced_tasks 0), or with the controller's task set and throttle (24 ordinary
//    tasks, 50 cycles a second, the core's wait between cycles; paced_tasks 24).
// A 2 KB body travels segmented (stop-and-wait pieces). The closed-loop rows send one request
// at a time without pauses. The held row sends `rate` plaintext "Discover" requests a second
// to the controller for `seconds` (open loop) and counts the answers.
// MQTT: a mosquitto broker on a free loopback port with a tiny configuration; one client
// publishes the request at QoS 1, another client subscribed to it publishes it back at QoS 1
// on a reply topic, and the first one waits for it.
//
// Both carry the same request bytes: a JSON object of 200 bytes or 2 KB of text that does
// not compress away. Counters: items/s (round trips per second while requests run),
// p50_us and p99_us (latency of one round trip), vs_mqtt (round trips per second as a share
// of mosquitto's), for the echo rows rss_kb and peak_kb (VmRSS and VmHWM of the responder),
// for the MQTT rows broker_rss_kb; the held row: sent, answered, lost, p50_us, p99_us and
// cpu_pct (the controller's CPU time over the run, percent of one core). The ratios are
// printed again after the table.
//
// Environment: VORN_BENCH_CONTROLLER and VORN_BENCH_ECHO name other builds of the two
// responders (figures of an older build); VORN_BENCH_HELD_S and VORN_BENCH_HELD_RATE change
// the held row (default 60 s at 2000 requests a second).
#include <benchmark/benchmark.h>
#include <jansson.h>
#include <mosquitto.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "../sim/SimSupport.h"
#include "Libs/Bridge/BridgeHandler.h"
#include "Libs/Bridge/BridgeInterface.h"
#include "Libs/Platform.h"
#include "ChildProcess.h"
#include "CloudStandIns.h"
#include "NetPeers.h"
#include "TestSupport.h"

namespace {

using vorn_test::ChildProcess;
using Clock = std::chrono::steady_clock;

constexpr const char* kRequester = "aaaaaaaa-0000-4000-8000-0000000000a1";
constexpr const char* kResponder = "bbbbbbbb-0000-4000-8000-0000000000b2";
constexpr const char* kNetwork = "5eb0c0de-0000-4000-8000-000000000009";
// The controller started with mac-interface=lo: the MAC of "lo" is all zero.
constexpr const char* kController = "a3d1e733-0000-0000-0000-000000000000";
constexpr uint64_t kAnswerWaitMs = 10000;  // a round trip that takes longer fails the run
constexpr int kStartWaitMs = 10000;
constexpr uint64_t kControllerUpMs = 60000;
constexpr uint64_t kHeldTimeoutMs = 5000;  // a held request not answered by then is lost
constexpr const char* kRequestTopic = "bench/request";
constexpr const char* kReplyTopic = "bench/reply";

std::string Binary(const char* relative) { return std::string(VORN_BINARY_DIR) + "/" + relative; }

// A program of this build, or the one the environment variable names.
std::string Program(const char* variable, const char* relative)
{
  const char* other = std::getenv(variable);
  return other != nullptr && *other != '\0' ? std::string(other) : Binary(relative);
}

uint64_t EnvNumber(const char* variable, uint64_t otherwise)
{
  const char* text = std::getenv(variable);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : otherwise;
}

// A JSON object of exactly `size` bytes as text, whose letters do not compress away.
std::string Payload(size_t size)
{
  std::string text(size - 12, 'a');
  uint32_t seed = 7;
  for (char& c : text) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>('a' + (seed >> 16) % 26);
  }
  return "{\"data\": \"" + text + "\"}";
}

// The kB figure of "Name:" in /proc/<pid>/status, or 0.
double StatusKb(pid_t pid, const std::string& name)
{
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(name + ":", 0) == 0) return std::atof(line.c_str() + name.size() + 1);
  return 0;
}

// User and system CPU time of a process in seconds.
double CpuSeconds(pid_t pid)
{
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  size_t at = text.rfind(')');
  if (at == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string field;
  for (char c : text.substr(at + 2)) {
    if (c == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  // Fields from the state on: utime and stime are the 12th and 13th.
  if (fields.size() < 13) return 0;
  return (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Figures of each case: the median of its runs, for the ratios.
struct Figures {
  double perSecond = 0, p50 = 0, p99 = 0;
};
std::map<std::string, std::vector<Figures>> g_runs;
std::map<std::string, Figures> g_figures;

double Median(std::vector<double> values)
{
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void AddRun(const std::string& key, const Figures& run)
{
  std::vector<Figures>& runs = g_runs[key];
  runs.push_back(run);
  std::vector<double> rates, p50s, p99s;
  for (const Figures& f : runs) {
    rates.push_back(f.perSecond);
    p50s.push_back(f.p50);
    p99s.push_back(f.p99);
  }
  g_figures[key] = {Median(rates), Median(p50s), Median(p99s)};
}

// Median and 99th percentile of latencies in µs (sorts them).
std::pair<double, double> Percentiles(std::vector<double>& us)
{
  if (us.empty()) return {0, 0};
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[std::min(us.size() - 1, (us.size() * 99 + 99) / 100 - 1)]};
}

// Latencies of one run, in µs; the rate is round trips per second of summed round-trip time.
struct Latencies {
  std::vector<double> us;
  void Add(Clock::time_point start)
  {
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  void Report(benchmark::State& state, const std::string& key)
  {
    if (us.empty()) return;
    double total = 0;
    for (double u : us)
      total += u;
    Figures f;
    f.perSecond = static_cast<double>(us.size()) * 1e6 / total;
    std::tie(f.p50, f.p99) = Percentiles(us);
    AddRun(key, f);
    state.counters["p50_us"] = f.p50;
    state.counters["p99_us"] = f.p99;
  }
};

// ---- the router, the responders and our stack ----

struct RouterSide {
  std::string base;  // temporary folder of the controller and the stand-ins
  std::unique_ptr<cloud_test::CloudStandIns> standIns;
  ChildProcess echo, controller;
  int64_t echoTasks = -1;  // the responder's task count argument, 0 unthrottled
  CloudClientSession* echoSession = nullptr;
  CloudClientSession* controllerSession = nullptr;
  bool ready = false;
};
RouterSide s_router;

void Pass()
{
  uint64_t now = SystemMonotonicMS(nullptr);
  StateMachineWorker_Work(&now);
}

// Sleeps until one of the requester's sockets has news, its worker asked for a time (a
// message due to go out), or `ms` passed; never past what is already due.
void WaitForNews(uint64_t ms)
{
  StateMachineWorker& w = g_StateMachineWorker;
  const uint64_t now = SystemMonotonicMS(nullptr);
  if (w.wake_at != 0) {
    if (w.wake_at <= now) {
      w.wake_at = 0;
      return;
    }
    ms = std::min<uint64_t>(ms, w.wake_at - now);
  }
  if (ms > 0) Platform_Wait(static_cast<int64_t>(ms));
}

// A pass, then a wait for news of at most 1 ms (steps of a segmented transfer that ask for no
// wake-up still come at once).
void PassAndWait()
{
  Pass();
  WaitForNews(1);
}

// Starts the echo responder, unthrottled or as a controller with that many tasks; `pump` runs
// meanwhile (the requester's passes, once it exists).
bool StartEcho(int64_t tasks, const std::function<void()>& pump)
{
  RouterSide& r = s_router;
  r.echo.Stop();
  r.echoTasks = tasks;
  std::vector<std::string> args{Program("VORN_BENCH_ECHO", "sim/cloud-echo"), std::to_string(r.standIns->port),
                                kResponder, kNetwork};
  if (tasks > 0) args.push_back(std::to_string(tasks));
  return r.echo.Start(args) && r.echo.WaitFor("ready", kStartWaitMs, pump);
}

// The network id the controller wrote into its new "config.json", or "".
std::string ControllerNetwork()
{
  json_error_t error;
  json_t* config = json_load_file((s_router.base + "/work/config.json").c_str(), 0, &error);
  const char* text = json_string_value(json_object_get(config, "network"));
  // The text form "UUID(<uuid>)".
  std::string network = text != nullptr && std::string(text).size() == 42 ? std::string(text).substr(5, 36) : "";
  json_decref(config);
  return network;
}

bool RoundTrip(CloudClientSession* session, const char* method, json_t* body, json_t* expected);
// The body bytes of the controller's "Discover" answer: the MQTT row beside the controller
// answers with as many.
size_t g_discoverBytes = 0;

// The real controller in the console, its working folder and device root in the temporary
// folder, its keys from a pipe; up once it answers "Discover".
bool StartController()
{
  RouterSide& r = s_router;
  std::filesystem::create_directories(r.base + "/work");
  std::filesystem::create_directories(r.base + "/root/etc/vorn");
  ChildProcess::Options options;
  options.out = ChildProcess::kNull;
  options.err = ChildProcess::kNull;
  options.env = {"VORN_ROOT=" + r.base + "/root"};
  const std::string here = std::filesystem::current_path();
  std::filesystem::current_path(r.base + "/work");
  const bool started = r.controller.Start({Program("VORN_BENCH_CONTROLLER", "VornController"), "rp-router=127.0.0.1",
                                           "rp-router-port=" + std::to_string(r.standIns->port), "mac-interface=lo"},
                                          options);
  std::filesystem::current_path(here);
  if (!started) return false;
  std::string network;
  const uint64_t until = vorn_test::RealMS() + kControllerUpMs;
  while ((network = ControllerNetwork()).empty() && vorn_test::RealMS() < until)
    usleep(20000);
  if (network.empty()) return false;
  const ComValue identity = sim::Value("STRING(Core)"), remote = sim::Uuid(kController);
  r.controllerSession = sim::OpenSession(network, identity, nullptr, &remote);
  if (r.controllerSession == nullptr) return false;
  json_t* empty = json_object();
  bool up = false;
  while (!up && vorn_test::RealMS() < until)
    up = RoundTrip(r.controllerSession, "Discover", empty, nullptr);
  json_decref(empty);
  return up;
}

bool StartRouterSide()
{
  RouterSide& r = s_router;
  char folder[] = "/tmp/vorn-bench-router-XXXXXX";
  if (mkdtemp(folder) == nullptr) return false;
  r.base = folder;
  r.standIns = std::make_unique<cloud_test::CloudStandIns>(r.base);
  if (!r.standIns->MakeMaster({r.base + "/root"}) || !r.standIns->StartRouter() || !r.standIns->StartServer())
    return false;
  StateMachineWorker_Initialize();
  // The requester's waits are WaitForNews: its passes end without the worker's zero sleep.
  StateMachineWorker_SetIdleFunc(sim::PassWaitsItself);
  const ComValue identity = sim::Value("STRING(Echo)"), channel = sim::Value("UI8(0)");
  const ComValue remote = sim::Uuid(kResponder);
  if (!sim::ConnectRouter("127.0.0.1", r.standIns->port, kRequester) ||
      (r.echoSession = sim::OpenSession(kNetwork, identity, &channel, &remote)) == nullptr)
    return false;
  uint64_t until = vorn_test::RealMS() + kStartWaitMs;
  while (g_CloudClient->linkUpTime == 0 && vorn_test::RealMS() < until)
    PassAndWait();
  if (g_CloudClient->linkUpTime == 0) return false;
  r.ready = StartController();
  if (!r.ready) std::fprintf(stderr, "bench: the controller did not answer\n");
  return r.ready;
}

void StopRouterSide()
{
  if (g_CloudClient != nullptr) CloudClient_DisposeGlobal();
  StateMachineWorker_Dispose();
  s_router.controller.Stop();
  // The controller's own refusals (its transport's and its interfaces' queues), from its log.
  std::ifstream log(s_router.base + "/work/V_cur.log");
  for (std::string line; std::getline(log, line);)
    if (line.find("Queue full") != std::string::npos || line.find("Queue of") != std::string::npos)
      std::printf("controller: %s\n", line.c_str());
  s_router.echo.Stop();
  if (s_router.standIns) {
    s_router.standIns->server.Stop();
    s_router.standIns->router.Stop();
  }
  std::error_code ignored;
  if (!s_router.base.empty()) std::filesystem::remove_all(s_router.base, ignored);
}

struct Answer {
  json_t* expected = nullptr;  // the data the answer must carry; none: any data
  int responses = 0;
  size_t bytes = 0;   // the answer's body
  bool good = false;  // {"code":0,"data":<expected>}
};

int Answered(void* user, int event, ComMessage*, ComMessage* response, uint64_t)
{
  if (event != ComMessage_Event_RESPONSE || response == nullptr) return ComMessage_EventResult_PASS;
  auto* a = static_cast<Answer*>(user);
  ++a->responses;
  a->bytes = response->body.written;
  json_t* reply = ComMessage_ReadJSON(response);
  json_t* code = json_object_get(reply, "code");
  json_t* data = json_object_get(reply, "data");
  a->good = json_is_integer(code) && json_integer_value(code) == 0 && data != nullptr &&
            (a->expected == nullptr || json_equal(data, a->expected));
  json_decref(reply);
  return ComMessage_EventResult_PASS;
}

// One request and its answer; false when it did not come back as expected.
bool RoundTrip(CloudClientSession* session, const char* method, json_t* body, json_t* expected)
{
  ComMessage* m = nullptr;
  wComSession* s = session->session;
  if (wComSession_CreateJSONMessage(s, nullptr, ComMessage_Type_Request, method, body, &m) != 0) return false;
  Answer answer;
  answer.expected = expected;
  if (CloudClientSession_SendMessage(session, m, kAnswerWaitMs, 0, Answered, &answer) != 0) {
    wComSession_DestroyMessage(s, m);
    return false;
  }
  uint64_t until = vorn_test::RealMS() + kAnswerWaitMs;
  Pass();
  while (answer.responses == 0 && vorn_test::RealMS() < until)
    PassAndWait();
  if (std::strcmp(method, "Discover") == 0 && answer.responses == 1) g_discoverBytes = answer.bytes;
  return answer.responses == 1 && answer.good;
}

// Each run starts with the requester's queue empty: a segmented request whose answer came
// while its pieces were still in flight stays queued until its time-out (10 s), and a run of
// them would otherwise fill the queue of the runs after it.
void Drain()
{
  const wComTransport* transport = g_BridgeHandler->defaultBus->transport;
  const uint64_t until = vorn_test::RealMS() + 2 * kAnswerWaitMs;
  while (transport->queue.count > 0 && vorn_test::RealMS() < until)
    PassAndWait();
}

// The responder's VmRSS and VmHWM.
void ResponderMemory(benchmark::State& state, pid_t pid)
{
  state.counters["rss_kb"] = StatusKb(pid, "VmRSS");
  state.counters["peak_kb"] = StatusKb(pid, "VmHWM");
}

void VsMqtt(benchmark::State& state, const std::string& key, const std::string& mine)
{
  auto mqtt = g_figures.find("mqtt " + key);
  if (mqtt != g_figures.end() && mqtt->second.perSecond > 0)
    state.counters["vs_mqtt"] = g_figures[mine].perSecond / mqtt->second.perSecond;
}

// Closed loop, one request at a time without pauses, to the echo responder.
void Echo(benchmark::State& state)
{
  if (!s_router.ready) {
    state.SkipWithError("the router, the responders or the link did not come up");
    return;
  }
  const size_t size = static_cast<size_t>(state.range(0));
  if (state.range(1) != s_router.echoTasks && !StartEcho(state.range(1), PassAndWait)) {
    state.SkipWithError("the echo responder did not come up");
    return;
  }
  Drain();
  json_t* body = json_loads(Payload(size).c_str(), 0, nullptr);
  Latencies latencies;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    if (!RoundTrip(s_router.echoSession, "echo", body, body)) {
      state.SkipWithError("request not answered");
      break;
    }
    latencies.Add(start);
  }
  json_decref(body);
  state.SetItemsProcessed(state.iterations());
  const std::string key = std::to_string(size);
  const std::string mine = "echo " + key + (s_router.echoTasks > 0 ? " paced" : "");
  latencies.Report(state, mine);
  ResponderMemory(state, s_router.echo.Pid());
  VsMqtt(state, key, mine);
}

// Closed loop, one "Discover" at a time without pauses, to the real controller.
void Controller(benchmark::State& state)
{
  if (!s_router.ready) {
    state.SkipWithError("the router, the controller or the link did not come up");
    return;
  }
  const size_t size = static_cast<size_t>(state.range(0));
  Drain();
  json_t* body = json_loads(Payload(size).c_str(), 0, nullptr);
  Latencies latencies;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    if (!RoundTrip(s_router.controllerSession, "Discover", body, nullptr)) {
      state.SkipWithError("request not answered");
      break;
    }
    latencies.Add(start);
  }
  json_decref(body);
  state.SetItemsProcessed(state.iterations());
  const std::string key = std::to_string(size);
  latencies.Report(state, "controller " + key);
  ResponderMemory(state, s_router.controller.Pid());
  VsMqtt(state, key + " discover", "controller " + key);
}

// One request of the held load: when it left, and its round trip once answered.
struct Held {
  Clock::time_point sent;  // planned
  bool heldBack = false;   // refused by the requester's queue at first, sent later
  double us = -1;
  bool good = false;
};

int HeldAnswered(void* user, int event, ComMessage*, ComMessage* response, uint64_t)
{
  if (event != ComMessage_Event_RESPONSE || response == nullptr) return ComMessage_EventResult_PASS;
  auto* h = static_cast<Held*>(user);
  if (h->us < 0) h->us = std::chrono::duration<double, std::micro>(Clock::now() - h->sent).count();
  json_t* reply = ComMessage_ReadJSON(response);
  json_t* code = json_object_get(reply, "code");
  h->good = json_is_integer(code) && json_integer_value(code) == 0;
  json_decref(reply);
  return ComMessage_EventResult_PASS;
}

struct HeldFigures {
  uint64_t sent = 0, answered = 0, lost = 0;
  uint64_t refused = 0;           // held back at first by the requester's own queue
  uint64_t requesterDropped = 0;  // the requester's transport refusals and "Cloud" queue drops
  uint64_t routerDropped = 0;     // the router's "dropped" events
  double rate = 0, p50 = 0, p99 = 0, cpu = 0;
};
HeldFigures g_held;

// Refusals of the requester's own queues: its transport's and its "Cloud" interface's.
uint64_t RequesterRefusals()
{
  if (g_BridgeHandler == nullptr || g_BridgeHandler->defaultBus == nullptr) return 0;
  Bridge* bus = g_BridgeHandler->defaultBus;
  uint64_t count = bus->transport != nullptr ? bus->transport->refused : 0;
  for (LinkedListNode* n = bus->interfaces.first; n != nullptr; n = n->next)
    count += static_cast<BridgeInterface*>(n->item)->dropped;
  return count;
}

// Messages the router reported dropped in its output from `from` on.
uint64_t RouterDropped(size_t from)
{
  ChildProcess& router = s_router.standIns->router;
  router.Poll();
  const std::string& out = router.Output();
  uint64_t count = 0;
  for (size_t at = out.find("dropped ", from); at != std::string::npos; at = out.find("dropped ", at + 1)) {
    unsigned number = 0, lost = 0;
    if (std::sscanf(out.c_str() + at, "dropped %u %u", &number, &lost) == 2) count += lost;
  }
  return count;
}

// Open loop: `rate` plaintext "Discover" requests a second for `seconds`, each answered
// within 5 s or lost. A request the requester's own queue refuses waits, with those after
// it, until the queue has room (counted as held back); round trips count from each
// request's planned time. Between sends the requester waits for news or the next send's time.
void HeldLoad(benchmark::State& state)
{
  if (!s_router.ready) {
    state.SkipWithError("the router, the controller or the link did not come up");
    return;
  }
  const uint64_t seconds = EnvNumber("VORN_BENCH_HELD_S", 60);
  const uint64_t rate = EnvNumber("VORN_BENCH_HELD_RATE", 2000);
  // The echo responder of the rows before takes no part: it would get every request too.
  s_router.echo.Stop();
  s_router.echoTasks = -1;
  Drain();
  json_t* body = json_object();
  wComSession* s = s_router.controllerSession->session;
  for (auto _ : state) {
    std::vector<Held> requests(seconds * rate);
    const double cpuStart = CpuSeconds(s_router.controller.Pid());
    const uint64_t requesterBefore = RequesterRefusals();
    s_router.standIns->router.Poll();
    const size_t routerFrom = s_router.standIns->router.Output().size();
    const Clock::time_point start = Clock::now();
    uint64_t sent = 0, refused = 0;
    while (sent < requests.size()) {
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      const uint64_t due = std::min<uint64_t>(requests.size(), static_cast<uint64_t>(elapsed * rate) + 1);
      for (; sent < due; ++sent) {
        // The round trip counts from the request's planned time: one held back waits in it.
        Held& h = requests[sent];
        h.sent = start + std::chrono::duration_cast<Clock::duration>(
                             std::chrono::duration<double>(static_cast<double>(sent) / static_cast<double>(rate)));
        ComMessage* m = nullptr;
        bool queued = wComSession_CreateJSONMessage(s, nullptr, ComMessage_Type_Request, "Discover", body, &m) == 0;
        if (queued &&
            CloudClientSession_SendMessage(s_router.controllerSession, m, kHeldTimeoutMs, 0, HeldAnswered, &h) != 0) {
          wComSession_DestroyMessage(s, m);
          queued = false;
        }
        if (!queued) {
          // The requester's own queue is full: this request and those after it wait for room.
          if (!h.heldBack) ++refused;
          h.heldBack = true;
          break;
        }
      }
      Pass();
      const double next = static_cast<double>(sent) / static_cast<double>(rate);
      const double left = next - std::chrono::duration<double>(Clock::now() - start).count();
      if (left > 0) WaitForNews(static_cast<uint64_t>(std::ceil(left * 1000)));
    }
    const double cpu = CpuSeconds(s_router.controller.Pid()) - cpuStart;
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    // The last answers, and the time-outs of the lost ones.
    const uint64_t until = vorn_test::RealMS() + kHeldTimeoutMs + 500;
    while (vorn_test::RealMS() < until)
      PassAndWait();
    std::vector<double> us;
    for (const Held& h : requests)
      if (h.us >= 0 && h.good) us.push_back(h.us);
    g_held.sent = requests.size();
    g_held.answered = us.size();
    g_held.lost = g_held.sent - g_held.answered;
    g_held.refused = refused;
    g_held.requesterDropped = RequesterRefusals() - requesterBefore;
    g_held.routerDropped = RouterDropped(routerFrom);
    g_held.rate = static_cast<double>(g_held.sent) / wall;
    std::tie(g_held.p50, g_held.p99) = Percentiles(us);
    g_held.cpu = 100 * cpu / wall;
  }
  json_decref(body);
  state.counters["rate"] = g_held.rate;
  state.counters["sent"] = static_cast<double>(g_held.sent);
  state.counters["answered"] = static_cast<double>(g_held.answered);
  state.counters["lost"] = static_cast<double>(g_held.lost);
  state.counters["held_back"] = static_cast<double>(g_held.refused);
  state.counters["router_dropped"] = static_cast<double>(g_held.routerDropped);
  state.counters["p50_us"] = g_held.p50;
  state.counters["p99_us"] = g_held.p99;
  state.counters["cpu_pct"] = g_held.cpu;
  ResponderMemory(state, s_router.controller.Pid());
}

// ---- mosquitto ----

struct MqttSide {
  uint16_t port = 0;
  ChildProcess broker;
  std::filesystem::path folder;
  mosquitto* requester = nullptr;
  mosquitto* responder = nullptr;
  std::mutex lock;
  std::condition_variable arrived;
  int replies = 0;
  int subscribed = 0;
  size_t replyBytes = 0;
  size_t replySize = 0;  // the responder's answer: 0 the request back, else that many bytes
  bool ready = false;
};
MqttSide g_mqtt;

void OnSubscribed(mosquitto*, void*, int, int, const int*)
{
  std::lock_guard<std::mutex> hold(g_mqtt.lock);
  ++g_mqtt.subscribed;
  g_mqtt.arrived.notify_all();
}

void OnReply(mosquitto*, void*, const mosquitto_message* message)
{
  std::lock_guard<std::mutex> hold(g_mqtt.lock);
  ++g_mqtt.replies;
  g_mqtt.replyBytes = static_cast<size_t>(message->payloadlen);
  g_mqtt.arrived.notify_all();
}

void OnRequest(mosquitto* client, void*, const mosquitto_message* message)
{
  static std::string reply;
  const size_t size = g_mqtt.replySize;
  if (size == 0) {
    mosquitto_publish(client, nullptr, kReplyTopic, message->payloadlen, message->payload, 1, false);
    return;
  }
  if (reply.size() != size) reply = Payload(size);
  mosquitto_publish(client, nullptr, kReplyTopic, static_cast<int>(reply.size()), reply.data(), 1, false);
}

mosquitto* MqttClient(const char* id, const char* topic, void (*onMessage)(mosquitto*, void*, const mosquitto_message*))
{
  mosquitto* client = mosquitto_new(id, true, nullptr);
  if (client == nullptr) return nullptr;
  mosquitto_message_callback_set(client, onMessage);
  mosquitto_subscribe_callback_set(client, OnSubscribed);
  // Small messages go out at once, as on the router link.
  mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
  if (mosquitto_connect(client, "127.0.0.1", g_mqtt.port, 60) != MOSQ_ERR_SUCCESS ||
      mosquitto_loop_start(client) != MOSQ_ERR_SUCCESS ||
      mosquitto_subscribe(client, nullptr, topic, 1) != MOSQ_ERR_SUCCESS) {
    mosquitto_destroy(client);
    return nullptr;
  }
  return client;
}

bool StartMqttSide()
{
  MqttSide& m = g_mqtt;
  m.port = net_test::FreePort(SOCK_STREAM);
  m.folder = std::filesystem::temp_directory_path() / ("vorn-bench-mqtt-" + std::to_string(::getpid()));
  std::filesystem::create_directories(m.folder);
  std::string config = (m.folder / "mosquitto.conf").string();
  std::ofstream(config) << "listener " << m.port << " 127.0.0.1\nallow_anonymous true\npersistence false\n"
                        << "set_tcp_nodelay true\n"
                        << "log_dest none\n";
  if (!m.broker.Start({"/usr/sbin/mosquitto", "-c", config})) return false;
  mosquitto_lib_init();
  // The broker listens a moment after it starts.
  uint64_t until = vorn_test::RealMS() + kStartWaitMs;
  while ((m.requester = MqttClient("bench-requester", kReplyTopic, OnReply)) == nullptr) {
    if (vorn_test::RealMS() > until) return false;
    ::usleep(20000);
  }
  m.responder = MqttClient("bench-responder", kRequestTopic, OnRequest);
  std::unique_lock<std::mutex> hold(m.lock);
  m.ready = m.responder != nullptr &&
            m.arrived.wait_for(hold, std::chrono::milliseconds(kStartWaitMs), [&m] { return m.subscribed == 2; });
  return m.ready;
}

void StopMqttSide()
{
  for (mosquitto* client : {g_mqtt.requester, g_mqtt.responder}) {
    if (client == nullptr) continue;
    mosquitto_disconnect(client);
    mosquitto_loop_stop(client, false);
    mosquitto_destroy(client);
  }
  mosquitto_lib_cleanup();
  g_mqtt.broker.Stop();
  std::error_code ignored;
  std::filesystem::remove_all(g_mqtt.folder, ignored);
}

// Closed loop through mosquitto: the request of the row's size; the answer as large
// (reply_bytes 0) or as large as the controller's "Discover" answer (reply_bytes 1).
void Mqtt(benchmark::State& state)
{
  if (!g_mqtt.ready) {
    state.SkipWithError("the mosquitto broker or its clients did not come up");
    return;
  }
  size_t size = static_cast<size_t>(state.range(0));
  const bool discoverSized = state.range(1) != 0;
  if (discoverSized && g_discoverBytes < 16) {
    state.SkipWithError("the controller's answer size is not known");
    return;
  }
  std::string text = Payload(size);
  const size_t replySize = discoverSized ? g_discoverBytes : text.size();
  g_mqtt.replySize = discoverSized ? g_discoverBytes : 0;
  Latencies latencies;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    std::unique_lock<std::mutex> hold(g_mqtt.lock);
    int before = g_mqtt.replies;
    if (mosquitto_publish(g_mqtt.requester, nullptr, kRequestTopic, static_cast<int>(text.size()), text.data(), 1,
                          false) != MOSQ_ERR_SUCCESS ||
        !g_mqtt.arrived.wait_for(hold, std::chrono::milliseconds(kAnswerWaitMs),
                                 [before] { return g_mqtt.replies > before; }) ||
        g_mqtt.replyBytes != replySize) {
      state.SkipWithError("request not answered");
      break;
    }
    hold.unlock();
    latencies.Add(start);
  }
  g_mqtt.replySize = 0;
  state.SetItemsProcessed(state.iterations());
  latencies.Report(state, "mqtt " + std::to_string(size) + (discoverSized ? " discover" : ""));
  state.counters["reply_bytes"] = static_cast<double>(replySize);
  state.counters["broker_rss_kb"] = StatusKb(g_mqtt.broker.Pid(), "VmRSS");
}

// Runs of each closed-loop row; the table and the ratios give their median.
constexpr int kRuns = 5;

// A closed-loop row: `iterations` round trips a run, kRuns runs, their median shown.
benchmark::internal::Benchmark* ClosedLoop(benchmark::internal::Benchmark* row, int64_t iterations)
{
  return row->Iterations(iterations)
      ->Unit(benchmark::kMicrosecond)
      ->Repetitions(kRuns)
      ->DisplayAggregatesOnly(true)
      ->UseRealTime();
}

// The case list: MQTT first, so that each router row can give its share of MQTT's rate.
[[maybe_unused]] benchmark::internal::Benchmark* const kRows[] = {
    ClosedLoop(benchmark::RegisterBenchmark("Mqtt", Mqtt)
                   ->ArgNames({"bytes", "discover_reply"})
                   ->Args({200, 0})
                   ->Args({200, 1}),
               600),
    ClosedLoop(benchmark::RegisterBenchmark("Mqtt", Mqtt)
                   ->ArgNames({"bytes", "discover_reply"})
                   ->Args({2048, 0})
                   ->Args({2048, 1}),
               100),
    ClosedLoop(benchmark::RegisterBenchmark("Controller", Controller)->ArgName("bytes")->Arg(200), 600),
    ClosedLoop(benchmark::RegisterBenchmark("Controller", Controller)->ArgName("bytes")->Arg(2048), 100),
    ClosedLoop(benchmark::RegisterBenchmark("Echo", Echo)->ArgNames({"bytes", "paced_tasks"})->Args({200, 0}), 600),
    ClosedLoop(benchmark::RegisterBenchmark("Echo", Echo)->ArgNames({"bytes", "paced_tasks"})->Args({2048, 0}), 100),
    ClosedLoop(benchmark::RegisterBenchmark("Echo", Echo)->ArgNames({"bytes", "paced_tasks"})->Args({200, 24}), 300),
    ClosedLoop(benchmark::RegisterBenchmark("Echo", Echo)->ArgNames({"bytes", "paced_tasks"})->Args({2048, 24}), 40),
};
BENCHMARK(HeldLoad)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void PrintRatios()
{
  for (const char* size : {"200", "2048"}) {
    for (const char* who : {"controller", "echo", "echo paced"}) {
      // The controller's answer is its "Discover" record: beside the MQTT row answering as much.
      const bool controller = std::strcmp(who, "controller") == 0;
      auto mqtt = g_figures.find(std::string("mqtt ") + size + (controller ? " discover" : ""));
      if (mqtt == g_figures.end() || mqtt->second.perSecond <= 0 || mqtt->second.p50 <= 0) continue;
      std::string key = who;
      key = key.substr(0, key.find(' ')) + " " + size + (key.find(' ') != std::string::npos ? " paced" : "");
      auto router = g_figures.find(key);
      if (router == g_figures.end()) continue;
      const Figures &r = router->second, &m = mqtt->second;
      std::printf(
          "%-10s/mosquitto %4s B: round trips/s x%.3f (%.0f vs %.0f), median latency x%.1f (%.0f vs %.0f us), "
          "p99 x%.1f (%.0f vs %.0f us)\n",
          who, size, r.perSecond / m.perSecond, r.perSecond, m.perSecond, r.p50 / m.p50, r.p50, m.p50, r.p99 / m.p99,
          r.p99, m.p99);
    }
  }
  if (g_held.sent > 0)
    std::printf(
        "held load on the controller: %llu \"Discover\" at %.0f/s, %llu answered, %llu lost (%.2f %%), median %.0f us, "
        "p99 %.0f us, controller CPU %.1f %% of one core; refusals: requester %llu held back (its queues' count %llu), "
        "router %llu dropped (the controller's own refusals are in its log)\n",
        static_cast<unsigned long long>(g_held.sent), g_held.rate, static_cast<unsigned long long>(g_held.answered),
        static_cast<unsigned long long>(g_held.lost), 100.0 * g_held.lost / g_held.sent, g_held.p50, g_held.p99,
        g_held.cpu, static_cast<unsigned long long>(g_held.refused),
        static_cast<unsigned long long>(g_held.requesterDropped),
        static_cast<unsigned long long>(g_held.routerDropped));
}

}  // namespace

int main(int argc, char** argv)
{
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  signal(SIGPIPE, SIG_IGN);
  if (!StartMqttSide()) std::fprintf(stderr, "bench: mosquitto did not come up\n");
  if (!StartRouterSide()) std::fprintf(stderr, "bench: the router side did not come up\n");
  benchmark::RunSpecifiedBenchmarks();
  PrintRatios();
  std::printf("controller VmRSS %.0f kB, VmHWM %.0f kB; echo responder VmRSS %.0f kB; mosquitto broker VmRSS %.0f kB\n",
              StatusKb(s_router.controller.Pid(), "VmRSS"), StatusKb(s_router.controller.Pid(), "VmHWM"),
              StatusKb(s_router.echo.Pid(), "VmRSS"), StatusKb(g_mqtt.broker.Pid(), "VmRSS"));
  StopRouterSide();
  StopMqttSide();
  benchmark::Shutdown();
  return 0;
}
