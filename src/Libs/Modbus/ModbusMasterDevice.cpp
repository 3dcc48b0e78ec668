#include "Libs/Modbus/ModbusMasterDevice.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <string_view>

#include "Libs/Communication/ComValue.h"
#include "Libs/Modbus/ModbusMaster.h"
#include "Libs/Modbus/ModbusDeviceSupport.h"
#include "Libs/RealConvert.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"

namespace {

constexpr const char* kTag = "ModbusMasterDevice";
constexpr const char* kCombineTag = "ModbusCombine";
constexpr const char* kSlaveTag = "ModbusSlaveDevice";

struct Keyword {
  std::string_view text;
  int code;
};
constexpr Keyword kCombineKeywords[] = {
    {"raw16", ModbusCombine_RAW16},           {"raw16s", ModbusCombine_RAW16S},
    {"uint32_be", ModbusCombine_UINT32_BE},   {"uint32_le", ModbusCombine_UINT32_LE},
    {"int32_be", ModbusCombine_INT32_BE},     {"int32_le", ModbusCombine_INT32_LE},
    {"float32_be", ModbusCombine_FLOAT32_BE}, {"float32_le", ModbusCombine_FLOAT32_LE},
    {"uint64_be", ModbusCombine_UINT64_BE},   {"uint64_le", ModbusCombine_UINT64_LE},
    {"int64_be", ModbusCombine_INT64_BE},     {"int64_le", ModbusCombine_INT64_LE},
    {"float64_be", ModbusCombine_FLOAT64_BE}, {"float64_le", ModbusCombine_FLOAT64_LE},
};

// "_le" modes have odd codes from 10 up.
bool LittleEndian(int code) { return code >= ModbusCombine_UINT32_BE && code % 2 == 1; }

// The registers as one number, r0 most significant for "_be" modes; missing registers are 0.
uint64_t Join(const ModbusPoint* point, int words)
{
  uint64_t value = 0;
  for (int k = 0; k < words; ++k) {
    const int index = LittleEndian(point->combine) ? words - 1 - k : k;
    const uint16_t word = index < point->registerCount ? point->registers[index].value : 0;
    value = value << 16 | word;
  }
  return value;
}

void Split(int code, uint64_t value, int words, uint16_t out[4])
{
  for (int k = 0; k < words; ++k) {
    const uint16_t word = uint16_t(value >> (16 * (words - 1 - k)));
    out[LittleEndian(code) ? words - 1 - k : k] = word;
  }
}

void SetInt64(ComValue* out, uint8_t type, uint64_t bits)
{
  ComValue_Clear(out);
  out->type = type;
  out->length = 8;
  std::memcpy(out->data, &bits, sizeof bits);
}

double Number(const json_t* object, const char* key, double fallback)
{
  const json_t* value = json_object_get(object, key);
  return json_is_number(value) ? json_number_value(value) : fallback;
}

ModbusMasterDevice* Record(const char* deviceId, VirtualDevice** out = nullptr)
{
  VirtualDevice* device = nullptr;
  if (VirtualManager_GetDeviceByID(deviceId, &device) != 0) return nullptr;
  if (out) *out = device;
  return static_cast<ModbusMasterDevice*>(device->modelData);
}

// Registers k.. of a point that continue at consecutive addresses with one function code.
bool Contiguous(const ModbusPoint& point)
{
  for (int k = 1; k < point.registerCount; ++k)
    if (point.registers[k].function != point.registers[0].function ||
        point.registers[k].address != uint16_t(point.registers[0].address + k))
      return false;
  return true;
}

using RequestFn = int (*)(ModbusMaster*, uint8_t, uint8_t, uint16_t, uint16_t, uint32_t);

void ForEachGroup(ModbusMasterDevice* device, bool warn, RequestFn request)
{
  for (int i = 0; i < device->pointCount; ++i) {
    const ModbusPoint& point = device->points[i];
    if (point.point->direction != VirtualPoint_OUTPUT || point.registerCount == 0) continue;
    if (Contiguous(point)) {
      request(device->master, device->slaveId, point.registers[0].function, point.registers[0].address,
              uint16_t(point.registerCount), point.pollInterval);
      continue;
    }
    if (warn)
      VLOG_LIMITED(VLOG_LEVEL_WRN, kTag,
                   "Point '%s' has non-contiguous or mixed-fc registers — falling back to per-register subscribe",
                   point.point->name);
    for (int k = 0; k < point.registerCount; ++k)
      request(device->master, device->slaveId, point.registers[k].function, point.registers[k].address, 1,
              point.pollInterval);
  }
}

}  // namespace

