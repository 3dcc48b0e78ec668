#include "Libs/Modbus/ModbusSlaveDevice.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "Libs/Communication/ComValue.h"
#include "Libs/Modbus/ModbusMaster.h"
#include "Libs/Modbus/ModbusDeviceSupport.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"

namespace {

constexpr const char* kTag = "ModbusSlaveDevice";

// One set register frame per register of the point: 0, or the first failed send's result.
int Publish(ModbusSlaveDevice* device, ModbusPoint& point, const ComValue& value)
{
  uint16_t registers[ModbusPoint_REGISTERS];
  ModbusPoint_DecomposeFromComValue(&point, &value, registers);
  int result = 0;
  for (int k = 0; k < point.registerCount; ++k) {
    const ModbusRegister& r = point.registers[k];
    const int sent = ModbusDaemon_SendSetRegister(&device->daemon, r.function, r.address, 1, &registers[k]);
    if (sent != 0) {
      VLOG(VLOG_LEVEL_ERR, kTag, "ModbusSlaveDevice: SendSetRegister failed for '%s' addr=%d: %d", point.point->name,
           r.address, sent);
      if (result == 0) result = sent;
    }
  }
  return result;
}

// A group reaches its point once all its registers of this write are in.
void RemoteWrite(ModbusSlaveDevice* device, const uint8_t* payload, int length)
{
  if (length < 5) return;
  const uint8_t table = payload[0];
  const uint16_t start = uint16_t(payload[1] << 8 | payload[2]);
  const int count = std::min(int(payload[3] << 8 | payload[4]), (length - 5) / 2);
  ModbusPoint_StoreRun(device->points, device->pointCount, table, start, payload + 5, count,
                       [](ModbusPoint& point, const ComValue& value) {
                         if (const int received = VirtualPoint_ReceivedValue(point.point, &value); received < 0)
                           VLOG(VLOG_LEVEL_ERR, kTag, "ReceivedValue failed for '%s': %d", point.point->name, received);
                       });
}

}  // namespace

int ModbusSlaveDevice_Create(VirtualModel*, void*, json_t* data, VirtualDevice* device)
{
  auto* record = new (std::nothrow) ModbusSlaveDevice{};
  if (!record) return -1;
  record->device = device;
  const char* bind = json_string_value(json_object_get(data, "tcp_bind"));
  const char* port = json_string_value(json_object_get(data, "port"));
  const int nbBits = ModbusDevice_Integer(data, "nb_bits", 0),
            nbInputBits = ModbusDevice_Integer(data, "nb_input_bits", 0);
  const int nbRegisters = ModbusDevice_Integer(data, "nb_registers", ModbusSlaveDevice_DEFAULT_REGISTERS);
  const int nbInputRegisters = ModbusDevice_Integer(data, "nb_input_registers", 0);
  int failure = 0;
  if (!bind && !port) {
    failure = -1;
  } else if (!g_ModbusMasterRegistry) {
    failure = -2;
  } else {
    const char* program = g_ModbusMasterRegistry->daemonPath;
    int linked;
    if (bind) {
      linked = ModbusDaemon_InitializeSlaveTCP(
          &record->daemon, bind, ModbusDevice_Integer(data, "tcp_port", ModbusMasterDevice_DEFAULT_TCP_PORT), nbBits,
          nbInputBits, nbRegisters, nbInputRegisters, program, ModbusSlaveDevice_OnMessage, ModbusSlaveDevice_OnReady,
          record);
    } else {
      const ModbusDevice_Line line = ModbusDevice_ReadLine(data);
      linked = ModbusDaemon_InitializeSlaveRTU(&record->daemon, port, line.baud, line.parity, line.dataBits,
                                               line.stopBits, nbBits, nbInputBits, nbRegisters, nbInputRegisters,
                                               program, ModbusSlaveDevice_OnMessage, ModbusSlaveDevice_OnReady, record);
    }
    if (linked != 0) {
      VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "ModbusSlaveDevice: Failed to initialize daemon: %d", linked);
      failure = -3;
    }
  }
  if (failure != 0) {
    VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "ModbusSlaveDevice_Create: _Initialize failed: %d", failure);
    delete record;
    return -2;
  }
  ModbusPoint_CreateAll(device, data, record->points, &record->pointCount, 1);
  device->modelData = record;
  return 0;
}

int ModbusSlaveDevice_Destroy(VirtualModel*, const char* deviceId)
{
  VirtualDevice* device = nullptr;
  if (VirtualManager_GetDeviceByID(deviceId, &device) != 0) return -1;
  auto* record = static_cast<ModbusSlaveDevice*>(device->modelData);
  if (!record) return 0;
  ModbusDaemon_Dispose(&record->daemon);
  device->modelData = nullptr;
  delete record;
  return 0;
}

int ModbusSlaveDevice_Work(ModbusSlaveDevice* device)
{
  if (!ModbusDaemon_IsReady(&device->daemon)) return 1;
  int result = 1;
  for (int p = 0; p < device->pointCount; ++p) {
    ModbusPoint& point = device->points[p];
    if (point.point->direction != VirtualPoint_INPUT) continue;
    ComValue value;
    if (VirtualPoint_GetValue(point.point, &value) != 0) continue;
    if (Publish(device, point, value) != 0) result = 0;
    VirtualPoint_SetValue(point.point, &value);
  }
  return result;
}

void ModbusSlaveDevice_OnMessage(const uint8_t* frame, const uint8_t* payload, void* user)
{
  auto* device = static_cast<ModbusSlaveDevice*>(user);
  const int type = frame[0];
  const int length = int(frame[1]) << 8 | frame[2];
  std::printf("ModbusSlaveDevice: Received message type %d\n", type);
  switch (type) {
    case ModbusDaemon_FRAME_STATUS:
      if (length >= 2 && payload[0] == 0) device->online = payload[1] == 1 ? 1 : 0;
      break;
    case ModbusDaemon_FRAME_REMOTE_WRITE: RemoteWrite(device, payload, length); break;
    default: VLOG(VLOG_LEVEL_WRN, kTag, "(%s): Unexpected message type %d", device->daemon.name, type); break;
  }
}

void ModbusSlaveDevice_OnReady(int ready, void* user)
{
  auto* device = static_cast<ModbusSlaveDevice*>(user);
  if (!ready) {
    device->online = 0;
    return;
  }
  for (int p = 0; p < device->pointCount; ++p) {
    ModbusPoint& point = device->points[p];
    if (point.point->direction != VirtualPoint_INPUT) continue;
    ComValue value;
    VirtualPoint_GetValue(point.point, &value);
    Publish(device, point, value);
  }
}
