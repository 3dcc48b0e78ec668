// The "ALARMS" session methods over arbitrary bodies, on the alarm service in a scratch folder
// without a point bus: the first byte picks the method, the rest is the JSON body, which is
// also a stored definition file and a block's dynamic definition. A known method always
// answers with data, any other gets -1 and none; every listed definition can then be read,
// written, signed, blocked and deleted or removed again.
#include <jansson.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "Libs/Alarms/AlarmDefinition.h"
#include "Libs/Alarms/Alarms.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/Folder.h"
#include "Libs/OwnerTrust/OwnerTrust_Authorize.h"
#include "Libs/StateMachineWorker.h"
#include "ScratchFolder.h"

namespace {

constexpr std::array<const char*, 9> kMethods = {"list",   "read",  "write",   "delete", "sign",
                                                 "unsign", "block", "unblock", "other"};

// The reply's code; aborts when a known method gives no data or another method gives some.
int Call(const char* method, json_t* body)
{
  ComMessage message{};
  ComMessage_Initialize(&message, 0, 16);
  ComMessage_SetMethodString(&message, method);
  json_t* reply = nullptr;
  const int code = Alarms_JSONMessageReceived(g_Alarms, &message, body, &reply, 0);
  ComMessage_Dispose(&message);
  const bool known = std::string_view(method) != "other";
  if (known != (reply != nullptr) || (!known && code != -1)) std::abort();
  json_decref(reply);
  return code;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size < 1) return 0;
  static const bool ready = [] {
    fuzz_support::EnterScratchFolder();
    // An unowned device with ownership's gate: ordinary requests are admitted.
    OwnerTrust_InstallGate();
    StateMachineWorker_Initialize();
    return true;
  }();
  (void)ready;
  Folder_RemoveAll(Alarms_FOLDER);
  Folder_Create(Alarms_FOLDER);
  json_error_t error;
  json_t* body = json_loadb(reinterpret_cast<const char*>(data + 1), size - 1, JSON_DECODE_ANY, &error);
  fuzz_support::PutFile("alarms/stored.alarm", data + 1, size - 1);
  if (Alarms_Initialize() != 0) std::abort();
  if (json_is_object(body)) {
    json_t* dynamic = json_deep_copy(body);
    json_object_set_new(dynamic, "dynamic", json_true());
    Alarms_CreateDefinition(dynamic);
    json_decref(dynamic);
  }
  Call(kMethods[data[0] % kMethods.size()], body);
  Alarms_Work(g_Alarms->task, 1000);

  std::vector<std::string> ids;
  for (LinkedListNode* node = g_Alarms->definitions.first; node; node = node->next)
    ids.emplace_back(static_cast<AlarmDefinition*>(node->item)->id);
  for (const std::string& id : ids) {
    json_t* request = json_pack("{s:s,s:s,s:i}", "id", id.c_str(), "title", "t", "delay", 5);
    for (const char* method : {"read", "write", "sign", "block", "unblock", "unsign"})
      Call(method, request);
    Alarms_SetState(id.c_str(), 1);
    Alarms_Work(g_Alarms->task, 7000);
    if (Call("delete", request) != 0 && Alarms_RemoveDefinition(id.c_str()) != 0) std::abort();
    json_decref(request);
  }
  if (g_Alarms->definitions.count != 0) std::abort();
  Alarms_Dispose();
  // The worker frees the disposed task at its next pass: within this input, so that each
  // input frees what it made (libFuzzer scans for leaks after any input that does not).
  const uint64_t later = 8000;
  StateMachineWorker_Work(&later);
  json_decref(body);
  return 0;
}
