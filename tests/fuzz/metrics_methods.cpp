// The metrics service's methods over arbitrary JSON bodies: every request gets a reply, and
// nothing a request names reaches outside the metrics folder.
#include "Libs/Communication/ComMessage.h"
#include "Libs/Metrics/MetricsDefinition.h"
#include "Libs/Metrics/MetricsEngine.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "ScratchFolder.h"

#include <jansson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

namespace {

// The engine is started once, in an empty folder.
MetricsEngine* Engine()
{
  static MetricsEngine* const s_engine = [] {
    fuzz_support::EnterScratchFolder();
    TimeSeriesRegistry_Initialize();
    MetricsEngine* engine = nullptr;
    if (MetricsEngine_Initialize(&engine) != 0) std::abort();
    return engine;
  }();
  return s_engine;
}

// After each input: no definitions and no files, as at the start.
void Reset(MetricsEngine* engine)
{
  for (MetricsDefinition*& definition : engine->definitions)
    MetricsDefinition_DisposePtr(&definition);
  engine->definitions.clear();
  engine->definitions.shrink_to_fit();
  engine->startIndex = 0;
  std::error_code ignored;
  for (const char* folder : {MetricsEngine_FOLDER, "TS"}) {
    std::filesystem::remove_all(folder, ignored);
    std::filesystem::create_directory(folder, ignored);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  MetricsEngine* engine = Engine();
  json_t* body = json_loadb(reinterpret_cast<const char*>(data), size, JSON_DECODE_ANY, nullptr);
  ComMessage message{};
  ComMessage_Initialize(&message, ComMessage_Type_Request, 0);
  json_t* reply = nullptr;
  const int result = MetricsEngine_HandleMessage(engine, &message, body, &reply);
  if (!reply || result < MetricsEngine_UNKNOWN_METHOD || result > 0) std::abort();
  // A second request over what the first one left.
  json_t* list = nullptr;
  json_t* request = json_pack("{s:s, s:b}", "method", "list", "definitions", 1);
  if (MetricsEngine_HandleMessage(engine, &message, request, &list) != 0 || !json_is_array(list)) std::abort();
  json_decref(request);
  json_decref(list);
  json_decref(reply);
  json_decref(body);
  ComMessage_Dispose(&message);
  Reset(engine);
  return 0;
}
