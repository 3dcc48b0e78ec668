// Requests of the session "BASH": input lines "<method>\t<JSON body>" go to its handler as
// encrypted requests of an unowned device (a line starting "!" arrives unencrypted). No
// request is admitted there, so nothing is ever run: a method it knows is refused (-403)
// without a reply, any other gets -1 with the text "Unknown method" at most.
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
    // A method that is not a text is -1 without a reply too.
    const bool unknown =
        json_is_string(reply) && std::string(json_string_value(reply)) == ComponentSession_UNKNOWN_METHOD;
    const bool refused = code == -1 ? !reply || (!plain && unknown) : code == -403 && !plain && !reply;
    if (!refused) std::abort();
    json_decref(reply);
  });
  return 0;
}
