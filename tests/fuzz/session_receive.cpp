// Fuzz harness: frames with network headers into a whole receiving stack, routed straight into the sessions'
// receive paths: signatures, decryption, session methods, JSON.
#include "StackHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  fuzz_stack::Harness harness(fuzz_stack::Route::Sessions);
  harness.Run(data, size);
  return 0;
}
