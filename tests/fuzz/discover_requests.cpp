// The board master's "Discover" session: input lines "<method>\t<hex body>" go to its
// binary handler as received requests (a method "-" arrives as a number, not a text); the
// answers are drained after each line.
#include <jansson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Libs/Hardware/HardwareMaster.h"
#include "PointBusHarness.h"
#include "core/VornCore.h"

namespace {

std::vector<uint8_t> Hex(const std::string& text)
{
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    const std::string pair = text.substr(i, 2);
    char* end = nullptr;
    const unsigned long b = std::strtoul(pair.c_str(), &end, 16);
    if (*end != '\0') break;
    bytes.push_back(uint8_t(b));
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  fuzz_points::Bus& bus = fuzz_points::Bus::Get();
  static HardwareMaster* master = [] {
    HardwareMaster* made = nullptr;
    g_VornCore.config = json_pack("{s:s, s:s}", "name", "Boiler house", "area", "Basement");
    return HardwareMaster_InitializePtr(nullptr, &made) == 0 ? made : nullptr;
  }();
  if (!master) return 0;
  fuzz_points::ForEachLine(data, size, 16, [&](const std::string& line) {
    const size_t tab = line.find('\t');
    const std::string method = line.substr(0, tab);
    ComMessage request = fuzz_points::Request(method);
    if (method == "-") request.method = fuzz_points::Value("UI8(1)");
    request.id = fuzz_points::Value("UI16(7)");
    request.state = ComMessage_State_RECEIVED;
    const std::vector<uint8_t> body = tab == std::string::npos ? std::vector<uint8_t>{} : Hex(line.substr(tab + 1));
    if (ComMessage_Alloc(&request, int(body.size()) + 1) != 0) return;
    Buffer_AddBuffer(&request.body, body.data(), uint32_t(body.size()));
    HardwareMaster_MessageReceived(master, &request, fuzz_points::Bus::Now());
    ComMessage_Free(&request);
    bus.Flush();
  });
  return 0;
}
