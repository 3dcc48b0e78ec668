// Channel types: every version of each byte form read, the newest written, JSON both ways,
// the analog input's conversion and the digital input's filter on the driven clock.
#include "Libs/Buffer.h"
#include "Libs/Hardware/PeripheralTypes.h"
#include "Libs/Hardware/SensorCurve.h"
#include "Libs/Platform.h"
#include "Libs/WAllocator.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Big-endian builders for expected byte forms.
void U8(Bytes& b, uint8_t v) { b.push_back(v); }
void U32(Bytes& b, uint32_t v)
{
  for (int s = 24; s >= 0; s -= 8)
    b.push_back(uint8_t(v >> s));
}
void U64(Bytes& b, uint64_t v)
{
  for (int s = 56; s >= 0; s -= 8)
    b.push_back(uint8_t(v >> s));
}
void F32(Bytes& b, float f)
{
  uint32_t v;
  std::memcpy(&v, &f, 4);
  U32(b, v);
}
void Text(Bytes& b, const char* t) { b.insert(b.end(), t, t + std::strlen(t) + 1); }

struct Buf {
  Buffer buffer{};
  Buf() { Buffer_Allocate(&buffer, 64, 1); }
  explicit Buf(const Bytes& bytes) : Buf() { Buffer_AddBuffer(&buffer, bytes.data(), uint32_t(bytes.size())); }
  ~Buf() { Buffer_Free(&buffer); }
  Bytes Written() const { return Bytes(buffer.start, buffer.start + buffer.written); }
};

std::string Dump(json_t* value)
{
  char* text = json_dumps(value, JSON_SORT_KEYS | JSON_COMPACT | JSON_REAL_PRECISION(6));
  std::string out = text ? text : "";
  free(text);
  json_decref(value);
  return out;
}

json_t* Parse(const char* text) { return json_loads(text, 0, nullptr); }

class PeripheralTypesTest : public testing::Test {
protected:
  void SetUp() override { SensorCurve_Dispose(); }
  void TearDown() override { SensorCurve_Dispose(); }
  vorn_test::TempRoot root;
};

TEST_F(PeripheralTypesTest, DigitalRecordBothWays)
{
  Bytes form;
  U8(form, 1);
  U8(form, 1);
  U64(form, 500);
  U64(form, 0);
  U64(form, 20);
  U64(form, 3600000);
  ASSERT_EQ(form.size(), 34u);
  struct Ops {
    Peripheral_InitFn init;
    Peripheral_ReadFn read;
    Peripheral_WriteFn write;
    Peripheral_ToJSONFn json;
  };
  for (const Ops& ops : {Ops{Peripheral_DigitalInput_InitializePtr, Peripheral_DigitalInput_Function_Read,
                             Peripheral_DigitalInput_Function_Write, Peripheral_DigitalInput_Function_ToJSON},
                         Ops{Peripheral_DigitalOutput_InitializePtr, Peripheral_DigitalOutput_Function_Read,
                             Peripheral_DigitalOutput_Function_Write, Peripheral_DigitalOutput_Function_ToJSON}}) {
    const auto [init, read, write, json] = ops;
    void* record = nullptr;
    ASSERT_EQ(init(reinterpret_cast<Peripheral*>(0x1234), &record), 0);
    EXPECT_EQ(static_cast<Peripheral_Digital*>(record)->peripheral, reinterpret_cast<Peripheral*>(0x1234));
    Buf in(form);
    ASSERT_EQ(read(record, &in.buffer), 0);
    Buf out;
    ASSERT_EQ(write(record, &out.buffer), 0);
    EXPECT_EQ(out.Written(), form);
    EXPECT_EQ(Dump(json(record)),
              "{\"inverted\":true,\"maxOffTime\":3600000,\"maxOnTime\":0,\"minOffTime\":20,\"minOnTime\":500}");
    Peripheral_DigitalInput_Function_Dispose(&record);
    EXPECT_EQ(record, nullptr);
  }

  // From JSON: "inverted" true or a non-zero integer; times as integers, else 0.
  struct Case {
    const char* json;
    uint8_t flags;
    uint64_t minOn;
  };
  for (const Case c :
       {Case{"{\"inverted\": true, \"minOnTime\": 500}", 1, 500}, Case{"{\"inverted\": 2}", 1, 0},
        Case{"{\"inverted\": 0, \"minOnTime\": 1.5}", 0, 0}, Case{"{\"inverted\": \"yes\"}", 0, 0}, Case{"{}", 0, 0}}) {
    SCOPED_TRACE(c.json);
    json_t* object = Parse(c.json);
    Buf out;
    ASSERT_EQ(Peripheral_DigitalInput_Function_FromJSON(object, &out.buffer), 0);
    json_decref(object);
    Bytes expected;
    U8(expected, 1);
    U8(expected, c.flags);
    U64(expected, c.minOn);
    U64(expected, 0);
    U64(expected, 0);
    U64(expected, 0);
    EXPECT_EQ(out.Written(), expected);
  }
}

