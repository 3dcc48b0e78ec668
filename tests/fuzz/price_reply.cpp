// Feeds outside bytes to the price store as a day's price reply (stored into a ring series
// in a scratch folder), then refreshes the statistics and reads the day back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "ScratchFolder.h"
#include "Libs/DateTimeMS.h"
#include "Libs/Platform.h"
#include "Libs/Spotprice/Spotprice.h"
#include "Libs/StateMachineWorker.h"

namespace {

int g_user;
constexpr uint64_t kToday = 1767222000000;  // 2026-01-01T00:00:00+01:00

void Setup()
{
  fuzz_support::EnterScratchFolder();
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  g_DateTimeMS_TimeZoneApplied = 1;
  Platform_UseManualClock(1767225600000, 1000000);
  StateMachineWorker_Initialize();
  Spotprice_InitializeGlobal(&g_user);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static const bool ready = (Setup(), true);
  (void)ready;
  Spotprice* store = g_Spotprice;
  Spotprice_TakeReply(store, kToday, reinterpret_cast<const char*>(data), size);
  Spotprice_Update(store);
  SpotpriceSlot slots[96];
  SpotpriceServer_Getvalues(store, kToday, slots, 96);
  SpotpriceServer_Sortvalues(slots, 96, 0, 0);
  return 0;
}
