// Fuzz harness: frames with network headers into a whole receiving stack, routed through the bus to the
// transport and its devices.
#include "StackHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  fuzz_stack::Harness harness(fuzz_stack::Route::Bus);
  harness.Run(data, size);
  return 0;
}
