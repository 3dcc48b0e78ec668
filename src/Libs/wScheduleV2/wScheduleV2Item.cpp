#include "Libs/wScheduleV2/wScheduleV2Item.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "Libs/CivilTime.h"
#include "Libs/JSON/json_extend.h"
#include "Libs/Platform.h"
#include "Libs/wScheduleV2/wScheduleV2.h"

const char* const wScheduleV2Item_StateStr[4] = {"Calculating", "Unactive", "Active", "Ended"};
const char* const wScheduleV2Item_RepeatTypeStr[3] = {"unknown", "once", "week"};
const char* const wScheduleV2Item_HolidaysStr[4] = {"ignore", "exclude", "include", "only"};
const char* const wScheduleV2Item_DaysStr[8] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat", "all"};
const char* const wScheduleV2Item_MonthStr[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                  "jul", "aug", "sep", "okt", "nov", "dec"};
const char* const wScheduleV2Item_EventStr[7] = {"unknown",     "added", "edited", "activated",
                                                 "unactivated", "ended", "deleted"};

namespace {

constexpr uint64_t U(int64_t seconds) { return static_cast<uint64_t>(seconds); }

int IndexOf(const char* text, const char* const* table, int count)
{
  if (!text) return -1;
  for (int i = 0; i < count; ++i)
    if (std::strcmp(text, table[i]) == 0) return i;
  return -1;
}

const char* String(const json_value* object, const char* name)
{
  const char* text = nullptr;
  return json_extend_getStringValueByName(object, name, &text) == JSON_EXTEND_OK ? text : nullptr;
}

const json_value* Member(const json_value* object, const char* name, json_type type)
{
  const json_value* value = nullptr;
  if (json_extend_getNodeByName(object, name, &value) != JSON_EXTEND_OK || !value || value->type != type)
    return nullptr;
  return value;
}

bool ParseText(DateTime* t, const char* text) { return text && DateTime_Parse(t, text) == DateTime_OK; }

// {"start", "end"} texts that both parse.
bool ReadRange(const json_value* entry, wScheduleV2Item_Range* range)
{
  return ParseText(&range->start, String(entry, "start")) && ParseText(&range->end, String(entry, "end"));
}

void SetMidnight(DateTime* t) { DateTime_Set(t, -1, -1, -1, 0, 0, 0); }

// Reads "excludes"; true when something was dropped or missing.
bool ReadExcludes(wScheduleV2Item* item, const json_value* json)
{
  const json_value* excludes = Member(json, "excludes", json_object);
  if (!excludes) return true;
  bool repaired = false;
  if (const json_value* ranges = Member(excludes, "range", json_array)) {
    for (unsigned i = 0; i < ranges->u.array.length; ++i) {
      wScheduleV2Item_Range range{};
      if (ReadRange(ranges->u.array.values[i], &range))
        item->excludeRanges.push_back(range);
      else
        repaired = true;
    }
  }
  if (const json_value* events = Member(excludes, "event", json_array)) {
    for (unsigned i = 0; i < events->u.array.length; ++i) {
      const json_value* entry = events->u.array.values[i];
      wScheduleV2Item_ExcludeEvent event{};
      const char* start = String(entry, "start");
      if (!start) {
        repaired = true;
        continue;
      }
      if (!ParseText(&event.start, start)) {
        repaired = true;
        item->error = 1;
        continue;
      }
      const char* move = String(entry, "move");
      const char* end = String(entry, "end");
      if (move && end && *move && *end) {
        if (!ParseText(&event.move, move) || !ParseText(&event.end, end)) {
          repaired = true;
          item->error = 1;
          continue;
        }
      } else {
        DateTime_SetEpoch(&event.move, 0);
        DateTime_SetEpoch(&event.end, 0);
      }
      item->excludeEvents.push_back(event);
    }
  }
  return repaired;
}

// Reads a week record; true when something was repaired. *noRange when "range" is missing.
bool ReadWeek(wScheduleV2Item_Week* week, const json_value* repeat, bool* noRange)
{
  bool repaired = false;
  week->every = 1;
  week->days = 0;
  int32_t every = 0;
  if (json_extend_getIntValueByName(repeat, "every", &every) == JSON_EXTEND_OK && every >= 1 && every <= 255)
    week->every = static_cast<uint8_t>(every);
  else
    repaired = true;
  if (const json_value* days = Member(repeat, "days", json_array)) {
    for (unsigned i = 0; i < days->u.array.length; ++i) {
      const json_value* day = days->u.array.values[i];
      if (day->type != json_string) continue;
      const int index = wScheduleV2Item_DaysGetIntFromStr(day->u.string.ptr);
      if (index >= 0)
        week->days |= static_cast<uint8_t>(1u << index);
      else if (day->u.string.length > 0)
        repaired = true;
    }
  } else {
    repaired = true;
  }
  if (const json_value* times = Member(repeat, "time", json_array)) {
    for (unsigned i = 0; i < times->u.array.length; ++i) {
      wScheduleV2Item_Range window{};
      if (ReadRange(times->u.array.values[i], &window))
        week->times.push_back(window);
      else
        repaired = true;
    }
  } else {
    repaired = true;
  }
  const json_value* ranges = Member(repeat, "range", json_array);
  *noRange = !ranges;
  for (unsigned i = 0; ranges && i < ranges->u.array.length; ++i) {
    std::array<uint8_t, 4> range{};
    const json_value* entry = ranges->u.array.values[i];
    if (wScheduleV2Item_ParseMonthDay(String(entry, "start"), &range[0], &range[1]) == 0 &&
        wScheduleV2Item_ParseMonthDay(String(entry, "end"), &range[2], &range[3]) == 0)
      week->ranges.push_back(range);
    else
      repaired = true;
  }
  return repaired;
}

int ReadItem(wScheduleV2Item* item, const json_value* json)
{
  bool repaired = false;
  const char* uuidText = String(json, "uuid");
  if (uuidText && uuid_Validate(uuidText) && uuid_Parse(&item->id, uuidText) == 0) {
  } else {
    uuid_Generate(&item->id);
    repaired = true;
  }
  const char* title = String(json, "title");
  item->title = title ? title : "No title";
  repaired |= !title;
  const char* description = String(json, "description");
  item->description = description ? description : "";
  repaired |= !description;
  uint8_t flag = 0;
  item->external = json_extend_getBoolValueByName(json, "external", &flag) == JSON_EXTEND_OK ? flag : 0;

  if (!ParseText(&item->startDate, String(json, "startDate"))) return wScheduleV2Item_REFUSED;
  SetMidnight(&item->startDate);
  if (ParseText(&item->endDate, String(json, "endDate")))
    SetMidnight(&item->endDate);
  else
    DateTime_SetEpoch(&item->endDate, 0);

  const int holidays = IndexOf(String(json, "holidays"), wScheduleV2Item_HolidaysStr, 4);
  item->holidays = holidays < 0 ? wScheduleV2Item_HOLIDAYS_IGNORE : holidays;
  repaired |= holidays < 0;

  if (const json_value* outputs = Member(json, "outputs", json_array)) {
    for (unsigned i = 0; i < outputs->u.array.length; ++i) {
      const json_value* name = outputs->u.array.values[i];
      if (name->type != json_string || name->u.string.length == 0 || !name->u.string.ptr[0]) continue;
      wScheduleV2_Output output{};
      wScheduleV2_CopyOutputName(output.name, name->u.string.ptr);
      // A name of nothing but stray continuation bytes is cut to nothing: no output, as an
      // empty name is none, so the written item reads back the same.
      if (!output.name[0]) {
        repaired = true;
        continue;
      }
      item->outputs.push_back(output);
    }
  } else {
    repaired = true;
  }

  int32_t priority = 0;
  repaired |= json_extend_getIntValueByName(json, "priority", &priority) != JSON_EXTEND_OK;
  item->priority = priority;

  // A value the file could not hold counts as missing.
  const json_value* value = Member(json, "value", json_object);
  uint8_t enabled = 0;
  double number = 0.0;
  if (value && json_extend_getBoolValueByName(value, "enabled", &enabled) == JSON_EXTEND_OK &&
      json_extend_getDblValueByName(value, "value", &number) == JSON_EXTEND_OK && wScheduleV2_Storable(number)) {
    item->valueEnabled = enabled;
    item->value = number;
  } else {
    item->valueEnabled = 0;
    item->value = 0.0;
    repaired = true;
  }

  repaired |= ReadExcludes(item, json);

  const json_value* repeat = Member(json, "repeat", json_object);
  const char* type = repeat ? String(repeat, "type") : nullptr;
  if (!type) return wScheduleV2Item_REPAIRED;
  if (std::strcmp(type, "once") == 0) {
    item->repeatType = wScheduleV2Item_REPEAT_ONCE;
    item->once = new wScheduleV2Item_Once{};
    const json_value* time = Member(repeat, "time", json_object);
    wScheduleV2Item_Range window{};
    if (time && ReadRange(time, &window)) {
      item->once->start = window.start;
      item->once->end = window.end;
    } else {
      item->error = 1;
    }
    return repaired ? wScheduleV2Item_REPAIRED : wScheduleV2Item_OK;
  }
  if (std::strcmp(type, "week") == 0) {
    item->repeatType = wScheduleV2Item_REPEAT_WEEK;
    item->week = new wScheduleV2Item_Week{};
    bool noRange = false;
    repaired |= ReadWeek(item->week, repeat, &noRange);
    return repaired || noRange ? wScheduleV2Item_REPAIRED : wScheduleV2Item_OK;
  }
  item->error = 1;
  return wScheduleV2Item_REPAIRED;
}

// ---- Writing

constexpr const char* kEol = "\r\n";

void Member(std::string& out, int depth, const char* name)
{
  out.append(static_cast<size_t>(depth), '\t');
  wScheduleV2_AppendQuoted(out, name);
  out += ": ";
}

void StartEnd(std::string& out, const char* start, const char* end)
{
  out += "{\"start\": ";
  wScheduleV2_AppendQuoted(out, start);
  out += ", \"end\": ";
  wScheduleV2_AppendQuoted(out, end);
  out += "}";
}

// A JSON array of the items, each written by write, separated by ", ".
template <typename Items, typename Write>
void List(std::string& out, const Items& items, Write write)
{
  out += "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    write(items[i]);
  }
  out += "]";
}