int ModbusCombine_Parse(const char* keyword)
{
  if (!keyword) return ModbusCombine_RAW16;
  for (const Keyword& k : kCombineKeywords)
    if (k.text == keyword) return k.code;
  VLOG_LIMITED(VLOG_LEVEL_ERR, kCombineTag, "ModbusCombine_Parse: Unknown combine mode '%s', defaulting to raw16",
               keyword);
  return ModbusCombine_RAW16;
}

int ModbusCombine_RegisterCount(int code)
{
  switch (code) {
    case ModbusCombine_UINT32_BE:
    case ModbusCombine_UINT32_LE:
    case ModbusCombine_INT32_BE:
    case ModbusCombine_INT32_LE:
    case ModbusCombine_FLOAT32_BE:
    case ModbusCombine_FLOAT32_LE: return 2;
    case ModbusCombine_UINT64_BE:
    case ModbusCombine_UINT64_LE:
    case ModbusCombine_INT64_BE:
    case ModbusCombine_INT64_LE:
    case ModbusCombine_FLOAT64_BE:
    case ModbusCombine_FLOAT64_LE: return 4;
    default: return 1;
  }
}

void ModbusPoint_CombineToComValue(const ModbusPoint* point, ComValue* out)
{
  ComValue_Clear(out);
  out->type = point->point ? point->point->value.type : uint8_t(ComValue_Type_NONE);
  const float scale = point->scale, offset = point->offset;
  const int code = point->combine;
  switch (code) {
    case ModbusCombine_RAW16S: ComValue_SetFloat(out, float(int16_t(Join(point, 1))) * scale + offset, 0); break;
    case ModbusCombine_UINT32_BE:
    case ModbusCombine_UINT32_LE: ComValue_SetFloat(out, float(uint32_t(Join(point, 2))) * scale + offset, 0); break;
    case ModbusCombine_INT32_BE:
    case ModbusCombine_INT32_LE:
      ComValue_SetFloat(out, float(int32_t(uint32_t(Join(point, 2)))) * scale + offset, 0);
      break;
    case ModbusCombine_FLOAT32_BE:
    case ModbusCombine_FLOAT32_LE:
      ComValue_SetFloat(out, std::bit_cast<float>(uint32_t(Join(point, 2))) * scale + offset, 0);
      break;
    case ModbusCombine_UINT64_BE:
    case ModbusCombine_UINT64_LE:
    case ModbusCombine_INT64_BE:
    case ModbusCombine_INT64_LE: {
      const bool isSigned = code == ModbusCombine_INT64_BE || code == ModbusCombine_INT64_LE;
      const uint64_t bits = Join(point, 4);
      SetInt64(out, isSigned ? ComValue_Type_I64 : ComValue_Type_UI64, bits);
      if (scale != 1.0f || offset != 0.0f) {
        const double number = isSigned ? double(int64_t(bits)) : double(bits);
        ComValue_SetFloat(out, RealConvert_ToFloat(number * scale + offset), 0);
      }
      break;
    }
    case ModbusCombine_FLOAT64_BE:
    case ModbusCombine_FLOAT64_LE:
      ComValue_SetDouble(out, std::bit_cast<double>(Join(point, 4)) * scale + offset, 1);
      break;
    default: ComValue_SetFloat(out, float(uint16_t(Join(point, 1))) * scale + offset, 0); break;
  }
}

void ModbusPoint_DecomposeFromComValue(const ModbusPoint* point, const ComValue* value, uint16_t out[4])
{
  for (int k = 0; k < ModbusPoint_REGISTERS; ++k)
    out[k] = 0;
  const float scale = point->scale, offset = point->offset;
  const int code = point->combine;
  const auto unscaled = [&] {
    float f = ComValue_ToFloat(value);
    if (scale != 0.0f) f = (f - offset) / scale;
    return f;
  };
  switch (code) {
    case ModbusCombine_UINT32_BE:
    case ModbusCombine_UINT32_LE: Split(code, ComValue_ToUInt32(value), 2, out); break;
    case ModbusCombine_INT32_BE:
    case ModbusCombine_INT32_LE: Split(code, uint32_t(ComValue_ToInt32(value)), 2, out); break;
    case ModbusCombine_FLOAT32_BE:
    case ModbusCombine_FLOAT32_LE: Split(code, std::bit_cast<uint32_t>(unscaled()), 2, out); break;
    case ModbusCombine_UINT64_BE:
    case ModbusCombine_UINT64_LE: Split(code, ComValue_ToUInt64(value), 4, out); break;
    case ModbusCombine_INT64_BE:
    case ModbusCombine_INT64_LE: Split(code, uint64_t(ComValue_ToInt64(value)), 4, out); break;
    case ModbusCombine_FLOAT64_BE:
    case ModbusCombine_FLOAT64_LE: {
      double d = ComValue_ToDouble(value);
      if (scale != 0.0f) d = (d - double(offset)) / double(scale);
      Split(code, std::bit_cast<uint64_t>(d), 4, out);
      break;
    }
    default:
      // raw16 and raw16s: the low 16 bits of the saturated integer.
      out[0] = uint16_t(RealConvert_ToInt64(unscaled()));
      break;
  }
}

