// Frame reader over arbitrary bytes: every frame it accepts must encode back to the same bytes.
#include "Libs/wCom/wComLink.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  LinkFrame_Reader reader{};
  wComLinkBuffer buffer{};
  // The first byte picks a smaller maximum body now and then, as a link may have one.
  const uint16_t maxBody = size && data[0] < 16 ? data[0] * 32 : ComMessage_MAX_SIZE;
  for (size_t i = 0; i < size; ++i) {
    if (LinkFrame_ReadByte(&reader, &buffer, data[i], maxBody) != LinkFrame_Read_FRAME) continue;
    if (buffer.length > maxBody) std::abort();
    wComLinkBuffer again{};
    std::memcpy(again.data + LinkFrame_HEADER_SIZE, buffer.data + LinkFrame_HEADER_SIZE, buffer.length);
    again.length = buffer.length;
    wComLink_PrepareBuffer(&again, buffer.marker);
    if (again.length != buffer.cursor || std::memcmp(again.data, buffer.data, again.length) != 0) std::abort();
  }
  return 0;
}
