// Weekly schedule files: the input is a schedule's "Schedules/<uuid>.json". A refused file is
// left byte for byte as it was; an accepted one is worked for a few steps on a driven clock,
// its items listed, and its saved text must load again, clean, to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <jansson.h>

#include "CalendarZone.h"
#include "Libs/Folder.h"
#include "Libs/Platform.h"
#include "Libs/wScheduleV2/wScheduleV2.h"
#include "ScratchFolder.h"

namespace {

constexpr const char* kId = "5c4ed01e-0000-4000-8000-00000000f022";
const std::string kPath = std::string("Schedules/") + kId + ".json";

std::string Read(const std::string& path)
{
  std::string text;
  if (FILE* in = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;)
      text.append(buffer, n);
    std::fclose(in);
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  fuzz_support::EnterScratchFolder();
  CalendarZone_Apply();
  static const bool ready = Folder_Create(wScheduleV2_FOLDER) >= 0;
  if (!ready) return 0;
  Platform_UseManualClock(1772438400000, 1000000);  // Monday 2 March 2026 09:00 CET
  std::error_code ignored;
  std::filesystem::remove(kPath + ".tmp", ignored);
  fuzz_support::PutFile(kPath.c_str(), data, size);
  const std::string stored(reinterpret_cast<const char*>(data), size);

  wScheduleV2* schedule = nullptr;
  if (wScheduleV2_Initialize(nullptr, kId, "Fuzz", nullptr, &schedule) != wScheduleV2_OK) {
    if (Read(kPath) != stored) std::abort();
    return 0;
  }
  for (wScheduleV2Item* item : schedule->items)
    json_decref(wScheduleV2Item_GetEvents(item, "2026-01-01", "2027-01-01", 20, 0));
  std::string before;
  wScheduleV2_GetData(schedule, 1, before);
  schedule->changed = 1;
  if (wScheduleV2_Save(schedule) != wScheduleV2_OK) std::abort();
  wScheduleV2_Dispose(schedule);

  schedule = nullptr;
  if (wScheduleV2_Initialize(nullptr, kId, "Again", nullptr, &schedule) != wScheduleV2_OK) std::abort();
  std::string after;
  wScheduleV2_GetData(schedule, 1, after);
  if (after != before) std::abort();
  for (int i = 0; i < 3; ++i) {
    Platform_AdvanceManualClock(3600 * 1000);
    wScheduleV2_Work(schedule, static_cast<uint64_t>(Platform_MonotonicMS()));
  }
  wScheduleV2_Dispose(schedule);
  return 0;
}