int ModbusPoint_Configure(ModbusPoint* point, const json_t* entry)
{
  point->combine = ModbusCombine_Parse(json_string_value(json_object_get(entry, "combine")));
  point->scale = float(Number(entry, "scale", 1.0));
  if (point->scale == 0.0f) point->scale = 1.0f;
  point->offset = float(Number(entry, "offset", 0.0));
  const json_t* interval = json_object_get(entry, "poll_interval");
  point->pollInterval =
      json_is_integer(interval) ? uint32_t(json_integer_value(interval)) : ModbusPoint_DEFAULT_POLL_MS;
  point->registerCount = 0;
  const json_t* registers = json_object_get(entry, "registers");
  size_t i;
  const json_t* item;
  json_array_foreach(registers, i, item)
  {
    if (point->registerCount == ModbusPoint_REGISTERS) break;
    ModbusRegister& r = point->registers[point->registerCount++];
    r = {uint8_t(ModbusDevice_Integer(item, "function", 3)), uint16_t(ModbusDevice_Integer(item, "address", 0)), 0, 0};
  }
  if (point->registerCount == 0) {
    point->registers[0] = {uint8_t(ModbusDevice_Integer(entry, "modbus_function", 3)),
                           uint16_t(ModbusDevice_Integer(entry, "modbus_address", 0)), 0, 0};
    point->registerCount = 1;
  }
  const int expected = ModbusCombine_RegisterCount(point->combine);
  return expected != point->registerCount ? expected : 0;
}

void ModbusPoint_CreateAll(VirtualDevice* device, const json_t* data, ModbusPoint* points, int* count, int slave)
{
  *count = 0;
  size_t i;
  const json_t* entry;
  json_array_foreach(json_object_get(data, "points"), i, entry)
  {
    if (*count == ModbusDevice_POINTS) break;
    const char* name = json_string_value(json_object_get(entry, "name"));
    if (!name) continue;
    // A re-creation (a change of the device's data) keeps the point it made before.
    VirtualPoint* virtualPoint = nullptr;
    if (VirtualDevice_GetPoint(device, name, &virtualPoint) != 0) {
      if (const int created = VirtualDevice_CreatePoint(device, json_deep_copy(entry), &virtualPoint); created != 0) {
        if (slave)
          VLOG_LIMITED(VLOG_LEVEL_ERR, kSlaveTag, "ModbusSlaveDevice: CreatePoint(%s) failed: %d", name, created);
        else
          VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "ModbusMasterDevice: CreatePoint(%s) failed: %d", name, created);
        continue;
      }
    }
    ModbusPoint& point = points[*count];
    point = ModbusPoint{};
    point.point = virtualPoint;
    if (const int expected = ModbusPoint_Configure(&point, entry); expected != 0) {
      if (slave)
        VLOG_LIMITED(VLOG_LEVEL_WRN, kSlaveTag, "Point '%s' combine mode expects %d register(s) but got %d", name,
                     expected, point.registerCount);
      else
        VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "Point '%s' combine mode expects %d registers but got %d", name, expected,
                     point.registerCount);
    }
    // What the slave holds is taken to be the value the point starts with: nothing is
    // written until a new value arrives.
    ModbusPoint_DecomposeFromComValue(&point, &virtualPoint->value, point.sent);
    ++*count;
  }
}

int ModbusMasterDevice_Create(VirtualModel*, void*, json_t* data, VirtualDevice* device)
{
  auto* record = new (std::nothrow) ModbusMasterDevice{};
  if (!record) return -1;
  record->device = device;
  record->slaveId = uint8_t(ModbusDevice_Integer(data, "slave_id", 1));
  const char* host = json_string_value(json_object_get(data, "tcp_host"));
  const char* port = json_string_value(json_object_get(data, "port"));
  int failure = 0;
  if (!host && !port) {
    failure = -2;
  } else {
    if (host) {
      record->master = ModbusMasterRegistry_GetOrCreateTCP(
          g_ModbusMasterRegistry, host, ModbusDevice_Integer(data, "tcp_port", ModbusMasterDevice_DEFAULT_TCP_PORT));
    } else {
      const ModbusDevice_Line line = ModbusDevice_ReadLine(data);
      record->master = ModbusMasterRegistry_GetOrCreate(g_ModbusMasterRegistry, port, line.baud, line.parity,
                                                        line.dataBits, line.stopBits);
    }
    if (!record->master) {
      VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "Failed to get/create master for %s", host ? host : port);
      failure = -3;
    }
  }
  if (failure == 0) {
    ModbusPoint_CreateAll(device, data, record->points, &record->pointCount, 0);
    if (const int added = ModbusMaster_AddSlave(record->master, record); added != 0) {
      VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "ModbusMasterDevice: ModbusMaster_AddSlave failed: %d", added);
      failure = -4;
    }
  }
  if (failure != 0) {
    VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "ModbusMasterDevice_Create: _Initialize failed: %d", failure);
    delete record;
    return -2;
  }
  ModbusMasterDevice_Subscribe(record);
  device->modelData = record;
  return 0;
}

