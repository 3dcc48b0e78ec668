// Round trips through the stand-in cloud router against the same traffic through mosquitto.
//
// Router: this process is the requester, a node on our stack (cloud client, cloud network,
// cloud session); the responder is the program sim/cloud-echo, the controller side, which
// answers every JSON request with {"code":0,"data":<its body>}. Both reach each other over
// TCP link frames through sim/cloud-router on a free loopback port. A 2 KB body travels
// segmented both ways. The requester runs its worker without the throttle; the responder
// does too (paced_tasks 0), or stands for a controller with 24 ordinary tasks whose worker
// the core's throttle holds at 50 cycles a second (paced_tasks 24).
// MQTT: a mosquitto broker on a free loopback port with a tiny configuration; one client
// publishes the request at QoS 1, another client subscribed to it publishes it back at QoS 1
// on a reply topic, and the first one waits for it.
//
// Both carry the same request bytes: a JSON object of 200 bytes or 2 KB of text that does
// not compress away. Counters: items/s (round trips per second while requests run),
// p50_us and p99_us (latency of one round trip), for the router rows rss_kb and peak_kb
// (VmRSS and VmHWM of the controller-side process) and vs_mqtt (round trips per second as a
// share of mosquitto's), for the MQTT rows broker_rss_kb. The ratios are printed again
// after the table.
//
// Bursts: a JSON response leaves the responder with proto NONE, which the requester's
// transport does not confirm, so it stays in the responder's transport queue until its
// 2000 ms time-out (an answer to a segment piece: 1000 ms). The queue takes 224 ordinary
// messages, so a closed loop of more than about 110 round trips a second would fill it and
// the responder's answers would be refused. The router rows therefore run in bursts that
// fit the queue, with an untimed pause of the response time-out between bursts.
#include <benchmark/benchmark.h>
#include <jansson.h>
#include <mosquitto.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "../sim/SimSupport.h"
#include "ChildProcess.h"
#include "NetPeers.h"
#include "TestSupport.h"

namespace {

using vorn_test::ChildProcess;
using Clock = std::chrono::steady_clock;

constexpr const char* kRequester = "aaaaaaaa-0000-4000-8000-0000000000a1";
constexpr const char* kResponder = "bbbbbbbb-0000-4000-8000-0000000000b2";
constexpr const char* kNetwork = "5eb0c0de-0000-4000-8000-000000000009";
constexpr uint64_t kAnswerWaitMs = 10000;  // a round trip that takes longer fails the run
constexpr uint64_t kStartWaitMs = 10000;
// Pause between router bursts: the longest time an unconfirmed answer stays queued.
constexpr uint64_t kDrainMs = wComSession_RESPONSE_TIMEOUT + 500;
constexpr const char* kRequestTopic = "bench/request";
constexpr const char* kReplyTopic = "bench/reply";

std::string Binary(const char* relative) { return std::string(VORN_BINARY_DIR) + "/" + relative; }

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

// Figures of the last run of each case, for the ratios.
struct Figures {
  double perSecond = 0, p50 = 0, p99 = 0;
};
std::map<std::string, Figures> g_figures;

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
    std::sort(us.begin(), us.end());
    Figures& f = g_figures[key];
    f.perSecond = static_cast<double>(us.size()) * 1e6 / total;
    f.p50 = state.counters["p50_us"] = us[us.size() / 2];
    f.p99 = state.counters["p99_us"] = us[std::min(us.size() - 1, (us.size() * 99 + 99) / 100 - 1)];
  }
};

// ---- the router and our stack ----

struct RouterSide {
  uint16_t port = 0;
  ChildProcess router, echo;
  int64_t echoTasks = 0;  // the responder's task count argument, 0 unthrottled
  CloudClientSession* session = nullptr;
  bool ready = false;
};
RouterSide s_router;

void Pass()
{
  uint64_t now = SystemMonotonicMS(nullptr);
  StateMachineWorker_Work(&now);
}

// Starts the responder, unthrottled or as a controller with that many tasks; `pump` runs
// meanwhile (the requester's passes, once it exists).
bool StartResponder(int64_t tasks, const std::function<void()>& pump)
{
  RouterSide& r = s_router;
  r.echo.Stop();
  r.echoTasks = tasks;
  std::vector<std::string> args{Binary("sim/cloud-echo"), std::to_string(r.port), kResponder, kNetwork};
  if (tasks > 0) args.push_back(std::to_string(tasks));
  size_t from = r.echo.Output().size();
  return r.echo.Start(args) && r.echo.WaitFor("ready", kStartWaitMs, pump, from);
}

