// The point bus's request dispatcher: each input line is "<method>\t<JSON body>", handed to
// the dispatcher as the session would (a Request with that method and the parsed body), then
// the bus works a pass and the update ring is pumped.
#include <cstddef>
#include <cstdint>
#include <string>

#include "PointBusHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  fuzz_points::Start();
  if (g_VirtualManager) {
    g_VirtualManager->lastAuthorizedRequest = fuzz_points::Bus::Now();
    fuzz_points::ForEachLine(data, size, 16, [](const std::string& line) {
      const size_t tab = line.find('\t');
      const std::string method = line.substr(0, tab);
      const std::string body = tab == std::string::npos ? "{}" : line.substr(tab + 1);
      json_t* request = json_loadb(body.data(), body.size(), JSON_DECODE_ANY, nullptr);
      if (!request) return;
      ComMessage message = fuzz_points::Request(method);
      json_t* reply = nullptr;
      VirtualManager_JSON_Received(g_VirtualManager, &message, request, &reply, fuzz_points::Bus::Now());
      json_decref(reply);
      json_decref(request);
      Platform_AdvanceManualClock(300);
      VirtualManager_Work(g_VirtualManager->task, fuzz_points::Bus::Now());
    });
  }
  fuzz_points::Stop();
  return 0;
}
