// Point exchange between controllers over the stand-in router, beside the same JSON bodies
// carried by mosquitto.
//
// Exchange: a real controller (VornController, its lab device "a" made with "rp-dev=a" and
// "rp-watch", so received values become current) runs on the stand-in router and key
// server on a free loopback port. This process is the other controller of its network: a
// node on our stack that sends "rpoint" messages on the point bus's session, at the
// exchange's pacing towards one peer (the next message at least 20 ms after the last one;
// one in flight, so within the 4 allowed). "get" rows: a "get" of the lab counter and its
// "value" answer. "set" rows: a "set" (UnAck) of a new value to the lab input, then "get"s of
// that input, one after the other, until it reads the new value: a delivery is counted when
// the value has reached the peer's point and been seen there.
// MQTT: a mosquitto broker on a free loopback port, QoS 0, two clients in this process. "get":
// the asker publishes the same "get" body, the answerer publishes the same "value" body
// back. "set": the asker publishes the "set" body, the delivery ends when the answerer has
// it (one way, no confirming read). Both at the same pacing, and unpaced (each operation as
// soon as the one before it has ended).
//
// Counters: p50_us and p99_us (latency of one operation), vs_mqtt (the median latency as a
// multiple of mosquitto's), items_per_second (operations per second, pacing included) and
// rate_vs_mqtt (its share of mosquitto's; about 1 by construction when paced, as the pacing
// allows at most 50 operations a second towards one peer), and for "set" gets_per_set (the
// "get"s until the new value was read: 1 when the peer's next "get" sees it). The ratios are
// printed again after the table.
#include <benchmark/benchmark.h>
#include <jansson.h>
#include <mosquitto.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../sim/SimSupport.h"
#include "ChildProcess.h"
#include "CloudStandIns.h"
#include "Libs/Communication/ComID.h"
#include "Libs/uuid.h"
#include "NetPeers.h"
#include "TestSupport.h"

