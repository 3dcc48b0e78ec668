// The service registry: declared services, the task "Services" and the "Services" session.
#include "Libs/Services/Services.h"

#include <cstring>

#include "Libs/Communication/ComMessage.h"
#include "Libs/Communication/ComValue.h"
#include "Libs/Folder.h"
#include "Libs/Gate.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/wCom/wComSession.h"
#include "core/VornCore.h"

Services* g_Services = nullptr;

namespace {

constexpr const char* kTag = "Services";

// Every service not marked removed, in registration order. Removal during the walk only
// marks (Services_Unregister), so the next node is always still there.
template <typename Fn>
void ForEach(Fn fn)
{
  if (!g_Services) return;
  for (LinkedListNode* node = LinkedList_GetFirstNode(&g_Services->services); node; node = node->next) {
    auto* service = static_cast<Service*>(node->item);
    if (!service->removed) fn(service);
  }
}

void Remove(Service* service)
{
  LinkedList_Remove(&g_Services->services, service);
  Service_DisposePtr(&service);
}

json_t* EnabledReply(const Service* service)
{
  return json_pack("{s:s, s:b}", "id", service->identity.text, "enabled", service->enabled ? 1 : 0);
}

}  // namespace

int Services_InitializeGlobal()
{
  if (g_Services) return 1;
  auto* registry = static_cast<Services*>(WAllocator_Alloc(sizeof(Services)));
  if (!registry) return -1;
  std::memset(registry, 0, sizeof *registry);
  LinkedList_Initialize(&registry->services);
  Folder_Create(Services_APPS_FOLDER);
  registry->task = StateMachineWorker_CreateTask(registry, Services_Work, "Services", nullptr);
  if (!registry->task) {
    WAllocator_Free(registry);
    return -2;
  }
  g_Services = registry;
  ComValue channel{};
  ComValue_Parse(Services_SESSION_CHANNEL, &channel);
  if (VornCore_SpawnSession(&channel, Services_SESSION_TYPE, &registry->session) == 0) {
    registry->session->user = registry;
    registry->session->jsonHandler = Services_JSONMessageReceived;
  } else {
    registry->session = nullptr;
  }
  return 0;
}

int Services_Register(const char* uuidText, const char* name, const char* icon, uint8_t enabled, void* module)
{
  Service* service = nullptr;
  const int result = Service_InitializePtr(uuidText, name, icon, enabled, &service);
  if (result != 0 || !g_Services) {
    VLOG(VLOG_LEVEL_ERR, kTag, "{Services} Services_Register: Failed to initialize Service. Errorocode: %i",
         result ? result : -1);
    if (service) Service_DisposePtr(&service);
    return -1;
  }
  LinkedList_AddLast(&g_Services->services, service);
  service->registryTask = g_Services->task;
  if (module) *static_cast<Service**>(module) = service;
  // Started by the registry's next pass.
  StateMachineWorker_ResumeTask(g_Services->task);
  return 0;
}

int Services_Get(const char* uuidText, Service** out)
{
  int found = 1;
  ForEach([&](Service* service) {
    if (found && uuidText && std::strcmp(service->identity.text, uuidText) == 0) {
      *out = service;
      found = 0;
    }
  });
  return found;
}

LinkedList* Services_GetList() { return g_Services ? &g_Services->services : nullptr; }

int Services_Unregister(Service* service)
{
  if (!g_Services || !service) return 0;
  if (g_Services->tearingDown) {
    // The teardown frees the record later; the module behind it may be gone by then (one
    // service's stop disposes others), so the record no longer calls into it.
    service->context = nullptr;
    service->start = nullptr;
    service->configure = nullptr;
    service->received = nullptr;
    service->work = nullptr;
    service->stop = nullptr;
    service->due = nullptr;
    return 0;
  }
  if (g_Services->working)
    service->removed = 1;
  else
    Remove(service);
  return 0;
}

void Services_DisposeGlobal()
{
  if (!g_Services) return;
  g_Services->tearingDown = 1;
  for (LinkedListNode* node = LinkedList_GetFirstNode(&g_Services->services); node; node = node->next) {
    auto* service = static_cast<Service*>(node->item);
    service->registryTask = nullptr;
    Service_DisposePtr(&service);
  }
  LinkedList_Clear(&g_Services->services);
  if (g_Services->session) VornCore_UnSpawnSession(g_Services->session);
  if (g_Services->task) StateMachineWorker_DeleteTask(g_Services->task);
  WAllocator_Free(g_Services);
  g_Services = nullptr;
}

void Services_Work(StateMachineTask* task, uint64_t)
{
  g_Services->working = 1;
  ForEach([](Service* service) { Service_Work(service); });
  g_Services->working = 0;
  // The services unregistered meanwhile leave now.
  for (LinkedListNode* node = LinkedList_GetFirstNode(&g_Services->services); node;) {
    auto* service = static_cast<Service*>(node->item);
    node = node->next;
    if (service->removed) Remove(service);
  }
  // A failed start or stop is tried again a period later; otherwise the pass has nothing to do
  // until a service is registered.
  bool retry = false;
  ForEach([&](Service* service) { retry = retry || service->enabled != service->started; });
  StateMachineWorker_SuspendTask(task, retry ? Services_PERIOD_MS : 0);
}

int Services_JSONMessageReceived(void*, ComMessage* message, json_t* body, json_t** reply, uint64_t)
{
  // Every service session takes only encrypted requests, this one too.
  if (!message || !(message->cryptography.RSA_Decrypted || message->cryptography.AES_Decrypted)) return -1;
  if (Gate_AuthorizeMessage(message, Gate_Scope_USER) != 1) return -403;
  if (message->method.type != ComValue_Type_STRING) return 0;
  const char* method = reinterpret_cast<const char*>(message->method.data);
  if (std::strcmp(method, "Discover") == 0) {
    *reply = json_object();
    return 0;
  }
  if (std::strcmp(method, "list") == 0) {
    json_t* list = json_array();
    ForEach([&](Service* service) {
      json_array_append_new(list, json_pack("{s:s, s:s, s:s, s:b}", "id", service->identity.text, "name", service->name,
                                            "icon", service->icon, "enabled", service->enabled ? 1 : 0));
    });
    *reply = list;
    return 0;
  }
  const bool enable = std::strcmp(method, "enable") == 0;
  if (!enable && std::strcmp(method, "disable") != 0) {
    // Answered, as the core session answers: code 0 without data would send nothing at all.
    *reply = json_string(Services_UNKNOWN_METHOD);
    return -1;
  }
  const char* id = json_string_value(json_object_get(body, "id"));
  if (!id) return -1;
  Service* service = nullptr;
  if (Services_Get(id, &service) != 0) return -2;
  if (service->ownerOnly && Gate_AuthorizeMessage(message, Gate_Scope_OWNER) != 1) return -403;
  const int result = enable ? Service_Enable(service) : Service_Disable(service);
  if (result != 0) {
    if (enable)
      VLOG(VLOG_LEVEL_ERR, kTag, "{Services} Failed to enable service %s! Errorcode: %i", id, result);
    else
      VLOG(VLOG_LEVEL_ERR, kTag, "{Services} Failed to disable service %s! Errorcode: %i", id, result);
    return -3;
  }
  *reply = EnabledReply(service);
  return 0;
}