// ---- Evaluation

void Ended(wScheduleV2Item_Result* result)
{
  DateTime_SetEpoch(&result->start, wScheduleV2Item_ENDED);
  DateTime_SetEpoch(&result->end, wScheduleV2Item_ENDED);
  result->state = wScheduleV2Item_ENDED_STATE;
}

// The earliest-starting exclude range among those ending after `after`, or none.
const wScheduleV2Item_Range* EarliestEndingAfter(const wScheduleV2Item* item, int64_t after)
{
  const wScheduleV2Item_Range* found = nullptr;
  for (const wScheduleV2Item_Range& range : item->excludeRanges)
    if (U(range.end.epoch) > U(after) && (!found || U(range.start.epoch) < U(found->start.epoch))) found = &range;
  return found;
}

// The latest-ending exclude range among those over at now, or none.
const wScheduleV2Item_Range* LatestEnded(const wScheduleV2Item* item, int64_t now)
{
  const wScheduleV2Item_Range* found = nullptr;
  for (const wScheduleV2Item_Range& range : item->excludeRanges)
    if (U(range.end.epoch) <= U(now) && (!found || U(range.end.epoch) > U(found->end.epoch))) found = &range;
  return found;
}

void AtTimeOf(DateTime* out, const DateTime& date, const DateTime& time)
{
  DateTime_New(out, date.localTm.tm_year + 1900, date.localTm.tm_mon + 1, date.localTm.tm_mday, time.localTm.tm_hour,
               time.localTm.tm_min, time.localTm.tm_sec);
}

