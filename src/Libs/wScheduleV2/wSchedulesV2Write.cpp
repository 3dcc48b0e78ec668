// "write": a request's text read with json-parser, as the schedule files are.
#include <cstring>

#include "Libs/JSON/json_extend.h"
#include "Libs/VLog/VLog.h"
#include "Libs/wScheduleV2/wSchedulesV2.h"

int wSchedulesV2_ApplyWrite(wScheduleV2* schedule, const char* text)
{
  json_settings settings{};
  char error[json_error_max] = {};
  json_value* json = text ? json_parse_ex(&settings, text, std::strlen(text), error) : nullptr;
  if (!json || json->type != json_object || wScheduleV2_SetData(schedule, json) < 0) {
    if (json) json_value_free(json);
    return -3;
  }
  const json_value* items = nullptr;
  if (json_extend_getArrayByName(json, "items", &items) == JSON_EXTEND_OK && items) {
    while (!schedule->items.empty()) {
      wScheduleV2Item* item = schedule->items.front();
      wScheduleV2_RemoveItem(schedule, item, 0);
      wScheduleV2Item_Dispose(item);
    }
    for (unsigned i = 0; i < items->u.array.length; ++i) {
      wScheduleV2Item* item = nullptr;
      const int rc = wScheduleV2_CreateItem(schedule, items->u.array.values[i], &item, 0);
      if (rc < 0)
        VLOG_LIMITED(VLOG_LEVEL_ERR, "wSchedulesV2", "wSchedulesV2_ApplyWrite: CreateItem[%u] failed: %i", i, rc);
    }
  }
  json_value_free(json);
  if (schedule->changed) wScheduleV2_Save(schedule);
  return 0;
}
