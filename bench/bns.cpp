// Booking systems: a 4 MiB "GetResourceData" answer of 600 bookings read into a booking list
// beside jq reading the same file, and one sync round of 16 linked calendars against the
// booking-server stand-in on loopback beside curl posting the same 16 requests in one run.
#include <sys/socket.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "BenchTestMain.h"
#include "Libs/BNS/BNSProtocol.h"
#include "Libs/BNS/BNSService.h"
#include "Libs/DeviceCalendar/DeviceCalendarService.h"
#include "Libs/Services/Services.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemClock.h"
#include "NetPeers.h"
#include "TestSupport.h"

namespace {

constexpr const char* kClient = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
constexpr const char* kKey = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr const char* kCustomer = "c0c0c0c0-0000-4000-8000-000000000001";
constexpr const char* kResource = "11111111-2222-4333-8444-555555555555";
constexpr int kLinks = 16;

// 600 bookings, each padded with a member nobody reads, to just under the 4 MiB cap.
const std::string& Response()
{
  static const std::string text = [] {
    std::string list;
    const size_t pad = (BNSProtocol_MAX_RESPONSE_BYTES - 4096) / 600 - 330;
    for (int i = 0; i < 600; ++i) {
      char booking[400];
      std::snprintf(booking, sizeof booking,
                    "%s{\"id\":\"b0000000-0000-4000-8000-%012d\",\"resource\":\"%s\",\"start\":%d,\"end\":%d,"
                    "\"created\":1767000000,\"heat\":%d,\"title\":\"Booking %d of the hall\",\"signature\":\"s%d\","
                    "\"note\":\"",
                    i ? "," : "", i, kResource, 1767258000 + 3600 * i, 1767259800 + 3600 * i, i % 25, i, i);
      list += booking + std::string(pad, 'x') + "\"}";
    }
    return "{\"status\":{\"code\":200,\"msg\":\"\"},\"payload\":{\"list\":[" + list + "]}}";
  }();
  return text;
}

void BM_ParseResponse(benchmark::State& state)
{
  const std::string& text = Response();
  const char* resources[] = {kResource};
  for (auto _ : state) {
    int code = 0;
    json_t* payload = nullptr;
    BNSBookingList list{};
    if (BNSProtocol_ParseResponse(text.c_str(), &code, nullptr, &payload) != 0 ||
        BNSProtocol_ParseBookings(payload, resources, 1, &list) != 0 || list.count != 512)
      state.SkipWithError("parse failed");
    BNSProtocol_BookingList_Dispose(&list);
    json_decref(payload);
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}

// jq reads the file and keeps the bookings that start before they end, as a process.
void BM_JqReadsTheSameFile(benchmark::State& state)
{
  bench::Scratch scratch("bench-bns");
  vorn_test::WriteFile("answer.json", Response());
  for (auto _ : state)
    if (bench::CommandOutput("jq '.payload.list | map(select(.start < .end)) | length' answer.json") != "600\n")
      state.SkipWithError("jq failed");
}

// The service with 16 calendars connected to the stand-in, every one synced once.
struct SyncFixture {
  bench::Scratch scratch{"bench-bns-sync"};
  net_test::Peer server;
  uint16_t port = net_test::FreePort(SOCK_STREAM);
  std::string served = scratch.path + "/served";

  bool Start()
  {
    StateMachineWorker_Initialize();
    g_SystemTimeMS_IsSet = 1;
    std::filesystem::create_directories(served);
    vorn_test::WriteFile(served + "/clients.json", std::string("{\"") + kClient + "\":\"" + kKey + "\"}");
    vorn_test::WriteFile(served + "/customers.json", std::string("[{\"id\":\"") + kCustomer +
                                                         "\",\"name\":\"Hall\",\"resources\":[{\"id\":\"" + kResource +
                                                         "\",\"name\":\"Court\"}]}]");
    // 20 bookings in the coming days.
    std::string bookings;
    const uint64_t now = SystemTimeMS(nullptr) / 1000;
    for (int i = 0; i < 20; ++i)
      bookings += std::string(i ? "," : "") + "{\"id\":\"b0000000-0000-4000-8000-" + std::to_string(100000000000 + i) +
                  "\",\"resource\":\"" + kResource + "\",\"start\":" + std::to_string(now + 7200 * i) +
                  ",\"end\":" + std::to_string(now + 7200 * i + 3600) + ",\"heat\":21,\"title\":\"Match\"}";
    vorn_test::WriteFile(served + "/bookings.json", "[" + bookings + "]");
    if (!server.Start({"/usr/bin/python3", VORN_SOURCE_DIR "/sim/bns/bns-server.py", std::to_string(port), served}) ||
        !net_test::WaitForTcp(port))
      return false;
    if (Services_InitializeGlobal() != 0 || DeviceCalendarService_Initialize() != 0 || BNSService_Initialize() != 0)
      return false;
    const std::string config = "{\"providers\":[{\"id\":\"hall\",\"url\":\"http://127.0.0.1:" + std::to_string(port) +
                               "/\",\"clientID\":\"" + kClient + "\",\"clientKey\":\"" + kKey + "\"}]}";
    if (Service_SetConfig(g_BNSService->service, json_loads(config.c_str(), 0, nullptr)) < 0) return false;
    for (int i = 0; i < kLinks; ++i) {
      char id[37];
      std::snprintf(id, sizeof id, "ca1e0000-0000-4000-8000-%012d", i);
      DeviceCalendar* calendar = nullptr;
      if (DeviceCalendarService_Open(id, nullptr, &calendar) != 0) return false;
      DeviceCalendarBasConnection connection{};
      std::snprintf(connection.provider, sizeof connection.provider, "hall");
      std::snprintf(connection.customer, sizeof connection.customer, "%s", kCustomer);
      std::snprintf(connection.resources[0], 37, "%s", kResource);
      connection.count = 1;
      connection.daysAhead = 7;
      if (DeviceCalendar_SetBas(calendar, &connection) != 0) return false;
    }
    return Round();  // names and first bookings
  }
  // Makes every link due and runs until each has synced.
  bool Round()
  {
    BNSService_Tick(SystemTimeMS(nullptr), SystemMonotonicMS(nullptr));  // links follow the calendars
    if (g_BNSService->linkCount != kLinks) return false;
    for (int i = 0; i < kLinks; ++i)
      g_BNSService->links[i]->nextDue = 0;
    const uint64_t start = SystemTimeMS(nullptr);
    return net_test::Pump(
        [start] {
          BNSService_Tick(SystemTimeMS(nullptr), SystemMonotonicMS(nullptr));
          for (int i = 0; i < kLinks; ++i)
            if (g_BNSService->links[i]->nextDue <= start || g_BNSService->links[i]->calendar->basStatus != 200)
              return false;
          return true;
        },
        60000);
  }
  ~SyncFixture()
  {
    BNSService_Dispose();
    DeviceCalendarService_Dispose();
    Services_DisposeGlobal();
    net_test::Pump([] { return g_StateMachineWorker.tasks.count == 0; }, 20000);
    StateMachineWorker_Dispose();
    server.Stop();
  }
};

void BM_SyncRound16(benchmark::State& state)
{
  SyncFixture fixture;
  if (!fixture.Start()) {
    state.SkipWithError("set-up failed");
    return;
  }
  for (auto _ : state)
    if (!fixture.Round()) state.SkipWithError("round failed");
}

// curl posts the 16 signed "GetResourceData" requests of a round in one run.
void BM_CurlPosts16(benchmark::State& state)
{
  SyncFixture fixture;
  if (!fixture.Start()) {
    state.SkipWithError("set-up failed");
    return;
  }
  const uint64_t now = SystemTimeMS(nullptr) / 1000;
  std::string command = "curl";
  for (int i = 0; i < kLinks; ++i) {
    json_t* payload = json_pack("{s:[s],s:I,s:I}", "resources", kResource, "start", (json_int_t)now, "end",
                                (json_int_t)(now + 7 * 86400));
    json_t* request = BNSProtocol_BuildRequest("GetResourceData", kClient, kKey, now, payload);
    json_decref(payload);
    const std::string file = "request" + std::to_string(i) + ".json";
    json_dump_file(request, file.c_str(), JSON_COMPACT);
    json_decref(request);
    command += std::string(i ? " --next" : "") +
               " -s -o /dev/null -H 'Content-Type: application/json' --data-binary @" + file +
               " http://127.0.0.1:" + std::to_string(fixture.port) + "/";
  }
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
}

BENCHMARK(BM_ParseResponse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JqReadsTheSameFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SyncRound16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlPosts16)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return bench::RunWithTestFixtures(argc, argv); }
