// Meta files of any content: every getter, the enumeration, and a change written back over
// what was read.
#include <cstdint>
#include <cstdlib>

#include "Libs/Folder.h"
#include "Libs/TimeSeries/TimeSeriesMeta.h"
#include "Libs/WAllocator.h"
#include "ScratchFolder.h"

namespace {
constexpr const char* kUuid = "5f0c2a8e-1b7d-4c3e-9a6f-0d1e2f3a4b5c";
constexpr const char* kPath = "TS/5f0c2a8e-1b7d-4c3e-9a6f-0d1e2f3a4b5c.json";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  fuzz_support::EnterScratchFolder();
  Folder_Create("TS");
  fuzz_support::PutFile("TS/5f0c2a8e-1b7d-4c3e-9a6f-0d1e2f3a4b5c.ts", nullptr, 0);
  fuzz_support::PutFile(kPath, data, size);

  char* name = nullptr;
  char* description = nullptr;
  TimeSeriesMeta_Get(kUuid, &name, &description);
  WAllocator_Free(name);
  WAllocator_Free(description);
  double x = 0, y = 0;
  TimeSeriesMeta_GetInsights(kUuid, &x, &y);
  char* visual = nullptr;
  if (TimeSeriesMeta_GetVisual(kUuid, &visual) == 0 && !visual) std::abort();
  WAllocator_Free(visual);
  TimeSeriesMeta_EnumerateAll([](const char*, const char*, const char*, void*) {}, nullptr);
  // A change keeps the other keys; reading it back must work.
  if (TimeSeriesMeta_SetVisual(kUuid, "v") == 0 && TimeSeriesMeta_GetVisual(kUuid, &visual) != 0) std::abort();
  WAllocator_Free(visual);
  TimeSeriesMeta_ClearVisual(kUuid);
  return 0;
}