namespace {

using vorn_test::ChildProcess;
using Clock = std::chrono::steady_clock;

constexpr const char* kNetwork = "5eb0c0de-0000-4000-8000-00000000000e";
constexpr const char* kAsker = "aaaaaaaa-0000-4000-8000-0000000000e1";
constexpr uint64_t kAnswerWaitMs = 10000;
constexpr uint64_t kStartWaitMs = 90000;
constexpr auto kPacing = std::chrono::milliseconds(20);

// Latencies of one run, in µs.
struct Figures {
  double perSecond = 0, p50 = 0, p99 = 0;
};
std::map<std::string, Figures> g_figures;

void Report(benchmark::State& state, const std::string& key, std::vector<double> us, Clock::duration elapsed)
{
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  Figures& f = g_figures[key];
  f.perSecond = double(us.size()) / std::chrono::duration<double>(elapsed).count();
  f.p50 = state.counters["p50_us"] = us[us.size() / 2];
  f.p99 = state.counters["p99_us"] = us[std::min(us.size() - 1, (us.size() * 99 + 99) / 100 - 1)];
  state.SetItemsProcessed(int64_t(us.size()));
  const std::string mqtt = "mqtt" + key.substr(key.find(' '));
  if (key.rfind("mqtt", 0) != 0 && g_figures.count(mqtt) && g_figures[mqtt].perSecond > 0) {
    state.counters["vs_mqtt"] = f.p50 / g_figures[mqtt].p50;
    state.counters["rate_vs_mqtt"] = f.perSecond / g_figures[mqtt].perSecond;
  }
}

// The row's key: "<side> get|set paced|unpaced".
std::string Key(const char* side, bool set, bool paced)
{
  return std::string(side) + (set ? " set" : " get") + (paced ? " paced" : " unpaced");
}

// Waits until `kPacing` after the previous send, then notes this send; unpaced it does not wait.
struct Pacer {
  bool paced = true;
  Clock::time_point last{};
  template <typename Pump>
  void Wait(Pump pump)
  {
    while (paced && Clock::now() < last + kPacing)
      pump();
    last = Clock::now();
  }
};

std::string Body(const char* cmd, const char* key, const std::string& point, const char* value = nullptr)
{
  json_t* body = json_pack("{s:i, s:s, s:s}", "v", 1, "cmd", cmd, key, point.c_str());
  if (value) json_object_set_new(body, "value", json_string(value));
  char* text = json_dumps(body, JSON_COMPACT);
  std::string out = text;
  free(text);
  json_decref(body);
  return out;
}

// ---- the exchange ----

struct ExchangeSide {
  std::string base, root, work;
  std::optional<cloud_test::CloudStandIns> standIns;
  ChildProcess controller;
  CloudClientSession* session = nullptr;
  std::string device;  // the controller's lab device id text
  bool ready = false;
};
ExchangeSide s_exchange;

// The node's pass: the stand-ins' own, which waits on readiness after a pass with nothing to do.
void Pass() { sim::Pass(); }

struct Answer {
  bool done = false;
  std::string value;  // "data"."value" of a "value" answer
};

int Answered(void* user, int event, ComMessage*, ComMessage* response, uint64_t)
{
  auto* a = static_cast<Answer*>(user);
  if (event == ComMessage_Event_RESPONSE && response != nullptr) {
    json_t* reply = ComMessage_ReadJSON(response);
    json_t* data = json_object_get(reply, "data");
    const char* cmd = json_string_value(json_object_get(data, "cmd"));
    const char* value = json_string_value(json_object_get(data, "value"));
    if (cmd && std::string(cmd) == "value" && value) a->value = value;
    json_decref(reply);
    a->done = true;
  } else if (event == ComMessage_Event_TIMEOUT || event == ComMessage_Event_ERROR) {
    a->done = true;
  }
  return ComMessage_EventResult_PASS;
}

bool Send(const std::string& text, uint32_t type, Answer* answer)
{
  json_t* body = json_loads(text.c_str(), 0, nullptr);
  ComMessage* m = nullptr;
  wComSession* s = s_exchange.session->session;
  const int created = wComSession_CreateJSONMessage(s, nullptr, type, "rpoint", body, &m);
  json_decref(body);
  if (created != 0) return false;
  const int sent = answer ? CloudClientSession_SendMessage(s_exchange.session, m, 1500, 1, Answered, answer)
                          : CloudClientSession_SendMessage(s_exchange.session, m, 0, 1, nullptr, nullptr);
  if (sent != 0) {
    wComSession_DestroyMessage(s, m);
    return false;
  }
  return true;
}

// A "get" of the point and its answer's value text ("" when none came).
std::string Get(const std::string& point)
{
  Answer answer;
  if (!Send(Body("get", "src", point), ComMessage_Type_Request, &answer)) return "";
  const uint64_t until = vorn_test::RealMS() + kAnswerWaitMs;
  while (!answer.done && vorn_test::RealMS() < until)
    Pass();
  return answer.value;
}

std::string ControllerId()
{
  const uint8_t mac[ComID_MacSize] = {};
  ComID id;
  ComID_FromMac(&id, mac);
  return ComID_ToString(&id);
}

bool StartExchangeSide()
{
  ExchangeSide& x = s_exchange;
  x.base = (std::filesystem::temp_directory_path() / ("vorn-bench-exchange-" + std::to_string(::getpid()))).string();
  x.root = x.base + "/root";
  x.work = x.base + "/work";
  std::filesystem::create_directories(x.root + "/etc/vorn/certs");
  std::filesystem::create_directories(x.work);
  vorn_test::WriteFile(x.work + "/config.json", std::string(R"j({"network":"UUID()j") + kNetwork + ")\"}");
  x.standIns.emplace(x.base);
  if (!x.standIns->MakeMaster({x.root}) || !x.standIns->StartRouter() || !x.standIns->StartServer()) return false;
  const std::vector<std::string> argv = {vorn_test::BinaryPath("VornController"),
                                         "rp-router=127.0.0.1",
                                         "rp-router-port=" + std::to_string(x.standIns->port),
                                         "mac-interface=lo",
                                         "rp-dev=a",
                                         "rp-watch"};
  ChildProcess::Options options;
  options.outFile = x.base + "/controller.log";
  options.err = ChildProcess::kOut;
  options.env = {"VORN_ROOT=" + x.root};
  options.dir = x.work;
  if (!x.controller.Start(argv, options)) return false;

  uuid lab;
  uuid_GenerateHash(&lab, "rp-lab-a");
  x.device = lab.text;
  StateMachineWorker_Initialize();
  const ComValue identity = sim::Value("STRING(VirtualDevice)"), channel = sim::Value("UI8(0)");
  const ComValue remote = sim::Uuid(ControllerId());
  if (!sim::ConnectRouter("127.0.0.1", x.standIns->port, kAsker) ||
      (x.session = sim::OpenSession(kNetwork, identity, &channel, &remote)) == nullptr)
    return false;
  // Ready once the lab device answers.
  const uint64_t until = vorn_test::RealMS() + kStartWaitMs;
  while (!x.ready && vorn_test::RealMS() < until)
    x.ready = !Get(x.device + ".O").empty();
  return x.ready;
}

void StopExchangeSide()
{
  ExchangeSide& x = s_exchange;
  if (g_CloudClient != nullptr) CloudClient_DisposeGlobal();
  StateMachineWorker_Dispose();
  x.controller.Signal(SIGTERM);
  x.controller.Stop();
  if (x.standIns) {
    x.standIns->server.Stop();
    x.standIns->router.Stop();
  }
  std::error_code ignored;
  if (!x.base.empty()) std::filesystem::remove_all(x.base, ignored);
}

void ExchangeGet(benchmark::State& state)
{
  if (!s_exchange.ready) {
    state.SkipWithError("the router, the key server or the controller did not come up");
    return;
  }
  const std::string point = s_exchange.device + ".O";
  std::vector<double> us;
  Pacer pacer;
  pacer.paced = state.range(0) != 0;
  const Clock::time_point began = Clock::now();
  for (auto _ : state) {
    pacer.Wait(Pass);
    const Clock::time_point start = Clock::now();
    if (Get(point).empty()) {
      state.SkipWithError("\"get\" not answered");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  Report(state, Key("exchange", false, pacer.paced), us, Clock::now() - began);
}

void ExchangeSet(benchmark::State& state)
{
  if (!s_exchange.ready) {
    state.SkipWithError("the router, the key server or the controller did not come up");
    return;
  }
  const std::string point = s_exchange.device + ".I";
  static int counter = 1000;
  std::vector<double> us;
  Pacer pacer;
  pacer.paced = state.range(0) != 0;
  int gets = 0;
  const Clock::time_point began = Clock::now();
  for (auto _ : state) {
    const std::string value = "I32(" + std::to_string(++counter) + ")";
    pacer.Wait(Pass);
    const Clock::time_point start = Clock::now();
    if (!Send(Body("set", "dst", point, value.c_str()), ComMessage_Type_UnAck, nullptr)) {
      state.SkipWithError("\"set\" not sent");
      break;
    }
    std::string seen;
    while (seen != value && Clock::now() < start + std::chrono::milliseconds(kAnswerWaitMs)) {
      seen = Get(point);
      ++gets;
    }
    if (seen != value) {
      state.SkipWithError("the value did not arrive");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  Report(state, Key("exchange", true, pacer.paced), us, Clock::now() - began);
  if (!us.empty()) state.counters["gets_per_set"] = double(gets) / double(us.size());
}

// ---- mosquitto ----

constexpr const char* kRequestTopic = "rpoint/request";
constexpr const char* kReplyTopic = "rpoint/reply";

struct MqttSide {
  uint16_t port = 0;
  ChildProcess broker;
  std::filesystem::path folder;
  mosquitto* asker = nullptr;
  mosquitto* answerer = nullptr;
  std::mutex lock;
  std::condition_variable arrived;
  int replies = 0, delivered = 0, subscribed = 0;
  std::string answer;  // the "value" body the answerer sends back to a "get"
  bool ready = false;
};
MqttSide g_mqtt;

void OnSubscribed(mosquitto*, void*, int, int, const int*)
{
  std::lock_guard<std::mutex> hold(g_mqtt.lock);
  ++g_mqtt.subscribed;
  g_mqtt.arrived.notify_all();
}

void OnReply(mosquitto*, void*, const mosquitto_message*)
{
  std::lock_guard<std::mutex> hold(g_mqtt.lock);
  ++g_mqtt.replies;
  g_mqtt.arrived.notify_all();
}

// A "get" is answered with the "value" body; a "set" counts as delivered.
void OnRequest(mosquitto* client, void*, const mosquitto_message* message)
{
  const std::string text(static_cast<const char*>(message->payload), size_t(message->payloadlen));
  if (text.find("\"cmd\":\"get\"") != std::string::npos) {
    mosquitto_publish(client, nullptr, kReplyTopic, int(g_mqtt.answer.size()), g_mqtt.answer.data(), 0, false);
    return;
  }
  std::lock_guard<std::mutex> hold(g_mqtt.lock);
  ++g_mqtt.delivered;
  g_mqtt.arrived.notify_all();
}

mosquitto* MqttClient(const char* id, const char* topic, void (*onMessage)(mosquitto*, void*, const mosquitto_message*))
{
  mosquitto* client = mosquitto_new(id, true, nullptr);
  if (client == nullptr) return nullptr;
  mosquitto_message_callback_set(client, onMessage);
  mosquitto_subscribe_callback_set(client, OnSubscribed);
  mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
  if (mosquitto_connect(client, "127.0.0.1", g_mqtt.port, 60) != MOSQ_ERR_SUCCESS ||
      mosquitto_loop_start(client) != MOSQ_ERR_SUCCESS ||
      mosquitto_subscribe(client, nullptr, topic, 0) != MOSQ_ERR_SUCCESS) {
    mosquitto_destroy(client);
    return nullptr;
  }
  return client;
}

bool StartMqttSide(const std::string& device)
{
  MqttSide& m = g_mqtt;
  m.answer = R"j({"v":1,"cmd":"value","src":")j" + device + R"j(.O","value":"I32(1234)"})j";
  m.port = net_test::FreePort(SOCK_STREAM);
  m.folder = std::filesystem::temp_directory_path() / ("vorn-bench-rpoint-mqtt-" + std::to_string(::getpid()));
  std::filesystem::create_directories(m.folder);
  const std::string config = (m.folder / "mosquitto.conf").string();
  std::ofstream(config) << "listener " << m.port << " 127.0.0.1\nallow_anonymous true\npersistence false\n"
                        << "set_tcp_nodelay true\nlog_dest none\n";
  if (!m.broker.Start({"/usr/sbin/mosquitto", "-c", config})) return false;
  mosquitto_lib_init();
  const uint64_t until = vorn_test::RealMS() + 10000;
  while ((m.asker = MqttClient("rpoint-asker", kReplyTopic, OnReply)) == nullptr) {
    if (vorn_test::RealMS() > until) return false;
    ::usleep(20000);
  }
  m.answerer = MqttClient("rpoint-answerer", kRequestTopic, OnRequest);
  std::unique_lock<std::mutex> hold(m.lock);
  m.ready = m.answerer != nullptr &&
            m.arrived.wait_for(hold, std::chrono::milliseconds(10000), [&m] { return m.subscribed == 2; });
  return m.ready;
}

void StopMqttSide()
{
  for (mosquitto* client : {g_mqtt.asker, g_mqtt.answerer}) {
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

// One publish and the wait for its effect: a reply ("get") or a delivery ("set").
bool MqttOne(const std::string& text, bool get)
{
  std::unique_lock<std::mutex> hold(g_mqtt.lock);
  int& count = get ? g_mqtt.replies : g_mqtt.delivered;
  const int before = count;
  return mosquitto_publish(g_mqtt.asker, nullptr, kRequestTopic, int(text.size()), text.data(), 0, false) ==
             MOSQ_ERR_SUCCESS &&
         g_mqtt.arrived.wait_for(hold, std::chrono::milliseconds(kAnswerWaitMs), [&] { return count > before; });
}

void Mqtt(benchmark::State& state)
{
  if (!g_mqtt.ready) {
    state.SkipWithError("the mosquitto broker or its clients did not come up");
    return;
  }
  const bool get = state.range(0) == 0;
  const std::string device = s_exchange.device.empty() ? std::string(36, '0') : s_exchange.device;
  std::vector<double> us;
  Pacer pacer;
  pacer.paced = state.range(1) != 0;
  int counter = 1000;
  const Clock::time_point began = Clock::now();
  for (auto _ : state) {
    const std::string text =
        get ? Body("get", "src", device + ".O")
            : Body("set", "dst", device + ".I", ("I32(" + std::to_string(++counter) + ")").c_str());
    pacer.Wait([] {});
    const Clock::time_point start = Clock::now();
    if (!MqttOne(text, get)) {
      state.SkipWithError("not answered");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  Report(state, Key("mqtt", !get, pacer.paced), us, Clock::now() - began);
}

// MQTT first, so that each exchange row can be set beside MQTT's.
BENCHMARK(Mqtt)
    ->ArgNames({"set", "paced"})
    ->ArgsProduct({{0, 1}, {1, 0}})
    ->Iterations(250)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(ExchangeGet)->ArgName("paced")->Arg(1)->Arg(0)->Iterations(250)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(ExchangeSet)->ArgName("paced")->Arg(1)->Arg(0)->Iterations(250)->Unit(benchmark::kMicrosecond)->UseRealTime();

void PrintRatios()
{
  for (bool paced : {true, false})
    for (bool set : {false, true}) {
      auto mine = g_figures.find(Key("exchange", set, paced)), mqtt = g_figures.find(Key("mqtt", set, paced));
      if (mine == g_figures.end() || mqtt == g_figures.end() || mqtt->second.p50 <= 0) continue;
      const Figures &r = mine->second, &m = mqtt->second;
      std::printf(
          "exchange/mosquitto \"%s\" %s: median latency x%.1f (%.0f vs %.0f us), p99 x%.1f (%.0f vs %.0f us), per "
          "second x%.3f (%.1f vs %.1f)\n",
          set ? "set" : "get", paced ? "at 20 ms pacing (ceiling 50/s)" : "unpaced", r.p50 / m.p50, r.p50, m.p50,
          r.p99 / m.p99, r.p99, m.p99, r.perSecond / m.perSecond, r.perSecond, m.perSecond);
    }
}

}  // namespace

int main(int argc, char** argv)
{
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  signal(SIGPIPE, SIG_IGN);
  if (!StartExchangeSide()) std::fprintf(stderr, "bench: the controller side did not come up\n");
  if (!StartMqttSide(s_exchange.device)) std::fprintf(stderr, "bench: mosquitto did not come up\n");
  benchmark::RunSpecifiedBenchmarks();
  PrintRatios();
  StopExchangeSide();
  StopMqttSide();
  benchmark::Shutdown();
  return 0;
}
