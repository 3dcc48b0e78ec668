#include "Libs/Modbus/ModbusMaster.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "Libs/Modbus/ModbusMasterDevice.h"
#include "Libs/VLog/VLog.h"

ModbusMasterRegistry* g_ModbusMasterRegistry = nullptr;

namespace {

constexpr const char* kRegistryTag = "ModbusMasterRegistry";
constexpr const char* kMasterTag = "ModbusMaster";

void OnMessage(const uint8_t* frame, const uint8_t* payload, void* user)
{
  auto* master = static_cast<ModbusMaster*>(user);
  const int type = frame[0];
  const int length = int(frame[1]) << 8 | frame[2];
  if (type != ModbusDaemon_FRAME_VALUE && type != ModbusDaemon_FRAME_ERROR && type != ModbusDaemon_FRAME_STATUS) {
    VLOG(VLOG_LEVEL_ERR, kMasterTag, "ModbusMaster(%s): Unknown message type %d", master->key, type);
    return;
  }
  if (length < 1) return;
  ModbusMasterDevice* device = ModbusMaster_FindSlave(master, payload[0]);
  switch (type) {
    case ModbusDaemon_FRAME_VALUE:
      if (!device) {
        VLOG(VLOG_LEVEL_ERR, kMasterTag, "ModbusMaster(%s): Value for unknown slave_id=%d", master->key, payload[0]);
        return;
      }
      ModbusMasterDevice_OnValue(device, payload, length);
      break;
    case ModbusDaemon_FRAME_ERROR:
      if (device) ModbusMasterDevice_OnError(device, payload, length);
      break;
    default:
      if (device) ModbusMasterDevice_OnStatus(device, payload, length);
      break;
  }
}

void OnReady(int ready, void* user)
{
  auto* master = static_cast<ModbusMaster*>(user);
  if (ready) {
    // A new daemon knows no subscriptions.
    for (ModbusMasterDevice* device : master->slaves)
      if (device) ModbusMasterDevice_Subscribe(device);
    return;
  }
  VLOG(VLOG_LEVEL_WRN, kMasterTag, "ModbusMaster(%s): Daemon lost — notifying %d slave(s)", master->key,
       master->slaveCount);
  for (ModbusMasterDevice* device : master->slaves) {
    if (!device) continue;
    const uint8_t offline[2] = {device->slaveId, 0};
    ModbusMasterDevice_OnStatus(device, offline, sizeof offline);
  }
}

ModbusMaster* Add(ModbusMasterRegistry* registry, const char* key, const char* failure,
                  int (*init)(ModbusMaster*, const void*, const char*), const void* args)
{
  if (ModbusMaster* found = ModbusMasterRegistry_Find(registry, key)) return found;
  int slot = 0;
  while (slot < ModbusMasterRegistry_MASTERS && registry->masters[slot])
    ++slot;
  if (slot == ModbusMasterRegistry_MASTERS) return nullptr;
  auto* master = new (std::nothrow) ModbusMaster{};
  if (!master) return nullptr;
  if (init(master, args, registry->daemonPath) != 0) {
    VLOG_LIMITED(VLOG_LEVEL_ERR, kRegistryTag, failure, key);
    delete master;
    return nullptr;
  }
  registry->masters[slot] = master;
  registry->count++;
  return master;
}

struct SerialArgs {
  const char* devicePath;
  int baud;
  char parity;
  int dataBits;
  int stopBits;
};
struct TcpArgs {
  const char* host;
  int port;
};

}  // namespace

int ModbusMasterRegistry_InitializeGlobal(const char* daemonPath)
{
  if (g_ModbusMasterRegistry) return 1;
  auto* registry = new (std::nothrow) ModbusMasterRegistry{};
  if (!registry) return -1;
  std::snprintf(registry->daemonPath, sizeof registry->daemonPath, "%s", daemonPath ? daemonPath : "");
  g_ModbusMasterRegistry = registry;
  return 0;
}

void ModbusMasterRegistry_DisposeGlobal()
{
  ModbusMasterRegistry* registry = g_ModbusMasterRegistry;
  if (!registry) return;
  for (ModbusMaster*& master : registry->masters) {
    if (!master) continue;
    ModbusMaster_Dispose(master);
    delete master;
    master = nullptr;
  }
  delete registry;
  g_ModbusMasterRegistry = nullptr;
}

ModbusMaster* ModbusMasterRegistry_Find(ModbusMasterRegistry* registry, const char* key)
{
  if (!registry || !key) return nullptr;
  for (ModbusMaster* master : registry->masters)
    if (master && std::strcmp(master->key, key) == 0) return master;
  return nullptr;
}

