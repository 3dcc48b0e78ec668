// The remote shell's command run for `true` and for 60 KiB of output, three ways:
//  - BashRun: Bash_Run alone (its own process group, standard input from /dev/null, output
//    collected under the time limit and the cap);
//  - Popen: popen of the same command through "sh -c" read to its end, the plain way;
//  - SessionRun: the "run" request through two in-process message stacks (frames handed
//    from one network layer to the other): an encrypted client session, the request signed
//    by a Verified owner, the gate's owner check, the handler, and the JSON answer carrying
//    the output back. Its time beyond popen's is the stack's share.
// Counters: output_bytes; per-iteration medians over all repetitions are printed after the
// table with the stack's share (session round trip minus "sh -c" alone, and minus Bash_Run).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "../tests/bundles/SessionFixture.h"
#include "Libs/Bash.h"
#include "Libs/Communication/ComPrivateKey.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPassesPerAnswer = 100000;  // a round trip needing more fails the run

const char* Command(int64_t kind) { return kind == 0 ? "true" : "head -c 61440 /dev/zero"; }
const char* Label(int64_t kind) { return kind == 0 ? "true" : "60 KiB"; }

// Every iteration's time in µs, by way ("popen", "bash", "session") and command.
std::map<std::string, std::vector<double>> g_us;

double Median(std::vector<double> us)
{
  if (us.empty()) return 0;
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

double Since(Clock::time_point start)
{
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

std::string Key(const char* way, int64_t kind) { return std::string(way) + " " + Label(kind); }

void BM_BashRun(benchmark::State& state)
{
  const char* command = Command(state.range(0));
  std::vector<double>& us = g_us[Key("bash", state.range(0))];
  size_t bytes = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    char* output = Bash_Run(command);
    if (!output) {
      state.SkipWithError("Bash_Run failed");
      break;
    }
    bytes = std::string(output).size();
    std::free(output);
    us.push_back(Since(start));
  }
  state.counters["output_bytes"] = double(bytes);
}

void BM_Popen(benchmark::State& state)
{
  const char* command = Command(state.range(0));
  std::vector<double>& us = g_us[Key("popen", state.range(0))];
  char buffer[4096];
  size_t bytes = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    FILE* pipe = popen(command, "r");
    bytes = 0;
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
      bytes += n;
    pclose(pipe);
    us.push_back(Since(start));
  }
  state.counters["output_bytes"] = double(bytes);
}

// The device stack with the remote shell's session, owned by the client's key as a Verified
// owner, and the client's encrypted session to it; the key signs every request.
class ShellStacks : public bundles_test::SessionPair {
public:
  bool Open()
  {
    SetUp();
    if (Bash_Init() != 0 || !g_Bash->session.session) return false;
    master_ = std::make_unique<vorn_test::TestMaster>();
    owners_->AddOwner(kClient, master_.get());
    client_ = Client(stack_test::Str("BASH"), true);
    return client_ && client_->encryptionState == wComSession_Crypt_HAS_CHILD &&
           ComPrivateKey_InitializePtr(kClient, 0, &key_) == 1 && ComPrivateKey_SoftUnlock(key_);
  }
  void Close()
  {
    ComPrivateKey_DisposePtr(&key_);
    Bash_Dispose();
    master_.reset();
    TearDown();
  }
  // One signed "run" and its answer: the output's length, or -1 when it did not come back
  // with code 0.
  long Run(json_t* body)
  {
    Answer answer;
    ComMessage* m = nullptr;
    if (wComSession_CreateJSONMessage(client_, nullptr, ComMessage_Type_Request, "run", body, &m) != 0) return -1;
    if (wComSession_SendSignedMessage(client_, key_, m, 10000, 1, Answered, &answer) != 0) return -1;
    for (int i = 0; i < kPassesPerAnswer && !answer.done; ++i)
      Pass(1);
    if (!answer.done) wComSession_RemoveCallbacks(client_, &answer);
    return answer.bytes;
  }

private:
  void TestBody() override {}

  struct Answer {
    bool done = false;
    long bytes = -1;
  };
  static int Answered(void* user, int event, ComMessage*, ComMessage* response, uint64_t)
  {
    if (event != ComMessage_Event_RESPONSE || !response) return ComMessage_EventResult_PASS;
    auto* a = static_cast<Answer*>(user);
    a->done = true;
    json_t* reply = ComMessage_ReadJSON(response);
    const char* output = json_string_value(json_object_get(json_object_get(reply, "data"), "output"));
    if (json_integer_value(json_object_get(reply, "code")) == 0 && output) a->bytes = long(std::strlen(output));
    json_decref(reply);
    return ComMessage_EventResult_PASS;
  }

  std::unique_ptr<vorn_test::TestMaster> master_;
  wComSession* client_ = nullptr;
  ComPrivateKey* key_ = nullptr;
};

void BM_SessionRun(benchmark::State& state)
{
  ShellStacks stacks;
  if (!stacks.Open()) {
    state.SkipWithError("the stacks or the owner's session did not come up");
    stacks.Close();
    return;
  }
  std::vector<double>& us = g_us[Key("session", state.range(0))];
  json_t* body = json_pack("{s:s}", "cmd", Command(state.range(0)));
  long bytes = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    bytes = stacks.Run(body);
    if (bytes < 0) {
      state.SkipWithError("\"run\" not answered with its output");
      break;
    }
    us.push_back(Since(start));
  }
  json_decref(body);
  stacks.Close();
  state.counters["output_bytes"] = double(bytes);
}

void PrintShares()
{
  for (int64_t kind : {0, 1}) {
    const double plain = Median(g_us[Key("popen", kind)]);
    const double bash = Median(g_us[Key("bash", kind)]);
    const double session = Median(g_us[Key("session", kind)]);
    if (plain <= 0 || session <= 0) continue;
    std::printf(
        "%-6s: \"run\" round trip %.0f us, sh -c (popen) %.0f us, Bash_Run %.0f us; stack's share %.0f us over "
        "sh -c (x%.2f), %.0f us over Bash_Run\n",
        Label(kind), session, plain, bash, session - plain, session / plain, session - bash);
  }
}

}  // namespace

BENCHMARK(BM_Popen)->Arg(0)->Arg(1)->Repetitions(5)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BashRun)->Arg(0)->Arg(1)->Repetitions(5)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SessionRun)->Arg(0)->Arg(1)->Repetitions(5)->Unit(benchmark::kMicrosecond)->UseRealTime();

int main(int argc, char** argv)
{
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The stacks run on a driven clock and must never set the machine's.
  vorn_test::InstallTestClockSetter();
  benchmark::RunSpecifiedBenchmarks();
  PrintShares();
  benchmark::Shutdown();
  return 0;
}
