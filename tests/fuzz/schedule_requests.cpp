// Requests of the session "wSchedulesV2": input lines "<method>\t<JSON body>" go to its
// handler as encrypted requests of an unowned device (a line starting "!" arrives
// unencrypted and must be refused without a reply); each input starts from no open
// schedules and an empty folder, and ends with work steps over what the requests made.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "CalendarZone.h"
#include "Libs/wScheduleV2/wSchedulesV2.h"
#include "PointBusHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  fuzz_points::Bus::Get();
  CalendarZone_Apply();
  static const bool ready = wSchedulesV2_InitializeGlobal() == wSchedulesV2_OK;
  if (!ready || !g_wSchedulesV2) return 0;
  while (!g_wSchedulesV2->schedules.empty())
    wSchedulesV2_RemoveSchedule(g_wSchedulesV2, g_wSchedulesV2->schedules.front());
  std::error_code ignored;
  std::filesystem::remove_all(wScheduleV2_FOLDER, ignored);
  std::filesystem::create_directory(wScheduleV2_FOLDER, ignored);
  Platform_UseManualClock(1772438400000, 1000000);

  fuzz_points::ForEachRequest(data, size, 24, [&](ComMessage& message, json_t* body, bool plain) {
    json_t* reply = nullptr;
    const int code = wSchedulesV2_JSON_Received(g_wSchedulesV2, &message, body, &reply);
    if (plain && (code != -1 || reply)) std::abort();
    if (!plain && !reply) std::abort();  // every admitted request is answered
    json_decref(reply);
  });
  for (int i = 0; i < 4; ++i) {
    Platform_AdvanceManualClock(1800 * 1000);
    wSchedulesV2_Work(g_wSchedulesV2, static_cast<uint64_t>(Platform_MonotonicMS()));
  }
  return 0;
}
