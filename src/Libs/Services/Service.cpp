// One declared service: its stored configuration, start and stop, its task and its session.
#include "Libs/Services/Service.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Libs/Communication/ComMessage.h"
#include "Libs/Communication/ComValue.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/JSON/JSON.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/wCom/wComSession.h"
#include "Libs/Gate.h"
#include "Libs/Platform.h"
#include "Libs/RealConvert.h"
#include "core/VornCore.h"

namespace {

constexpr const char* kTag = "Service";
// The reason "write_config" gives for a service that keeps no settings of its own.
constexpr const char* kNoSettings =
    "the service keeps no settings of its own: the controller's (\"location\", \"area\", \"timezone\") are "
    "written with the core's \"Write\"";

std::string FolderPath(const Service* service) { return std::string("apps/") + service->identity.text; }

std::string ConfigPath(const Service* service) { return FolderPath(service) + "/config.json"; }

json_t* FreshConfig(uint8_t enabled)
{
  return json_pack("{s:i, s:b, s:o}", "version", Service_CONFIG_VERSION, "enabled", enabled ? 1 : 0, "app",
                   json_object());
}

// Compact text of a JSON value (freed by the caller), or none.
char* Dump(const json_t* value) { return value ? json_dumps(value, JSON_COMPACT | JSON_ENCODE_ANY) : nullptr; }

void CloseSession(Service* service)
{
  if (service->session) {
    VornCore_UnSpawnSession(service->session);
    service->session = nullptr;
  }
}

void DeleteTask(Service* service)
{
  if (service->task) {
    StateMachineWorker_DeleteTask(service->task);
    service->task = nullptr;
  }
}

void CopyCut(char* destination, const char* source, int maximum)
{
  const size_t n = source ? strnlen(source, size_t(maximum)) : 0;
  std::memcpy(destination, source ? source : "", n);
  destination[n] = '\0';
}

}  // namespace

int Service_Initialize(Service* service, const char* uuidText, const char* name, const char* icon, uint8_t enabled)
{
  std::memset(service, 0, sizeof *service);
  if (!uuidText || !uuid_Validate(uuidText) || uuid_Parse(&service->identity, uuidText) != 0) return -1;
  CopyCut(service->name, name, Service_NAME_MAX);
  CopyCut(service->icon, icon, Service_ICON_MAX);

  const std::string folder = FolderPath(service);
  Folder_CreateRecursive(folder.c_str());
  const int created = Folder_Exists(folder.c_str()) ? 0 : -1;
  if (created < 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Service_Initialize(%s): Failed to create folder > Errorcode = %i",
         service->identity.text, created);
    return -2;
  }
  service->enabled = enabled ? 1 : 0;

  const int loaded = Service_LoadConfig(service);
  if (loaded == 1) {
    // Only "enabled" was unusable: the registration default is written, "app" is kept.
    json_object_set_new(service->configuration, "enabled", json_boolean(service->enabled));
    if (const int saved = Service_SaveConfig(service, 0); saved != 0) {
      VLOG(VLOG_LEVEL_ERR, kTag, "Service_Initialize(%s): Failed to save config.json > Errorcode = %i",
           service->identity.text, saved);
      return -2;
    }
  } else if (loaded != 0) {
    service->enabled = enabled ? 1 : 0;
    if (const int saved = Service_SaveConfig(service, 1); saved != 0) {
      VLOG(VLOG_LEVEL_ERR, kTag, "Service_Initialize(%s): Failed to save config.json > Errorcode = %i",
           service->identity.text, saved);
      return -2;
    }
  }

  ComValue channel{};
  const std::string channelText = std::string("UUID(") + service->identity.text + ")";
  ComValue_Parse(channelText.c_str(), &channel);
  const int spawned = VornCore_SpawnSession(&channel, Service_SESSION_TYPE, &service->session);
  if (spawned != 0) {
    service->session = nullptr;
    VLOG(VLOG_LEVEL_ERR, kTag, "Service_Initialize(%s): Failed to spawn session > Errorcode = %i",
         service->identity.text, spawned);
  } else {
    service->session->user = service;
    service->session->jsonHandler = Service_MessageReceived;
  }
  return 0;
}

