// ModbusSlaveDevice: a device of model "MBS" whose "data" has "type" "slave": the
// controller answers as a Modbus slave (RTU or TCP) through a daemon of its own in slave
// mode, with a register image of the configured sizes.
//
// Device data: "type" "slave", "tcp_bind" (listen on TCP there; wins over "port"),
// "tcp_port" (502), "port" (serial device), "baud" (9600), "parity" ("N"), "data_bits" (8),
// "stop_bits" (1), "nb_bits" (0), "nb_input_bits" (0), "nb_registers" (100),
// "nb_input_registers" (0), "points" (at most 64; as for master devices, a register's
// function code naming the table it lives in).
//
// Points of direction 0 are published: each new value is written into the image (one set
// register frame per register), and all of them again on every new daemon connection.
// Points of direction 1 are fed: what a remote master writes into all their registers
// becomes a received value of the point.
#pragma once

#include <jansson.h>

#include <cstdint>

#include "Libs/Modbus/ModbusDaemon.h"
#include "Libs/Modbus/ModbusMasterDevice.h"

struct VirtualDevice;
struct VirtualModel;

inline constexpr int ModbusSlaveDevice_DEFAULT_REGISTERS = 100;

struct ModbusSlaveDevice {
  VirtualDevice* device;
  ModbusDaemon daemon;
  uint8_t online;
  ModbusPoint points[ModbusDevice_POINTS];
  int pointCount;
};

// 0; -1 out of memory; -2 it cannot be set up (logged with the cause: -1 neither "tcp_bind"
// nor "port", -2 the Modbus service has no registry, -3 the daemon link failed).
int ModbusSlaveDevice_Create(VirtualModel* model, void* owner, json_t* data, VirtualDevice* device);
// Stops the daemon link and frees the record: 0, or -1 for an unknown device.
int ModbusSlaveDevice_Destroy(VirtualModel* model, const char* deviceId);
// Publishes changed points: 1 when all was sent (or the daemon is not connected), 0 when a
// send failed.
int ModbusSlaveDevice_Work(ModbusSlaveDevice* device);
// The link's callbacks.
void ModbusSlaveDevice_OnMessage(const uint8_t* frame, const uint8_t* payload, void* user);
void ModbusSlaveDevice_OnReady(int ready, void* user);
