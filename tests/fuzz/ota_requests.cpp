// Requests of the session "OTA": input lines "<method>\t<JSON body>" go to its handler as
// encrypted requests of an unowned device (a line starting "!" arrives unencrypted). Only
// "status" and unknown methods are answered; the owner methods are refused without a reply
// and start nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Libs/ota.h"
#include "PointBusHarness.h"

namespace {
int Refuse(const char*, const uint8_t*) { std::abort(); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  fuzz_points::Bus::Get();
  static const bool ready = OTA_Initialize() >= 0;
  if (!ready || !g_OTA) return 0;
  g_OTA->Start = Refuse;
  fuzz_points::ForEachRequest(data, size, 24, [&](ComMessage& message, json_t* body, bool plain) {
    json_t* reply = nullptr;
    const int code = OTA_JSONMessageReceived(g_OTA, &message, body, &reply, fuzz_points::Bus::Now());
    const std::string name = reinterpret_cast<const char*>(message.method.data);
    const bool owner = name == "start" || name == "stop" || name == "pause" || name == "resume";
    if (plain && (code != -1 || reply)) std::abort();
    if (!plain && owner && (code != -403 || reply)) std::abort();
    if (!plain && !owner && !reply) std::abort();
    json_decref(reply);
  });
  return 0;
}
