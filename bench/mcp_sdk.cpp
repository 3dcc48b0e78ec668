// MCP tools through the stack, beside a minimal server of the same SDK.
//
// A real controller (VornController) runs on the stand-in router and key server, owned by a
// Verified owner (its record written by sim/ownertrust/ownertrust.py), with 64 devices of
// 128 points exposed to MCP. The devices are files of the lab model "RPLAB" (registered with
// "rp-dev"; it takes its points from the data of each stored device) written before the
// start. The MCP SDK's client (tests/integration/mcp/sdk/mcp_client.mjs) drives the stdio
// bridge sim/vorn-mcp with a read-write token of a manifest the owner signed
// (sim/mcp/mcpmanifest.py), and then, in the same run, bench_server.mjs beside it: a minimal
// server on the same SDK package with the same five tools, answering from an in-memory model
// of the same devices and points.
//
// ToolsList: the mean latency of tools/list over 200 calls. ListPoints: the mean latency of
// list_points over every device, 5 calls each. Each server gets a warm-up first, and the
// last device's list_points must give the same result from both.
//
// Counters: vorn_ms (the stack's mean), sdk_ms (the minimal server's mean) and ratio
// (vorn_ms / sdk_ms). The time column is the stack's mean. A call through the stack is five
// exchanges through the router (the answer goes segmented), each going on as its bytes arrive.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <jansson.h>

#include "ChildProcess.h"
#include "CloudStandIns.h"
#include "Libs/Communication/ComID.h"
#include "Libs/Communication/ComPrivateKey.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/Communication/ComValue.h"
#include "Libs/Mcp/McpService.h"
#include "Libs/uuid.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
using vorn_test::ChildProcess;

constexpr int kDevices = 64;
constexpr int kPoints = 128;
constexpr int kListCalls = 200;
constexpr int kPointsCalls = 5;
constexpr int kStartWaitMs = 90000;
constexpr const char* kOwner = "0e000000-0000-4000-8000-0000000000b1";
constexpr const char* kManifest = "6d000000-0000-4000-8000-0000000000b1";
constexpr const char* kSecret = "3333333333333333333333333333333333333333333333333333333333333333";

std::string Source(const std::string& path) { return std::string(VORN_SOURCE_DIR) + "/" + path; }
std::string SdkFolder() { return Source("tests/integration/mcp/sdk"); }

std::string Dump(const json_t* value)
{
  char* text = json_dumps(value, JSON_COMPACT | JSON_ENCODE_ANY);
  std::string out = text ? text : "";
  std::free(text);
  return out;
}

bool Run(const std::vector<std::string>& argv, std::string* output = nullptr, bool quiet = false)
{
  ChildProcess child;
  ChildProcess::Options options;
  if (quiet) options.err = ChildProcess::kNull;
  if (!child.Start(argv, options)) return false;
  const int status = child.Wait();
  if (output) *output = child.Output();
  return status == 0;
}

bool Python(std::vector<std::string> args)
{
  args.insert(args.begin(), "/usr/bin/python3");
  return Run(args);
}

std::string ControllerId()
{
  const uint8_t mac[ComID_MacSize] = {};
  ComID id;
  ComID_FromMac(&id, mac);
  return ComID_ToString(&id);
}

// The signer's keys folder as the app client reads it ("id" and the key store under
// "root"), and its private key as PKCS#1 DER for the tools that sign as the owner.
bool MakeSigner(const std::string& folder, const char* id, const std::string& derFile)
{
  fs::create_directories(folder + "/root/etc/vorn/certs");
  vorn_test::WriteFile(folder + "/id", std::string(id) + "\n");
  setenv("VORN_ROOT", (folder + "/root").c_str(), 1);
  ComPrivateKey* priv = nullptr;
  ComPublicKey* pub = nullptr;
  std::vector<uint8_t> der(2048);
  size_t length = 0;
  const bool made =
      ComKey_CreateKeyStore() == 0 && ComPrivateKey_InitializePtr(nullptr, 0, &priv) >= 0 &&
      ComPrivateKey_Generate(priv, ComKey_Size_1024, id, ComKey_KeyType_Device) == 0 && ComPrivateKey_Save(priv) == 0 &&
      ComPublicKey_InitializePtr(nullptr, 0, &pub) >= 0 && ComPrivateKey_ExportPublicKey(priv, pub) == 0 &&
      ComPublicKey_Save(pub) == 0 &&
      ComKey_ToBytes(ComPrivateKey_SoftUnlock(priv), ComKey_Form_Private, der.data(), der.size(), &length) == 0;
  ComPublicKey_DisposePtr(&pub);
  ComPrivateKey_DisposePtr(&priv);
  unsetenv("VORN_ROOT");
  if (made) vorn_test::WriteFile(derFile, std::string(der.begin(), der.begin() + long(length)));
  return made;
}

