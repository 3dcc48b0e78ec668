// MCP token checks on the real clock.
//
// TokenCheck: the check every "mcp" request passes before its tool runs (McpManifest_Authorize)
// for a bearer token of an installed manifest: decoding the token, hashing its secret,
// finding the manifest, its cached verdict and the token's row, and the seen table's
// high-water mark. The manifest is signed outside our code (sim/mcp/mcpmanifest.py with
// openssl) by an owner whose record the test master key signs (sim/ownertrust/ownertrust.py).
// TokenCheckUnknown: the same for a token of an unknown manifest (the "manifestNeeded" answer).
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <jansson.h>

#include "ChildProcess.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/DateTimeMS.h"
#include "Libs/Mcp/McpManifest.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Steps.h"
#include "Libs/Settings.h"
#include "Libs/VLog/VLog.h"
#include "TestSupport.h"
#include "core/VornCore.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kMaster = "3a57e400-0000-4000-8000-00000000a57e";
constexpr const char* kOwner = "0a000000-0000-4000-8000-0000000000a1";
constexpr const char* kManifest = "6d000000-0000-4000-8000-000000000001";
constexpr const char* kNetwork = "4e000000-0000-4000-8000-00000000000e";
constexpr const char* kSecret = "3333333333333333333333333333333333333333333333333333333333333333";

std::string Source(const std::string& path) { return fs::path(VORN_BINARY_DIR).parent_path().string() + "/" + path; }

bool Python(const std::vector<std::string>& args)
{
  std::vector<std::string> argv{"/usr/bin/python3"};
  argv.insert(argv.end(), args.begin(), args.end());
  vorn_test::ChildProcess child;
  return child.Start(argv) && child.Wait() == 0;
}

// A device root with the master key, one Verified owner and the manifest installed; the
// bearer token of its read-write secret.
struct World {
  std::string folder, token;
  bool ready = false;

  World()
  {
    char name[] = "/tmp/vorn-bench-mcp-XXXXXX";
    folder = mkdtemp(name);
    const std::string root = folder + "/root";
    fs::create_directories(root + "/etc/vorn/certs");
    setenv(Settings_ROOT_ENV, root.c_str(), 1);
    VLog_Initialize();
    const std::string tool = Source("sim/ownertrust/ownertrust.py");
    const std::string master = folder + "/master.pem", owner = folder + "/owner.pem", record = folder + "/owner.key";
    const std::string blobs = folder + "/blobs.json", jobs = folder + "/jobs.json";
    vorn_test::WriteFile(blobs, "[[\"--key\",\"" + master + "\",\"--id\",\"" + kMaster + "\",\"--out\",\"" + root +
                                    ComPublicKey_DefaultMasterKeyPath + "\"],[\"--key\",\"" + owner + "\",\"--id\",\"" +
                                    kOwner + "\",\"--type\",\"2\",\"--mail\",\"owner@example.com\",\"--sign-with\",\"" +
                                    master + "\",\"--signer\",\"" + kMaster + "\",\"--out\",\"" + record + "\"]]");
    json_t* list =
        json_pack("[{s:{s:i, s:s, s:i, s:s, s:[{s:s, s:s}], s:[{s:s, s:i, s:s}], s:i}, s:s, s:s, s:s}, {s:[s,s], s:s}]",
                  "manifest", "v", 1, "manifestId", kManifest, "version", 1, "signerId", kOwner, "sites", "name",
                  "building", "network", kNetwork, "tokens", "secret", kSecret, "scope", 3, "label", "operator",
                  "signSize", 1, "out", (folder + "/manifest.json").c_str(), "key", owner.c_str(), "encoding",
                  "base64url", "token", kManifest, kSecret, "out", (folder + "/token").c_str());
    char* text = json_dumps(list, JSON_COMPACT);
    vorn_test::WriteFile(jobs, text);
    std::free(text);
    json_decref(list);
    if (!Python({tool, "key", master, "--bits", "1024"}) || !Python({tool, "key", owner, "--bits", "1024"}) ||
        !Python({tool, "blobs", blobs}) || !Python({Source("sim/mcp/mcpmanifest.py"), "jobs", jobs}))
      return;
    token = vorn_test::ReadFile(folder + "/token");

    ComPublicKey_SetMasterKeyPath(nullptr);
    g_SystemTimeMS_IsSet = 1;
    if (OwnerTrust_Initialize() < 0) return;
    VornCore_ResetRecord(nullptr);
    ComValue_Parse((std::string("UUID(") + kNetwork + ")").c_str(), &g_VornCore.networkId);
    const std::string bytes = vorn_test::ReadFile(record);
    ComPublicKey key{};
    ComPublicKey_Initialize(&key, nullptr, 0);
    size_t length = bytes.size();
    const bool added = ComPublicKey_FromBytes(&key, reinterpret_cast<const uint8_t*>(bytes.data()), &length) >= 0 &&
                       OwnerTrust_AddOwner(&key) == 0;
    ComPublicKey_Dispose(&key);
    if (!added) return;
    json_error_t error;
    json_t* json = json_load_file((folder + "/manifest.json").c_str(), 0, &error);
    McpManifest manifest{};
    uint8_t changed = 0;
    ready = json && McpManifest_Parse(&manifest, json) == 0 && McpManifest_Install(&manifest, &changed) == 0;
    json_decref(json);
  }
  ~World()
  {
    json_t* empty = json_object();
    McpManifest_ImportState(empty);
    json_decref(empty);
    OwnerTrust_Dispose();
    VornCore_ResetRecord(nullptr);
    g_SystemTimeMS_IsSet = 0;
    VLog_Shutdown();
    fs::remove_all(folder);
    unsetenv(Settings_ROOT_ENV);
  }
};

void Check(benchmark::State& state, bool known)
{
  World world;
  if (!world.ready) {
    state.SkipWithError("the owner or the manifest could not be set up");
    return;
  }
  // An unknown manifest id with the same secret.
  std::string token = world.token;
  if (!known) token[2] = token[2] == 'A' ? 'B' : 'A';
  McpManifestAuth auth{};
  uint32_t have = 0;
  const int expected = McpManifest_Authorize(token.c_str(), 1, &auth, &have);
  if (known != (expected == 0)) {
    state.SkipWithError("unexpected check result");
    return;
  }
  for (auto _ : state) {
    const int result = McpManifest_Authorize(token.c_str(), 1, &auth, &have);
    benchmark::DoNotOptimize(result);
  }
  state.counters["checks_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void TokenCheck(benchmark::State& state) { Check(state, true); }
void TokenCheckUnknown(benchmark::State& state) { Check(state, false); }

BENCHMARK(TokenCheck)->Unit(benchmark::kNanosecond);
BENCHMARK(TokenCheckUnknown)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
