// ModbusService: the service "Modbus" and the device model "MBS".
//
// The service starts the master registry (one daemon per bus, ModbusMaster.h) and registers
// the model "MBS" with the point bus; devices of the model are master devices
// (ModbusMasterDevice.h) or slave devices (ModbusSlaveDevice.h) by their data's "type", and
// keep their runtime record in the device's model-data slot. Its work pass runs every
// device's work; its stop tears every runtime record and every daemon down (the devices and
// the model stay on the point bus, and the next start builds their records again).
//
// Configuration: {"daemon_path": <program>} (default "/usr/bin/ModbusDaemon"). Only an
// absolute path without ".." that names a regular executable inside the program folder
// (Settings_ModbusProgramFolder: "/usr/bin" unless VORN_MODBUS_PROGRAM_FOLDER names another)
// is taken; anything else is refused with a warning, the write fails and the previous path
// stays. A new path takes effect when the registry is made anew, at the next start.
#pragma once

#include <jansson.h>

#include <cstdint>

#include "Libs/Modbus/ModbusDaemon.h"

struct Service;
struct VirtualDevice;
struct VirtualModel;

inline constexpr const char* ModbusService_UUID = "a3f7c2d1-5e84-4b09-91ac-6d2e8f305c17";
inline constexpr const char* ModbusService_NAME = "Modbus";
inline constexpr const char* ModbusService_ICON = "5881095";
inline constexpr const char* ModbusService_DEFAULT_DAEMON = "/usr/bin/ModbusDaemon";
inline constexpr const char* MBS_TYPE_NAME = "MBS";
inline constexpr const char* MBS_DESCRIPTION = "Modbus Device";

struct ModbusService {
  Service* service;  // set by Services_Register
  char daemonPath[ModbusDaemon_PATH_MAX + 1];
};

extern ModbusService* g_ModbusService;

// 1 it exists already; 0 registered (enabled by default); -1 out of memory; -2 the
// registration failed (logged, nothing kept).
int ModbusService_Initialize();
// Unregisters (which stops it) and frees the record.
void ModbusService_Dispose();
// 1 when the path may be the daemon program (see above), else 0.
int ModbusService_DaemonPathAllowed(const char* path);

// Registers the model "MBS" (kind "device", description "Modbus Device") with its create
// and destroy slots, unless it is registered already; 0, or -1 (logged).
int MBS_Register();
// The model's create slot: by "type" in the data, "master" or "slave"; -1 no "type", -2 an
// unknown one (both logged), else the device kind's result.
int MBS_Create(VirtualModel* model, void* owner, json_t* data, VirtualDevice* device);
// The model's destroy slot: tears the runtime record down by the device's "data/type"; -1
// for an unknown device, 0 otherwise (also when it has no record).
int MBS_Destroy(void* owner, const char* deviceId);
// The serial device path of a Modbus device's RTU line: its data's "port", unless the TCP
// address of its kind wins ("tcp_bind" for a slave, "tcp_host" otherwise); nullptr for a
// device on TCP or without a port.
const char* MBS_SerialPort(const json_t* data);
// 1 when match(port, user) holds for the RTU line of an "MBS" device on the point bus (the
// configured devices: also while the service is stopped or a device's record failed), else 0.
int MBS_AnySerialPort(bool (*match)(const char* port, const void* user), const void* user);
