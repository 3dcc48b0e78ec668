// A Modbus point object from device data (arbitrary JSON), then registers to a value and the
// value back to registers in the mode it names, with register values from the input.
#include <jansson.h>

#include <cstring>

#include "Libs/Communication/ComValue.h"
#include "Libs/Modbus/ModbusMasterDevice.h"
#include "Libs/VirtualDevice/VirtualPoint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  // Up to 8 bytes of register values, then the point's JSON.
  const size_t head = size < 8 ? size : 8;
  json_t* json = json_loadb(reinterpret_cast<const char*>(data) + head, size - head, JSON_DECODE_ANY, nullptr);
  if (!json) return 0;
  VirtualPoint point{};
  ModbusPoint record{};
  record.point = &point;
  ModbusPoint_Configure(&record, json);
  if (record.registerCount < 1 || record.registerCount > ModbusPoint_REGISTERS) __builtin_trap();
  for (int k = 0; k < record.registerCount; ++k) {
    const size_t at = size_t(2 * k);
    record.registers[k].value = uint16_t(at + 1 < head ? data[at] << 8 | data[at + 1] : 0);
    record.registers[k].received = 1;
  }
  for (uint8_t type = 0; type <= ComValue_Type_STRING; ++type) {
    point.value.type = type;
    ComValue value;
    ComValue_Clear(&value);
    ModbusPoint_CombineToComValue(&record, &value);
    uint16_t registers[4];
    ModbusPoint_DecomposeFromComValue(&record, &value, registers);
  }
  json_decref(json);
  return 0;
}
