// Register groups and values: every combine mode both ways, scale and offset, the examples
// of the register layouts, and integer registers from reals that have no integer.
#include <gtest/gtest.h>
#include <jansson.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "Libs/Communication/ComValue.h"
#include "Libs/Modbus/ModbusMasterDevice.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "LogCapture.h"

namespace {

struct Group {
  VirtualPoint point{};
  ModbusPoint record{};
  Group(const char* combine, uint8_t type, std::vector<uint16_t> registers, float scale = 1.0f, float offset = 0.0f)
  {
    point.value.type = type;
    record.point = &point;
    record.combine = ModbusCombine_Parse(combine);
    record.scale = scale;
    record.offset = offset;
    record.registerCount = int(registers.size());
    for (size_t k = 0; k < registers.size(); ++k)
      record.registers[k] = {3, uint16_t(100 + k), registers[k], 1};
  }
  ComValue Combined() const
  {
    ComValue v;
    ModbusPoint_CombineToComValue(&record, &v);
    return v;
  }
};

std::string Text(const ComValue& v) { return ComValue_ToString(&v); }

ComValue Parse(const char* text)
{
  ComValue v;
  ComValue_Clear(&v);
  EXPECT_GT(ComValue_Parse(text, &v), 0) << text;
  return v;
}

TEST(ModbusCombine, KeywordsAndRegisterCounts)
{
  const struct {
    const char* keyword;
    int code;
    int registers;
  } cases[] = {{"raw16", 0, 1},       {"raw16s", 1, 1},     {"uint32_be", 10, 2},  {"uint32_le", 11, 2},
               {"int32_be", 12, 2},   {"int32_le", 13, 2},  {"float32_be", 20, 2}, {"float32_le", 21, 2},
               {"uint64_be", 30, 4},  {"uint64_le", 31, 4}, {"int64_be", 32, 4},   {"int64_le", 33, 4},
               {"float64_be", 40, 4}, {"float64_le", 41, 4}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.code, ModbusCombine_Parse(c.keyword)) << c.keyword;
    EXPECT_EQ(c.registers, ModbusCombine_RegisterCount(c.code)) << c.keyword;
  }
  EXPECT_EQ(0, ModbusCombine_Parse(nullptr));
  vorn_test::LogCapture log;
  EXPECT_EQ(0, ModbusCombine_Parse("uint24"));
  EXPECT_TRUE(log.has("ModbusCombine_Parse: Unknown combine mode 'uint24', defaulting to raw16"));
}