void ProcessOnce(wScheduleV2Item* item, int64_t now, wScheduleV2Item_Result* result)
{
  const wScheduleV2Item_Once* once = item->once;
  AtTimeOf(&result->start, item->startDate, once->start);
  AtTimeOf(&result->end, item->endDate, once->end);
  if (U(now) < U(result->start.epoch)) {
    if (const wScheduleV2Item_Range* range = EarliestEndingAfter(item, item->startDate.epoch))
      DateTime_SetEpoch(&result->end, range->start.epoch);
    result->state = wScheduleV2Item_UNACTIVE;
    return;
  }
  if (U(now) >= U(result->end.epoch)) {
    Ended(result);
    return;
  }
  const wScheduleV2Item_Range* range = EarliestEndingAfter(item, now);
  if (range && U(range->start.epoch) <= U(now)) {
    DateTime_SetEpoch(&result->start, range->end.epoch);
    result->state = wScheduleV2Item_UNACTIVE;
    // Ranges that overlap or touch the current one push the start further.
    for (const wScheduleV2Item_Range* next = EarliestEndingAfter(item, range->end.epoch); next;
         next = EarliestEndingAfter(item, range->end.epoch)) {
      if (U(next->start.epoch) >= U(range->end.epoch)) {
        DateTime_SetEpoch(&result->end, next->start.epoch);
        break;
      }
      DateTime_SetEpoch(&result->start, next->end.epoch);
      range = next;
    }
    return;
  }
  if (range) DateTime_SetEpoch(&result->end, range->start.epoch);
  if (const wScheduleV2Item_Range* ended = LatestEnded(item, now)) DateTime_SetEpoch(&result->start, ended->end.epoch);
  result->state = wScheduleV2Item_ACTIVE;
}

