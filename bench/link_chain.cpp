// Frames per second from the frame peer (tests/comm/link/link_peer.py) over a
// pseudo-terminal: into a logic's serial link chain (SerialCarrier, wComDataLink and
// wComNetwork, worked by the worker as the controller's main loop does, each message taken
// above the top network layer), beside the same frames into a bare wComLink on a serial port.
// Each iteration the peer sends a batch of data frames back to back; the loop reads until
// every frame has arrived.
#include <benchmark/benchmark.h>
#include <jansson.h>

#include <string>

#include "Libs/Logics/Blocks/Global/LinkBlocks.h"
#include "Libs/Logics/Logic.h"
#include "Libs/Platform.h"
#include "Libs/StateMachineWorker.h"
#include "BenchSupport.h"
#include "LinkPeer.h"

namespace {

constexpr int kBatch = 20000;  // long against the worker's 20 ms cycle, which ends a batch
constexpr uint64_t kBatchDeadlineMS = 30000;
// A bare message's network header and 24 bytes of body.
const std::string kBody = "0102000105000000" + std::string(48, 'a');

// Counts the messages a layer hands up.
struct Counter {
  uint64_t messages = 0;
  static int Received(void* user, ComMessage*, uint64_t)
  {
    ++static_cast<Counter*>(user)->messages;
    return 1;
  }
};

// Runs batches through pass(), which works the receiving side once, after passes until
// open() holds (opening the port drops what waits on it); frames per second of real time as
// items.
template <typename Pass, typename Open>
void Batches(benchmark::State& state, vorn_test::LinkPeer& peer, const Counter& counter, Pass pass, Open open)
{
  for (const uint64_t until = vorn_test::RealMS() + kBatchDeadlineMS; !open(); pass())
    if (vorn_test::RealMS() > until) return state.SkipWithError("not opened");
  for (auto _ : state) {
    const uint64_t target = counter.messages + kBatch;
    peer.Send("flood " + std::to_string(kBatch) + " " + kBody);
    const uint64_t until = vorn_test::RealMS() + kBatchDeadlineMS;
    while (counter.messages < target) {
      if (vorn_test::RealMS() > until) {
        state.SkipWithError("frames lost");
        return;
      }
      pass();
    }
    peer.Reported();  // keeps the peer's output pipe drained
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

std::string Block(unsigned id, unsigned type, const std::string& extra)
{
  char uuid[40];
  std::snprintf(uuid, sizeof uuid, "b10c0000-0000-4000-8000-%012u", id);
  return "{\"id\":" + std::to_string(id) + ",\"type\":" + std::to_string(type) + ",\"uuid\":\"" + uuid + "\"," + extra +
         "}";
}

void BM_SerialLinkChain(benchmark::State& state)
{
  bench::Scratch scratch("vorn-bench-link-chain");
  vorn_test::LinkPeer peer;
  const std::string slave = peer.Ready();
  // The main loop's worker: 50 cycles a second, waiting on the port between them.
  StateMachineWorker_Initialize();
  StateMachineWorker_SetThrottle(1, 50, 5, 10, 1000);
  StateMachineWorker_SetIdleFunc(StateMachineWorker_WaitForCycle);
  const std::string text =
      R"({"version":3,"id":"5a3c1e2d-0000-4000-8000-000000001101","name":"Link","block":[)" +
      Block(1, 1101, R"("constant":{"Port":")" + slave + R"("})") + "," +
      Block(2, 1112, R"("input":[{"type":"CARRIER_LINE","name":"Carrier","output":"Carrier","block":1}])") + "," +
      Block(3, 1121, R"("input":[{"type":"NETWORK_LINE","name":"Network","output":"Network","block":2}])") + "]}";
  json_t* document = json_loads(text.c_str(), 0, nullptr);
  Logic* logic = nullptr;
  if (slave.empty() || !document ||
      Logic_Initialize(nullptr, nullptr, document, nullptr, nullptr, &logic) != Logic_OK) {
    state.SkipWithError("chain not built");
  } else {
    Counter counter;
    void* address = nullptr;
    LogicBlock_GetOutput(Logic_GetBlock(logic, 3), "NETWORK_LINE", "Network", &address);
    auto* top = static_cast<NetworkLine*>(address);
    top->upperContext = &counter;
    top->upperMessageReceived = Counter::Received;
    const auto* link = static_cast<Logics_wComDataLink*>(Logic_GetBlock(logic, 2)->instance);
    Batches(
        state, peer, counter, [] { StateMachineWorker_Work(nullptr); }, [link] { return link->link.open == 1; });
  }
  Logic_Dispose(logic);
  json_decref(document);
  StateMachineWorker_Dispose();
}

void BM_BareLink(benchmark::State& state)
{
  vorn_test::LinkPeer peer;
  const std::string slave = peer.Ready();
  Counter counter;
  bench::CountingPort port;
  wComLink link{};
  port.Attach(&link, slave);
  link.upper = {&counter, nullptr, Counter::Received};
  if (slave.empty())
    state.SkipWithError("no peer");
  else
    Batches(
        state, peer, counter, [&] { wComLink_Work(&link, static_cast<uint64_t>(Platform_MonotonicMS())); },
        [&] { return link.open == 1; });
  Serial_Dispose(&port.serial);
}

BENCHMARK(BM_SerialLinkChain)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BareLink)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