// Point j of every device: three temperatures in, then a fan command out.
json_t* PointOf(int j, bool stored)
{
  char name[16];
  const bool fan = j % 4 == 3;
  std::snprintf(name, sizeof name, fan ? "Fan%03d" : "Temp%03d", j);
  const double celsius = 19 + (j % 16) * 0.5;
  if (stored) {
    char value[32];
    std::snprintf(value, sizeof value, "FLOAT(%g)", celsius);
    return fan ? json_pack("{s:s, s:b, s:i, s:i, s:s, s:s}", "name", name, "mcp", 1, "direction", 1, "type",
                           int(ComValue_Type_BOOL), "value", "BOOL(False)", "description", "Supply fan command")
               : json_pack("{s:s, s:b, s:i, s:i, s:s, s:s, s:s}", "name", name, "mcp", 1, "direction", 0, "type",
                           int(ComValue_Type_FLOAT), "value", value, "unit", "degC", "description", "Room temperature");
  }
  // As list_points reports it.
  return fan ? json_pack("{s:s, s:s, s:b, s:s, s:s, s:s, s:b}", "point", name, "direction", "out", "pulse", 0, "type",
                         "BOOL", "unit", "", "description", "Supply fan command", "value", 0)
             : json_pack("{s:s, s:s, s:b, s:s, s:s, s:s, s:f}", "point", name, "direction", "in", "pulse", 0, "type",
                         "FLOAT", "unit", "degC", "description", "Room temperature", "value", celsius);
}

std::string DeviceName(int i)
{
  char name[16];
  std::snprintf(name, sizeof name, "Floor%02d", i);
  return name;
}

struct Stack {
  std::string base, root, work, network, device;
  std::optional<cloud_test::CloudStandIns> standIns;
  ChildProcess controller;
  std::vector<std::string> bridge;  // the bridge's command line
  json_t* model = nullptr;          // the minimal server's tools and devices
  std::string modelFile;
  bool ready = false;
};
Stack s_stack;

// The SDK client's lines for the steps against the server command.
std::vector<json_t*> Drive(const json_t* steps, const std::vector<std::string>& server)
{
  std::vector<std::string> argv{"/usr/bin/env", "node", SdkFolder() + "/mcp_client.mjs", Dump(steps), "--"};
  argv.insert(argv.end(), server.begin(), server.end());
  std::string output;
  Run(argv, &output);
  std::vector<json_t*> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    json_error_t error;
    if (json_t* value = json_loads(line.c_str(), 0, &error)) lines.push_back(value);
  }
  return lines;
}

void Free(std::vector<json_t*>& lines)
{
  for (json_t* line : lines)
    json_decref(line);
  lines.clear();
}

const json_t* Structured(const json_t* line)
{
  return json_object_get(json_object_get(line, "result"), "structuredContent");
}

// Every device listed with all its points: the stored devices are loaded.
bool AllListed()
{
  json_t* steps = json_pack("[{s:s}]", "call", "list_devices");
  std::vector<json_t*> lines = Drive(steps, s_stack.bridge);
  json_decref(steps);
  const json_t* devices = lines.size() == 2 ? json_object_get(Structured(lines[1]), "devices") : nullptr;
  bool all = json_array_size(devices) == size_t(kDevices);
  for (size_t i = 0; all && i < json_array_size(devices); ++i)
    all = json_integer_value(json_object_get(json_array_get(devices, i), "points")) == kPoints;
  Free(lines);
  return all;
}

bool ReadNetwork()
{
  json_error_t error;
  json_t* config = json_load_file((s_stack.work + "/config.json").c_str(), 0, &error);
  const char* text = json_string_value(json_object_get(config, "network"));
  // The text form "UUID(<uuid>)".
  if (text != nullptr && std::string(text).size() == 42) s_stack.network = std::string(text).substr(5, 36);
  json_decref(config);
  return !s_stack.network.empty();
}

