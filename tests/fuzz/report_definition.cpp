// Report definition files over arbitrary JSON: loading either succeeds with a complete
// record or fails leaving the document to the caller.
#include "Libs/Report/ReportDefinition.h"

#include <jansson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  json_t* json = json_loadb(reinterpret_cast<const char*>(data), size, 0, nullptr);
  if (!json) return 0;
  ReportDefinition* record = nullptr;
  const int result = ReportDefinition_InitializePtr(json, &record);
  if (result == ReportDefinition_LOADED) {
    if (!record || record->sourceCount <= 0 || record->columnCount <= 0 || record->document != json) std::abort();
    if (record->periods < 1 || record->periods > ReportDefinition_MAX_PERIODS) std::abort();
    for (int i = 0; i < record->columnCount; ++i)
      if (!record->columns[i].expression) std::abort();
    json_incref(json);
    ReportDefinition_DisposePtr(&record);
  } else if (record || result > 0 || result < ReportDefinition_BAD_COLUMN) {
    std::abort();
  }
  json_decref(json);
  return 0;
}
