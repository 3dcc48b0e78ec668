// The report service's methods over arbitrary JSON bodies: every request gets a reply, and
// nothing a request names reaches outside the reports folder.
#include "Libs/Communication/ComMessage.h"
#include "Libs/Report/ReportEngine.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "ScratchFolder.h"

#include <jansson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  fuzz_support::EnterScratchFolder();
  json_t* body = json_loadb(reinterpret_cast<const char*>(data), size, JSON_DECODE_ANY, nullptr);
  ReportEngine* engine = nullptr;
  if (ReportEngine_Initialize(&engine) != 0) std::abort();
  ComMessage message{};
  ComMessage_Initialize(&message, ComMessage_Type_Request, 0);
  json_t* reply = nullptr;
  const int result = ReportEngine_HandleMessage(engine, &message, body, &reply);
  if (!reply || result < ReportEngine_UNKNOWN_METHOD || result > 0) std::abort();
  // A second request over what the first one left.
  json_t* list = nullptr;
  json_t* request = json_pack("{s:s, s:b}", "method", "list", "definitions", 1);
  if (ReportEngine_HandleMessage(engine, &message, request, &list) != 0 || !json_is_array(list)) std::abort();
  json_decref(request);
  json_decref(list);
  json_decref(reply);
  json_decref(body);
  ComMessage_Dispose(&message);
  ReportEngine_Dispose(engine);
  TimeSeriesRegistry_Dispose();
  return 0;
}