// Master key, router, key server; the owner's record; the device files and the minimal
// server's model.
bool PrepareStack()
{
  Stack& x = s_stack;
  x.base = (fs::temp_directory_path() / ("vorn-bench-mcp-sdk-" + std::to_string(::getpid()))).string();
  x.root = x.base + "/root";
  x.work = x.base + "/work";
  x.device = ControllerId();
  fs::create_directories(x.root + "/etc/vorn/certs");
  fs::create_directories(x.work + "/virtual");
  x.standIns.emplace(x.base);
  if (!x.standIns->MakeMaster({x.root}) || !x.standIns->StartRouter() || !x.standIns->StartServer()) return false;

  const std::string ownerDer = x.base + "/owner.der";
  if (!MakeSigner(x.base + "/owner", kOwner, ownerDer) ||
      !Run({"/usr/bin/openssl", "rsa", "-inform", "DER", "-in", ownerDer, "-out", x.base + "/owner.pem"}, nullptr,
           true))
    return false;
  // The Verified owner with a master-signed certificate.
  const std::string master = vorn_test::ReadFile(x.standIns->masterPublic);
  if (master.size() < 20) return false;
  uuid masterId;
  uuid_Set(&masterId, master.data() + 3);
  const std::string blob = x.base + "/owner/root/etc/vorn/certs/" + kOwner + ".public";
  const auto tomorrow = std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(24);
  const std::string expiry = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(tomorrow).count());
  json_t* blobs =
      json_pack("[[s,s,s,s,s,s,s,s], [s,s,s,s,s,s,s,s,s,s,s,s,s,s]]", "--from-blob", blob.c_str(), "--type", "2",
                "--mail", "owner@example.com", "--out", (x.base + "/owner.key").c_str(), "--from-blob", blob.c_str(),
                "--type", "2", "--mail", "owner@example.com", "--time", expiry.c_str(), "--sign-with",
                x.standIns->masterDer.c_str(), "--signer", masterId.text, "--out", (x.base + "/owner.cert").c_str());
  json_t* plan = json_pack("{s:i, s:i, s:i, s:s, s:s, s:s}", "version", 3, "state", 2, "sequence", 1, "ownerId", kOwner,
                           "key", (x.base + "/owner.key").c_str(), "cert", (x.base + "/owner.cert").c_str());
  const bool dumped = json_dump_file(blobs, (x.base + "/blobs.json").c_str(), 0) == 0 &&
                      json_dump_file(plan, (x.base + "/store.json").c_str(), 0) == 0;
  json_decref(blobs);
  json_decref(plan);
  const std::string tool = Source("sim/ownertrust/ownertrust.py");
  if (!dumped || !Python({tool, "blobs", x.base + "/blobs.json"}) ||
      !Python({tool, "store-write", x.base + "/store.json", x.root + "/etc/vorn/owner.trust"}))
    return false;

  // The device files, and the same devices as list_points reports them.
  x.model = json_pack("{s:[], s:[]}", "tools", "devices");
  for (int i = 0; i < kDevices; ++i) {
    char text[64];
    std::snprintf(text, sizeof text, "mcp-bench-device-%d", i);
    uuid id;
    uuid_GenerateHash(&id, text);
    json_t* stored = json_array();
    json_t* listed = json_array();
    for (int j = 0; j < kPoints; ++j) {
      json_array_append_new(stored, PointOf(j, true));
      json_array_append_new(listed, PointOf(j, false));
    }
    json_t* file = json_pack("{s:s, s:s, s:s, s:{s:o}}", "id", id.text, "name", DeviceName(i).c_str(), "type", "device",
                             "data", "points", stored);
    const bool written = json_dump_file(file, (x.work + "/virtual/" + id.text + ".RPLAB").c_str(), JSON_INDENT(1)) == 0;
    json_decref(file);
    json_array_append_new(json_object_get(x.model, "devices"),
                          json_pack("{s:s, s:o}", "name", DeviceName(i).c_str(), "points", listed));
    if (!written) return false;
  }
  return true;
}

