// Saving a schedule file through its ".tmp" sibling, and taking over a complete sibling left
// by a cut first save.
#include <cstdint>

#include "Libs/File.h"
#include "Libs/JSON/JSON.h"
#include "Libs/VLog/VLog.h"
#include "Libs/wScheduleV2/wScheduleV2.h"

int wScheduleV2_Save(wScheduleV2* schedule)
{
  std::string text;
  if (wScheduleV2_GetData(schedule, 1, text) != 0) return wScheduleV2_TEXT_FAILED;
  const int rc = File_WriteAtomicTmp(schedule->path.c_str(), text.data(), static_cast<int32_t>(text.size()));
  if (rc != 0) {
    VLOG_PACED(VLOG_RETRY_INTERVAL_MS, VLOG_LEVEL_ERR, "wScheduleV2",
               "Saving \"%s\" failed (%i): kept in memory, retried on the next step", schedule->path.c_str(), rc);
    return wScheduleV2_WRITE_FAILED;
  }
  schedule->changed = 0;
  for (wScheduleV2Item* item : schedule->items)
    item->changed = 0;
  return wScheduleV2_OK;
}

int wScheduleV2_RecoverFile(const wScheduleV2* schedule)
{
  return File_RecoverTmp(schedule->path.c_str(), JSON_IsObjectText);
}
