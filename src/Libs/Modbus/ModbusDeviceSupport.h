// What the Modbus master and slave devices share: reading their device data, and storing
// register values that arrived (polled by a master device, written by a remote master into a
// slave device) into their points.
#pragma once

#include <jansson.h>

#include <cstdint>

#include "Libs/Communication/ComValue.h"
#include "Libs/Modbus/ModbusMasterDevice.h"
#include "Libs/VirtualDevice/VirtualPoint.h"

// The integer at key, or the fallback.
inline int ModbusDevice_Integer(const json_t* object, const char* key, int fallback)
{
  const json_t* value = json_object_get(object, key);
  return json_is_integer(value) ? int(json_integer_value(value)) : fallback;
}

// A serial line as device data gives it: "baud", "parity" (its first letter), "data_bits"
// and "stop_bits".
struct ModbusDevice_Line {
  int baud;
  char parity;
  int dataBits;
  int stopBits;
};

inline ModbusDevice_Line ModbusDevice_ReadLine(const json_t* data)
{
  const char* parity = json_string_value(json_object_get(data, "parity"));
  return {ModbusDevice_Integer(data, "baud", ModbusMasterDevice_DEFAULT_BAUD), parity && *parity ? parity[0] : 'N',
          ModbusDevice_Integer(data, "data_bits", 8), ModbusDevice_Integer(data, "stop_bits", 1)};
}

// Stores count register values (big-endian, two bytes each, from values) of table function,
// from address start on, into the matching registers of the output points; each value goes
// to the first register that matches. Each point whose registers are then all in gets its
// combined value through deliver(point, value), never from half an update.
template <typename Deliver>
void ModbusPoint_StoreRun(ModbusPoint* points, int pointCount, uint8_t function, uint16_t start, const uint8_t* values,
                          int count, Deliver deliver)
{
  bool touched[ModbusDevice_POINTS] = {};
  for (int i = 0; i < count; ++i) {
    const uint16_t address = uint16_t(start + i);
    const uint16_t value = uint16_t(values[2 * i] << 8 | values[2 * i + 1]);
    bool stored = false;
    for (int p = 0; p < pointCount && !stored; ++p) {
      ModbusPoint& point = points[p];
      if (point.point->direction != VirtualPoint_OUTPUT) continue;
      for (int k = 0; k < point.registerCount && !stored; ++k) {
        ModbusRegister& r = point.registers[k];
        if (r.function != function || r.address != address) continue;
        r.value = value;
        r.received = 1;
        touched[p] = stored = true;
      }
    }
  }
  for (int p = 0; p < pointCount; ++p) {
    if (!touched[p]) continue;
    ModbusPoint& point = points[p];
    bool complete = true;
    for (int k = 0; k < point.registerCount; ++k)
      complete = complete && point.registers[k].received;
    if (!complete) continue;
    ComValue value;
    ModbusPoint_CombineToComValue(&point, &value);
    deliver(point, value);
  }
}
