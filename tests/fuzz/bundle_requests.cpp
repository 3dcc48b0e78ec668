// Requests of the session "Bundles": input lines "<method>\t<JSON body>" go to its handler as
// encrypted requests of an unowned device (a line starting "!" arrives unencrypted). Every
// request is answered or refused without failing hard.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Libs/Bundles/BundleManager.h"
#include "PointBusHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  fuzz_points::Bus::Get();
  static const bool ready = Bundles_Initialize() >= 0;
  if (!ready || !g_Bundles) return 0;
  fuzz_points::ForEachRequest(data, size, 24, [&](ComMessage& message, json_t* body, bool plain) {
    json_t* reply = nullptr;
    const int code = Bundles_JSONMessageReceived(g_Bundles, &message, body, &reply, fuzz_points::Bus::Now());
    if (plain && (code != -1 || reply)) std::abort();
    json_decref(reply);
  });
  return 0;
}
