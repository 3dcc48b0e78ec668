// The typed value: every type in text, wire and raw form, parsing, conversions,
// comparison and arithmetic.
#include <gtest/gtest.h>
#include <jansson.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "Libs/Buffer.h"
#include "Libs/Communication/ComValue.h"
#include "Libs/uuid.h"

namespace {

using Bytes = std::vector<uint8_t>;

ComValue Parsed(const char* text)
{
  ComValue v{};
  EXPECT_GT(ComValue_Parse(text, &v), 0) << text;
  return v;
}

ComValue Bufferv(Bytes bytes)
{
  ComValue v{};
  v.type = ComValue_Type_BUFFER;
  v.length = uint8_t(bytes.size());
  std::memcpy(v.data, bytes.data(), bytes.size());
  return v;
}

ComValue Real(double d)
{
  ComValue v{};
  ComValue_SetDouble(&v, d, 1);
  return v;
}

ComValue Single(float f)
{
  ComValue v{};
  ComValue_SetFloat(&v, f, 1);
  return v;
}

ComValue OfType(uint8_t type)
{
  ComValue v{};
  v.type = type;
  return v;
}

Bytes WireOf(ComValue v)
{
  Buffer b{};
  EXPECT_EQ(Buffer_Allocate(&b, 4, 1), 0);
  EXPECT_EQ(Buffer_AddComValue(&b, &v), 0);
  Bytes out(b.start, b.start + b.written);
  Buffer_Free(&b);
  return out;
}

Bytes RawOf(const ComValue& v)
{
  uint8_t area[256];
  int n = ComValue_WriteToBuffer(&v, area, sizeof area);
  EXPECT_GE(n, 0);
  return Bytes(area, area + std::max(n, 0));
}

Bytes Zeros(Bytes head, size_t total)
{
  head.resize(total, 0);
  return head;
}

// One row per type: the value, its text form, its value text alone, wire and raw bytes.
struct FormCase {
  ComValue value;
  std::string text;
  std::string ex;
  Bytes wire;
  Bytes raw;
  bool parses = true;         // BUFFER has no text form to parse
  bool wireRoundTrip = true;  // IP sends its type byte alone
};

std::vector<FormCase> FormCases()
{
  const Bytes uuidBytes = {0xa3, 0xd1, 0xe7, 0x33, 0x06, 0xcb, 0x47, 0x41,
                           0x85, 0x70, 0x15, 0x39, 0x3e, 0x26, 0x24, 0x02};
  Bytes uuidWire = {14};
  uuidWire.insert(uuidWire.end(), uuidBytes.begin(), uuidBytes.end());
  Bytes stringWire = {12, 'C', 'e', 'n', 't', 'r', 'a', 'l', 0};
  return {
      {Parsed("NONE()"), "NONE()", "", {0}, {}},
      {Parsed("UI8(200)"), "UI8(200)", "200", {1, 200}, {200}},
      {Parsed("UI16(4660)"), "UI16(4660)", "4660", {2, 0x12, 0x34}, {0x12, 0x34}},
      {Parsed("UI32(305419896)"),
       "UI32(305419896)",
       "305419896",
       {3, 0x12, 0x34, 0x56, 0x78},
       {0x12, 0x34, 0x56, 0x78}},
      {Parsed("UI64(1311768467463790320)"),
       "UI64(1311768467463790320)",
       "1311768467463790320",
       {4, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0},
       {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0}},
      {Parsed("I8(-2)"), "I8(-2)", "-2", {5, 0xfe}, {0xfe}},
      {Parsed("I16(-2)"), "I16(-2)", "-2", {6, 0xff, 0xfe}, {0xff, 0xfe}},
      {Parsed("I32(-2)"), "I32(-2)", "-2", {7, 0xff, 0xff, 0xff, 0xfe}, {0xff, 0xff, 0xff, 0xfe}},
      {Parsed("I64(-2)"),
       "I64(-2)",
       "-2",
       {8, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe},
       {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}},
      {Parsed("BOOL(True)"), "BOOL(True)", "true", {9, 1}, {1}},
      {Parsed("BOOL(false)"), "BOOL(False)", "false", {9, 0}, {0}},
      {Parsed("FLOAT(21.5)"), "FLOAT(21.50)", "21.50", {10, 0x41, 0xac, 0, 0}, {0x41, 0xac, 0, 0}},
      {Parsed("DOUBLE(0.5)"),
       "DOUBLE(0.5000)",
       "0.5000",
       {11, 0x3f, 0xe0, 0, 0, 0, 0, 0, 0},
       {0x3f, 0xe0, 0, 0, 0, 0, 0, 0}},
      {Parsed("STRING(Central)"), "STRING(Central)", "Central", stringWire,
       Zeros({'C', 'e', 'n', 't', 'r', 'a', 'l'}, 129)},
      {Bufferv({0x0a, 0x0b}), "BUFFER(0a0b)", "0a0b", {13, 2, 0x0a, 0x0b}, Zeros({0x0a, 0x0b}, 129), false},
      {Parsed("UUID(a3d1e733-06cb-4741-8570-15393e262402)"), "UUID(a3d1e733-06cb-4741-8570-15393e262402)",
       "a3d1e733-06cb-4741-8570-15393e262402", uuidWire, uuidBytes},
      {Parsed("E48ID(0a1b2c3d4e5f)"),
       "E48ID(0a1b2c3d4e5f)",
       "0a1b2c3d4e5f",
       {15, 0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f},
       {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}},
      {Parsed("MAC(00:11:22:33:44:55)"),
       "MAC(001122334455)",
       "001122334455",
       {16, 0, 0x11, 0x22, 0x33, 0x44, 0x55},
       {0, 0x11, 0x22, 0x33, 0x44, 0x55}},
      {Parsed("IP(192.168.1.10)"), "IP(192.168.1.10)", "192.168.1.10", {17}, {192, 168, 1, 10}, true, false},
  };
}

TEST(ComValueForms, EveryTypeInTextWireAndRawForm)
{
  for (const FormCase& c : FormCases()) {
    SCOPED_TRACE(c.text);
    EXPECT_STREQ(ComValue_ToString(&c.value), c.text.c_str());
    EXPECT_STREQ(ComValue_ToString_ex(&c.value), c.ex.c_str());
    if (c.parses) {
      ComValue back{};
      ASSERT_EQ(ComValue_Parse(c.text.c_str(), &back), int(c.text.size()));
      EXPECT_EQ(back.type, c.value.type);
      EXPECT_EQ(ComValue_Compare(&back, &c.value), 0);
    }

    EXPECT_EQ(WireOf(c.value), c.wire);
    Buffer b{};
    ASSERT_EQ(Buffer_Allocate(&b, 1, 1), 0);
    ASSERT_EQ(Buffer_AddBuffer(&b, c.wire.data(), uint32_t(c.wire.size())), 0);
    ComValue fromWire{};
    EXPECT_EQ(Buffer_ReadComValue(&b, &fromWire), 0);
    EXPECT_EQ(b.unread, 0u);
    EXPECT_EQ(fromWire.type, c.value.type);
    EXPECT_EQ(ComValue_Compare(&fromWire, &c.value), c.wireRoundTrip ? 0 : 1);
    Buffer_Free(&b);

    EXPECT_EQ(RawOf(c.value), c.raw);
    ComValue fromRaw = OfType(c.value.type);
    fromRaw.length = c.value.length;
    EXPECT_EQ(ComValue_ReadFromBuffer(&fromRaw, c.raw.data(), uint32_t(c.raw.size())), int(c.raw.size()));
    EXPECT_EQ(ComValue_Compare(&fromRaw, &c.value), 0);
  }
}

TEST(ComValueForms, TypeTableNamesAndSizes)
{
  const char* names[] = {"NONE", "UI8",   "UI16",   "UI32",   "UI64",   "I8",   "I16",   "I32", "I64",
                         "BOOL", "FLOAT", "DOUBLE", "STRING", "BUFFER", "UUID", "E48ID", "MAC", "IP"};
  const int bits[] = {0, 8, 16, 32, 64, 8, 16, 32, 64, 1, 32, 64, 1024, 136, 128, 48, 48, 32};
  for (uint8_t code = 0; code < 18; ++code) {
    EXPECT_STREQ(ComValue_Type_ToString(code), names[code]);
    EXPECT_EQ(ComValue_Type_Parse(names[code]), code);
    EXPECT_EQ(ComValue_GetBitSize(code), bits[code]);
    ComValue v = OfType(code);
    EXPECT_EQ(ComValue_IsNumber(&v), (code >= 1 && code <= 8) || code == 10 || code == 11);
  }
  EXPECT_STREQ(ComValue_Type_ToString(18), "UNKNOWN");
  EXPECT_EQ(ComValue_Type_Parse("ui8"), ComValue_Type_NONE);
  ComValue unknown = OfType(200);
  EXPECT_STREQ(ComValue_ToString(&unknown), "UNKNOWN()");
  EXPECT_STREQ(ComValue_ToString_ex(&unknown), "");
  EXPECT_STREQ(ComValue_ToString(nullptr), "NULL()");
}

TEST(ComValueParse, ResultIsCharactersThroughTheClosingParenthesis)
{
  struct Case {
    const char* text;
    int result;
    uint8_t type;
    const char* shown;  // ComValue_ToString of the parsed value
  } cases[] = {
      {"UI8(200)", 8, ComValue_Type_UI8, "UI8(200)"},
      {"I32(0x10)", 9, ComValue_Type_I32, "I32(16)"},
      {"I16(-010)", 9, ComValue_Type_I16, "I16(-8)"},
      {"I8( +5)", 7, ComValue_Type_I8, "I8(5)"},
      {"STRING(Core)", 12, ComValue_Type_STRING, "STRING(Core)"},
      {"STRING(a)b)", 9, ComValue_Type_STRING, "STRING(a)"},
      {"STRING()", 8, ComValue_Type_STRING, "STRING()"},
      {"NONE(x)", 7, ComValue_Type_NONE, "NONE()"},
      {"UUID(A3D1E733-06CB-4741-8570-15393E262402)", 42, ComValue_Type_UUID,
       "UUID(a3d1e733-06cb-4741-8570-15393e262402)"},
      {"UUID(a3d1e733-06cb-4741-8570-15393e262402 tail)", 47, ComValue_Type_UUID,
       "UUID(a3d1e733-06cb-4741-8570-15393e262402)"},
      {"IP(10.0.0.1)trailing", 12, ComValue_Type_IP, "IP(10.0.0.1)"},
      {"UI64(18446744073709551615)", 26, ComValue_Type_UI64, "UI64(18446744073709551615)"},
      {"I64(-9223372036854775808)", 25, ComValue_Type_I64, "I64(-9223372036854775808)"},
      {"I8(-128)", 8, ComValue_Type_I8, "I8(-128)"},
      // A leading "-" on an unsigned type wraps as the scanf conversions do.
      {"UI8(-1)", 7, ComValue_Type_UI8, "UI8(255)"},
      {"UI32(-1)", 8, ComValue_Type_UI32, "UI32(4294967295)"},
      {"FLOAT(-1.25)", 12, ComValue_Type_FLOAT, "FLOAT(-1.25)"},
      {"DOUBLE(1e3)", 11, ComValue_Type_DOUBLE, "DOUBLE(1000.0000)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ComValue v{};
    EXPECT_EQ(ComValue_Parse(c.text, &v), c.result);
    EXPECT_EQ(v.type, c.type);
    EXPECT_STREQ(ComValue_ToString(&v), c.shown);
    EXPECT_EQ(ComValue_Parse(c.text, nullptr), c.result);  // syntax check only
  }
}

TEST(ComValueParse, LengthIsTheTypeWidth)
{
  EXPECT_EQ(Parsed("STRING(Core)").length, 128);
  EXPECT_EQ(Parsed("BOOL(true)").length, 0);
  EXPECT_EQ(Parsed("UI32(1)").length, 4);
  EXPECT_EQ(Parsed("MAC(001122334455)").length, 6);
}

TEST(ComValueParse, FailureCodesLeaveTheValueUntouched)
{
  struct Case {
    const char* text;
    int code;
  } cases[] = {
      {"UI8", -2},
      {"(1)", -3},
      {"ABCDEFGHIJKLMNOP(1)", -3},
      {"FOO(1)", -4},
      {"ui8(1)", -4},
      {"UI8(1", -5},
      {"UI8()", -6},
      {"UI8(x)", -6},
      {"UI8(20 0)", -7},
      {"UI8(256)", -6},
      {"UI8(-256)", -6},
      {"UI16(65536)", -8},
      {"UI16(1x)", -9},
      {"UI32(4294967296)", -10},
      {"UI32(0x10)", -11},
      {"UI64(18446744073709551616)", -12},
      {"UI64(1.5)", -13},
      {"I8(128)", -14},
      {"I8(-129)", -14},
      {"I8(1 )", -15},
      {"I16(32768)", -16},
      {"I16(08)", -17},
      {"I32(2147483648)", -18},
      {"I32(12a)", -19},
      {"I64(9223372036854775808)", -20},
      {"I64(99999999999999999999)", -20},
      {"I64(5;)", -21},
      {"BOOL(TRUE)", -22},
      {"BOOL(FALSE)", -23},
      {"BOOL(1)", -24},
      {"BOOL()", -24},
      {"FLOAT(abc)", -25},
      {"FLOAT(1.5x)", -26},
      {"DOUBLE()", -27},
      {"DOUBLE(2.0 )", -28},
      {"BUFFER(0a0b)", -29},
      {"UUID(a3d1e733)", -30},
      {"UUID(a3d1e73306cb4741857015393e262402)", -30},
      {"E48ID(0011223344)", -31},
      {"E48ID(zz1122334455)", -31},
      {"E48ID(0011223344556)", -32},
      {"MAC(00112233)", -33},
      {"MAC(00:11:22:33:44:55:66)", -34},
      {"IP(1.2.3)", -35},
      {"IP(1.2.3.256)", -35},
      {"IP(1.2.3.4.5)", -36},
  };
  EXPECT_EQ(ComValue_Parse(nullptr, nullptr), -1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ComValue v = Parsed("STRING(kept)");
    EXPECT_EQ(ComValue_Parse(c.text, &v), c.code);
    EXPECT_STREQ(ComValue_ToString(&v), "STRING(kept)");
  }
}

TEST(ComValueParse, BoolAndMacSpellings)
{
  for (const char* text : {"BOOL(True)", "BOOL(true)"}) {
    ComValue v = Parsed(text);
    EXPECT_EQ(ComValue_ToBool(&v), 1) << text;
  }
  ComValue colons = Parsed("MAC(00:11:22:33:44:55)");
  ComValue plain = Parsed("MAC(001122334455)");
  EXPECT_EQ(ComValue_Compare(&colons, &plain), 0);
}

TEST(ComValueParse, StringsAreCutAt128Characters)
{
  std::string longText = "STRING(" + std::string(200, 'x') + ")";
  ComValue v{};
  EXPECT_EQ(ComValue_Parse(longText.c_str(), &v), int(longText.size()));
  EXPECT_EQ(std::string(ComValue_ToString_ex(&v)), std::string(128, 'x'));
  EXPECT_EQ(ComValue_GetSize(&v), 129);
}

TEST(ComValueSet, StringSetterAndCutFlag)
{
  ComValue v = Parsed("UI8(7)");
  std::string text129(129, 'a');
  EXPECT_EQ(ComValue_SetString(&v, text129.c_str(), 0), -1);
  EXPECT_STREQ(ComValue_ToString(&v), "UI8(7)");
  EXPECT_EQ(ComValue_SetString(&v, text129.c_str(), 1), 0);
  EXPECT_EQ(v.length, 129);
  EXPECT_EQ(std::string(ComValue_ToString_ex(&v)), std::string(128, 'a'));
  EXPECT_EQ(ComValue_SetString(&v, "Core", 0), 0);
  EXPECT_EQ(v.length, 5);
  EXPECT_EQ(ComValue_GetSize(&v), 5);
  EXPECT_EQ(ComValue_SetUInt8(&v, 9), 0);
  EXPECT_STREQ(ComValue_ToString(&v), "UI8(9)");
  EXPECT_EQ(v.length, 1);
}

TEST(ComValueSet, NumbersStoredIntoTheCurrentType)
{
  struct Case {
    const char* start;
    double number;
    const char* asDouble;  // after ComValue_SetDouble(.., 0)
    const char* asFloat;   // after ComValue_SetFloat(.., 0)
  } cases[] = {
      {"UI8(0)", 300.9, "UI8(44)", "UI8(44)"},
      {"UI8(0)", -1.0, "UI8(255)", "UI8(255)"},
      {"UI16(0)", 70000.0, "UI16(4464)", "UI16(4464)"},
      {"UI32(0)", -2.5, "UI32(4294967294)", "UI32(4294967294)"},
      {"UI64(0)", 9223372036854775808.0, "UI64(9223372036854775808)", "UI64(9223372036854775808)"},
      {"UI64(0)", 1e30, "UI64(18446744073709551615)", "UI64(18446744073709551615)"},
      {"I8(0)", 200.0, "I8(-56)", "I8(-56)"},
      {"I16(0)", -3.9, "I16(-3)", "I16(-3)"},
      {"I32(0)", 3e9, "I32(-1294967296)", "I32(-1294967296)"},
      {"I32(0)", 1e20, "I32(-1)", "I32(-1)"},
      {"I64(0)", -1e30, "I64(-9223372036854775808)", "I64(-9223372036854775808)"},
      {"BOOL(false)", 1.0, "BOOL(True)", "BOOL(True)"},
      {"BOOL(true)", 0.99, "BOOL(False)", "BOOL(False)"},
      {"FLOAT(0)", 2.375, "FLOAT(2.38)", "FLOAT(2.38)"},
      {"DOUBLE(0)", 2.375, "DOUBLE(2.3750)", "DOUBLE(2.3750)"},
      {"STRING(x)", 2.375, "STRING(2.3750)", "STRING(2.38)"},
      {"MAC(001122334455)", 5.0, "MAC(001122334455)", "MAC(001122334455)"},
      {"NONE()", 5.0, "NONE()", "NONE()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.start) + " <- " + std::to_string(c.number));
    ComValue d = Parsed(c.start);
    ComValue_SetDouble(&d, c.number, 0);
    EXPECT_STREQ(ComValue_ToString(&d), c.asDouble);
    ComValue f = Parsed(c.start);
    ComValue_SetFloat(&f, float(c.number), 0);
    EXPECT_STREQ(ComValue_ToString(&f), c.asFloat);
  }
}

TEST(ComValueSet, NaNStoresZeroIntoIntegers)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const char* start : {"UI8(5)", "UI32(5)", "UI64(5)", "I16(5)", "I64(5)"}) {
    ComValue v = Parsed(start);
    ComValue_SetDouble(&v, nan, 0);
    EXPECT_EQ(ComValue_ToInt64(&v), 0) << start;
  }
  ComValue n = Real(nan);
  EXPECT_EQ(ComValue_ToInt32(&n), 0);
  EXPECT_EQ(ComValue_ToUInt64(&n), 0u);
  EXPECT_EQ(ComValue_ToBool(&n), 0);
}

TEST(ComValueSet, HugeNumbersIntoAStringAreCut)
{
  ComValue v = Parsed("STRING(x)");
  ComValue_SetDouble(&v, 1e300, 0);
  EXPECT_EQ(std::strlen(ComValue_ToString_ex(&v)), 128u);
  EXPECT_EQ(v.length, 129);
  ComValue f = Parsed("STRING(x)");
  ComValue_SetFloat(&f, std::numeric_limits<float>::max(), 0);
  EXPECT_EQ(std::string(ComValue_ToString_ex(&f)).substr(0, 6), "340282");
}

TEST(ComValueSet, AsFloatAndAsDoubleChangeTheType)
{
  ComValue v = Parsed("UI8(3)");
  ComValue_SetFloat(&v, 1.5f, 1);
  EXPECT_STREQ(ComValue_ToString(&v), "FLOAT(1.50)");
  EXPECT_EQ(v.length, 1);  // other fields untouched
  ComValue_SetDouble(&v, 2.5, 1);
  EXPECT_STREQ(ComValue_ToString(&v), "DOUBLE(2.5000)");
}

TEST(ComValueConvert, ConversionTable)
{
  struct Case {
    ComValue value;
    int32_t i32;
    uint32_t u32;
    int64_t i64;
    uint64_t u64;
    double d;
    float f;
    uint8_t b;
  } cases[] = {
      {Parsed("UI8(200)"), 200, 200, 200, 200, 200, 200, 1},
      {Parsed("UI16(0)"), 0, 0, 0, 0, 0, 0, 0},
      {Parsed("UI32(4294967295)"), -1, 4294967295u, 4294967295, 4294967295u, 4294967295.0, 4294967296.0f, 1},
      {Parsed("UI64(4294967298)"), 2, 2, 4294967298, 4294967298u, 4294967298.0, 4294967298.0f, 1},
      {Parsed("I8(-3)"), -3, uint32_t(-3), -3, uint64_t(-3), -3, -3, 0},
      {Parsed("I16(7)"), 7, 7, 7, 7, 7, 7, 1},
      {Parsed("I32(-1)"), -1, 0xffffffffu, -1, UINT64_MAX, -1, -1, 0},
      {Parsed("I64(-4294967297)"), -1, 0xffffffffu, -4294967297, uint64_t(-4294967297), -4294967297.0, -4294967297.0f,
       0},
      {Parsed("BOOL(True)"), 1, 1, 1, 1, 1.0, 1.0f, 1},
      {Parsed("BOOL(False)"), 0, 0, 0, 0, 0.0, 0.0f, 0},
      {Single(-2.75f), -2, uint32_t(-2), -2, uint64_t(-2), -2.75, -2.75f, 0},
      {Single(0.5f), 0, 0, 0, 0, 0.5, 0.5f, 0},
      {Single(1.0f), 1, 1, 1, 1, 1.0, 1.0f, 1},
      {Real(1e19), -1, 0xffffffffu, INT64_MAX, 10000000000000000000u, 1e19, 1e19f, 1},
      {Real(-1e30), 0, 0, INT64_MIN, uint64_t(INT64_MIN), -1e30, -1e30f, 0},
      {Real(5e9), 705032704, 705032704u, 5000000000, 5000000000u, 5e9, 5e9f, 1},
      {Parsed("STRING(true)"), 0, 0, 0, 0, 0, 0, 1},
      {Parsed("STRING(True)"), 0, 0, 0, 0, 0, 0, 1},
      {Parsed("STRING(yes)"), 0, 0, 0, 0, 0, 0, 0},
      {Parsed("NONE()"), 0, 0, 0, 0, 0, 0, 0},
      {Bufferv({1, 2}), 0, 0, 0, 0, 0, 0, 0},
      {Parsed("UUID(a3d1e733-06cb-4741-8570-15393e262402)"), 0, 0, 0, 0, 0, 0, 0},
      {Parsed("MAC(001122334455)"), 0, 0, 0, 0, 0, 0, 0},
      {Parsed("IP(1.2.3.4)"), 0, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ComValue_ToString(&c.value));
    EXPECT_EQ(ComValue_ToInt32(&c.value), c.i32);
    EXPECT_EQ(ComValue_ToUInt32(&c.value), c.u32);
    EXPECT_EQ(ComValue_ToInt64(&c.value), c.i64);
    EXPECT_EQ(ComValue_ToUInt64(&c.value), c.u64);
    EXPECT_DOUBLE_EQ(ComValue_ToDouble(&c.value), c.d);
    EXPECT_FLOAT_EQ(ComValue_ToFloat(&c.value), c.f);
    EXPECT_EQ(ComValue_ToBool(&c.value), c.b);
  }
}

TEST(ComValueConvert, SetSmartConvertsIntoTheTargetType)
{
  struct Case {
    const char* target;
    ComValue source;
    int result;
    const char* after;
  } cases[] = {
      {"UI8(0)", Parsed("UI32(511)"), 0, "UI8(255)"},
      {"UI16(0)", Parsed("I8(-1)"), 0, "UI16(65535)"},
      {"UI32(0)", Single(3.9f), 0, "UI32(3)"},
      {"UI64(0)", Real(1e19), 0, "UI64(10000000000000000000)"},
      {"I8(0)", Parsed("UI16(383)"), 0, "I8(127)"},
      {"I16(0)", Parsed("BOOL(True)"), 0, "I16(1)"},
      {"I32(0)", Parsed("STRING(42)"), 0, "I32(0)"},
      {"I64(0)", Parsed("UI64(18446744073709551615)"), 0, "I64(-1)"},
      {"BOOL(false)", Parsed("I8(1)"), 0, "BOOL(True)"},
      {"BOOL(true)", Parsed("I8(-1)"), 0, "BOOL(False)"},
      {"FLOAT(0)", Parsed("BOOL(True)"), 0, "FLOAT(1.00)"},
      {"DOUBLE(0)", Parsed("I32(-7)"), 0, "DOUBLE(-7.0000)"},
      {"STRING(x)", Parsed("BOOL(True)"), 0, "STRING(true)"},
      {"STRING(x)", Parsed("MAC(001122334455)"), 0, "STRING(001122334455)"},
      {"NONE()", Parsed("UI8(1)"), -1, "NONE()"},
      {"UUID(a3d1e733-06cb-4741-8570-15393e262402)", Parsed("UI8(1)"), -1,
       "UUID(a3d1e733-06cb-4741-8570-15393e262402)"},
      {"MAC(001122334455)", Parsed("UI8(1)"), -1, "MAC(001122334455)"},
      {"IP(1.2.3.4)", Parsed("UI8(1)"), -1, "IP(1.2.3.4)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    ComValue target = Parsed(c.target);
    EXPECT_EQ(ComValue_SetSmart(&target, &c.source), c.result);
    EXPECT_STREQ(ComValue_ToString(&target), c.after);
  }
  ComValue buffer = Bufferv({1});
  EXPECT_EQ(ComValue_SetSmart(&buffer, &buffer), -1);
}

TEST(ComValueConvert, SetSmartCutsLongTextsAt128Characters)
{
  Bytes bytes(129, 0xab);
  ComValue source = Bufferv(bytes);
  ComValue target = Parsed("STRING(x)");
  EXPECT_EQ(ComValue_SetSmart(&target, &source), 0);
  std::string expected;
  for (int i = 0; i < 64; ++i)
    expected += "ab";
  EXPECT_EQ(std::string(ComValue_ToString_ex(&target)), expected);
  EXPECT_EQ(target.length, 129);
}

TEST(ComValueConvert, ToUUIDAndGetSize)
{
  ComValue id = Parsed("UUID(a3d1e733-06cb-4741-8570-15393e262402)");
  uuid out{};
  EXPECT_EQ(ComValue_ToUUID(&id, &out), 0);
  EXPECT_STREQ(out.text, "a3d1e733-06cb-4741-8570-15393e262402");
  EXPECT_EQ(ComValue_ToUUID(&id, nullptr), -1);
  ComValue other = Parsed("UI8(1)");
  EXPECT_EQ(ComValue_ToUUID(&other, &out), -2);

  struct Case {
    ComValue value;
    int size;
  } sizes[] = {{Parsed("NONE()"), 0},
               {Parsed("BOOL(true)"), 1},
               {Parsed("I16(1)"), 2},
               {Parsed("UI64(1)"), 8},
               {Parsed("STRING(ab)"), 3},
               {Bufferv({1, 2, 3}), 3},
               {id, 16},
               {Parsed("MAC(001122334455)"), 6},
               {Parsed("IP(1.2.3.4)"), 4},
               {OfType(30), 0}};
  for (Case& c : sizes)
    EXPECT_EQ(ComValue_GetSize(&c.value), c.size) << int(c.value.type);
  ComValue fixed = OfType(ComValue_Type_UI32);
  ComValue_GetSize(&fixed);
  EXPECT_EQ(fixed.length, 4);
}

TEST(ComValueCompare, TolerancesAndTypes)
{
  struct Case {
    ComValue a, b;
    int result;
  } cases[] = {
      {Single(20.0f), Single(20.009f), 0},
      {Single(20.0f), Single(20.02f), 1},
      {Real(1.0), Real(1.00009), 0},
      {Real(1.0), Real(1.0002), 1},
      {Single(1.005f), Real(1.0), 0},
      {Real(1.0), Single(1.005f), 1},
      {Real(1.0), Single(1.00005f), 0},
      {Parsed("UI8(1)"), Parsed("UI8(1)"), 0},
      {Parsed("UI8(1)"), Parsed("I8(1)"), 1},
      {Parsed("UI32(1)"), Parsed("UI32(2)"), 1},
      {Parsed("I64(-1)"), Parsed("I64(-1)"), 0},
      {Parsed("BOOL(true)"), Parsed("BOOL(false)"), 1},
      {Parsed("STRING(abc)"), Parsed("STRING(abc)"), 0},
      {Parsed("STRING(abc)"), Parsed("STRING(abd)"), 1},
      {Bufferv({1, 2}), Bufferv({1, 2}), 0},
      {Bufferv({1, 2}), Bufferv({1, 2, 0}), 1},
      {Bufferv({1, 2}), Bufferv({1, 3}), 1},
      {Parsed("UUID(a3d1e733-06cb-4741-8570-15393e262402)"), Parsed("UUID(a3d1e733-06cb-4741-8570-15393e262403)"), 1},
      {Parsed("E48ID(001122334455)"), Parsed("MAC(001122334455)"), 1},
      {Parsed("IP(1.2.3.4)"), Parsed("IP(1.2.3.4)"), 0},
      {Parsed("NONE()"), Parsed("NONE(x)"), 0},
      {OfType(40), OfType(40), 0},
      {Parsed("UI8(1)"), Single(1.0f), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(ComValue_ToString(&c.a)) + " vs " + ComValue_ToString(&c.b));
    EXPECT_EQ(ComValue_Compare(&c.a, &c.b), c.result);
  }
}

TEST(ComValueArithmetic, IncrementMultiplyDecrementAndDelta)
{
  struct Case {
    const char* start;
    double step;
    const char* incremented;
    double factor;
    const char* multiplied;
  } cases[] = {
      {"UI8(255)", 1, "UI8(0)", 2, "UI8(254)"},
      {"UI16(65535)", 1, "UI16(0)", 0.5, "UI16(32767)"},
      {"UI32(7)", -8, "UI32(4294967295)", 3, "UI32(21)"},
      {"UI64(9007199254740992)", 1, "UI64(9007199254740992)", 2, "UI64(18014398509481984)"},
      {"I8(127)", 1, "I8(-128)", -1, "I8(-127)"},
      {"I16(-5)", 2.9, "I16(-2)", 1.5, "I16(-7)"},
      {"I32(0)", -1, "I32(-1)", 4, "I32(0)"},
      {"I64(-10)", 3, "I64(-7)", -2, "I64(20)"},
      {"FLOAT(1.5)", 0.25, "FLOAT(1.75)", 2, "FLOAT(3.00)"},
      {"DOUBLE(1.5)", 0.0001, "DOUBLE(1.5001)", 3, "DOUBLE(4.5000)"},
      {"BOOL(false)", 1, "BOOL(False)", 5, "BOOL(False)"},
      {"STRING(1)", 1, "STRING(1)", 5, "STRING(1)"},
      {"IP(1.2.3.4)", 1, "IP(1.2.3.4)", 5, "IP(1.2.3.4)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    ComValue v = Parsed(c.start);
    ComValue_Increment(&v, c.step);
    EXPECT_STREQ(ComValue_ToString(&v), c.incremented);
    ComValue m = Parsed(c.start);
    ComValue_Multiply(&m, c.factor);
    EXPECT_STREQ(ComValue_ToString(&m), c.multiplied);
  }
  ComValue d = Parsed("UI8(0)");
  ComValue_Decrement(&d, 1);
  EXPECT_STREQ(ComValue_ToString(&d), "UI8(255)");

  struct Delta {
    ComValue a, b;
    int result;
    const char* delta;  // text of a result value of a's type, or null when nothing is written
  } deltas[] = {
      {Parsed("UI8(1)"), Parsed("UI8(2)"), 0, "UI8(255)"},
      {Parsed("I16(-5)"), Parsed("I16(10)"), 0, "I16(-15)"},
      {Parsed("UI32(10)"), Parsed("UI32(3)"), 0, "UI32(7)"},
      {Parsed("I64(1)"), Parsed("I64(-1)"), 0, "I64(2)"},
      {Parsed("BOOL(true)"), Parsed("BOOL(false)"), 0, "BOOL(True)"},
      {Parsed("BOOL(true)"), Parsed("BOOL(true)"), 0, "BOOL(False)"},
      {Single(2.5f), Single(1.0f), 0, "FLOAT(1.50)"},
      {Real(2.5), Real(3.0), 0, "DOUBLE(-0.5000)"},
      {Parsed("STRING(a)"), Parsed("STRING(b)"), 0, nullptr},
      {Parsed("NONE()"), Parsed("NONE()"), 0, nullptr},
      {Parsed("UI8(1)"), Parsed("I8(1)"), 1, nullptr},
  };
  for (const Delta& c : deltas) {
    SCOPED_TRACE(ComValue_ToString(&c.a));
    ComValue out{};
    std::memset(out.data, 0x5a, sizeof out.data);
    EXPECT_EQ(ComValue_GetDelta(&c.a, &c.b, &out), c.result);
    if (c.delta) {
      out.type = c.a.type;
      EXPECT_STREQ(ComValue_ToString(&out), c.delta);
    } else {
      EXPECT_EQ(out.data[0], 0x5a);
    }
  }
}

TEST(ComValueWire, StringIsCutTo127CharactersInTheCallersValue)
{
  std::string text(128, 's');
  ComValue v{};
  ASSERT_EQ(ComValue_SetString(&v, text.c_str(), 0), 0);
  Bytes wire = WireOf(v);  // a copy: the caller's value below
  EXPECT_EQ(wire.size(), 1u + 127u + 1u);
  Buffer b{};
  ASSERT_EQ(Buffer_Allocate(&b, 8, 1), 0);
  ASSERT_EQ(Buffer_AddComValue(&b, &v), 0);
  EXPECT_EQ(std::strlen(ComValue_ToString_ex(&v)), 127u);
  ComValue back{};
  EXPECT_EQ(Buffer_ReadComValue(&b, &back), 0);
  EXPECT_EQ(std::string(ComValue_ToString_ex(&back)), std::string(127, 's'));
  EXPECT_EQ(back.length, 128);
  Buffer_Free(&b);
}

TEST(ComValueWire, ReaderResults)
{
  Bytes count129 = {13, 129};
  count129.resize(2 + 129, 7);
  struct Case {
    const char* name;
    Bytes wire;
    int result;
    uint32_t unreadAfter;
    const char* text;  // the value after a successful read
  } cases[] = {
      {"empty", {}, -2, 0, nullptr},
      {"unknown type", {18, 1}, -3, 1, nullptr},
      {"UI16 cut short", {2, 0x12}, 1, 1, nullptr},
      {"UI64 cut short", {4, 1, 2, 3}, 1, 3, nullptr},
      {"UI8 missing", {1}, 1, 0, nullptr},
      {"FLOAT cut short", {10, 0x41}, 1, 1, nullptr},
      {"BOOL byte 2 is true", {9, 2}, 0, 0, "BOOL(True)"},
      {"BOOL missing", {9}, -1, 0, nullptr},
      {"STRING without NUL", {12, 'a', 'b'}, -1, 0, nullptr},
      {"BUFFER count missing", {13}, -1, 0, nullptr},
      {"BUFFER count 129", count129, 0, 0, nullptr},
      {"BUFFER count 130", {13, 130, 1, 2}, 1, 2, nullptr},
      {"BUFFER cut short", {13, 3, 1, 2}, -1, 2, nullptr},
      {"BUFFER empty", {13, 0}, 0, 0, "BUFFER()"},
      {"UUID cut short", {14, 1, 2, 3}, -1, 3, nullptr},
      {"MAC cut short", {16, 1, 2, 3, 4, 5}, -1, 5, nullptr},
      {"E48ID", {15, 1, 2, 3, 4, 5, 6}, 0, 0, "E48ID(010203040506)"},
      {"IP arrives as 0.0.0.0", {17, 9, 9}, 0, 2, "IP(0.0.0.0)"},
      {"NONE", {0}, 0, 0, "NONE()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer b{};
    ASSERT_EQ(Buffer_Allocate(&b, 1, 1), 0);
    Buffer_AddBuffer(&b, c.wire.data(), uint32_t(c.wire.size()));
    ComValue v = Parsed("STRING(untouched)");
    EXPECT_EQ(Buffer_ReadComValue(&b, &v), c.result);
    EXPECT_EQ(b.unread, c.unreadAfter);
    if (c.text) {
      EXPECT_STREQ(ComValue_ToString(&v), c.text);
    }
    if (c.result == -2) {
      EXPECT_STREQ(ComValue_ToString(&v), "STRING(untouched)");
    }
    Buffer_Free(&b);
  }
}

TEST(ComValueWire, LongStringIsCutAt128AndNextByteEndsIt)
{
  std::string text(200, 'q');
  Bytes wire = {12};
  wire.insert(wire.end(), text.begin(), text.end());
  wire.push_back(0);
  Buffer b{};
  ASSERT_EQ(Buffer_Set(&b, wire.data(), uint32_t(wire.size())), 0);
  ASSERT_EQ(Buffer_ForwardWrite(&b, uint32_t(wire.size())), 0);
  ComValue v{};
  EXPECT_EQ(Buffer_ReadComValue(&b, &v), 0);
  EXPECT_EQ(std::string(ComValue_ToString_ex(&v)), std::string(128, 'q'));
  EXPECT_EQ(v.length, 129);
  // The 129th character was taken as the terminator: the rest is still unread.
  EXPECT_EQ(b.unread, 200u - 129u + 1u);
}

TEST(ComValueWire, WriterFailsWhenTheBufferIsFull)
{
  uint8_t memory[3];
  Buffer b{};
  ASSERT_EQ(Buffer_Set(&b, memory, sizeof memory), 0);
  ComValue v = Parsed("UI32(1)");
  EXPECT_EQ(Buffer_AddComValue(&b, &v), -1);  // the type byte fits, the value does not
  EXPECT_EQ(b.written, 1u);
  ComValue s = Parsed("STRING(abc)");
  EXPECT_EQ(Buffer_AddComValue(&b, &s), -1);
  ComValue n = Parsed("NONE()");
  EXPECT_EQ(Buffer_AddComValue(&b, &n), 0);
  EXPECT_EQ(Buffer_AddComValue(&b, &n), -1);
}

TEST(ComValueRaw, BoolStringAndFailures)
{
  uint8_t two = 2;
  ComValue flag = OfType(ComValue_Type_BOOL);
  EXPECT_EQ(ComValue_ReadFromBuffer(&flag, &two, 1), 1);
  EXPECT_EQ(ComValue_ToBool(&flag), 0);

  ComValue unknown = OfType(18);
  uint8_t area[200] = {};
  EXPECT_EQ(ComValue_WriteToBuffer(&unknown, area, sizeof area), -1);
  EXPECT_EQ(ComValue_ReadFromBuffer(&unknown, area, sizeof area), -1);

  struct Short {
    const char* text;
    uint32_t room;
  } shorts[] = {{"UI16(1)", 1},    {"UI64(1)", 7},     {"STRING(a)", 128},
                {"BOOL(true)", 0}, {"IP(1.2.3.4)", 3}, {"UUID(a3d1e733-06cb-4741-8570-15393e262402)", 15}};
  for (const Short& s : shorts) {
    ComValue v = Parsed(s.text);
    EXPECT_EQ(ComValue_WriteToBuffer(&v, area, s.room), -2) << s.text;
    EXPECT_EQ(ComValue_ReadFromBuffer(&v, area, s.room), -2) << s.text;
  }
  ComValue none = Parsed("NONE()");
  EXPECT_EQ(ComValue_WriteToBuffer(&none, area, 0), 0);
}

TEST(ComValueRandom, RandomizeSetsTypeAndFillsNumbers)
{
  for (uint8_t type = 0; type < 18; ++type) {
    ComValue v{};
    ComValue_Randomize(&v, type);
    EXPECT_EQ(v.type, type);
    std::string text = ComValue_RandomizeToString(type);
    EXPECT_EQ(text.rfind(ComValue_Type_ToString(type), 0), 0u) << text;
  }
}

TEST(ComValueJSON, ParseJSONReadsATextMember)
{
  json_t* object = json_loads(R"json({"id":"UI8(3)","n":5})json", 0, nullptr);
  ASSERT_NE(object, nullptr);
  ComValue v = Parsed("UI8(9)");
  EXPECT_EQ(ComValue_ParseJSON(object, "id", &v), 6);
  EXPECT_STREQ(ComValue_ToString(&v), "UI8(3)");
  EXPECT_EQ(ComValue_ParseJSON(object, "n", &v), -1);
  EXPECT_EQ(v.type, ComValue_Type_NONE);
  EXPECT_EQ(ComValue_ParseJSON(object, "missing", &v), -1);
  json_decref(object);
}

}  // namespace
