// Network-header parser over arbitrary bodies, each in storage of exactly its size.
#include "Libs/Platform.h"
#include "Libs/wCom/wComNetwork.h"

#include <cstdlib>
#include <cstring>

namespace {

int Take(void*, ComMessage* message, uint64_t)
{
  // What was parsed builds again into a frame-sized body.
  uint8_t storage[1280];  // above the largest header: 8 values and a segment block of 131 bytes each
  ComMessage out;
  ComMessage_Clear(&out);
  Buffer_Set(&out.body, storage, sizeof(storage));
  ComMessage copy = *message;
  Buffer_Reset(&copy.body);  // header only: the body was read already
  if (wComNetwork_GetHeaderSize(&copy) > sizeof(storage)) std::abort();
  wComNetwork_BuildMessage(nullptr, &out, &copy);
  return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static const bool clockReplaced = [] {
    // A "UTC" message may set the clock: never the machine's.
    Platform_UseManualClock(1767225600000, 1000000);
    return true;
  }();
  (void)clockReplaced;
  ComMessage message;
  if (ComMessage_Initialize(&message, 0, size ? static_cast<int>(size) : 1) != 0) return 0;
  Buffer_AddBuffer(&message.body, data, static_cast<uint32_t>(size));
  wComNetwork layer;
  wComNetwork_Initialize(&layer);
  layer.setSystemTime = 1;
  layer.upper.message_received = Take;
  const int rc = wComNetwork_MessageReceived(&layer, &message, 1);
  if (rc < -18 || rc > 1) std::abort();
  ComMessage_Dispose(&message);
  return 0;
}