int Service_InitializePtr(const char* uuidText, const char* name, const char* icon, uint8_t enabled, Service** out)
{
  auto* service = static_cast<Service*>(WAllocator_Alloc(sizeof(Service)));
  if (!service) return -1;
  const int result = Service_Initialize(service, uuidText, name, icon, enabled);
  if (result != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Service_InitializePtr: Failed to initialize Service. Errorocode: %i", result);
    if (service->configuration) json_decref(service->configuration);
    WAllocator_Free(service);
    return -2;
  }
  *out = service;
  return 0;
}

int Service_LoadConfig(Service* service)
{
  if (service->configuration) {
    json_decref(service->configuration);
    service->configuration = nullptr;
  }
  const std::string path = ConfigPath(service);
  File_RecoverTmp(path.c_str(), JSON_IsObjectText);
  json_error_t error{};
  json_t* document = json_load_file(Platform_Path(Folder_GetFullPath(path.c_str())).c_str(), 0, &error);
  if (!json_is_object(document)) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Service_LoadConfig(%s): Failed to load config.json > %s", service->identity.text,
         document ? "not a JSON object" : error.text);
    json_decref(document);
    return -1;
  }
  const json_t* version = json_object_get(document, "version");
  const int64_t number = json_is_integer(version) ? json_integer_value(version)
                         : json_is_real(version)  ? RealConvert_ToInt64(json_real_value(version))
                                                  : Service_CONFIG_VERSION;
  if (number != Service_CONFIG_VERSION) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Service_LoadConfig(%s): Unknown version > %i", service->identity.text,
         static_cast<int>(number));
    json_decref(document);
    return -2;
  }
  if (!json_is_object(json_object_get(document, "app"))) json_object_set_new(document, "app", json_object());
  service->configuration = document;
  const json_t* enabled = json_object_get(document, "enabled");
  if (json_is_boolean(enabled))
    service->enabled = json_is_true(enabled) ? 1 : 0;
  else if (json_is_number(enabled))
    service->enabled = json_number_value(enabled) > 0 ? 1 : 0;
  else
    return 1;
  return 0;
}

int Service_SaveConfig(Service* service, uint8_t reset)
{
  if (reset || !service->configuration) {
    if (service->configuration) json_decref(service->configuration);
    service->configuration = FreshConfig(service->enabled);
  }
  // Keys in the order "version", "enabled", "app", then whatever else the file held.
  json_t* ordered = json_object();
  for (const char* key : {"version", "enabled", "app"})
    if (json_t* value = json_object_get(service->configuration, key)) json_object_set(ordered, key, value);
  json_object_update_missing(ordered, service->configuration);
  char* text = json_dumps(ordered, JSON_INDENT(1) | JSON_PRESERVE_ORDER);
  json_decref(ordered);
  int result = -1;
  if (text) {
    result = service->configFileMode
                 ? File_WriteAtomicTmpMode(ConfigPath(service).c_str(), text, int32_t(std::strlen(text)),
                                           service->configFileMode)
                 : File_WriteAtomicTmp(ConfigPath(service).c_str(), text, int32_t(std::strlen(text)));
    std::free(text);
  }
  if (result != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Service_SaveConfig(%s): Failed to save config.json > Errorcode = %i",
         service->identity.text, result);
    return -2;
  }
  return 0;
}

json_t* Service_GetConfig(Service* service)
{
  json_t* app = service ? json_object_get(service->configuration, "app") : nullptr;
  return app ? json_incref(app) : nullptr;
}