bool StartRouterSide()
{
  RouterSide& r = s_router;
  r.port = net_test::FreePort(SOCK_STREAM);
  if (!r.router.Start({Binary("sim/cloud-router"), std::to_string(r.port)}) ||
      !r.router.WaitFor("listening", kStartWaitMs, nullptr))
    return false;
  if (!StartResponder(0, nullptr)) return false;
  StateMachineWorker_Initialize();
  const ComValue identity = sim::Value("STRING(Echo)"), channel = sim::Value("UI8(0)");
  const ComValue remote = sim::Uuid(kResponder);
  if (!sim::ConnectRouter("127.0.0.1", r.port, kRequester) ||
      (r.session = sim::OpenSession(kNetwork, identity, &channel, &remote)) == nullptr)
    return false;
  uint64_t until = vorn_test::RealMS() + kStartWaitMs;
  while (g_CloudClient->linkUpTime == 0 && vorn_test::RealMS() < until)
    Pass();
  r.ready = g_CloudClient->linkUpTime != 0;
  return r.ready;
}

void StopRouterSide()
{
  if (g_CloudClient != nullptr) CloudClient_DisposeGlobal();
  StateMachineWorker_Dispose();
  s_router.echo.Stop();
  s_router.router.Stop();
}

struct Answer {
  json_t* expected = nullptr;  // the request body
  int responses = 0;
  bool echoed = false;  // {"code":0,"data":<the request body>}
};

int Answered(void* user, int event, ComMessage*, ComMessage* response, uint64_t)
{
  if (event != ComMessage_Event_RESPONSE || response == nullptr) return ComMessage_EventResult_PASS;
  auto* a = static_cast<Answer*>(user);
  ++a->responses;
  json_t* reply = ComMessage_ReadJSON(response);
  json_t* code = json_object_get(reply, "code");
  a->echoed =
      json_is_integer(code) && json_integer_value(code) == 0 && json_equal(json_object_get(reply, "data"), a->expected);
  json_decref(reply);
  return ComMessage_EventResult_PASS;
}

// One request and its answer; false when it did not come back as sent.
bool RoundTrip(json_t* body)
{
  ComMessage* m = nullptr;
  wComSession* s = s_router.session->session;
  if (wComSession_CreateJSONMessage(s, nullptr, ComMessage_Type_Request, "echo", body, &m) != 0) return false;
  Answer answer;
  answer.expected = body;
  if (CloudClientSession_SendMessage(s_router.session, m, kAnswerWaitMs, 0, Answered, &answer) != 0) {
    wComSession_DestroyMessage(s, m);
    return false;
  }
  uint64_t until = vorn_test::RealMS() + kAnswerWaitMs;
  while (answer.responses == 0 && vorn_test::RealMS() < until)
    Pass();
  return answer.responses == 1 && answer.echoed;
}

// Runs the requester's passes for a while, so that both sides' queues empty.
void Drain()
{
  uint64_t until = vorn_test::RealMS() + kDrainMs;
  while (vorn_test::RealMS() < until)
    Pass();
}

// The controller-side process's VmRSS and VmHWM, as it reports them.
void ResponderMemory(benchmark::State& state)
{
  ChildProcess& echo = s_router.echo;
  echo.Poll();
  size_t from = echo.Output().size();
  echo.Send("rss");
  long rss = 0, peak = 0;
  if (echo.WaitFor("\n", 2000, nullptr, from) &&
      std::sscanf(echo.Output().c_str() + echo.Output().find("rss ", from), "rss %ld %ld", &rss, &peak) == 2) {
    state.counters["rss_kb"] = static_cast<double>(rss);
    state.counters["peak_kb"] = static_cast<double>(peak);
  }
}