TEST_F(PeripheralTypesTest, ReadFailuresLeaveTheRecord)
{
  struct Case {
    const char* name;
    Peripheral_InitFn init;
    Peripheral_ReadFn read;
    Bytes bytes;
    int result;
  };
  const Case cases[] = {
      {"digital empty", Peripheral_DigitalInput_InitializePtr, Peripheral_DigitalInput_Function_Read, {}, -1},
      {"digital v2", Peripheral_DigitalInput_InitializePtr, Peripheral_DigitalInput_Function_Read, {2, 0}, -2},
      {"digital short", Peripheral_DigitalOutput_InitializePtr, Peripheral_DigitalOutput_Function_Read, {1, 1, 0}, -3},
      {"analog in empty", Peripheral_AnalogInput_InitializePtr, Peripheral_AnalogInput_Function_Read, {}, -1},
      {"analog in v0", Peripheral_AnalogInput_InitializePtr, Peripheral_AnalogInput_Function_Read, {0, 1}, -2},
      {"analog in v5", Peripheral_AnalogInput_InitializePtr, Peripheral_AnalogInput_Function_Read, {5, 1}, -2},
      {"analog in v4 unterminated",
       Peripheral_AnalogInput_InitializePtr,
       Peripheral_AnalogInput_Function_Read,
       {4, 1, 'P', 'T'},
       -3},
      {"analog in v1 short",
       Peripheral_AnalogInput_InitializePtr,
       Peripheral_AnalogInput_Function_Read,
       {1, 1, 0, 0},
       -3},
      {"analog out empty", Peripheral_AnalogOutput_InitializePtr, Peripheral_AnalogOutput_Function_Read, {}, -1},
      {"analog out v3", Peripheral_AnalogOutput_InitializePtr, Peripheral_AnalogOutput_Function_Read, {3}, -2},
      {"analog out v2 short",
       Peripheral_AnalogOutput_InitializePtr,
       Peripheral_AnalogOutput_Function_Read,
       {2, 1, 5},
       -3},
      {"RGB empty", Peripheral_RGB_InitializePtr, Peripheral_RGB_Function_Read, {}, -1},
      {"RGB v2", Peripheral_RGB_InitializePtr, Peripheral_RGB_Function_Read, {2}, -1},
      {"RTC empty", Peripheral_RTC_InitializePtr, Peripheral_RTC_Function_Read, {}, -1},
      {"RTC v2", Peripheral_RTC_InitializePtr, Peripheral_RTC_Function_Read, {2, 0, 5}, -1},
      {"RTC short", Peripheral_RTC_InitializePtr, Peripheral_RTC_Function_Read, {1, 0}, -3},
  };
  const auto recordSize = [](Peripheral_InitFn init) {
    if (init == Peripheral_AnalogInput_InitializePtr) return sizeof(Peripheral_AnalogInput);
    if (init == Peripheral_AnalogOutput_InitializePtr) return sizeof(Peripheral_AnalogOutput);
    if (init == Peripheral_RGB_InitializePtr) return sizeof(Peripheral_RGB);
    if (init == Peripheral_RTC_InitializePtr) return sizeof(Peripheral_RTC);
    return sizeof(Peripheral_Digital);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    void* record = nullptr;
    ASSERT_EQ(c.init(nullptr, &record), 0);
    const auto* bytes = static_cast<const uint8_t*>(record);
    const Bytes before(bytes, bytes + recordSize(c.init));
    Buf in(c.bytes);
    EXPECT_EQ(c.read(record, &in.buffer), c.result);
    EXPECT_EQ(Bytes(bytes, bytes + before.size()), before);
    WAllocator_Free(record);
  }
}

