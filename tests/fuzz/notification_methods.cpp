// The notification methods over arbitrary bodies, on an engine without a point bus in a
// scratch folder: the first byte picks the method, the rest is the JSON body. Every reply is
// a JSON value, and what "create" accepts lists and deletes again.
// Also a definition document read from "notifications" at start.
#include <jansson.h>

#include <array>
#include <cstdint>
#include <cstdlib>

#include "Libs/Communication/ComMessage.h"
#include "Libs/Folder.h"
#include "Libs/Notification/NotificationDefinition.h"
#include "Libs/Notification/NotificationEngine.h"
#include "ScratchFolder.h"

namespace {

constexpr std::array<const char*, 6> kMethods = {"list", "get", "create", "update", "delete", "other"};

json_t* Call(NotificationEngine* engine, const char* method, json_t* body, int* result)
{
  ComMessage message{};
  ComMessage_Initialize(&message, 0, 16);
  ComMessage_SetMethodString(&message, method);
  json_t* reply = nullptr;
  *result = NotificationEngine_HandleMessage(engine, &message, body, &reply);
  ComMessage_Dispose(&message);
  if (!reply) std::abort();
  return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size < 1) return 0;
  fuzz_support::EnterScratchFolder();
  Folder_RemoveAll(NotificationDefinition_FOLDER);
  json_error_t error;
  json_t* body = json_loadb(reinterpret_cast<const char*>(data + 1), size - 1, JSON_DECODE_ANY, &error);
  if (body) {
    // The same text as a stored definition file.
    Folder_Create(NotificationDefinition_FOLDER);
    fuzz_support::PutFile("notifications/stored.json", data + 1, size - 1);
  }
  NotificationEngine* engine = nullptr;
  if (NotificationEngine_Initialize(&engine) != 0) std::abort();
  int result = 0;
  json_decref(Call(engine, kMethods[data[0] % kMethods.size()], body, &result));
  json_t* list = Call(engine, "list", nullptr, &result);
  size_t i;
  json_t* summary;
  json_array_foreach(list, i, summary)
  {
    json_t* request = json_pack("{s:O}", "id", json_object_get(summary, "id"));
    json_decref(Call(engine, "get", request, &result));
    json_decref(Call(engine, "delete", request, &result));
    json_decref(request);
  }
  json_decref(list);
  NotificationEngine_Work(engine, 0);
  NotificationEngine_Dispose(engine);
  json_decref(body);
  return 0;
}
