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
    const int code = OTA_JSONMessageReceived(g_OTA, &message, body, &reply, fuzz_points::Bus::Now());
    // The method as the message carries it: a text ends at its first NUL.
    const std::string name = method.substr(0, 127).c_str();
    const bool owner = name == "start" || name == "stop" || name == "pause" || name == "resume";
    if (plain && (code != -1 || reply)) std::abort();
    if (!plain && owner && (code != -403 || reply)) std::abort();
    if (!plain && !owner && !reply) std::abort();
    json_decref(reply);
    json_decref(body);
  });
  return 0;
}