// A day cursor: its instant and local breakdown, without the texts of a DateTime.
struct Cursor {
  int64_t epoch;
  struct tm local;
};

void MoveTo(Cursor* cursor, int64_t epoch)
{
  cursor->epoch = epoch;
  if (!CivilTime_Local(epoch, &cursor->local)) cursor->local = {};
}

// The instant of a local time of day on the cursor's date (day moved by `days`).
int64_t OnDate(const Cursor& cursor, int hour, int minute, int second, int days = 0)
{
  return DateTime_LocalEpoch(cursor.local.tm_year + 1900, cursor.local.tm_mon + 1, cursor.local.tm_mday + days, hour,
                             minute, second);
}
int64_t OnDate(const Cursor& cursor, const DateTime& time)
{
  return OnDate(cursor, time.localTm.tm_hour, time.localTm.tm_min, time.localTm.tm_sec);
}

bool DayAccepted(const wScheduleV2Item_Week* week, const Cursor& day)
{
  if (!(week->days & wScheduleV2Item_ALL_DAYS) && !(week->days & (1u << day.local.tm_wday))) return false;
  if (week->ranges.empty()) return true;
  const int year = day.local.tm_year + 1900;
  for (const auto& range : week->ranges) {
    const int64_t from = DateTime_LocalEpoch(year, range[0], range[1], 0, 0, 0);
    const int64_t to = DateTime_LocalEpoch(year, range[2], range[3], 0, 0, 0);
    if (U(from) <= U(day.epoch) && U(day.epoch) < U(to)) return true;
  }
  return false;
}

// The exclude event whose start is the occurrence's start, or none.
int MatchingEvent(const wScheduleV2Item* item, int64_t start)
{
  for (size_t i = 0; i < item->excludeEvents.size(); ++i)
    if (item->excludeEvents[i].start.epoch == start) return static_cast<int>(i);
  return -1;
}

