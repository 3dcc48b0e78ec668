#include "Libs/wScheduleV2/wScheduleV2.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "Libs/Folder.h"
#include "Libs/JSON/json_extend.h"
#include "Libs/Platform.h"
#include "Libs/VLog/VLog.h"
#include "Libs/wString.h"

const char* const wScheduleV2_EventStr[7] = {"unknown",         "itemAdded", "itemEdited", "itemActivated",
                                             "itemUnactivated", "itemEnded", "itemDeleted"};

namespace {

constexpr const char* kTag = "wScheduleV2";

bool StorableNumber(const json_value* object, const char* name, double* out)
{
  double number = 0.0;
  if (json_extend_getDblValueByName(object, name, &number) != JSON_EXTEND_OK || !wScheduleV2_Storable(number))
    return false;
  *out = number;
  return true;
}

}  // namespace

int wScheduleV2_Initialize(wSchedulesV2* collection, const char* uuidText, const char* name,
                           const wScheduleV2_OutputNames* outputNames, wScheduleV2** out)
{
  auto* schedule = new (std::nothrow) wScheduleV2{};
  if (!schedule) return wScheduleV2_NO_MEMORY;
  schedule->collection = collection;
  // Only a canonical text names a file: anything after a UUID never reaches a path.
  if (!uuidText || !uuid_Validate(uuidText) || uuid_Parse(&schedule->id, uuidText) != 0) uuid_Generate(&schedule->id);
  schedule->name = name && *name ? name : wScheduleV2_DEFAULT_NAME;
  schedule->secondsToStart = schedule->secondsToEnd = -1;
  for (int i = 0; i < wScheduleV2_OUTPUTS; ++i)
    wScheduleV2_CopyOutputName(schedule->outputs[i].name, outputNames ? (*outputNames)[i] : "");
  schedule->path = std::string(wScheduleV2_FOLDER) + "/" + schedule->id.text + ".json";

  wScheduleV2_RecoverFile(schedule);
  const int loaded = wScheduleV2_Load(schedule);
  if (loaded == wScheduleV2_MISSING || loaded == wScheduleV2_REPAIRED) {
    schedule->changed = 1;
    wScheduleV2_Save(schedule);
  } else if (loaded < 0) {
    wScheduleV2_Dispose(schedule);
    return wScheduleV2_REFUSED;
  }
  *out = schedule;
  return wScheduleV2_OK;
}

int wScheduleV2_Load(wScheduleV2* schedule)
{
  const std::string full = Platform_Path(Folder_GetFullPath(schedule->path.c_str()));
  struct stat info {};
  if (stat(full.c_str(), &info) != 0) return errno == ENOENT ? wScheduleV2_MISSING : wScheduleV2_UNREADABLE;
  if (!S_ISREG(info.st_mode)) return wScheduleV2_UNREADABLE;
  if (info.st_size == 0) return wScheduleV2_MISSING;
  wString text{};
  if (wString_Initialize(&text, 256) != 0) return wScheduleV2_NO_MEMORY;
  const int read = wString_ReadFromFile(&text, schedule->path.c_str(), wScheduleV2_READ_SECONDS);
  if (read != 0) {
    wString_Dispose(&text);
    return read == -2 ? wScheduleV2_MISSING : wScheduleV2_UNREADABLE;
  }
  json_settings settings{};
  char error[json_error_max] = {};
  json_value* json = json_parse_ex(&settings, text.text, text.length, error);
  wString_Dispose(&text);
  if (!json) {
    VLOG(VLOG_LEVEL_ERR, kTag, "JSON error: %s", error);
    return wScheduleV2_NOT_JSON;
  }
  // A document that is no object holds no schedule.
  const int rc = json->type == json_object ? wScheduleV2_Read(schedule, json, 1) : wScheduleV2_NOT_JSON;
  json_value_free(json);
  return rc;
}

