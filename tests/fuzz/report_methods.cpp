// The report service's methods over arbitrary JSON bodies: every request gets a reply, and
// nothing a request names reaches outside the reports folder. The engine starts once with one
// definition (the id the seeds ask for), so that a request may find one to get, update or
// delete. An input that changed the folder has what it stored loaded by a new engine; then the
// folder is emptied, the definition's file put back and a new engine loads it.
#include "Libs/Communication/ComMessage.h"
#include "Libs/Report/ReportDefinition.h"
#include "Libs/Report/ReportEngine.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "ScratchFolder.h"

#include <jansson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

constexpr const char* kDefinition =
    R"json({"method": "create", "id": "3c1d7a52-9e84-4b6f-a0d2-5e8f1b7c9a30", "name": "R",
 "sources": [{"id": "t", "ts": "6a2f0c1e-3b4d-4e5f-8a9b-0c1d2e3f4a5b"}], "columns": [{"expression": "count(t)"}]})json";

// ReportDefinition_OUTPUT_FOLDER inside ReportEngine_FOLDER: emptied, not made again.
constexpr const char* kOutput = "output";

json_t* Handle(ReportEngine* engine, json_t* body, int* result)
{
  ComMessage message{};
  ComMessage_Initialize(&message, ComMessage_Type_Request, 0);
  json_t* reply = nullptr;
  *result = ReportEngine_HandleMessage(engine, &message, body, &reply);
  ComMessage_Dispose(&message);
  return reply;
}

// The folder as the engine left it after creating the one definition.
fuzz_support::FolderFiles& Made()
{
  static fuzz_support::FolderFiles s_made;
  return s_made;
}

// The engine on a folder that holds the one definition: made through "create" the first time,
// after that put back as that left it and loaded.
ReportEngine* Start()
{
  fuzz_support::EmptyFolder(ReportDefinition_OUTPUT_FOLDER);
  fuzz_support::EmptyFolder(ReportEngine_FOLDER, {kOutput});
  for (const auto& [path, bytes] : Made())
    if (path.back() != '/')
      fuzz_support::PutFile((std::string(ReportEngine_FOLDER) + "/" + path).c_str(),
                            reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  ReportEngine* engine = nullptr;
  if (ReportEngine_Initialize(&engine) != 0) std::abort();
  if (Made().empty()) {
    json_t* create = json_loads(kDefinition, 0, nullptr);
    int result = 0;
    json_decref(Handle(engine, create, &result));
    json_decref(create);
    if (result != 0) std::abort();
    Made() = fuzz_support::ReadFolder(ReportEngine_FOLDER);
  }
  if (engine->definitions.size() != 1) std::abort();
  return engine;
}

void Stop(ReportEngine* engine)
{
  ReportEngine_Dispose(engine);
  TimeSeriesRegistry_Dispose();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static ReportEngine* s_engine = [] {
    fuzz_support::EnterScratchFolder();
    return Start();
  }();
  static ReportDefinition* s_definition = s_engine->definitions[0];

  json_t* body = json_loadb(reinterpret_cast<const char*>(data), size, JSON_DECODE_ANY, nullptr);
  int result = 0;
  json_t* reply = Handle(s_engine, body, &result);
  if (!reply || result < ReportEngine_UNKNOWN_METHOD || result > 0) std::abort();
  // A second request over what the first one left.
  json_t* request = json_pack("{s:s, s:b}", "method", "list", "definitions", 1);
  json_t* list = Handle(s_engine, request, &result);
  if (result != 0 || !json_is_array(list)) std::abort();
  json_decref(request);
  json_decref(list);
  json_decref(reply);
  json_decref(body);

  if (s_engine->definitions.size() == 1 && s_engine->definitions[0] == s_definition &&
      fuzz_support::ReadFolder(ReportEngine_FOLDER) == Made())
    return 0;
  // What the input stored, as a restarted service loads it.
  Stop(s_engine);
  ReportEngine* loaded = nullptr;
  if (ReportEngine_Initialize(&loaded) != 0) std::abort();
  Stop(loaded);
  s_engine = Start();
  s_definition = s_engine->definitions[0];
  return 0;
}