void ProcessWeek(wScheduleV2Item* item, int64_t now, wScheduleV2Item_Result* result)
{
  const wScheduleV2Item_Week* week = item->week;
  const bool hasEnd = item->endDate.epoch != 0;
  if (hasEnd && U(now) >= U(item->endDate.epoch)) return Ended(result);
  const int64_t limit = hasEnd ? item->endDate.epoch : now + wScheduleV2Item_SCAN_DAYS * 86400;
  const int64_t wall = Platform_WallClockMS() / 1000;
  Cursor day{};
  MoveTo(&day, now);
  for (int pass = 0; pass < wScheduleV2Item_SCAN_PASSES && U(day.epoch) < U(limit); ++pass) {
    const wScheduleV2Item_Range* excluded = nullptr;
    for (const wScheduleV2Item_Range& range : item->excludeRanges)
      if (U(range.start.epoch) <= U(day.epoch) && U(day.epoch) < U(range.end.epoch)) {
        excluded = &range;
        break;
      }
    if (excluded) {
      // To the range's end, at a local midnight not before it, so every pass moves on.
      MoveTo(&day, excluded->end.epoch);
      const int64_t midnight = OnDate(day, 0, 0, 0);
      MoveTo(&day, U(midnight) < U(excluded->end.epoch) ? OnDate(day, 0, 0, 0, 1) : midnight);
      continue;
    }
    if (!DayAccepted(week, day)) {
      MoveTo(&day, OnDate(day, 0, 0, 0, 1));
      continue;
    }
    Cursor cursor = day;
    while (true) {
      const wScheduleV2Item_Range* window = nullptr;
      int64_t windowEnd = 0;
      for (const wScheduleV2Item_Range& candidate : week->times) {
        const int64_t end = OnDate(cursor, candidate.end);
        if (U(end) <= U(cursor.epoch)) continue;
        if (!window || DateTime_LocalSecondOfDay(&candidate.start) < DateTime_LocalSecondOfDay(&window->start)) {
          window = &candidate;
          windowEnd = end;
        }
      }
      if (!window) break;
      const int64_t start = OnDate(cursor, window->start);
      const int matched = MatchingEvent(item, start);
      if (matched >= 0) {
        const wScheduleV2Item_ExcludeEvent& event = item->excludeEvents[static_cast<size_t>(matched)];
        const bool moved = event.move.epoch != 0 && event.end.epoch != 0;
        if (U(wall) >= U(windowEnd) && (!moved || U(wall) >= U(event.end.epoch))) {
          item->excludeEvents.erase(item->excludeEvents.begin() + matched);
          item->changed = 1;
        }
      }
      MoveTo(&cursor, windowEnd);
      if (matched >= 0 || U(windowEnd) <= U(now)) continue;
      DateTime_SetEpoch(&result->start, start);
      DateTime_SetEpoch(&result->end, windowEnd);
      // A moved occurrence that comes earlier takes its place.
      const wScheduleV2Item_ExcludeEvent* earliest = nullptr;
      for (const wScheduleV2Item_ExcludeEvent& event : item->excludeEvents)
        if (event.move.epoch != 0 && event.end.epoch != 0 && U(event.end.epoch) >= U(now) &&
            (!earliest || U(event.move.epoch) < U(earliest->move.epoch)))
          earliest = &event;
      if (earliest && U(earliest->move.epoch) < U(result->start.epoch)) {
        result->start = earliest->move;
        result->end = earliest->end;
      }
      if (U(now) < U(result->start.epoch))
        result->state = wScheduleV2Item_UNACTIVE;
      else if (U(now) < U(result->end.epoch))
        result->state = wScheduleV2Item_ACTIVE;
      else
        result->state = wScheduleV2Item_CALCULATING;
      return;
    }
    MoveTo(&day, OnDate(day, 0, 0, 0, 1));
  }
  Ended(result);
}

}  // namespace

void wScheduleV2_AppendQuoted(std::string& out, std::string_view text)
{
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

bool wScheduleV2_Storable(double number) { return std::isfinite(number) && std::fabs(number) < 1e18; }

void wScheduleV2_AppendFixed(std::string& out, double number)
{
  char text[64];
  std::snprintf(text, sizeof text, "%2.4lf", number);
  out += text;
}

void wScheduleV2_CopyOutputName(char* slot, const char* name)
{
  size_t length = name ? std::strlen(name) : 0;
  if (length > wScheduleV2_OUTPUT_NAME_MAX) {
    length = wScheduleV2_OUTPUT_NAME_MAX;
    // Back over continuation bytes to the start of the character that does not fit.
    while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80)
      --length;
  }
  if (length) std::memcpy(slot, name, length);
  slot[length] = '\0';
}

int wScheduleV2Item_DaysGetIntFromStr(const char* text) { return IndexOf(text, wScheduleV2Item_DaysStr, 8); }

int wScheduleV2Item_MonthGetIntFromStr(const char* text)
{
  const int index = IndexOf(text, wScheduleV2Item_MonthStr, 12);
  return index < 0 ? -1 : index + 1;
}

int wScheduleV2Item_ParseMonthDay(const char* text, uint8_t* month, uint8_t* day)
{
  char name[4] = {};
  unsigned number = 0;
  if (!text || std::sscanf(text, "%3c,%u", name, &number) != 2) return -1;
  const int index = wScheduleV2Item_MonthGetIntFromStr(name);
  if (index < 0 || number > 255) return -1;
  *month = static_cast<uint8_t>(index);
  *day = static_cast<uint8_t>(number);
  return 0;
}

