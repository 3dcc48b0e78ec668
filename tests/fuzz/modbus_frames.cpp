// The daemon link's frame cutter over arbitrary bytes arriving in arbitrary pieces: every
// frame it hands out lies inside the receive buffer with its whole payload, frames come
// out in order without gaps, and a frame that can never fit is refused, never resumed.
#include "Libs/Modbus/ModbusDaemon.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct Seen {
  const ModbusDaemon* link;
  std::vector<uint8_t> bytes;  // every delivered frame, header and payload
};

void OnMessage(const uint8_t* frame, const uint8_t* payload, void* user)
{
  auto* seen = static_cast<Seen*>(user);
  const size_t length = size_t(frame[1]) << 8 | frame[2];
  const uint8_t* begin = seen->link->receive;
  const uint8_t* end = begin + seen->link->fill;
  if (frame < begin || payload != frame + ModbusDaemon_HEADER_SIZE || payload + length > end) std::abort();
  seen->bytes.insert(seen->bytes.end(), frame, payload + length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size < 1) return 0;
  static ModbusDaemon link;
  std::memset(&link, 0, sizeof link);
  Seen seen{&link, {}};
  link.onMessage = OnMessage;
  link.user = &seen;
  // The first byte sets the size of the pieces the bytes arrive in (1 to 256).
  const size_t piece = size_t(data[0]) + 1;
  size_t at = 1, fed = 1;
  bool refused = false;
  while (at < size && !refused) {
    const size_t n = std::min({piece, size - at, sizeof link.receive - size_t(link.fill)});
    if (n == 0) break;
    std::memcpy(link.receive + link.fill, data + at, n);
    link.fill += int(n);
    at += n;
    fed = at;
    refused = ModbusDaemon_Parse(&link) != 0;
  }
  // What was delivered is exactly the front of the input.
  if (seen.bytes.size() > fed - 1) std::abort();
  if (!seen.bytes.empty() && std::memcmp(seen.bytes.data(), data + 1, seen.bytes.size()) != 0) std::abort();
  if (!refused && seen.bytes.size() + size_t(link.fill) != fed - 1) std::abort();
  return 0;
}
