#include "ScheduleTestSupport.h"

#include <json-parser/json.h>

#include <cstring>

namespace schedule_test {

namespace {

json_value* Parse(const char* text)
{
  json_settings settings{};
  char error[json_error_max] = {};
  return json_parse_ex(&settings, text, std::strlen(text), error);
}

}  // namespace

int ItemFrom(const char* text, wScheduleV2Item** out)
{
  json_value* json = Parse(text);
  if (!json) return -100;
  const int rc = wScheduleV2Item_Initialize(nullptr, json, out);
  json_value_free(json);
  return rc;
}

int ReadResult(const char* text)
{
  json_value* json = Parse(text);
  if (!json) return -100;
  wScheduleV2Item item{};
  const int rc = wScheduleV2Item_Read(&item, json);
  json_value_free(json);
  delete item.once;
  delete item.week;
  return rc;
}

int SetDataFrom(wScheduleV2* schedule, const char* text)
{
  json_value* json = Parse(text);
  if (!json) return -100;
  const int rc = wScheduleV2_SetData(schedule, json);
  json_value_free(json);
  return rc;
}

}  // namespace schedule_test