int wScheduleV2Item_Read(wScheduleV2Item* item, const _json_value* json)
{
  try {
    return ReadItem(item, json);
  } catch (const std::bad_alloc&) {
    return wScheduleV2Item_NO_MEMORY;
  }
}

int wScheduleV2Item_Initialize(wScheduleV2* schedule, const _json_value* json, wScheduleV2Item** out)
{
  auto* item = new (std::nothrow) wScheduleV2Item{};
  if (!item) return wScheduleV2Item_NO_MEMORY;
  item->schedule = schedule;
  const int rc = wScheduleV2Item_Read(item, json);
  if (rc < 0) {
    wScheduleV2Item_Dispose(item);
    return rc == wScheduleV2Item_NO_MEMORY ? rc : wScheduleV2Item_REFUSED;
  }
  if (rc == wScheduleV2Item_REPAIRED) item->changed = 1;
  *out = item;
  return rc;
}

namespace {

// The "excludes" member: the date ranges and the events.
void WriteExcludes(std::string& out, const wScheduleV2Item* item)
{
  Member(out, 1, "excludes");
  out += "{\r\n";
  Member(out, 2, "range");
  List(out, item->excludeRanges, [&](const auto& range) { StartEnd(out, range.start.localDate, range.end.localDate); });
  out += ",\r\n";
  Member(out, 2, "event");
  List(out, item->excludeEvents, [&](const wScheduleV2Item_ExcludeEvent& event) {
    out += "{\"start\": ";
    wScheduleV2_AppendQuoted(out, event.start.local);
    if (event.move.epoch != 0 && event.end.epoch != 0) {
      out += ", \"move\": ";
      wScheduleV2_AppendQuoted(out, event.move.local);
      out += ", \"end\": ";
      wScheduleV2_AppendQuoted(out, event.end.local);
    }
    out += "}";
  });
  out += "\r\n\t},\r\n";
}

// The members of a weekly repeat after its "type".
void WriteWeek(std::string& out, const wScheduleV2Item_Week* week)
{
  char number[16];
  Member(out, 2, "every");
  std::snprintf(number, sizeof number, "%u", static_cast<unsigned>(week->every));
  out += number;
  out += ",\r\n";
  Member(out, 2, "days");
  out += "[";
  if (week->days & wScheduleV2Item_ALL_DAYS) {
    out += "\"all\"";
  } else {
    bool first = true;
    for (int day = 0; day < 7; ++day)
      if (week->days & (1u << day)) {
        if (!first) out += ", ";
        first = false;
        wScheduleV2_AppendQuoted(out, wScheduleV2Item_DaysStr[day]);
      }
  }
  out += "],\r\n";
  Member(out, 2, "time");
  List(out, week->times, [&](const auto& time) { StartEnd(out, time.start.localTime, time.end.localTime); });
  out += ",\r\n";
  Member(out, 2, "range");
  List(out, week->ranges, [&](const auto& range) {
    char start[32], end[32];
    const auto month = [](uint8_t m) { return m >= 1 && m <= 12 ? wScheduleV2Item_MonthStr[m - 1] : ""; };
    std::snprintf(start, sizeof start, "%s,%u", month(range[0]), static_cast<unsigned>(range[1]));
    std::snprintf(end, sizeof end, "%s,%u", month(range[2]), static_cast<unsigned>(range[3]));
    StartEnd(out, start, end);
  });
  out += "\r\n\t";
}

}  // namespace

