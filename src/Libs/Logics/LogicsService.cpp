#include "Libs/Logics/LogicsService.h"

#include "Libs/Logics/Logics.h"
#include "Libs/Services/ServiceModule.h"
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

constexpr ServiceModuleTable kTable{LogicsService_UUID,
                                    LogicsService_NAME,
                                    LogicsService_ICON,
                                    1,
                                    kTag,
                                    "Services_Register: Failed to initialize Service for Logics. Errorocode: %i",
                                    LogicsService_Start,
                                    nullptr,
                                    nullptr,
                                    nullptr,
                                    LogicsService_Stop,
                                    nullptr};

}  // namespace

int LogicsService_Initialize()
{
  const int created = ServiceModule_Create(&g_LogicsService, kTable);
  if (created != 0) return created;
  return EnsureEngine(g_LogicsService) == 0 ? LogicsService_OK : LogicsService_NO_ENGINE;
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

// The module's teardown stops it (the engine goes) before the service is unregistered.
void LogicsService_Dispose() { ServiceModule_Destroy(&g_LogicsService, kTable); }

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