int Service_SetConfig(Service* service, json_t* app)
{
  if (!service->configure) {
    json_decref(app);
    return -1;
  }
  char* old = Dump(json_object_get(service->configuration, "app"));
  if (!old) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Failed to dump old config for service %s!", service->identity.text);
    json_decref(app);
    return -2;
  }
  if (!app) app = json_object();
  json_t* normalised = service->configure(service->context, app);
  if (!normalised) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Failed to configure service %s!", service->identity.text);
    std::free(old);
    return -3;
  }
  char* fresh = Dump(normalised);
  if (!fresh) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Failed to dump new config for service %s!", service->identity.text);
    std::free(old);
    json_decref(normalised);
    return -4;
  }
  const bool same = std::strcmp(old, fresh) == 0;
  std::free(old);
  std::free(fresh);
  if (same) {
    json_decref(normalised);
    return 1;
  }
  json_t* previous = json_incref(json_object_get(service->configuration, "app"));
  json_object_set_new(service->configuration, "app", normalised);
  if (const int saved = Service_SaveConfig(service, 0); saved != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Failed to save service config! Errorcode: %i", saved);
    // Memory keeps what the file holds.
    json_object_set_new(service->configuration, "app", previous);
    return -5;
  }
  json_decref(previous);
  return 0;
}

int Service_UpdateConfig(Service* service, json_t* partial)
{
  if (!json_is_object(partial)) return -1;
  const json_t* stored = json_object_get(service->configuration, "app");
  json_t* settings = json_is_object(stored) ? json_deep_copy(stored) : json_object();
  if (!settings) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Service_UpdateConfig: Failed to copy the current config");
    return -2;
  }
  json_t* incoming = json_deep_copy(partial);
  if (!incoming) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Service_UpdateConfig: Failed to copy the incoming config");
    json_decref(settings);
    return -3;
  }
  JSON_update(incoming, settings);
  json_decref(incoming);
  return Service_SetConfig(service, settings);
}

json_t* Service_PublicConfig(Service* service)
{
  json_t* app = Service_GetConfig(service);
  if (!app || !service->configReply) return app;
  json_t* shown = service->configReply(app);
  json_decref(app);
  return shown;
}

int Service_CheckConfig(const Service* service, const json_t* app, char* why, size_t size)
{
  if (!service || !service->checkConfig || !json_is_object(app)) return 0;
  return service->checkConfig(app, why, size) == 0 ? 0 : -1;
}

int Service_MessageReceived(void* user, ComMessage* message, json_t* body, json_t** reply, uint64_t now)
{
  auto* service = static_cast<Service*>(user);
  if (!service || !message || !(message->cryptography.RSA_Decrypted || message->cryptography.AES_Decrypted)) return -1;
  const bool isString = message->method.type == ComValue_Type_STRING;
  const char* method = isString ? reinterpret_cast<const char*>(message->method.data) : nullptr;
  const bool open = method && service->openMessageType && std::strcmp(method, service->openMessageType) == 0;
  const int scope = service->ownerOnly ? Gate_Scope_OWNER : Gate_Scope_USER;
  if (!open && Gate_AuthorizeMessage(message, scope) != 1) return -403;
  if (method) {
    if (std::strcmp(method, "read_config") == 0) {
      *reply = Service_PublicConfig(service);
      return 0;
    }
    if (std::strcmp(method, "write_config") == 0) {
      if (char why[Service_REFUSAL_MAX] = ""; Service_CheckConfig(service, body, why, sizeof why) != 0) {
        *reply = json_pack("{s:s}", "error", why);
        return -1;
      }
      // A refusal says why: the sender cannot tell a malformed body from a service that keeps
      // no settings of its own.
      const char* refused = !json_is_object(body) ? "the settings must be a JSON object"
                            : !service->configure ? kNoSettings
                                                  : nullptr;
      if (const int result = refused ? -1 : Service_UpdateConfig(service, body); result < 0) {
        if (!refused)
          refused = result == -5   ? "the settings could not be saved"
                    : result == -3 ? "the service did not take the settings"
                                   : "out of memory";
        *reply = json_pack("{s:s}", "error", refused);
        return -1;
      }
      *reply = Service_PublicConfig(service);
      return 0;
    }
  }
  if (!service->received) {
    *reply = json_string(Services_UNKNOWN_METHOD);
    return -1;
  }
  const int result = service->received(service->context, message, body, reply, now);
  // A request may bring work (a new definition, a changed one): the work looks at it at once.
  if (service->work) Service_Wake(service);
  return result;
}

