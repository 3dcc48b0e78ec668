// Configuration documents of any content for the "IO" model's create slot, applied to a
// board of four channels: nothing crashes, every channel's record still builds and reads
// back, and the board's own document can be made afterwards.
#include <cstdint>
#include <cstdlib>

#include <jansson.h>

#include "BoardHarness.h"
#include "Libs/Hardware/SensorCurve.h"
#include "ScratchFolder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  fuzz_support::EnterScratchFolder();
  json_t* doc = json_loadb(reinterpret_cast<const char*>(data), size, JSON_DECODE_ANY, nullptr);
  if (!doc) return 0;
  {
    fuzz_board::Board board(fuzz_board::Pristine());
    board.Mount();
    board.Start();
    if (board.started) {
      Hardware_CreateHandle(nullptr, &board.hardware, doc, nullptr);
      if (!board.ChannelsConsistent()) std::abort();
      json_t* own = Hardware_GetHandle(&board.hardware);
      if (!own) std::abort();
      json_decref(own);
    }
  }
  json_decref(doc);
  SensorCurve_Dispose();
  return 0;
}
