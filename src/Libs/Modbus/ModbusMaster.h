// ModbusMaster: one daemon per bus shared by the master devices on it, and the registry of
// those masters (at most 8, the global g_ModbusMasterRegistry).
//
// A master is keyed by its serial device path, or by "host:port" for TCP. The first device
// on a bus creates its master (and so its daemon, started by the daemon's task); later
// devices share it whatever settings they ask for. Masters live until the registry goes.
// The master fans the daemon's value, error and status frames out to its devices by slave
// id (the first attached device with that id), and makes every device subscribe again when
// a new daemon becomes ready.
#pragma once

#include <cstdint>

#include "Libs/Modbus/ModbusDaemon.h"

struct ModbusMasterDevice;

// The key holds a whole device path or "host:port": a host or path longer than its field is
// refused, so two buses never share a cut key.
inline constexpr int ModbusMaster_KEY_MAX = ModbusDaemon_HOST_MAX + 1 + 11;
static_assert(ModbusMaster_KEY_MAX >= ModbusDaemon_DEVICE_PATH_MAX);
inline constexpr int ModbusMaster_SLAVES = 32;
inline constexpr int ModbusMasterRegistry_MASTERS = 8;

struct ModbusMaster {
  char key[ModbusMaster_KEY_MAX + 1];
  int baud;
  char parity;
  int dataBits;
  int stopBits;
  char host[ModbusDaemon_HOST_MAX + 1];
  int port;
  ModbusDaemon daemon;
  ModbusMasterDevice* slaves[ModbusMaster_SLAVES];
  int slaveCount;
};

struct ModbusMasterRegistry {
  ModbusMaster* masters[ModbusMasterRegistry_MASTERS];
  int count;
  char daemonPath[ModbusDaemon_PATH_MAX + 1];  // also used by slave devices
};

extern ModbusMasterRegistry* g_ModbusMasterRegistry;

// 1 it exists already; 0 created; -1 out of memory.
int ModbusMasterRegistry_InitializeGlobal(const char* daemonPath);
// Disposes every master (its daemon is stopped) and frees the registry.
void ModbusMasterRegistry_DisposeGlobal();
ModbusMaster* ModbusMasterRegistry_Find(ModbusMasterRegistry* registry, const char* key);
// The master of that bus, created when new; none when the registry is full, memory is short
// or the master could not be set up (logged).
ModbusMaster* ModbusMasterRegistry_GetOrCreate(ModbusMasterRegistry* registry, const char* devicePath, int baud,
                                               char parity, int dataBits, int stopBits);
ModbusMaster* ModbusMasterRegistry_GetOrCreateTCP(ModbusMasterRegistry* registry, const char* host, int port);

// Set up the record and its daemon with the registry's daemon path: 0 or -1.
int ModbusMaster_Initialize(ModbusMaster* master, const char* devicePath, int baud, char parity, int dataBits,
                            int stopBits, const char* daemonPath);
int ModbusMaster_InitializeTCP(ModbusMaster* master, const char* host, int port, const char* daemonPath);
// Stops the daemon and forgets every slave.
void ModbusMaster_Dispose(ModbusMaster* master);
// First free slot: 0, or -1 when 32 devices are attached.
int ModbusMaster_AddSlave(ModbusMaster* master, ModbusMasterDevice* device);
void ModbusMaster_RemoveSlave(ModbusMaster* master, ModbusMasterDevice* device);
// The first attached device with that slave id, or none.
ModbusMasterDevice* ModbusMaster_FindSlave(ModbusMaster* master, uint8_t slaveId);
// Forward to the daemon; ModbusDaemon_Send results.
int ModbusMaster_Subscribe(ModbusMaster* master, uint8_t slaveId, uint8_t function, uint16_t start, uint16_t count,
                           uint32_t intervalMS);
int ModbusMaster_Unsubscribe(ModbusMaster* master, uint8_t slaveId, uint8_t function, uint16_t start, uint16_t count);
int ModbusMaster_Write(ModbusMaster* master, uint8_t slaveId, uint8_t function, uint16_t start, uint16_t count,
                       const uint16_t* values);
// 1 when the daemon is connected.
int ModbusMaster_IsReady(const ModbusMaster* master);
