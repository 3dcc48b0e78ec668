// Metric definition files over arbitrary JSON: loading either succeeds with a complete
// record or fails leaving the document to the caller.
#include "Libs/Metrics/MetricsDefinition.h"

#include <jansson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  json_t* json = json_loadb(reinterpret_cast<const char*>(data), size, 0, nullptr);
  if (!json) return 0;
  MetricsDefinition* record = nullptr;
  const int result = MetricsDefinition_InitializePtr(json, &record);
  if (result == MetricsDefinition_LOADED) {
    if (!record || !record->expression || record->sourceCount <= 0 || record->document != json) std::abort();
    if (record->interval.kind == CalendarInterval_FIXED && record->interval.interval == 0) std::abort();
    json_incref(json);
    char name[MetricsDefinition_POINT_NAME_SIZE];
    MetricsDefinition_LivePointName(record, name, sizeof(name));
    MetricsDefinition_DisposePtr(&record);
  } else if (record || result > 0 || result < MetricsDefinition_BAD_EXPRESSION) {
    std::abort();
  }
  json_decref(json);
  return 0;
}
