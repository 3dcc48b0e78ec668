// Alarm definition files and "write" bodies: whatever builds gives a full form that builds
// again into the same form; an update with the same text and an evaluation without a point
// bus never fail.
#include <jansson.h>

#include <cstdint>
#include <cstdlib>

#include "Libs/Alarms/AlarmDefinition.h"
#include "Libs/Alarms/Alarms.h"

namespace {

json_t* FullForm(json_t* json)
{
  AlarmDefinition* definition = nullptr;
  if (AlarmDefinition_Create(json, &definition) != 0) return nullptr;
  json_t* full = AlarmDefinition_ToJSON(definition);
  AlarmDefinition_Dispose(definition);
  return full;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  json_error_t error;
  json_t* json = json_loadb(reinterpret_cast<const char*>(data), size, 0, &error);
  if (!json) return 0;
  Alarms_IsSafeId(json_string_value(json_object_get(json, "id")));
  json_t* first = FullForm(json);
  if (first) {
    json_t* second = FullForm(first);
    json_t* third = second ? FullForm(second) : nullptr;
    if (!second || !third || !json_equal(second, third)) std::abort();
    json_decref(second);
    json_decref(third);
  }
  AlarmDefinition* definition = nullptr;
  if (AlarmDefinition_Create(first ? first : json, &definition) == 0) {
    AlarmDefinition_UpdateFromJSON(definition, json);
    AlarmDefinition_Evaluate(definition, 1000);
    AlarmDefinition_Evaluate(definition, 1000 + definition->evalInterval);
    AlarmDefinition_Dispose(definition);
  }
  json_decref(first);
  json_decref(json);
  return 0;
}
