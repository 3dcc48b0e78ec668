// Fuzz harness: frames with network headers into a whole receiving stack, routed as segment pieces to the
// transport and its segment receivers.
#include "StackHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  fuzz_stack::Harness harness(fuzz_stack::Route::Segments);
  harness.Run(data, size);
  return 0;
}