TEST_F(PeripheralTypesTest, AnalogInputReadsEveryVersionAndWritesVersion4)
{
  const char* defaults = "\"linear\":{\"inMax\":10.0,\"inMin\":0.0,\"outMax\":100.0,\"outMin\":0.0}";
  Bytes v1{1, 2};
  U32(v1, 7), U32(v1, 8), U32(v1, 9);
  Bytes v2{2, 1, 4};
  F32(v2, 4), F32(v2, 20), F32(v2, -50), F32(v2, 150), U32(v2, 1), U32(v2, 2), U32(v2, 3);
  Bytes v3{3, 0, 9, 5};
  F32(v3, 0), F32(v3, 10), F32(v3, 0), F32(v3, 100), U32(v3, 0), U32(v3, 0), U32(v3, 0);
  Bytes v4{4, 1};
  Text(v4, "PT1000");
  U8(v4, 5), F32(v4, 0), F32(v4, 10), F32(v4, 0), F32(v4, 100), U32(v4, 0), U32(v4, 0), U32(v4, 0);
  Bytes v4long{4, 0};
  Text(v4long, "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  U8(v4long, 1), F32(v4long, 0), F32(v4long, 10), F32(v4long, 0), F32(v4long, 100);
  U32(v4long, 0), U32(v4long, 0), U32(v4long, 0);
  const std::vector<std::pair<Bytes, std::string>> table = {
      {v1, std::string("{\"filter\":{\"aggression\":9,\"threshold\":8,\"value\":7},") + defaults +
               ",\"measurement\":\"mA\",\"sensor\":\"None\",\"unit\":0}"},
      {v2,
       "{\"filter\":{\"aggression\":3,\"threshold\":2,\"value\":1},\"linear\":{\"inMax\":20.0,\"inMin\":4.0,\"outMax\":"
       "150.0,\"outMin\":-50.0},\"measurement\":\"Ohm\",\"sensor\":\"NTC15k\",\"unit\":0}"},
      {v3, std::string("{\"filter\":{\"aggression\":0,\"threshold\":0,\"value\":0},") + defaults +
               ",\"measurement\":\"Voltage\",\"sensor\":\"None\",\"unit\":5}"},
      {v4, std::string("{\"filter\":{\"aggression\":0,\"threshold\":0,\"value\":0},") + defaults +
               ",\"measurement\":\"Ohm\",\"sensor\":\"PT1000\",\"unit\":5}"},
      {v4long, std::string("{\"filter\":{\"aggression\":0,\"threshold\":0,\"value\":0},") + defaults +
                   ",\"measurement\":\"Voltage\",\"sensor\":\"ABCDEFGHIJKLMNOPQRSTUVWX\",\"unit\":1}"},
  };
  for (const auto& [bytes, json] : table) {
    SCOPED_TRACE(json);
    void* record = nullptr;
    ASSERT_EQ(Peripheral_AnalogInput_InitializePtr(nullptr, &record), 0);
    Buf in(bytes);
    ASSERT_EQ(Peripheral_AnalogInput_Function_Read(record, &in.buffer), 0);
    EXPECT_EQ(Dump(Peripheral_AnalogInput_Function_ToJSON(record)), json);
    // Saving writes version 4 with the name, and reads back the same.
    Buf out;
    ASSERT_EQ(Peripheral_AnalogInput_Function_Write(record, &out.buffer), 0);
    EXPECT_EQ(out.Written()[0], 4);
    EXPECT_LE(out.Written().size(), 56u);
    void* again = nullptr;
    ASSERT_EQ(Peripheral_AnalogInput_InitializePtr(nullptr, &again), 0);
    ASSERT_EQ(Peripheral_AnalogInput_Function_Read(again, &out.buffer), 0);
    EXPECT_EQ(Dump(Peripheral_AnalogInput_Function_ToJSON(again)), json);
    Peripheral_AnalogInput_Function_Dispose(&record);
    Peripheral_AnalogInput_Function_Dispose(&again);
  }
  Bytes expected{4, 1};
  Text(expected, "PT1000");
  U8(expected, 5), F32(expected, 0), F32(expected, 10), F32(expected, 0), F32(expected, 100);
  U32(expected, 0), U32(expected, 0), U32(expected, 0);
  EXPECT_EQ(expected, v4);
}

TEST_F(PeripheralTypesTest, AnalogInputFromJSON)
{
  json_t* curve = json_pack("{s:i, s:i, s:[i, i], s:s}", "start", 0, "step", 1, "values", 1, 2, "measurement", "mA");
  ASSERT_EQ(SensorCurve_Install("LOOP", curve), 0);
  json_decref(curve);
  struct Case {
    const char* json;
    const char* result;
  };
  const Case cases[] = {
      {"{}",
       "{\"filter\":{\"aggression\":0,\"threshold\":0,\"value\":0},\"linear\":{\"inMax\":10.0,\"inMin\":0.0,\"outMax\":"
       "100.0,\"outMin\":0.0},\"measurement\":\"Voltage\",\"sensor\":\"None\",\"unit\":0}"},
      {"{\"sensor\": \"\", \"measurement\": \"Ohm\", \"unit\": 27, \"linear\": {\"inMin\": 4, \"outMax\": 1.5}, "
       "\"filter\": {\"value\": 3, \"aggression\": 1.5}}",
       "{\"filter\":{\"aggression\":0,\"threshold\":0,\"value\":3},\"linear\":{\"inMax\":10.0,\"inMin\":4.0,\"outMax\":"
       "1.5,\"outMin\":0.0},\"measurement\":\"Ohm\",\"sensor\":\"None\",\"unit\":0}"},
      {"{\"sensor\": \"Linear\", \"measurement\": \"mA\", \"unit\": 26}",
       "{\"filter\":{\"aggression\":0,\"threshold\":0,\"value\":0},\"linear\":{\"inMax\":10.0,\"inMin\":0.0,\"outMax\":"
       "100.0,\"outMin\":0.0},\"measurement\":\"mA\",\"sensor\":\"Linear\",\"unit\":26}"},
      {"{\"sensor\": \"LOOP\", \"measurement\": \"Ohm\", \"unit\": -1}",
       "{\"filter\":{\"aggression\":0,\"threshold\":0,\"value\":0},\"linear\":{\"inMax\":10.0,\"inMin\":0.0,\"outMax\":"
       "100.0,\"outMin\":0.0},\"measurement\":\"mA\",\"sensor\":\"LOOP\",\"unit\":0}"},
      {"{\"sensor\": \"NoSuchCurveButAVeryLongName\", \"measurement\": \"mA\"}",
       "{\"filter\":{\"aggression\":0,\"threshold\":0,\"value\":0},\"linear\":{\"inMax\":10.0,\"inMin\":0.0,\"outMax\":"
       "100.0,\"outMin\":0.0},\"measurement\":\"Ohm\",\"sensor\":\"NoSuchCurveButAVeryLongN\",\"unit\":0}"},
      {"{\"sensor\": 5, \"unit\": \"5\"}",
       "{\"filter\":{\"aggression\":0,\"threshold\":0,\"value\":0},\"linear\":{\"inMax\":10.0,\"inMin\":0.0,\"outMax\":"
       "100.0,\"outMin\":0.0},\"measurement\":\"Voltage\",\"sensor\":\"None\",\"unit\":0}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    json_t* object = Parse(c.json);
    ASSERT_NE(object, nullptr);
    Buf bytes;
    ASSERT_EQ(Peripheral_AnalogInput_Function_FromJSON(object, &bytes.buffer), 0);
    json_decref(object);
    EXPECT_EQ(bytes.Written()[0], 4);
    void* record = nullptr;
    ASSERT_EQ(Peripheral_AnalogInput_InitializePtr(nullptr, &record), 0);
    ASSERT_EQ(Peripheral_AnalogInput_Function_Read(record, &bytes.buffer), 0);
    EXPECT_EQ(Dump(Peripheral_AnalogInput_Function_ToJSON(record)), c.result);
    Peripheral_AnalogInput_Function_Dispose(&record);
  }
}

TEST_F(PeripheralTypesTest, AnalogOutputRgbAndClock)
{
  Bytes v1{1};
  U32(v1, 4), U32(v1, 5), U32(v1, 6);
  Bytes v2{2, 1, 7};
  F32(v2, 0), F32(v2, 100), F32(v2, 4), F32(v2, 20), U32(v2, 4), U32(v2, 5), U32(v2, 6);
  ASSERT_EQ(v2.size(), 31u);

  void* record = nullptr;
  ASSERT_EQ(Peripheral_AnalogOutput_InitializePtr(nullptr, &record), 0);
  EXPECT_EQ(Dump(Peripheral_AnalogOutput_Function_ToJSON(record)),
            "{\"conversion\":\"None\",\"filter\":{\"aggression\":0,\"threshold\":0,\"value\":0},\"linear\":{\"inMax\":"
            "100.0,\"inMin\":0.0,\"outMax\":10.0,\"outMin\":0.0},\"unit\":0}");
  Buf old(v1);
  ASSERT_EQ(Peripheral_AnalogOutput_Function_Read(record, &old.buffer), 0);
  Buf written;
  ASSERT_EQ(Peripheral_AnalogOutput_Function_Write(record, &written.buffer), 0);
  Bytes expected{2, 0, 0};
  F32(expected, 0), F32(expected, 100), F32(expected, 0), F32(expected, 10), U32(expected, 4), U32(expected, 5),
      U32(expected, 6);
  EXPECT_EQ(written.Written(), expected);
  Buf current(v2);
  ASSERT_EQ(Peripheral_AnalogOutput_Function_Read(record, &current.buffer), 0);
  const std::string json =
      "{\"conversion\":\"Linear\",\"filter\":{\"aggression\":6,\"threshold\":5,\"value\":4},\"linear\":{\"inMax\":"
      "100.0,\"inMin\":0.0,\"outMax\":20.0,\"outMin\":4.0},\"unit\":7}";
  EXPECT_EQ(Dump(Peripheral_AnalogOutput_Function_ToJSON(record)), json);
  Peripheral_AnalogOutput_Function_Dispose(&record);

  // From JSON: "Linear" only as that text; defaults 0, 100, 0, 10.
  json_t* object = Parse(json.c_str());
  Buf fromJson;
  ASSERT_EQ(Peripheral_AnalogOutput_Function_FromJSON(object, &fromJson.buffer), 0);
  json_decref(object);
  EXPECT_EQ(fromJson.Written(), v2);
  object = Parse("{\"conversion\": \"linear\", \"unit\": 99}");
  Buf lower;
  ASSERT_EQ(Peripheral_AnalogOutput_Function_FromJSON(object, &lower.buffer), 0);
  json_decref(object);
  Bytes defaults{2, 0, 0};
  F32(defaults, 0), F32(defaults, 100), F32(defaults, 0), F32(defaults, 10), U32(defaults, 0), U32(defaults, 0),
      U32(defaults, 0);
  EXPECT_EQ(lower.Written(), defaults);

  // RGB: no fields, [1].
  ASSERT_EQ(Peripheral_RGB_InitializePtr(nullptr, &record), 0);
  Buf rgb(Bytes{1});
  EXPECT_EQ(Peripheral_RGB_Function_Read(record, &rgb.buffer), 0);
  EXPECT_EQ(Dump(Peripheral_RGB_Function_ToJSON(record)), "{}");
  Buf rgbOut;
  object = Parse("{\"anything\": 1}");
  ASSERT_EQ(Peripheral_RGB_Function_FromJSON(object, &rgbOut.buffer), 0);
  json_decref(object);
  EXPECT_EQ(rgbOut.Written(), Bytes{1});
  EXPECT_EQ(Peripheral_RGB_Function_Work(record, 5), 0);
  Peripheral_RGB_Function_Dispose(&record);

  // Clock: [1][u16 interval]; from JSON the integer cut to 16 bits.
  ASSERT_EQ(Peripheral_RTC_InitializePtr(nullptr, &record), 0);
  Buf rtc(Bytes{1, 0x01, 0x2C});
  ASSERT_EQ(Peripheral_RTC_Function_Read(record, &rtc.buffer), 0);
  EXPECT_EQ(Dump(Peripheral_RTC_Function_ToJSON(record)), "{\"interval\":300}");
  Buf rtcOut;
  ASSERT_EQ(Peripheral_RTC_Function_Write(record, &rtcOut.buffer), 0);
  EXPECT_EQ(rtcOut.Written(), (Bytes{1, 0x01, 0x2C}));
  for (const auto& [text, bytes] : std::vector<std::pair<const char*, Bytes>>{
           {"{\"interval\": 70000}", {1, 0x11, 0x70}}, {"{}", {1, 0, 0}}, {"{\"interval\": \"5\"}", {1, 0, 0}}}) {
    object = Parse(text);
    Buf out;
    ASSERT_EQ(Peripheral_RTC_Function_FromJSON(object, &out.buffer), 0);
    json_decref(object);
    EXPECT_EQ(out.Written(), bytes) << text;
  }
  Peripheral_RTC_Function_Dispose(&record);
}

TEST_F(PeripheralTypesTest, UnitTable)
{
  EXPECT_STREQ(ComUnit_ToString(0), "");
  EXPECT_STREQ(ComUnit_ToString(2), "Ω");
  EXPECT_STREQ(ComUnit_ToString(5), "°C");
  EXPECT_STREQ(ComUnit_ToString(13), "kWh");
  EXPECT_STREQ(ComUnit_ToString(26), "y");
  EXPECT_STREQ(ComUnit_ToString(27), "");
}

TEST_F(PeripheralTypesTest, AnalogConversion)
{
  json_t* curve = json_pack("{s:i, s:i, s:[f, f, f]}", "start", 0, "step", 10, "values", 100.0, 103.9, 107.8);
  ASSERT_EQ(SensorCurve_Install("PT100", curve), 0);
  json_decref(curve);
  Peripheral_AnalogInput record{};
  record.inMin = 0, record.inMax = 10, record.outMin = 0, record.outMax = 100;
  struct Case {
    const char* sensor;
    float inMin, inMax;
    float raw;
    float result;
  };
  const Case cases[] = {
      {"Linear", 0, 10, 5.0f, 50.0f},  {"Linear", 0, 10, 12.0f, 120.0f}, {"Linear", 0, 10, -1.0f, -10.0f},
      {"Linear", 10, 10, 5.0f, 0.0f},  {"None", 0, 10, 5.0f, 5.0f},      {"", 0, 10, 7.0f, 7.0f},
      {"PT100", 0, 10, 101.95f, 5.0f}, {"PT100", 0, 10, 90.0f, 0.0f},    {"Missing", 0, 10, 3.3f, 3.3f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sensor) + " " + std::to_string(c.raw));
    std::strcpy(record.sensor, c.sensor);
    record.inMin = c.inMin;
    record.inMax = c.inMax;
    EXPECT_NEAR(Peripheral_AnalogInput_Convert(&record, c.raw), c.result, 1e-4);
  }
  EXPECT_EQ(Peripheral_AnalogInput_Convert(nullptr, 9.5f), 9.5f);
}

// The digital input filter on the driven monotonic clock: each step sets the level after
// advancing the clock and expects the filtered state.
TEST_F(PeripheralTypesTest, DigitalFilter)
{
  struct Step {
    int64_t advance;
    uint8_t level;
    uint8_t state;
  };
  struct Case {
    const char* name;
    uint8_t flags;
    uint64_t minOn, maxOn, minOff, maxOff;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"no times follow the level", 0, 0, 0, 0, 0, {{0, 0, 0}, {10, 1, 1}, {10, 0, 0}, {10, 1, 1}}},
      {"inverted", 1, 0, 0, 0, 0, {{0, 0, 1}, {10, 1, 0}, {10, 0, 1}}},
      {"first sample taken as it is", 0, 500, 0, 500, 0, {{0, 1, 1}, {1, 0, 1}}},
      // A 200 ms pulse turns the state on at once and keeps it on until 500 ms after that.
      {"minimum on time", 0, 500, 0, 0, 0, {{0, 0, 0}, {100, 1, 1}, {200, 0, 1}, {299, 0, 1}, {1, 0, 0}, {50, 1, 1}}},
      {"minimum off time", 0, 0, 0, 300, 0, {{0, 1, 1}, {10, 0, 0}, {100, 1, 0}, {199, 1, 0}, {1, 1, 1}}},
      // A level that stays on gives pulses of maxOnTime with off gaps of minOffTime.
      {"maximum on time",
       0,
       0,
       1000,
       200,
       0,
       {{0, 1, 1}, {999, 1, 1}, {1, 1, 0}, {199, 1, 0}, {1, 1, 1}, {999, 1, 1}, {1, 1, 0}}},
      {"maximum off time", 0, 0, 0, 0, 700, {{0, 0, 0}, {699, 0, 0}, {1, 0, 1}, {1, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vorn_test::ManualClock clock;
    Peripheral_Digital record{nullptr, c.flags, c.minOn, c.maxOn, c.minOff, c.maxOff, 0, 0, 0};
    int n = 0;
    for (const Step& s : c.steps) {
      clock.advance(s.advance);
      EXPECT_EQ(Peripheral_DigitalInput_Apply(&record, s.level, uint64_t(Platform_MonotonicMS())), s.state)
          << "step " << n;
      ++n;
    }
  }
  EXPECT_EQ(Peripheral_DigitalInput_Apply(nullptr, 1, 0), 1);
  EXPECT_EQ(Peripheral_DigitalInput_Apply(nullptr, 0, 0), 0);
}

// Sampled only when the level changes and at the time the filter tells, it changes state at
// the same times as when it is sampled every millisecond.
TEST_F(PeripheralTypesTest, DigitalFilterTellsWhenItNextChanges)
{
  struct Times {
    uint8_t flags;
    uint64_t minOn, maxOn, minOff, maxOff;
  };
  const Times filters[] = {{0, 500, 0, 0, 0}, {0, 0, 0, 300, 0},       {0, 0, 1000, 200, 0},
                           {0, 0, 0, 0, 700}, {1, 300, 900, 200, 600}, {0, 0, 0, 0, 0}};
  const std::vector<std::pair<uint64_t, uint8_t>> levels{{0, 0},    {100, 1},  {300, 0},  {1200, 1},
                                                         {1250, 0}, {1260, 1}, {4000, 0}, {4900, 1}};
  constexpr uint64_t kEnd = 8000;
  const auto levelAt = [&](uint64_t t) {
    uint8_t level = 0;
    for (const auto& [at, l] : levels)
      if (at <= t) level = l;
    return level;
  };
  for (const Times& f : filters) {
    SCOPED_TRACE(::testing::Message() << "min on " << f.minOn << " max on " << f.maxOn << " min off " << f.minOff
                                      << " max off " << f.maxOff << " flags " << int(f.flags));
    std::vector<std::pair<uint64_t, uint8_t>> every, told;
    Peripheral_Digital a{nullptr, f.flags, f.minOn, f.maxOn, f.minOff, f.maxOff, 0, 0, 0};
    for (uint64_t t = 0; t <= kEnd; ++t) {
      const uint8_t state = Peripheral_DigitalInput_Apply(&a, levelAt(t), t);
      if (every.empty() || every.back().second != state) every.push_back({t, state});
    }
    Peripheral_Digital b{nullptr, f.flags, f.minOn, f.maxOn, f.minOff, f.maxOff, 0, 0, 0};
    int samples = 0;
    for (uint64_t t = 0; t <= kEnd; ++samples) {
      const uint8_t level = levelAt(t);
      const uint8_t state = Peripheral_DigitalInput_Apply(&b, level, t);
      if (told.empty() || told.back().second != state) told.push_back({t, state});
      uint64_t next = Peripheral_DigitalInput_NextDue(&b, level, t);
      ASSERT_GE(next, t);
      if (next == t) ++next;
      for (const auto& [at, l] : levels)
        if (at > t) next = std::min(next, at);
      t = next;
    }
    EXPECT_EQ(told, every);
    EXPECT_LT(samples, 60);
  }
  Peripheral_Digital fresh{nullptr, 0, 500, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Peripheral_DigitalInput_NextDue(&fresh, 1, 42), 42u) << "the first sample is due at once";
}

}  // namespace