int wScheduleV2_Read(wScheduleV2* schedule, const _json_value* json, uint8_t fromFile)
{
  uint32_t version = 0;
  json_extend_getUIntValueByName(json, "version", &version);
  if (version > wScheduleV2_VERSION) return wScheduleV2_NEWER;
  bool repaired = false;
  // The file's name is the schedule's identity: a different or missing "uuid" is rewritten.
  const char* text = nullptr;
  uuid stored{};
  if (json_extend_getStringValueByName(json, "uuid", &text) != JSON_EXTEND_OK || !uuid_Validate(text) ||
      uuid_Parse(&stored, text) != 0 || uuid_Compare(&stored, &schedule->id) != 0)
    repaired = true;
  const char* name = nullptr;
  if (json_extend_getStringValueByName(json, "name", &name) == JSON_EXTEND_OK) {
    if (schedule->name != name) {
      schedule->name = name;
      repaired = true;
    }
  } else {
    schedule->name = wScheduleV2_DEFAULT_NAME;
    repaired = true;
  }
  const json_value* outputs = nullptr;
  if (json_extend_getArrayByName(json, "outputs", &outputs) == JSON_EXTEND_OK && outputs) {
    for (wScheduleV2_Output& output : schedule->outputs)
      output = {};
    for (unsigned i = 0; i < outputs->u.array.length && i < wScheduleV2_OUTPUTS; ++i)
      if (outputs->u.array.values[i]->type == json_string)
        wScheduleV2_CopyOutputName(schedule->outputs[i].name, outputs->u.array.values[i]->u.string.ptr);
  }
  const json_value* items = nullptr;
  if (json_extend_getArrayByName(json, "items", &items) != JSON_EXTEND_OK || !items) return wScheduleV2_REPAIRED;
  bool refused = false;
  for (unsigned i = 0; i < items->u.array.length; ++i) {
    wScheduleV2Item* item = nullptr;
    const int rc = wScheduleV2_CreateItem(schedule, items->u.array.values[i], &item, fromFile);
    if (rc < 0)
      refused = true;
    else if (rc == wScheduleV2_EXISTS || item->changed)
      repaired = true;
  }
  if (refused) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Warning! Found errors in wScheduleV2 \"%s\"!", schedule->id.text);
    return wScheduleV2_REPAIRED;
  }
  return repaired ? wScheduleV2_REPAIRED : wScheduleV2_OK;
}

int wScheduleV2_GetData(const wScheduleV2* schedule, uint8_t withItems, std::string& text)
{
  char number[64];
  std::snprintf(number, sizeof number, "{\"version\":%u,\"uuid\":", wScheduleV2_VERSION);
  text += number;
  wScheduleV2_AppendQuoted(text, schedule->id.text);
  text += ",\"name\":";
  wScheduleV2_AppendQuoted(text, schedule->name.c_str());
  text += ",\"value\":{\"enabled\":";
  text += schedule->valueEnabled ? "true" : "false";
  text += ",\"unit\":";
  wScheduleV2_AppendQuoted(text, schedule->valueUnit.c_str());
  text += ",\"max\":";
  wScheduleV2_AppendFixed(text, schedule->valueMax);
  text += ",\"min\":";
  wScheduleV2_AppendFixed(text, schedule->valueMin);
  text += '}';
  text += ",\"outputs\":[";
  for (int i = 0; i < wScheduleV2_OUTPUTS; ++i) {
    if (i) text += ',';
    wScheduleV2_AppendQuoted(text, schedule->outputs[i].name);
  }
  text += ']';
  if (withItems) {
    text += ",\"items\":[";
    for (size_t i = 0; i < schedule->items.size(); ++i) {
      if (i) text += ',';
      wScheduleV2Item_Write(schedule->items[i], text);
    }
    text += ']';
  }
  text += '}';
  return 0;
}

