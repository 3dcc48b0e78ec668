#include "Libs/Logics/LogicsService.h"

#include <new>

#include "Libs/Logics/Logics.h"
#include "Libs/Services/Services.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"

LogicsService* g_LogicsService = nullptr;

namespace {

constexpr const char* kTag = "Logics";

// Creates the engine when there is none: 0, or the engine's failure (logged).
int EnsureEngine(LogicsService* module)
{
  if (module->engine) return 0;
  const int result = Logics_Initialize(&module->engine);
  if (result != Logics_OK) {
    module->engine = nullptr;
    VLOG(VLOG_LEVEL_ERR, kTag, "Failed to initialize Logics! Errorcode: %i", result);
  }
  return result;
}

}  // namespace

int LogicsService_Initialize()
{
  if (g_LogicsService) return LogicsService_EXISTS;
  auto* module = new (std::nothrow) LogicsService{};
  if (!module) return LogicsService_NO_MEMORY;
  const int registered = Services_Register(LogicsService_UUID, LogicsService_NAME, LogicsService_ICON, 1, module);
  if (registered != 0 || !module->service) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Services_Register: Failed to initialize Service for %s. Errorocode: %i",
         LogicsService_NAME, registered);
    delete module;
    return LogicsService_NOT_REGISTERED;
  }
  module->service->start = LogicsService_Start;
  module->service->stop = LogicsService_Stop;
  module->service->context = module;
  g_LogicsService = module;
  return EnsureEngine(module) == 0 ? LogicsService_OK : LogicsService_NO_ENGINE;
}

int LogicsService_Start(void* context)
{
  auto* module = static_cast<LogicsService*>(context);
  if (!module) return -1;
  return EnsureEngine(module) == 0 ? 0 : -1;
}

int LogicsService_Stop(void* context)
{
  auto* module = static_cast<LogicsService*>(context);
  if (!module) return -1;
  Logics_Dispose(module->engine);
  module->engine = nullptr;
  return 0;
}

void LogicsService_Dispose()
{
  LogicsService* module = g_LogicsService;
  if (!module) return;
  LogicsService_Stop(module);
  if (module->service) Services_Unregister(module->service);
  g_LogicsService = nullptr;
  delete module;
}

int LogicsService_RegisterLogic(const char* id, const char* name, json_t* document)
{
  if (!id || !name || !document) return LogicsService_MISSING_ARGUMENT;
  json_t* device = json_object();
  if (!device) return LogicsService_NO_DEVICE_OBJECT;
  if (json_object_set_new(device, "id", json_string(id)) != 0 ||
      json_object_set_new(device, "name", json_string(name)) != 0 || json_object_set(device, "data", document) != 0) {
    json_decref(device);
    return LogicsService_NO_MEMBER;
  }
  const int created = VirtualManager_CreateDevice(Logics_MODEL, device, nullptr);
  json_decref(device);
  if (created != VirtualManager_CREATED) {
    VLOG(VLOG_LEVEL_ERR, kTag, "VirtualManager_CreateDevice(%s/%s): %i", Logics_MODEL, id, created);
    return LogicsService_NOT_CREATED;
  }
  return LogicsService_REGISTERED;
}

int LogicsService_UnregisterLogic(const char* id)
{
  if (!id) return LogicsService_NO_ID;
  VirtualDevice* device = nullptr;
  if (VirtualManager_GetDeviceByID(id, &device) != 0 || !device) return LogicsService_NO_SUCH_DEVICE;
  // The handler's answer does not keep the device: it goes either way.
  if (VirtualModel* model = device->model; model && model->destroy) model->destroy(model->owner, device->id.text);
  if (const int destroyed = VirtualManager_DestroyDevice(&device, 0); destroyed != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "VirtualManager_DestroyDevice(%s): %i", id, destroyed);
    return LogicsService_NOT_DESTROYED;
  }
  return LogicsService_UNREGISTERED;
}