int wScheduleV2Item_Write(const wScheduleV2Item* item, std::string& out)
{
  out += "{";
  out += kEol;
  Member(out, 1, "uuid");
  wScheduleV2_AppendQuoted(out, item->id.text);
  out += ",\r\n";
  Member(out, 1, "title");
  wScheduleV2_AppendQuoted(out, item->title);
  out += ",\r\n";
  Member(out, 1, "description");
  wScheduleV2_AppendQuoted(out, item->description);
  out += ",\r\n";
  if (item->external) {
    Member(out, 1, "external");
    out += "true,\r\n";
  }
  Member(out, 1, "startDate");
  wScheduleV2_AppendQuoted(out, item->startDate.localDate);
  out += ",\r\n";
  Member(out, 1, "endDate");
  wScheduleV2_AppendQuoted(out, item->endDate.localDate);
  out += ",\r\n";
  Member(out, 1, "holidays");
  wScheduleV2_AppendQuoted(out, wScheduleV2Item_HolidaysStr[item->holidays & 3]);
  out += ",\r\n";
  char number[64];
  Member(out, 1, "priority");
  std::snprintf(number, sizeof number, "%i", item->priority);
  out += number;
  out += ",\r\n";
  Member(out, 1, "outputs");
  List(out, item->outputs, [&](const auto& output) { wScheduleV2_AppendQuoted(out, output.name); });
  out += ",\r\n";
  Member(out, 1, "value");
  out += "{\r\n";
  Member(out, 2, "enabled");
  out += item->valueEnabled ? "true" : "false";
  out += ",\r\n";
  Member(out, 2, "value");
  wScheduleV2_AppendFixed(out, item->value);
  out += "\r\n\t},\r\n";
  WriteExcludes(out, item);
  Member(out, 1, "repeat");
  out += "{";
  if (item->repeatType == wScheduleV2Item_REPEAT_ONCE && item->once) {
    out += "\r\n";
    Member(out, 2, "type");
    out += "\"once\",\r\n";
    Member(out, 2, "time");
    StartEnd(out, item->once->start.localTime, item->once->end.localTime);
    out += "\r\n\t";
  } else if (item->repeatType == wScheduleV2Item_REPEAT_WEEK && item->week) {
    out += "\r\n";
    Member(out, 2, "type");
    out += "\"week\",\r\n";
    WriteWeek(out, item->week);
  }
  out += "}\r\n}";
  return 0;
}

void wScheduleV2Item_Process(wScheduleV2Item* item, int64_t now, wScheduleV2Item_Result* result)
{
  result->state = wScheduleV2Item_CALCULATING;
  if (item->repeatType == wScheduleV2Item_REPEAT_ONCE && item->once) {
    ProcessOnce(item, now, result);
  } else if (item->repeatType == wScheduleV2Item_REPEAT_WEEK && item->week) {
    ProcessWeek(item, now, result);
  }
}

void wScheduleV2Item_Work(wScheduleV2Item* item, int64_t now, uint64_t monotonicMS)
{
  if (monotonicMS < item->nextWork) return;
  item->nextWork = monotonicMS + wScheduleV2Item_WORK_INTERVAL_MS;
  const int before = item->state;
  // The wall clock went back: the stored occurrence may no longer be the next one.
  if (U(now) < U(item->lastNow)) item->state = wScheduleV2Item_CALCULATING;
  item->lastNow = now;
  if (item->state == wScheduleV2Item_UNACTIVE || item->state == wScheduleV2Item_ACTIVE) {
    if (U(now) >= U(item->end.epoch))
      item->state = wScheduleV2Item_CALCULATING;
    else
      item->state = U(now) < U(item->start.epoch) ? wScheduleV2Item_UNACTIVE : wScheduleV2Item_ACTIVE;
  }
  if (item->state == wScheduleV2Item_CALCULATING) {
    wScheduleV2Item_Result result{};
    wScheduleV2Item_Process(item, now, &result);
    item->start = result.start;
    item->end = result.end;
    item->state = result.state;
  }
  if (item->state == before) return;
  if (before == wScheduleV2Item_UNACTIVE && item->state == wScheduleV2Item_ACTIVE)
    wScheduleV2Item_SetEvent(item, wScheduleV2Item_EVENT_ACTIVATED);
  else if (before == wScheduleV2Item_ACTIVE && item->state == wScheduleV2Item_UNACTIVE)
    wScheduleV2Item_SetEvent(item, wScheduleV2Item_EVENT_UNACTIVATED);
  else if (item->state == wScheduleV2Item_ENDED_STATE)
    wScheduleV2Item_SetEvent(item, wScheduleV2Item_EVENT_ENDED);
}

int wScheduleV2Item_SetEvent(wScheduleV2Item* item, int event)
{
  return item->schedule ? wScheduleV2_WriteEvent(item->schedule, item, event) : -1;
}

void wScheduleV2Item_Dispose(wScheduleV2Item* item)
{
  if (!item) return;
  delete item->once;
  delete item->week;
  delete item;
}