int wScheduleV2_SetData(wScheduleV2* schedule, const _json_value* json)
{
  uint32_t version = 0;
  json_extend_getUIntValueByName(json, "version", &version);
  if (version != wScheduleV2_VERSION) return wScheduleV2_REFUSED;
  bool changed = false;
  const char* name = nullptr;
  if (json_extend_getStringValueByName(json, "name", &name) == JSON_EXTEND_OK && schedule->name != name) {
    schedule->name = name;
    changed = true;
  }
  const json_value* value = nullptr;
  if (json_extend_getNodeByName(json, "value", &value) == JSON_EXTEND_OK && value && value->type == json_object) {
    uint8_t enabled = 0;
    if (json_extend_getBoolValueByName(value, "enabled", &enabled) == JSON_EXTEND_OK &&
        enabled != schedule->valueEnabled) {
      schedule->valueEnabled = enabled;
      changed = true;
    }
    const char* unit = nullptr;
    if (json_extend_getStringValueByName(value, "unit", &unit) == JSON_EXTEND_OK && schedule->valueUnit != unit) {
      schedule->valueUnit = unit;
      changed = true;
    }
    // Numbers the file could not hold are left out.
    double number = 0.0;
    if (StorableNumber(value, "max", &number) && number != schedule->valueMax) {
      schedule->valueMax = number;
      changed = true;
    }
    if (StorableNumber(value, "min", &number) && number != schedule->valueMin) {
      schedule->valueMin = number;
      changed = true;
    }
  }
  if (!changed) return wScheduleV2_UNCHANGED;
  schedule->changed = 1;
  return wScheduleV2_Save(schedule) == wScheduleV2_OK ? wScheduleV2_OK : wScheduleV2_WRITE_FAILED;
}

void wScheduleV2_SetOutputName(wScheduleV2* schedule, const char* name, uint8_t value)
{
  for (wScheduleV2_Output& output : schedule->outputs)
    if (!name || std::strcmp(output.name, name) == 0) output.active = value;
}

void wScheduleV2_Work(wScheduleV2* schedule, uint64_t monotonicMS)
{
  if (schedule->nextWork == 0) {
    schedule->nextWork = monotonicMS + wScheduleV2_WORK_INTERVAL_MS;
    return;
  }
  if (monotonicMS < schedule->nextWork) return;
  if (schedule->disabled) {
    schedule->hasCurrent = schedule->active = 0;
    schedule->current = nullptr;
    schedule->secondsToStart = schedule->secondsToEnd = -1;
    return;
  }
  schedule->nextWork = monotonicMS + wScheduleV2_WORK_INTERVAL_MS;
  const int64_t now = Platform_WallClockMS() / 1000;
  wScheduleV2_SetOutputName(schedule, nullptr, 0);
  schedule->current = nullptr;
  for (size_t i = 0; i < schedule->items.size();) {
    wScheduleV2Item* item = schedule->items[i];
    wScheduleV2Item_Work(item, now, monotonicMS);
    if (item->changed) schedule->changed = 1;
    if (item->state == wScheduleV2Item_ENDED_STATE) {
      schedule->items.erase(schedule->items.begin() + static_cast<std::ptrdiff_t>(i));
      schedule->changed = 1;
      wScheduleV2Item_Dispose(item);
      continue;
    }
    if ((item->state == wScheduleV2Item_UNACTIVE || item->state == wScheduleV2Item_ACTIVE) &&
        (!schedule->current ||
         static_cast<uint64_t>(item->start.epoch) < static_cast<uint64_t>(schedule->current->start.epoch)))
      schedule->current = item;
    if (item->state == wScheduleV2Item_ACTIVE)
      for (const wScheduleV2_Output& output : item->outputs)
        wScheduleV2_SetOutputName(schedule, output.name, 1);
    ++i;
  }
  schedule->outputMask = 0;
  for (int i = 0; i < wScheduleV2_OUTPUTS; ++i)
    if (schedule->outputs[i].active) schedule->outputMask |= static_cast<uint8_t>(1u << i);
  if (const wScheduleV2Item* current = schedule->current) {
    const uint64_t at = static_cast<uint64_t>(now);
    const uint64_t start = static_cast<uint64_t>(current->start.epoch), end = static_cast<uint64_t>(current->end.epoch);
    schedule->hasCurrent = 1;
    if (at < start) {
      schedule->secondsToStart = static_cast<int64_t>(start - at);
      schedule->active = 0;
    } else {
      schedule->active = 1;
      schedule->secondsToStart = 0;
    }
    if (at < end) {
      schedule->secondsToEnd = static_cast<int64_t>(end - at);
    } else {
      schedule->active = 0;
      schedule->secondsToEnd = 0;
    }
  } else {
    schedule->hasCurrent = schedule->active = 0;
    schedule->secondsToStart = schedule->secondsToEnd = -1;
  }
  if (schedule->changed) wScheduleV2_Save(schedule);
}

