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
  fuzz_points::ForEachLine(data, size, 24, [&](const std::string& line) {
    const bool plain = !line.empty() && line[0] == '!';
    const std::string text = plain ? line.substr(1) : line;
    const size_t tab = text.find('\t');
    const std::string method = text.substr(0, tab);
    const std::string rest = tab == std::string::npos ? "{}" : text.substr(tab + 1);
    json_t* body = json_loadb(rest.data(), rest.size(), JSON_DECODE_ANY, nullptr);
    ComMessage message = fuzz_points::Request(method);
    message.cryptography.AES_Decrypted = plain ? 0 : 1;
    json_t* reply = nullptr;
    const int code = Bash_JSONMessageReceived(g_Bash, &message, body, &reply, fuzz_points::Bus::Now());
    if (reply || code != (plain ? -1 : -403)) std::abort();
    json_decref(body);
  });
  return 0;
}
