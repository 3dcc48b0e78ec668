// Logic documents as bundles bring them: whatever is built is wired again, worked on tick and
// plain turns (pages built and torn down on the way) and disposed without a fault.
#include <jansson.h>

#include <cstdint>
#include <cstdlib>

#include "Libs/Logics/Logic.h"
#include "Libs/StateMachineWorker.h"
#include "ScratchFolder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static const bool ready = [] {
    fuzz_support::EnterScratchFolder();
    return StateMachineWorker_Initialize() == 0;
  }();
  if (!ready) std::abort();
  json_error_t error;
  json_t* document = json_loadb(reinterpret_cast<const char*>(data), size, 0, &error);
  if (!document) return 0;
  Logic* logic = nullptr;
  if (Logic_Initialize(nullptr, nullptr, document, nullptr, "Fuzz", &logic) == Logic_OK) {
    if (!logic->task || logic->blocks.count < 0) std::abort();
    Logic_ConnectBlocks(logic);
    for (uint64_t ms : {1000, 1500, 2000, 2001})
      Logic_TaskWork(logic->task, ms);
    Logic_GetFullName(logic);
    Logic_Dispose(logic);
  }
  json_decref(document);
  const uint64_t now = 5000;
  StateMachineWorker_Work(&now);  // reaps the deleted task
  return 0;
}