int wScheduleV2_CreateItem(wScheduleV2* schedule, const _json_value* json, wScheduleV2Item** out, uint8_t fromFile)
{
  const char* text = nullptr;
  wScheduleV2Item* existing = nullptr;
  if (json_extend_getStringValueByName(json, "uuid", &text) == JSON_EXTEND_OK &&
      wScheduleV2_GetItem(schedule, text, &existing) == wScheduleV2_OK) {
    *out = existing;
    return wScheduleV2_EXISTS;
  }
  wScheduleV2Item* item = nullptr;
  if (wScheduleV2Item_Initialize(schedule, json, &item) < 0) return wScheduleV2_ITEM_REFUSED;
  wScheduleV2_AppendItem(schedule, item, fromFile);
  *out = item;
  return wScheduleV2_OK;
}

int wScheduleV2_AppendItem(wScheduleV2* schedule, wScheduleV2Item* item, uint8_t fromFile)
{
  item->schedule = schedule;
  schedule->items.push_back(item);
  if (!fromFile) item->changed = schedule->changed = 1;
  return 0;
}

int wScheduleV2_RemoveItem(wScheduleV2* schedule, wScheduleV2Item* item, uint8_t fromFile)
{
  schedule->hasCurrent = schedule->active = 0;
  schedule->current = nullptr;
  schedule->secondsToStart = schedule->secondsToEnd = -1;
  std::erase(schedule->items, item);
  if (!fromFile) schedule->changed = 1;
  return 0;
}

int wScheduleV2_GetItem(wScheduleV2* schedule, const char* uuidText, wScheduleV2Item** out)
{
  if (!uuidText) return wScheduleV2_NOT_FOUND;
  // Ids are written in lower case, so one that differs only in case is the same item.
  for (wScheduleV2Item* item : schedule->items)
    if (strcasecmp(item->id.text, uuidText) == 0) {
      *out = item;
      return wScheduleV2_OK;
    }
  return wScheduleV2_NOT_FOUND;
}

int wScheduleV2_WriteEvent(wScheduleV2* schedule, const wScheduleV2Item* item, int event)
{
  wString line{};
  if (wString_Initialize(&line, 96) != 0) return -1;
  const int index = event >= 0 && event < 7 ? event : 0;
  wString_sprintf(&line, "%i,%u,%s,%s\r\n", 1, static_cast<unsigned>(Platform_WallClockMS() / 1000),
                  wScheduleV2_EventStr[index], item ? item->id.text : "NULL");
  const std::string path = std::string(wScheduleV2_FOLDER) + "/" + schedule->id.text + ".events";
  const int rc = wString_AppendToFile(&line, path.c_str(), wScheduleV2_WRITE_SECONDS);
  wString_Dispose(&line);
  return rc;
}

void wScheduleV2_Dispose(wScheduleV2* schedule)
{
  if (!schedule) return;
  for (wScheduleV2Item* item : schedule->items)
    wScheduleV2Item_Dispose(item);
  delete schedule;
}