void Router(benchmark::State& state)
{
  if (!s_router.ready) {
    state.SkipWithError("the router, the responder or the link did not come up");
    return;
  }
  size_t size = static_cast<size_t>(state.range(0));
  int64_t burst = state.range(1);
  if (state.range(2) != s_router.echoTasks && !StartResponder(state.range(2), Pass)) {
    state.SkipWithError("the responder did not come up");
    return;
  }
  json_t* body = json_loads(Payload(size).c_str(), 0, nullptr);
  Latencies latencies;
  Drain();
  int64_t sent = 0;
  for (auto _ : state) {
    if (sent > 0 && sent % burst == 0) {
      state.PauseTiming();
      Drain();
      state.ResumeTiming();
    }
    ++sent;
    Clock::time_point start = Clock::now();
    if (!RoundTrip(body)) {
      state.SkipWithError("request not answered");
      break;
    }
    latencies.Add(start);
  }
  json_decref(body);
  state.SetItemsProcessed(state.iterations());
  std::string key = std::to_string(size);
  std::string mine = "router " + key + (s_router.echoTasks > 0 ? " paced" : "");
  latencies.Report(state, mine);
  ResponderMemory(state);
  auto mqtt = g_figures.find("mqtt " + key);
  if (mqtt != g_figures.end() && mqtt->second.perSecond > 0)
    state.counters["vs_mqtt"] = g_figures[mine].perSecond / mqtt->second.perSecond;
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
  mosquitto_publish(client, nullptr, kReplyTopic, message->payloadlen, message->payload, 1, false);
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

void Mqtt(benchmark::State& state)
{
  if (!g_mqtt.ready) {
    state.SkipWithError("the mosquitto broker or its clients did not come up");
    return;
  }
  size_t size = static_cast<size_t>(state.range(0));
  std::string text = Payload(size);
  Latencies latencies;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    std::unique_lock<std::mutex> hold(g_mqtt.lock);
    int before = g_mqtt.replies;
    if (mosquitto_publish(g_mqtt.requester, nullptr, kRequestTopic, static_cast<int>(text.size()), text.data(), 1,
                          false) != MOSQ_ERR_SUCCESS ||
        !g_mqtt.arrived.wait_for(hold, std::chrono::milliseconds(kAnswerWaitMs),
                                 [before] { return g_mqtt.replies > before; }) ||
        g_mqtt.replyBytes != text.size()) {
      state.SkipWithError("request not answered");
      break;
    }
    hold.unlock();
    latencies.Add(start);
  }
  state.SetItemsProcessed(state.iterations());
  latencies.Report(state, "mqtt " + std::to_string(size));
  state.counters["broker_rss_kb"] = StatusKb(g_mqtt.broker.Pid(), "VmRSS");
}

// The case list: MQTT first, so that each router row can give its share of MQTT's rate.
// Router bursts: 150 round trips of 200 bytes leave 150 answers queued at the responder; a
// 2 KB round trip leaves about five answers to segment pieces and the response.
BENCHMARK(Mqtt)->ArgName("bytes")->Arg(200)->Iterations(600)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(Mqtt)->ArgName("bytes")->Arg(2048)->Iterations(100)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(Router)
    ->ArgNames({"bytes", "burst", "paced_tasks"})
    ->Args({200, 150, 0})
    ->Iterations(600)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(Router)
    ->ArgNames({"bytes", "burst", "paced_tasks"})
    ->Args({2048, 20, 0})
    ->Iterations(100)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(Router)
    ->ArgNames({"bytes", "burst", "paced_tasks"})
    ->Args({200, 150, 24})
    ->Iterations(300)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(Router)
    ->ArgNames({"bytes", "burst", "paced_tasks"})
    ->Args({2048, 20, 24})
    ->Iterations(40)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void PrintRatios()
{
  for (const char* size : {"200", "2048"}) {
    auto mqtt = g_figures.find(std::string("mqtt ") + size);
    if (mqtt == g_figures.end() || mqtt->second.perSecond <= 0 || mqtt->second.p50 <= 0) continue;
    for (const char* pacing : {"", " paced"}) {
      auto router = g_figures.find(std::string("router ") + size + pacing);
      if (router == g_figures.end()) continue;
      const Figures &r = router->second, &m = mqtt->second;
      std::printf(
          "router%-6s/mosquitto %4s B: round trips/s x%.3f (%.0f vs %.0f), median latency x%.1f (%.0f vs %.0f us), "
          "p99 x%.1f (%.0f vs %.0f us)\n",
          pacing, size, r.perSecond / m.perSecond, r.perSecond, m.perSecond, r.p50 / m.p50, r.p50, m.p50, r.p99 / m.p99,
          r.p99, m.p99);
    }
  }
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
  std::printf(
      "controller-side process (cloud-echo) memory now: VmRSS %.0f kB, VmHWM %.0f kB; mosquitto broker VmRSS %.0f kB\n",
      StatusKb(s_router.echo.Pid(), "VmRSS"), StatusKb(s_router.echo.Pid(), "VmHWM"),
      StatusKb(g_mqtt.broker.Pid(), "VmRSS"));
  StopRouterSide();
  StopMqttSide();
  benchmark::Shutdown();
  return 0;
}