namespace {

int Start(Service* service)
{
  if (service->started) return 1;
  Service_SetConfig(service, Service_GetConfig(service));
  if (service->start) {
    if (const int result = service->start(service->context); result != 0) {
      VLOG(VLOG_LEVEL_ERR, kTag, "Service_Work(%s): Failed to start > Errorcode = %i", service->name, result);
      return -1;
    }
  }
  if (!service->task)
    service->task = StateMachineWorker_CreateTask(service, Service_TaskFunc, "Service", service->name);
  if (!service->task) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Service_Work(%s): Failed to create task!", service->name);
    // Not started: what the start callback set up is undone, so starts and stops stay paired.
    if (service->start && service->stop) {
      if (const int result = service->stop(service->context); result != 0)
        VLOG(VLOG_LEVEL_ERR, kTag, "Service_Work(%s): Failed to stop > Errorcode = %i", service->name, result);
    }
    return -2;
  }
  service->started = 1;
  return 0;
}

int Stop(Service* service)
{
  if (!service->started) {
    DeleteTask(service);
    return 1;
  }
  if (service->stop) {
    if (const int result = service->stop(service->context); result != 0) {
      VLOG(VLOG_LEVEL_ERR, kTag, "Service_Work(%s): Failed to stop > Errorcode = %i", service->name, result);
      return -1;
    }
  }
  // The task goes only once the stop succeeded, so a service still marked started keeps working.
  DeleteTask(service);
  service->started = 0;
  return 0;
}

// A service left out of its enabled state (a failed start or stop, a stop from outside the
// registry) is brought back by the registry's next pass.
void NoteState(const Service* service)
{
  if (service->enabled != service->started && service->registryTask)
    StateMachineWorker_ResumeTask(service->registryTask);
}

}  // namespace

int Service_Start(Service* service)
{
  const int result = Start(service);
  NoteState(service);
  return result;
}

int Service_Stop(Service* service)
{
  const int result = Stop(service);
  NoteState(service);
  return result;
}

void Service_Work(Service* service)
{
  if (service->enabled && !service->started)
    Service_Start(service);
  else if (!service->enabled && service->started)
    Service_Stop(service);
}

namespace {

int SetEnabled(Service* service, uint8_t enabled, const char* operation)
{
  if (!service) return -1;
  if (service->enabled != enabled) {
    service->enabled = enabled;
    if (!service->configuration) service->configuration = FreshConfig(enabled);
    json_object_set_new(service->configuration, "enabled", json_boolean(enabled));
    if (const int saved = Service_SaveConfig(service, 0); saved != 0) {
      VLOG(VLOG_LEVEL_ERR, kTag, "%s(%s): Failed to save config.json > Errorcode = %i", operation,
           service->identity.text, saved);
      return -2;
    }
  }
  Service_Work(service);
  return 0;
}

}  // namespace

int Service_Enable(Service* service) { return SetEnabled(service, 1, "Service_Enable"); }
int Service_Disable(Service* service) { return SetEnabled(service, 0, "Service_Disable"); }

void Service_TaskFunc(StateMachineTask* task, uint64_t now)
{
  auto* service = static_cast<Service*>(task->owner);
  if (!service) return;
  // A service without work has nothing to run: its task sleeps until woken.
  if (!service->work) {
    StateMachineWorker_SuspendTask(task, 0);
    return;
  }
  if (service->work(service->context, now) == 1) {
    StateMachineWorker_SuspendTask(task, Service_IDLE_MS);
    return;
  }
  if (!service->due) return;
  StateMachineWorker_TellNextWork(task, std::min(service->due(service->context, now), now + Service_IDLE_MS));
}

void Service_Wake(Service* service)
{
  if (service) StateMachineWorker_ResumeTask(service->task);
}

void Service_Dispose(Service* service)
{
  if (!service) return;
  // No message may reach a service that is going away.
  CloseSession(service);
  const int stopped = Service_Stop(service);
  DeleteTask(service);
  if (stopped < 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Service_Dispose(%s): Failed to stop service!", service->identity.text);
    return;
  }
  if (service->configuration) {
    json_decref(service->configuration);
    service->configuration = nullptr;
  }
}

void Service_DisposePtr(Service** service)
{
  if (!service || !*service) return;
  Service_Dispose(*service);
  if ((*service)->configuration) json_decref((*service)->configuration);
  WAllocator_Free(*service);
  *service = nullptr;
}
