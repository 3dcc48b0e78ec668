// Series files of any content: the header checks on open, then reads of every mode around
// the series' times, one write and one of many slots. A second pass repairs the header CRC
// first so the block reader behind it is reached too.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "Libs/Communication/ComValue.h"
#include "Libs/Folder.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/crc.h"
#include "ScratchFolder.h"

namespace {

constexpr const char* kUuid = "5f0c2a8e-1b7d-4c3e-9a6f-0d1e2f3a4b5c";
constexpr const char* kPath = "TS/5f0c2a8e-1b7d-4c3e-9a6f-0d1e2f3a4b5c.ts";
// Rings up to this many slots are written to; larger ones would only clear blocks.
constexpr uint64_t kWrittenRingMax = 256;

void RepairCrc(std::vector<uint8_t>& bytes)
{
  if (bytes.empty() || bytes[0] > TimeSeries_VERSION) return;
  const size_t size = bytes[0] == TimeSeries_VERSION ? TimeSeries_HEADER_SIZE : TimeSeries_HEADER_SIZE_V2;
  if (bytes.size() < size) return;
  const uint16_t crc = crc16(TimeSeries_CRC_SEED, bytes.data() + 1, size - 3);
  bytes[size - 2] = uint8_t(crc >> 8);
  bytes[size - 1] = uint8_t(crc);
}

void Exercise(const std::vector<uint8_t>& bytes)
{
  fuzz_support::PutFile(kPath, bytes.data(), bytes.size());
  TimeSeries series{};
  const int opened = TimeSeries_Initialize(&series, kUuid);
  if (opened != TimeSeries_OPEN_READ) {
    if (opened >= 0) TimeSeries_Dispose(&series);
    return;
  }
  const uint64_t end = TimeSeries_GetEndTime(&series);
  const uint64_t times[] = {0,   series.start,          series.start + series.interval * 9,  end - 1,
                            end, end + series.interval, std::numeric_limits<uint64_t>::max()};
  for (uint64_t t : times) {
    for (uint8_t mode : {TimeSeries_MODE_EXACT, TimeSeries_MODE_LATEST}) {
      ComValue value{};
      uint64_t at = t;
      uint32_t steps = 0;
      const int result = TimeSeries_GetValueBudgeted(&series, &at, &value, mode, 64, &steps);
      if (steps > 64) std::abort();
      if (result == TimeSeries_GET_FOUND && value.type != series.type) std::abort();
    }
  }
  TimeSeries_GetNextMonTime(&series, 0);
  if (series.ringCapacity <= kWrittenRingMax && series.type < ComValue_TypeCount) {
    ComValue value{};
    value.type = series.type;
    uint64_t at = end;
    TimeSeries_SetValue(&series, &at, &value, 1);
    ComValue back{};
    at = end;
    TimeSeries_GetValueBudgeted(&series, &at, &back, TimeSeries_MODE_LATEST, 64, nullptr);
    // Many slots in one call: inside, at and past the end, then back to the start.
    const uint64_t batch[] = {series.start + series.interval * 9, end, end + series.interval * 3, series.start};
    const int stored = TimeSeries_StoreValues(
        &series, batch, 4, [](void* context, int, ComValue* out) { *out = *static_cast<const ComValue*>(context); },
        &value, nullptr);
    if (stored < 0 || stored > 4) std::abort();
  }
  TimeSeries_Dispose(&series);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  fuzz_support::EnterScratchFolder();
  Folder_Create("TS");
  std::vector<uint8_t> bytes(data, data + size);
  Exercise(bytes);
  RepairCrc(bytes);
  Exercise(bytes);
  return 0;
}