bool StartStack()
{
  Stack& x = s_stack;
  if (!PrepareStack()) return false;
  const std::vector<std::string> argv = {vorn_test::BinaryPath("VornController"), "rp-router=127.0.0.1",
                                         "rp-router-port=" + std::to_string(x.standIns->port), "mac-interface=lo",
                                         "rp-dev=bench"};
  ChildProcess::Options options;
  options.outFile = x.base + "/controller.log";
  options.err = ChildProcess::kOut;
  options.env = {"VORN_ROOT=" + x.root};
  options.dir = x.work;
  if (!x.controller.Start(argv, options)) return false;
  if (!vorn_test::WaitUntil(ReadNetwork, kStartWaitMs)) return false;

  // The manifest of the controller's network with one read-write token, signed by the owner.
  json_t* jobs =
      json_pack("[{s:{s:i, s:s, s:i, s:s, s:[{s:s, s:s}], s:[{s:s, s:i, s:s}], s:i}, s:s, s:s, s:s}, {s:[s,s], s:s}]",
                "manifest", "v", 1, "manifestId", kManifest, "version", 1, "signerId", kOwner, "sites", "name",
                "building", "network", x.network.c_str(), "tokens", "secret", kSecret, "scope", 3, "label", "bench",
                "signSize", 1, "out", (x.base + "/manifest.json").c_str(), "key", (x.base + "/owner.pem").c_str(),
                "encoding", "base64url", "token", kManifest, kSecret, "out", (x.base + "/token").c_str());
  const bool dumped = json_dump_file(jobs, (x.base + "/jobs.json").c_str(), 0) == 0;
  json_decref(jobs);
  if (!dumped || !Python({Source("sim/mcp/mcpmanifest.py"), "jobs", x.base + "/jobs.json"})) return false;

  // The owner enables the service.
  const std::vector<std::string> common = {"--router",  "127.0.0.1:" + std::to_string(x.standIns->port),
                                           "--device",  x.device,
                                           "--network", x.network,
                                           "--master",  x.standIns->masterPublic,
                                           "--timeout", "40"};
  std::vector<std::string> app{vorn_test::BinaryPath("sim/vorn-app")};
  app.insert(app.end(), common.begin(), common.end());
  app.insert(app.end(), {"--keys", x.base + "/owner", "--session", "Services", "enable",
                         std::string(R"({"id":")") + McpService_UUID + "\"}"});
  std::string reply;
  if (!Run(app, &reply) || reply.find(R"("code":0)") == std::string::npos) {
    std::fprintf(stderr, "bench: enabling the MCP service: %s\n", reply.c_str());
    return false;
  }
  x.bridge = {vorn_test::BinaryPath("sim/vorn-mcp")};
  x.bridge.insert(x.bridge.end(), common.begin(), common.end());
  x.bridge.insert(x.bridge.end(),
                  {"--keys", x.base + "/app", "--token", x.base + "/token", "--manifest", x.base + "/manifest.json"});
  if (!vorn_test::WaitUntil(AllListed, kStartWaitMs)) return false;

  // The minimal server's tools are the stack's own descriptions.
  json_t* steps = json_pack("[{s:b}]", "list", 1);
  std::vector<json_t*> lines = Drive(steps, x.bridge);
  json_decref(steps);
  const json_t* tools = lines.size() == 2 ? json_object_get(json_object_get(lines[1], "result"), "tools") : nullptr;
  const bool five = json_array_size(tools) == 5;
  if (five) json_object_set(x.model, "tools", const_cast<json_t*>(tools));
  Free(lines);
  x.modelFile = x.base + "/model.json";
  return five && json_dump_file(x.model, x.modelFile.c_str(), 0) == 0;
}

void StopStack()
{
  Stack& x = s_stack;
  x.controller.Signal(SIGTERM);
  x.controller.Stop();
  if (x.standIns) {
    x.standIns->server.Stop();
    x.standIns->router.Stop();
  }
  json_decref(x.model);
  std::error_code ignored;
  if (!x.base.empty()) fs::remove_all(x.base, ignored);
}

// The means of the client's timed steps (those with "ms") after the first `skip` of them;
// the result of the last one.
struct Means {
  double meanMs = 0;
  std::string last;
  bool ok = false;
};

