// Requests of the session "BASH": input lines "<method>\t<JSON body>" go to its handler as
// encrypted requests of an unowned device (a line starting "!" arrives unencrypted). No
// request is admitted there, so nothing is ever run: every one is refused without a reply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Libs/Bash.h"
#include "PointBusHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  fuzz_points::Bus::Get();
  static const bool ready = Bash_Init() >= 0;
  if (!ready || !g_Bash) return 0;
  fuzz_points::ForEachRequest(data, size, 24, [&](ComMessage& message, json_t* body, bool plain) {
    json_t* reply = nullptr;
    const int code = Bash_JSONMessageReceived(g_Bash, &message, body, &reply, fuzz_points::Bus::Now());
    if (reply || code != (plain ? -1 : -403)) std::abort();
  });
  return 0;
}
