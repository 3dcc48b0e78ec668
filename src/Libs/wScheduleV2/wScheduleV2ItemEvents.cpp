// Listing an item's occurrences between two instants as a Jansson array.
#include <jansson.h>

#include "Libs/VLog/VLog.h"
#include "Libs/wScheduleV2/wScheduleV2Item.h"

json_t* wScheduleV2Item_GetEvents(wScheduleV2Item* item, const char* from, const char* to, int max, int page,
                                  wScheduleV2Item_Listing* listing)
{
  wScheduleV2Item_Listing unused{};
  if (!listing) listing = &unused;
  *listing = {};
  DateTime first{}, last{};
  if (!from || DateTime_Parse(&first, from) != DateTime_OK) {
    VLOG_LIMITED(VLOG_LEVEL_ERR, "wScheduleV2Item", "Failed to parse start date time: %s", from ? from : "");
    return nullptr;
  }
  if (!to || DateTime_Parse(&last, to) != DateTime_OK) {
    VLOG_LIMITED(VLOG_LEVEL_ERR, "wScheduleV2Item", "Failed to parse end date time: %s", to ? to : "");
    return nullptr;
  }
  if ((item->repeatType == wScheduleV2Item_REPEAT_ONCE && !item->once) ||
      (item->repeatType == wScheduleV2Item_REPEAT_WEEK && !item->week))
    return nullptr;
  json_t* list = json_array();
  if (!list || item->repeatType == wScheduleV2Item_REPEAT_NONE) return list;
  const auto later = [](int64_t a, int64_t b) { return static_cast<uint64_t>(a) > static_cast<uint64_t>(b); };
  int64_t cursor = first.epoch, end = last.epoch;
  if (item->repeatType == wScheduleV2Item_REPEAT_WEEK) {
    if (later(item->startDate.epoch, cursor)) cursor = item->startDate.epoch;
    if (item->endDate.epoch != 0 && later(end, item->endDate.epoch)) end = item->endDate.epoch;
  }
  int64_t count = 0;
  while (later(end, cursor)) {
    if (listing->evaluations == wScheduleV2Item_LIST_EVALUATIONS || listing->days > wScheduleV2Item_LIST_DAYS) {
      listing->capped = true;
      break;
    }
    ++listing->evaluations;
    wScheduleV2Item_Result result{};
    wScheduleV2Item_Process(item, cursor, &result);
    if (result.state == wScheduleV2Item_ENDED_STATE) break;
    // A week scan walked about a day per pass up to the occurrence.
    if (item->repeatType == wScheduleV2Item_REPEAT_WEEK && later(result.start.epoch, cursor))
      listing->days +=
          static_cast<int64_t>((static_cast<uint64_t>(result.start.epoch) - static_cast<uint64_t>(cursor)) / 86400);
    if ((result.state == wScheduleV2Item_UNACTIVE || result.state == wScheduleV2Item_ACTIVE) &&
        !later(end, result.start.epoch))
      break;
    if (max <= 0 || count / max == page) {
      json_t* occurrence = json_pack("{s:s,s:s}", "start", result.start.local, "end", result.end.local);
      if (occurrence) json_array_append_new(list, occurrence);
    }
    ++count;
    if (max > 0 && count >= static_cast<int64_t>(max) * (static_cast<int64_t>(page) + 1)) break;
    // A cursor that does not move on would list the same occurrence again.
    if (result.end.epoch == 0 || !later(result.end.epoch, cursor)) break;
    cursor = result.end.epoch;
  }
  return list;
}