Means Measure(const json_t* steps, const std::vector<std::string>& server, size_t skip)
{
  std::vector<json_t*> lines = Drive(steps, server);
  Means run;
  double sum = 0;
  size_t timed = 0, seen = 0;
  run.ok = lines.size() == json_array_size(steps) + 1;
  for (size_t i = 1; run.ok && i < lines.size(); ++i) {
    const json_t* ms = json_object_get(lines[i], "ms");
    run.ok = json_object_get(lines[i], "result") != nullptr &&
             !json_is_true(json_object_get(json_object_get(lines[i], "result"), "isError"));
    if (!json_is_number(ms) || seen++ < skip) continue;
    sum += json_number_value(ms);
    timed++;
    run.last = Dump(json_object_get(lines[i], "result"));
  }
  run.ok = run.ok && timed > 0;
  run.meanMs = timed ? sum / double(timed) : 0;
  Free(lines);
  return run;
}

struct Ratio {
  std::string name;
  double vornMs, sdkMs;
};
std::vector<Ratio> g_ratios;

void SideBySide(benchmark::State& state, const char* name, json_t* steps, size_t skip)
{
  if (!s_stack.ready) {
    state.SkipWithError("the router, the key server or the controller did not come up");
    json_decref(steps);
    return;
  }
  for (auto _ : state) {
    const Means vorn = Measure(steps, s_stack.bridge, skip);
    const Means sdk =
        Measure(steps, {"/usr/bin/env", "node", SdkFolder() + "/bench_server.mjs", s_stack.modelFile}, skip);
    if (!vorn.ok || !sdk.ok) {
      state.SkipWithError(vorn.ok ? "the minimal server failed a call" : "the stack failed a call");
      break;
    }
    if (vorn.last != sdk.last) {
      const size_t at =
          size_t(std::mismatch(vorn.last.begin(), vorn.last.end(), sdk.last.begin(), sdk.last.end()).first -
                 vorn.last.begin());
      const size_t from = at < 40 ? 0 : at - 40;
      std::fprintf(stderr, "the stack:   ...%s\nthe minimal: ...%s\n", vorn.last.substr(from, 100).c_str(),
                   sdk.last.substr(from, 100).c_str());
      state.SkipWithError("the two servers answered differently");
      break;
    }
    g_ratios.push_back({name, vorn.meanMs, sdk.meanMs});
    state.SetIterationTime(vorn.meanMs / 1000);
    state.counters["vorn_ms"] = vorn.meanMs;
    state.counters["sdk_ms"] = sdk.meanMs;
    state.counters["ratio"] = vorn.meanMs / sdk.meanMs;
  }
  json_decref(steps);
}

void ToolsList(benchmark::State& state)
{
  SideBySide(state, "tools/list",
             json_pack("[{s:b, s:i}, {s:b, s:i}]", "list", 1, "repeat", 20, "list", 1, "repeat", kListCalls), 1);
}

void ListPoints(benchmark::State& state)
{
  // A warm-up on the first device, then every device.
  json_t* steps = json_array();
  for (int i = -1; i < kDevices; ++i)
    json_array_append_new(steps, json_pack("{s:s, s:{s:s}, s:i}", "call", "list_points", "arguments", "device",
                                           DeviceName(i < 0 ? 0 : i).c_str(), "repeat", kPointsCalls));
  SideBySide(state, "list_points", steps, 1);
}

BENCHMARK(ToolsList)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ListPoints)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  signal(SIGPIPE, SIG_IGN);
  if (access((SdkFolder() + "/node_modules/@modelcontextprotocol/sdk/package.json").c_str(), R_OK) != 0)
    std::fprintf(stderr, "bench: the MCP SDK is not installed (scripts/deps installs it)\n");
  else if (!(s_stack.ready = StartStack()))
    std::fprintf(stderr, "bench: the stack did not come up; its log: %s\n",
                 vorn_test::ReadFile(s_stack.base + "/controller.log").c_str());
  benchmark::RunSpecifiedBenchmarks();
  for (const Ratio& r : g_ratios)
    std::printf("%s: the stack x%.1f the minimal SDK server (%.3f vs %.3f ms a call)\n", r.name.c_str(),
                r.vornMs / r.sdkMs, r.vornMs, r.sdkMs);
  StopStack();
  benchmark::Shutdown();
  return 0;
}
