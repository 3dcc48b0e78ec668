#include "Libs/Modbus/ModbusService.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "Libs/Modbus/ModbusMaster.h"
#include "Libs/Modbus/ModbusMasterDevice.h"
#include "Libs/Modbus/ModbusSlaveDevice.h"
#include "Libs/Platform.h"
#include "Libs/Services/ServiceModule.h"
#include "Libs/Settings.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"

ModbusService* g_ModbusService = nullptr;

namespace {

constexpr const char* kTag = "ModbusService";

const char* DataType(const VirtualDevice* device)
{
  return json_string_value(json_object_get(json_object_get(device->json, "data"), "type"));
}

bool IsSlave(const VirtualDevice* device)
{
  const char* type = DataType(device);
  return type && std::strcmp(type, "slave") == 0;
}

template <typename Fn>
void ForEachModbusDevice(Fn&& fn)
{
  if (!g_VirtualManager) return;
  for (LinkedListNode* n = g_VirtualManager->devices.first; n;) {
    auto* device = static_cast<VirtualDevice*>(n->item);
    n = n->next;
    if (device->model && std::strcmp(device->model->typeName, MBS_TYPE_NAME) == 0) fn(device);
  }
}

void TearDown(VirtualDevice* device)
{
  if (!device->modelData) return;
  if (IsSlave(device))
    ModbusSlaveDevice_Destroy(device->model, device->id.text);
  else
    ModbusMasterDevice_Destroy(device->model, device->id.text);
  device->modelData = nullptr;
}

json_t* Configure(void* context, json_t* app)
{
  auto* record = static_cast<ModbusService*>(context);
  const json_t* value = json_object_get(app, "daemon_path");
  const char* path = json_string_value(value);
  if (!value) {
    std::snprintf(record->daemonPath, sizeof record->daemonPath, "%s", ModbusService_DEFAULT_DAEMON);
  } else if (path && std::strcmp(path, record->daemonPath) != 0) {
    if (!ModbusService_DaemonPathAllowed(path)) {
      // A refusal fails the write: nothing is stored and the caller is not told it succeeded.
      VLOG(VLOG_LEVEL_WRN, kTag,
           "ModbusService: daemon_path \"%s\" refused (not a regular executable inside %s); keeping %s", path,
           Settings_ModbusProgramFolder(), record->daemonPath);
      json_decref(app);
      return nullptr;
    }
    std::snprintf(record->daemonPath, sizeof record->daemonPath, "%s", path);
  }
  json_decref(app);
  return json_pack("{s:s}", "daemon_path", record->daemonPath);
}

int Start(void* context)
{
  auto* record = static_cast<ModbusService*>(context);
  const int made = ModbusMasterRegistry_InitializeGlobal(record->daemonPath);
  if (made != 0 && made != 1) {
    VLOG(VLOG_LEVEL_ERR, kTag, "ModbusService: ModbusMasterRegistry_InitializeGlobal failed: %d", made);
    return -1;
  }
  MBS_Register();
  // Devices that stayed on the point bus across a stop get their records again; stored
  // ones are loaded by the point bus after the registration.
  ForEachModbusDevice([](VirtualDevice* device) {
    if (device->modelData) return;
    MBS_Create(device->model, device->model->owner, json_object_get(device->json, "data"), device);
  });
  return 0;
}

int Work(void*, uint64_t)
{
  int result = 1;
  ForEachModbusDevice([&result](VirtualDevice* device) {
    if (!device->modelData) return;
    const int done = IsSlave(device) ? ModbusSlaveDevice_Work(static_cast<ModbusSlaveDevice*>(device->modelData))
                                     : ModbusMasterDevice_Work(static_cast<ModbusMasterDevice*>(device->modelData));
    if (done != 1) result = 0;
  });
  return result;
}

int Stop(void*)
{
  ForEachModbusDevice(TearDown);
  ModbusMasterRegistry_DisposeGlobal();
  return 0;
}

constexpr ServiceModuleTable kTable{ModbusService_UUID,
                                    ModbusService_NAME,
                                    ModbusService_ICON,
                                    1,
                                    kTag,
                                    "ModbusService: Services_Register failed: %d",
                                    Start,
                                    Configure,
                                    nullptr,
                                    Work,
                                    Stop,
                                    nullptr};

}  // namespace

