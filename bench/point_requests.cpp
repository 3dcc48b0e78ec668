// Point bus requests per second through two whole in-process stacks: the app's session sends
// "point" requests ("get" and "write") to the point bus's channel "STRING(VirtualDevice)"
// of the device stack, where the dispatcher answers them; the response travels back to the
// app. The stacks move on a driven clock, 10 ms a step, so the figure is the processing cost
// of a request on both stacks and the dispatcher, not a wall-clock pacing.
#include <benchmark/benchmark.h>

#include "BenchTestMain.h"

#include "../tests/points/requests/RequestFixture.h"

namespace {

constexpr const char* kBoiler = "d0d0d0d0-0000-4000-8000-0000000000d1";

// The request fixture of the tests, set up and torn down by hand.
class Bus : public requests_test::BusStack {
public:
  void TestBody() override {}
  bool Up()
  {
    SetUp();
    return MakeDevice(std::string(R"j({"id":")j") + kBoiler +
                      R"j(","name":"Boiler","data":{"points":[{"name":"temp","type":10,"direction":1,)j"
                      R"j("value":"FLOAT(21.5)"},{"name":"cmd","type":7,"direction":1}]}})j") != nullptr;
  }
  void Down() { TearDown(); }
  std::string Point(const std::string& body) { return Request("point", body); }
  std::string Log() const
  {
    std::string text;
    for (const auto& line : log_.all())
      text += line.tag + ": " + line.text + "\n";
    return text;
  }
};

void PointRequests(benchmark::State& state)
{
  const bool write = state.range(0) != 0;
  Bus bus;
  if (!bus.Up() || ::testing::Test::HasFailure()) {
    state.SkipWithError("the point bus did not come up");
    bus.Down();
    return;
  }
  const std::string get = std::string(R"j({"cmd":"get","id":")j") + kBoiler + R"j(.temp"})j";
  int64_t n = 0;
  for (auto _ : state) {
    // A write alternates its value, so that each one is taken.
    const std::string body = write ? std::string(R"j({"cmd":"write","id":")j") + kBoiler + R"j(.cmd","value":"I32()j" +
                                         std::to_string(++n % 2) + ")\"}"
                                   : get;
    if (const std::string answer = bus.Point(body); answer.rfind("{\"code\":0,", 0) != 0) {
      state.SkipWithError(("not answered with code 0: " + answer + "\n" + bus.Log()).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  bus.Down();
}

BENCHMARK(PointRequests)->ArgName("write")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return bench::RunWithTestFixtures(argc, argv); }