int ModbusMasterDevice_Destroy(VirtualModel*, const char* deviceId)
{
  VirtualDevice* device = nullptr;
  ModbusMasterDevice* record = Record(deviceId, &device);
  if (!device) return -1;
  if (!record) return 0;
  if (record->master) {
    if (ModbusMaster_IsReady(record->master))
      ForEachGroup(record, false, [](ModbusMaster* m, uint8_t s, uint8_t f, uint16_t a, uint16_t c, uint32_t) {
        return ModbusMaster_Unsubscribe(m, s, f, a, c);
      });
    ModbusMaster_RemoveSlave(record->master, record);
  }
  device->modelData = nullptr;
  delete record;
  return 0;
}

void ModbusMasterDevice_Subscribe(ModbusMasterDevice* device)
{
  if (!ModbusMaster_IsReady(device->master)) return;
  ForEachGroup(device, true, ModbusMaster_Subscribe);
}

void ModbusMasterDevice_OnValue(ModbusMasterDevice* device, const uint8_t* payload, int length)
{
  if (length < 6) return;
  const uint8_t function = payload[1];
  const uint16_t start = uint16_t(payload[2] << 8 | payload[3]);
  const int count = std::min(int(payload[4] << 8 | payload[5]), (length - 6) / 2);
  ModbusPoint_StoreRun(device->points, device->pointCount, function, start, payload + 6, count,
                       [](ModbusPoint& point, const ComValue& value) {
                         if (const int set = VirtualPoint_SetValue(point.point, &value); set < 0)
                           VLOG(VLOG_LEVEL_ERR, kTag, "SetValue failed for '%s': %d", point.point->name, set);
                       });
  device->online = 1;
}

void ModbusMasterDevice_OnError(ModbusMasterDevice* device, const uint8_t* payload, int length)
{
  if (length < 8) return;
  const int address = payload[2] << 8 | payload[3];
  const int32_t code = int32_t(uint32_t(payload[4]) << 24 | uint32_t(payload[5]) << 16 | uint32_t(payload[6]) << 8 |
                               uint32_t(payload[7]));
  VLOG(VLOG_LEVEL_ERR, kTag, "Error slave_id=%d fc=%d addr=%d code=%d", payload[0], payload[1], address, code);
  if (code == ModbusDaemon_ERROR_TIMEOUT) device->online = 0;
}

void ModbusMasterDevice_OnStatus(ModbusMasterDevice* device, const uint8_t* payload, int length)
{
  if (length < 2) return;
  device->online = payload[1] == 1 ? 1 : 0;
}

int ModbusMasterDevice_Work(ModbusMasterDevice* device)
{
  const bool ready = ModbusMaster_IsReady(device->master);
  int result = 1;
  for (int p = 0; p < device->pointCount; ++p) {
    ModbusPoint& point = device->points[p];
    if (point.point->direction != VirtualPoint_INPUT) continue;
    // Taken over as its owner also while the daemon is down: the difference to what was
    // last sent stays and goes out once it is back.
    ComValue value;
    VirtualPoint_GetValue(point.point, &value);
    if (!ready) continue;
    uint16_t registers[ModbusPoint_REGISTERS];
    ModbusPoint_DecomposeFromComValue(&point, &value, registers);
    for (int k = 0; k < point.registerCount; ++k) {
      if (registers[k] == point.sent[k]) continue;
      const ModbusRegister& r = point.registers[k];
      const uint8_t function = r.function == 1 ? 5 : r.function == 3 ? 6 : r.function;
      const int sent = ModbusMaster_Write(device->master, device->slaveId, function, r.address, 1, &registers[k]);
      if (sent != 0) {
        VLOG(VLOG_LEVEL_ERR, kTag, "Write failed slave_id=%d addr=%d: %d", device->slaveId, r.address, sent);
        result = 0;
        continue;
      }
      point.sent[k] = registers[k];
    }
  }
  return result;
}