int ModbusService_DaemonPathAllowed(const char* path)
{
  if (!path || path[0] != '/' || std::strlen(path) > ModbusDaemon_PATH_MAX) return 0;
  const std::string_view text(path);
  for (size_t at = 0; at != std::string_view::npos;) {
    const size_t next = text.find('/', at + 1);
    if (text.substr(at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1) == "..") return 0;
    at = next;
  }
  const char* setting = Settings_ModbusProgramFolder();
  std::string folder = setting ? setting : "";
  while (!folder.empty() && folder.back() == '/')
    folder.pop_back();
  if (folder.empty() || text.size() <= folder.size() + 1 || text.substr(0, folder.size()) != folder ||
      text[folder.size()] != '/')
    return 0;
  const std::string system = Platform_Path(text);
  struct stat status {};
  return stat(system.c_str(), &status) == 0 && S_ISREG(status.st_mode) && access(system.c_str(), X_OK) == 0 ? 1 : 0;
}

int ModbusService_Initialize()
{
  return ServiceModule_Create(&g_ModbusService, kTable, [](ModbusService* record) {
    std::snprintf(record->daemonPath, sizeof record->daemonPath, "%s", ModbusService_DEFAULT_DAEMON);
  });
}

void ModbusService_Dispose()
{
  ServiceModule_Destroy(&g_ModbusService, kTable, [](ModbusService* record) {
    if (VirtualModel* model = VirtualManager_GetModel(MBS_TYPE_NAME); model && model->owner == record)
      model->owner = nullptr;
  });
}

int MBS_Register()
{
  if (VirtualModel* model = VirtualManager_GetModel(MBS_TYPE_NAME)) {
    model->owner = g_ModbusService;
    return 0;
  }
  VirtualModel* model = VirtualManager_RegisterModel(g_ModbusService, "device", MBS_TYPE_NAME, MBS_DESCRIPTION);
  if (!model) {
    VLOG(VLOG_LEVEL_ERR, kTag, "MBS_Register: VirtualManager_RegisterModel failed");
    return -1;
  }
  model->create = MBS_Create;
  model->destroy = MBS_Destroy;
  return 0;
}

int MBS_Create(VirtualModel* model, void* owner, json_t* data, VirtualDevice* device)
{
  const char* type = json_string_value(json_object_get(data, "type"));
  if (!type) {
    VLOG_LIMITED(VLOG_LEVEL_ERR, kTag,
                 "MBS_Create: missing required 'type' field in data (expected 'master' or 'slave')");
    return -1;
  }
  if (std::strcmp(type, "master") == 0) return ModbusMasterDevice_Create(model, owner, data, device);
  if (std::strcmp(type, "slave") == 0) return ModbusSlaveDevice_Create(model, owner, data, device);
  VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "MBS_Create: unknown type '%s' (expected 'master' or 'slave')", type);
  return -2;
}

const char* MBS_SerialPort(const json_t* data)
{
  const char* type = json_string_value(json_object_get(data, "type"));
  const char* tcp = type && std::strcmp(type, "slave") == 0 ? "tcp_bind" : "tcp_host";
  return json_string_value(json_object_get(data, tcp)) ? nullptr : json_string_value(json_object_get(data, "port"));
}

int MBS_AnySerialPort(bool (*match)(const char* port, const void* user), const void* user)
{
  bool found = false;
  ForEachModbusDevice([&](VirtualDevice* device) {
    const char* port = MBS_SerialPort(json_object_get(device->json, "data"));
    found = found || (port && match(port, user));
  });
  return found ? 1 : 0;
}

int MBS_Destroy(void*, const char* deviceId)
{
  VirtualDevice* device = nullptr;
  if (VirtualManager_GetDeviceByID(deviceId, &device) != 0) return -1;
  TearDown(device);
  return 0;
}