ModbusMaster* ModbusMasterRegistry_GetOrCreate(ModbusMasterRegistry* registry, const char* devicePath, int baud,
                                               char parity, int dataBits, int stopBits)
{
  if (!registry || !devicePath || !ModbusDaemon_Fits("device path", devicePath, ModbusDaemon_DEVICE_PATH_MAX))
    return nullptr;
  char key[ModbusMaster_KEY_MAX + 1];
  std::snprintf(key, sizeof key, "%s", devicePath);
  const SerialArgs args{devicePath, baud, parity, dataBits, stopBits};
  return Add(
      registry, key, "ModbusMasterRegistry: Failed to initialize master for %s",
      [](ModbusMaster* m, const void* a, const char* path) {
        const auto* s = static_cast<const SerialArgs*>(a);
        return ModbusMaster_Initialize(m, s->devicePath, s->baud, s->parity, s->dataBits, s->stopBits, path);
      },
      &args);
}

ModbusMaster* ModbusMasterRegistry_GetOrCreateTCP(ModbusMasterRegistry* registry, const char* host, int port)
{
  // Checked before the key is made: a cut key would find another bus's master.
  if (!registry || !host || !ModbusDaemon_Fits("host", host, ModbusDaemon_HOST_MAX)) return nullptr;
  char key[ModbusMaster_KEY_MAX + 1];
  std::snprintf(key, sizeof key, "%s:%d", host, port);
  const TcpArgs args{host, port};
  return Add(
      registry, key, "ModbusMasterRegistry: Failed to initialize TCP master for %s",
      [](ModbusMaster* m, const void* a, const char* path) {
        const auto* t = static_cast<const TcpArgs*>(a);
        return ModbusMaster_InitializeTCP(m, t->host, t->port, path);
      },
      &args);
}

int ModbusMaster_Initialize(ModbusMaster* master, const char* devicePath, int baud, char parity, int dataBits,
                            int stopBits, const char* daemonPath)
{
  std::memset(master, 0, sizeof *master);
  std::snprintf(master->key, sizeof master->key, "%s", devicePath);
  master->baud = baud;
  master->parity = parity;
  master->dataBits = dataBits;
  master->stopBits = stopBits;
  return ModbusDaemon_Initialize(&master->daemon, devicePath, baud, parity, dataBits, stopBits, daemonPath, OnMessage,
                                 OnReady, master) == 0
             ? 0
             : -1;
}

int ModbusMaster_InitializeTCP(ModbusMaster* master, const char* host, int port, const char* daemonPath)
{
  std::memset(master, 0, sizeof *master);
  std::snprintf(master->key, sizeof master->key, "%s:%d", host, port);
  std::snprintf(master->host, sizeof master->host, "%s", host);
  master->port = port;
  return ModbusDaemon_InitializeTCP(&master->daemon, host, port, daemonPath, OnMessage, OnReady, master) == 0 ? 0 : -1;
}

void ModbusMaster_Dispose(ModbusMaster* master)
{
  ModbusDaemon_Dispose(&master->daemon);
  for (ModbusMasterDevice*& device : master->slaves) {
    if (device) device->master = nullptr;
    device = nullptr;
  }
  master->slaveCount = 0;
}

int ModbusMaster_AddSlave(ModbusMaster* master, ModbusMasterDevice* device)
{
  for (ModbusMasterDevice*& slot : master->slaves) {
    if (slot) continue;
    slot = device;
    master->slaveCount++;
    return 0;
  }
  return -1;
}

void ModbusMaster_RemoveSlave(ModbusMaster* master, ModbusMasterDevice* device)
{
  for (ModbusMasterDevice*& slot : master->slaves) {
    if (slot != device) continue;
    slot = nullptr;
    master->slaveCount--;
    return;
  }
}

ModbusMasterDevice* ModbusMaster_FindSlave(ModbusMaster* master, uint8_t slaveId)
{
  for (ModbusMasterDevice* device : master->slaves)
    if (device && device->slaveId == slaveId) return device;
  return nullptr;
}

int ModbusMaster_Subscribe(ModbusMaster* master, uint8_t slaveId, uint8_t function, uint16_t start, uint16_t count,
                           uint32_t intervalMS)
{
  return ModbusDaemon_SendSubscribe(&master->daemon, slaveId, function, start, count, intervalMS);
}

int ModbusMaster_Unsubscribe(ModbusMaster* master, uint8_t slaveId, uint8_t function, uint16_t start, uint16_t count)
{
  return ModbusDaemon_SendUnsubscribe(&master->daemon, slaveId, function, start, count);
}

int ModbusMaster_Write(ModbusMaster* master, uint8_t slaveId, uint8_t function, uint16_t start, uint16_t count,
                       const uint16_t* values)
{
  return ModbusDaemon_SendWrite(&master->daemon, slaveId, function, start, count, values);
}

int ModbusMaster_IsReady(const ModbusMaster* master) { return master && ModbusDaemon_IsReady(&master->daemon); }
