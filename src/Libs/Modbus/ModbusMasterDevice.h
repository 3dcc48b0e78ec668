// ModbusMasterDevice: a device of model "MBS" whose "data" has "type" "master": the
// controller polls one Modbus slave (RTU or TCP) through the bus's shared master and maps
// groups of up to four 16-bit registers onto points.
//
// Device data: "type" "master", "tcp_host" (wins over "port"), "tcp_port" (502), "port" (the
// serial device), "baud" (9600), "parity" ("N", first character), "data_bits" (8),
// "stop_bits" (1), "slave_id" (1), "points" (at most 64 used). Each point object goes (as a
// copy) to the point bus and adds the Modbus keys "poll_interval" (1000 ms), "combine"
// ("raw16"), "scale" (1.0; 0 counts as 1.0), "offset" (0), "registers" (up to 4 objects
// {"function" (3), "address" (0)}, in value order) or "modbus_function" (3) and
// "modbus_address" (0) for one register.
//
// Points of direction 1 are read: their registers are subscribed at the daemon, and a
// value is set once every register of the point has been received. Points of direction 0
// are written: the device takes each new value over (VirtualPoint_GetValue) and writes the
// registers whose decomposed value differs from what was last sent (function 5 for coils,
// 6 for holding registers), so every change reaches the slave, also one made while the
// daemon was down; a write that fails is sent again on the next pass.
//
// Combine modes (register r0 first; "_be": r0 most significant, "_le": least):
//   0 raw16 (1)  1 raw16s (1)  10 uint32_be  11 uint32_le  12 int32_be  13 int32_le (2)
//   20 float32_be  21 float32_le (2)  30 uint64_be  31 uint64_le  32 int64_be  33 int64_le (4)
//   40 float64_be  41 float64_le (4)
#pragma once

#include <jansson.h>

#include <cstdint>

struct ComValue;
struct ModbusMaster;
struct VirtualDevice;
struct VirtualModel;
struct VirtualPoint;

inline constexpr int ModbusDevice_POINTS = 64;
inline constexpr int ModbusPoint_REGISTERS = 4;
inline constexpr uint32_t ModbusPoint_DEFAULT_POLL_MS = 1000;
inline constexpr int ModbusMasterDevice_DEFAULT_TCP_PORT = 502;
inline constexpr int ModbusMasterDevice_DEFAULT_BAUD = 9600;

enum ModbusCombine {
  ModbusCombine_RAW16 = 0,
  ModbusCombine_RAW16S = 1,
  ModbusCombine_UINT32_BE = 10,
  ModbusCombine_UINT32_LE = 11,
  ModbusCombine_INT32_BE = 12,
  ModbusCombine_INT32_LE = 13,
  ModbusCombine_FLOAT32_BE = 20,
  ModbusCombine_FLOAT32_LE = 21,
  ModbusCombine_UINT64_BE = 30,
  ModbusCombine_UINT64_LE = 31,
  ModbusCombine_INT64_BE = 32,
  ModbusCombine_INT64_LE = 33,
  ModbusCombine_FLOAT64_BE = 40,
  ModbusCombine_FLOAT64_LE = 41,
};

struct ModbusRegister {
  uint8_t function;
  uint16_t address;
  uint16_t value;    // last value received
  uint8_t received;  // 1 once a value arrived
};

struct ModbusPoint {
  VirtualPoint* point;
  int combine;
  float scale;
  float offset;
  uint32_t pollInterval;
  ModbusRegister registers[ModbusPoint_REGISTERS];
  int registerCount;
  uint16_t sent[ModbusPoint_REGISTERS];  // direction 0: the registers last written
};

struct ModbusMasterDevice {
  VirtualDevice* device;
  uint8_t slaveId;
  ModbusMaster* master;
  ModbusPoint points[ModbusDevice_POINTS];
  int pointCount;
  uint8_t online;
};

// The code of a keyword; none and "raw16" give 0, an unknown keyword 0 (logged).
int ModbusCombine_Parse(const char* keyword);
// Registers a mode uses: 2, 4 or 1.
int ModbusCombine_RegisterCount(int code);
// Registers to a value (the point's current type for the integer and single modes).
void ModbusPoint_CombineToComValue(const ModbusPoint* point, ComValue* out);
// A value to registers (all four cleared first).
void ModbusPoint_DecomposeFromComValue(const ModbusPoint* point, const ComValue* value, uint16_t out[4]);
// Reads a point's Modbus keys (registers, combine, scale, offset, interval) from its object
// into the record; the count the mode expects when it differs from the registers given, else 0.
int ModbusPoint_Configure(ModbusPoint* point, const json_t* entry);
// Makes the device's points from "points" (at most 64; an existing point of the same name is
// kept, with its value and connections); refused points and register counts that do not fit
// the mode are logged in the master's or (slave 1) the slave device's words. Each point's
// "last sent" registers start from its current value.
void ModbusPoint_CreateAll(VirtualDevice* device, const json_t* data, ModbusPoint* points, int* count, int slave);

// 0; -1 out of memory; -2 it cannot be set up (logged with the cause: -2 neither "tcp_host"
// nor "port", -3 no master, -4 the master has 32 devices).
int ModbusMasterDevice_Create(VirtualModel* model, void* owner, json_t* data, VirtualDevice* device);
// 0, or -1 for an unknown device.
int ModbusMasterDevice_Destroy(VirtualModel* model, const char* deviceId);
// Subscribes the read points (only while the master is connected).
void ModbusMasterDevice_Subscribe(ModbusMasterDevice* device);
// Frames from the master, payload first byte the slave id.
void ModbusMasterDevice_OnValue(ModbusMasterDevice* device, const uint8_t* payload, int length);
void ModbusMasterDevice_OnError(ModbusMasterDevice* device, const uint8_t* payload, int length);
void ModbusMasterDevice_OnStatus(ModbusMasterDevice* device, const uint8_t* payload, int length);
// The write-back pass: 1 when everything due was sent (or the master is not connected),
// 0 when a write failed.
int ModbusMasterDevice_Work(ModbusMasterDevice* device);