TEST(ModbusCombine, RegistersToValues)
{
  const struct {
    Group group;
    const char* expected;
  } cases[] = {
      {{"float32_be", ComValue_Type_FLOAT, {0x4148, 0x0000}}, "FLOAT(12.50)"},
      {{"float32_le", ComValue_Type_FLOAT, {0x0000, 0x4148}}, "FLOAT(12.50)"},
      {{"uint32_le", ComValue_Type_UI32, {0x0001, 0x0002}}, "UI32(131073)"},
      {{"uint32_be", ComValue_Type_UI32, {0x0001, 0x0002}}, "UI32(65538)"},
      {{"raw16s", ComValue_Type_I16, {0xFFFF}}, "I16(-1)"},
      {{"raw16", ComValue_Type_FLOAT, {0xFFFF}, 0.1f}, "FLOAT(6553.50)"},
      {{"raw16", ComValue_Type_UI16, {0xFFFF}}, "UI16(65535)"},
      {{"int32_be", ComValue_Type_I32, {0xFFFF, 0xFFFE}}, "I32(-2)"},
      {{"int32_le", ComValue_Type_I32, {0xFFFE, 0xFFFF}}, "I32(-2)"},
      // One register where the mode wants two: the missing one counts as 0.
      {{"int32_be", ComValue_Type_I32, {0x0003}}, "I32(196608)"},
      {{"raw16", ComValue_Type_FLOAT, {20}, 0.5f, -3.0f}, "FLOAT(7.00)"},
      {{"uint64_be", ComValue_Type_FLOAT, {0x0001, 0x0000, 0x0000, 0x0002}}, "UI64(281474976710658)"},
      {{"uint64_le", ComValue_Type_FLOAT, {0x0002, 0x0000, 0x0000, 0x0001}}, "UI64(281474976710658)"},
      {{"int64_be", ComValue_Type_FLOAT, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}}, "I64(-1)"},
      {{"int64_le", ComValue_Type_FLOAT, {0xFFFE, 0xFFFF, 0xFFFF, 0xFFFF}}, "I64(-2)"},
      {{"uint64_be", ComValue_Type_FLOAT, {0, 0, 0, 10}, 2.0f, 1.0f}, "UI64(21)"},
      {{"float64_be", ComValue_Type_FLOAT, {0x3FF8, 0, 0, 0}}, "DOUBLE(1.5000)"},
      {{"float64_le", ComValue_Type_FLOAT, {0, 0, 0, 0x3FF8}, 2.0f, 1.0f}, "DOUBLE(4.0000)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.expected, Text(c.group.Combined())) << "combine " << c.group.record.combine;
}

TEST(ModbusCombine, ValuesToRegistersAndBack)
{
  const struct {
    const char* combine;
    const char* value;
    std::vector<uint16_t> registers;
    float scale, offset;
  } cases[] = {
      {"raw16", "FLOAT(6553.5)", {0xFFFF}, 0.1f, 0.0f},
      {"raw16", "UI16(1234)", {1234}, 1.0f, 0.0f},
      {"raw16s", "I16(-1)", {0xFFFF}, 1.0f, 0.0f},
      {"raw16", "FLOAT(7)", {20}, 0.5f, -3.0f},
      {"uint32_be", "UI32(65538)", {1, 2}, 1.0f, 0.0f},
      {"uint32_le", "UI32(131073)", {1, 2}, 1.0f, 0.0f},
      {"int32_be", "I32(-2)", {0xFFFF, 0xFFFE}, 1.0f, 0.0f},
      {"int32_le", "I32(-2)", {0xFFFE, 0xFFFF}, 1.0f, 0.0f},
      {"float32_be", "FLOAT(12.5)", {0x4148, 0}, 1.0f, 0.0f},
      {"float32_le", "FLOAT(12.5)", {0, 0x4148}, 1.0f, 0.0f},
      {"float32_be", "FLOAT(26)", {0x4148, 0}, 2.0f, 1.0f},
      {"uint64_be", "UI64(281474976710658)", {1, 0, 0, 2}, 1.0f, 0.0f},
      {"uint64_le", "UI64(281474976710658)", {2, 0, 0, 1}, 1.0f, 0.0f},
      {"int64_be", "I64(-1)", {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}, 1.0f, 0.0f},
      {"int64_le", "I64(-2)", {0xFFFE, 0xFFFF, 0xFFFF, 0xFFFF}, 1.0f, 0.0f},
      {"float64_be", "DOUBLE(1.5)", {0x3FF8, 0, 0, 0}, 1.0f, 0.0f},
      {"float64_le", "DOUBLE(4)", {0, 0, 0, 0x3FF8}, 2.0f, 1.0f},
  };
  for (const auto& c : cases) {
    const ComValue value = Parse(c.value);
    Group group(c.combine, value.type, std::vector<uint16_t>(c.registers.size(), 0), c.scale, c.offset);
    uint16_t out[4] = {9, 9, 9, 9};
    ModbusPoint_DecomposeFromComValue(&group.record, &value, out);
    for (size_t k = 0; k < 4; ++k)
      EXPECT_EQ(k < c.registers.size() ? c.registers[k] : 0, out[k]) << c.combine << " " << c.value << " r" << k;
    for (size_t k = 0; k < c.registers.size(); ++k)
      group.record.registers[k].value = out[k];
    const ComValue back = group.Combined();
    EXPECT_EQ(0, ComValue_Compare(&back, &value)) << c.combine << ": " << Text(back) << " != " << c.value;
  }
}

TEST(ModbusCombine, RealsWithoutAnIntegerGiveDefinedRegisters)
{
  const struct {
    double number;
    uint16_t raw16;
  } cases[] = {{std::nan(""), 0},
               {std::numeric_limits<double>::infinity(), 0xFFFF},  // INT64_MAX's low bits
               {-std::numeric_limits<double>::infinity(), 0},      // INT64_MIN's low bits
               {1e30, 0xFFFF},
               {-1.0, 0xFFFF},
               {70000.0, 70000 & 0xFFFF},
               {2.9, 2}};
  for (const auto& c : cases) {
    ComValue value;
    ComValue_Clear(&value);
    ComValue_SetDouble(&value, c.number, 1);
    Group group("raw16", ComValue_Type_DOUBLE, {0});
    uint16_t out[4];
    ModbusPoint_DecomposeFromComValue(&group.record, &value, out);
    EXPECT_EQ(c.raw16, out[0]) << c.number;
  }
}

TEST(ModbusCombine, PointObjectsGiveTheirRegisters)
{
  const struct {
    const char* json;
    int combine, count, expectedWarning;
    float scale;
    uint8_t function0;
    uint16_t address0, address3;
  } cases[] = {
      {R"({"name":"a"})", 0, 1, 0, 1.0f, 3, 0, 0},
      {R"({"name":"a","modbus_function":4,"modbus_address":7,"scale":0})", 0, 1, 0, 1.0f, 4, 7, 0},
      {R"({"name":"a","combine":"float64_be","registers":[{"address":1},{"address":2},{"address":3},{"address":4},{"address":5}]})",
       40, 4, 0, 1.0f, 3, 1, 4},
      {R"({"name":"a","combine":"int32_be","registers":[{"function":3,"address":9}],"scale":2.5})", 12, 1, 2, 2.5f, 3,
       9, 0},
      {R"({"name":"a","registers":[],"modbus_address":5})", 0, 1, 0, 1.0f, 3, 5, 0},
  };
  for (const auto& c : cases) {
    json_t* json = json_loads(c.json, 0, nullptr);
    ModbusPoint point{};
    EXPECT_EQ(c.expectedWarning, ModbusPoint_Configure(&point, json)) << c.json;
    EXPECT_EQ(c.combine, point.combine) << c.json;
    EXPECT_EQ(c.count, point.registerCount) << c.json;
    EXPECT_EQ(c.scale, point.scale) << c.json;
    EXPECT_EQ(c.function0, point.registers[0].function) << c.json;
    EXPECT_EQ(c.address0, point.registers[0].address) << c.json;
    EXPECT_EQ(c.address3, point.registers[3].address) << c.json;
    EXPECT_EQ(ModbusPoint_DEFAULT_POLL_MS, point.pollInterval);
    json_decref(json);
  }
}

}  // namespace
