// Against a reader and writer that are not our C++: ts_reader.py (Python with Debian's
// python3-crcmod, its "x-25" CRC) reads the files we write, and writes version-2 files that
// we read and extend.
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "SeriesFixtures.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>
#include "Peers.h"

using namespace series_test;

namespace {

constexpr const char* kPython = "/usr/bin/python3";
const std::string kReader = std::string(VORN_SOURCE_DIR) + "/tests/points/timeseries/ts_reader.py";
constexpr uint64_t kSecond = 1000;

struct JsonRelease {
  void operator()(json_t* value) const { json_decref(value); }
};
using Json = std::unique_ptr<json_t, JsonRelease>;

// The reader's JSON of a file, or none.
Json ReadWithPython(const std::string& path)
{
  const std::string command = std::string(kPython) + " " + kReader + " " + path;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return nullptr;
  std::string out;
  char chunk[4096];
  for (size_t n; (n = fread(chunk, 1, sizeof(chunk), pipe)) > 0;)
    out.append(chunk, n);
  if (pclose(pipe) != 0) ADD_FAILURE() << out;
  return Json(json_loads(out.c_str(), 0, nullptr));
}

// Writes a version-2 file from the description through the Python writer: its exit status.
int WriteWithPython(const std::string& path, const std::string& description)
{
  const std::string command = std::string(kPython) + " " + kReader + " --write-v2 " + path;
  FILE* pipe = popen(command.c_str(), "w");
  if (!pipe) return -1;
  fwrite(description.data(), 1, description.size(), pipe);
  return pclose(pipe);
}

std::string Dump(json_t* value)
{
  if (!value) return "(missing)";
  char* text = json_dumps(value, JSON_COMPACT | JSON_ENCODE_ANY | JSON_SORT_KEYS);
  std::string out = text;
  free(text);
  return out;
}

uint64_t Number(json_t* object, const char* key) { return json_integer_value(json_object_get(object, key)); }

// "time=value" of every slot the reader found, in its order.
std::vector<std::string> Slots(json_t* read)
{
  std::vector<std::string> slots;
  size_t i;
  json_t* slot;
  json_array_foreach(json_object_get(read, "slots"), i, slot)
  {
    slots.push_back(std::to_string((Number(slot, "time") - kDay) / kSecond) + "=" +
                    Dump(json_object_get(slot, "value")));
  }
  return slots;
}

class TimeSeriesPeerTest : public ::testing::Test {
protected:
  void SetUp() override { VORN_REQUIRE_PEER(vorn_test::PythonHas({"crcmod"}), "/usr/bin/python3 with python3-crcmod"); }
  vorn_test::TempRoot root;
  vorn_test::ManualClock clock{static_cast<int64_t>(kDay)};
  TimeSeries series{};
  void TearDown() override { TimeSeries_Dispose(&series); }
  void Store(uint64_t slot, const ComValue& value)
  {
    uint64_t t = kDay + slot * kSecond;
    ASSERT_EQ(TimeSeries_SetValue(&series, &t, &value, 0), TimeSeries_SET_WRITTEN);
  }
};

TEST_F(TimeSeriesPeerTest, PythonReadsOurLinearFilesOfEachType)
{
  ComValue buffer{};
  buffer.type = ComValue_Type_BUFFER;
  buffer.length = 3;
  std::memcpy(buffer.data, "\x01\xA2\xFF", 3);
  ComValue text{};
  ComValue_SetString(&text, "grüße", 0);
  struct Case {
    ComValue value;
    const char* json;
  };
  const Case cases[] = {
      {Value("UI16(65000)"), "65000"},
      {Value("I64(-9000000000000000000)"), "-9000000000000000000"},
      {Value("FLOAT(1.5)"), "1.5"},
      {Value("DOUBLE(-2.25)"), "-2.25"},
      {Value("BOOL(True)"), "true"},
      {text, "\"grüße\""},
      {buffer, "\"01a2ff\""},
      {Value("UUID(0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d)"), "\"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ComValue_Type_ToString(c.value.type));
    File_Remove(SeriesPath().c_str());
    ASSERT_EQ(TimeSeries_Initialize(&series, kUuid), TimeSeries_OPEN_NEW);
    ASSERT_EQ(TimeSeries_Create(&series, kDay + 500, kSecond, c.value.type), 0);
    ASSERT_EQ(TimeSeries_SetUnit(&series, "unit"), 0);
    for (const uint64_t slot : {0, 3, 17})
      Store(slot, c.value);
    TimeSeries_Dispose(&series);

    Json read = ReadWithPython(SeriesPath());
    ASSERT_TRUE(read);
    EXPECT_EQ(Dump(json_object_get(read.get(), "crcOk")), "true");
    EXPECT_EQ(Number(read.get(), "version"), 3u);
    EXPECT_EQ(Dump(json_object_get(read.get(), "uuid")), std::string("\"") + kUuid + "\"");
    EXPECT_EQ(Number(read.get(), "start"), kDay);
    EXPECT_EQ(Number(read.get(), "end"), kDay + 24 * kSecond);
    EXPECT_EQ(Number(read.get(), "interval"), kSecond);
    EXPECT_EQ(Number(read.get(), "type"), c.value.type);
    EXPECT_EQ(Dump(json_object_get(read.get(), "unit")), "\"unit\"");
    const std::string v = c.json;
    EXPECT_EQ(Slots(read.get()), (std::vector<std::string>{"0=" + v, "3=" + v, "17=" + v}));
  }
}

// The reader places ring blocks from the origin on its own; it must agree with our wrap.
TEST_F(TimeSeriesPeerTest, PythonFollowsOurRingThroughWrapAndFarAhead)
{
  ASSERT_EQ(TimeSeries_Initialize(&series, kUuid), TimeSeries_OPEN_NEW);
  ASSERT_EQ(TimeSeries_Create(&series, kDay, kSecond, ComValue_Type_UI16), 0);
  ASSERT_EQ(TimeSeries_SetCircular(&series, 16, kDay), 0);
  std::vector<std::string> expected;
  for (uint64_t slot = 0; slot <= 20; ++slot) {
    Store(slot, Value(("UI16(" + std::to_string(slot * 10) + ")").c_str()));
    if (slot >= 8) expected.push_back(std::to_string(slot) + "=" + std::to_string(slot * 10));
  }
  Json read = ReadWithPython(SeriesPath());
  ASSERT_TRUE(read);
  EXPECT_EQ(Dump(json_object_get(read.get(), "crcOk")), "true");
  EXPECT_EQ(Number(read.get(), "capacity"), 16u);
  EXPECT_EQ(Number(read.get(), "ringStart"), 1u);
  EXPECT_EQ(Number(read.get(), "origin"), kDay);
  EXPECT_EQ(Number(read.get(), "start"), kDay + 8 * kSecond);
  EXPECT_EQ(Number(read.get(), "end"), kDay + 24 * kSecond);
  EXPECT_EQ(Slots(read.get()), expected);

  Store(1000, Value("UI16(7)"));
  read = ReadWithPython(SeriesPath());
  ASSERT_TRUE(read);
  EXPECT_EQ(Number(read.get(), "ringStart"), 124u);
  EXPECT_EQ(Number(read.get(), "origin"), kDay);
  EXPECT_EQ(Slots(read.get()), (std::vector<std::string>{"1000=7"}));
}

// Version-2 files from the Python writer: we read them, extend them in their form, and the
// reader sees our additions.
TEST_F(TimeSeriesPeerTest, WeReadAndExtendPythonVersionTwoFiles)
{
  struct Case {
    int version;
    uint8_t type;
    const char* values;  // JSON pairs of slot and value
    uint64_t blocks;
    ComValue added;  // stored at slot 12
    std::vector<std::string> slots;
  };
  const Case cases[] = {
      {2,
       ComValue_Type_UI32,
       "[[0, 10], [5, 15], [9, 4000000000]]",
       2,
       Value("UI32(22)"),
       {"0=10", "5=15", "9=4000000000", "12=22"}},
      {1,
       ComValue_Type_BOOL,
       "[[1, true], [2, false], [7, true]]",
       1,
       Value("BOOL(True)"),
       {"1=true", "2=false", "7=true", "12=true"}},
      {0, ComValue_Type_DOUBLE, "[[3, -0.5]]", 1, Value("DOUBLE(8.25)"), {"3=-0.5", "12=8.25"}},
  };
  ASSERT_GE(Folder_Create("TS"), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    const std::string description = "{\"uuid\": \"" + std::string(kUuid) + "\", \"start\": " + std::to_string(kDay) +
                                    ", \"interval\": 1000, \"type\": " + std::to_string(c.type) +
                                    ", \"unit\": \"kWh\", \"version\": " + std::to_string(c.version) +
                                    ", \"values\": " + c.values + "}";
    ASSERT_EQ(WriteWithPython(SeriesPath(), description), 0);

    ASSERT_EQ(TimeSeries_Initialize(&series, kUuid), TimeSeries_OPEN_READ);
    EXPECT_EQ(series.version, c.version);
    EXPECT_EQ(series.dataOffset, 52u);
    EXPECT_EQ(std::string(series.unit, strnlen(series.unit, sizeof(series.unit))), "kWh");
    EXPECT_EQ(TimeSeries_GetEndTime(&series), kDay + c.blocks * 8 * kSecond);
    ComValue out{};
    uint64_t t = kDay + 11 * kSecond;
    ASSERT_EQ(TimeSeries_GetValue(&series, &t, &out, TimeSeries_MODE_LATEST), TimeSeries_GET_FOUND);
    EXPECT_EQ(c.slots[c.slots.size() - 2].substr(0, c.slots[c.slots.size() - 2].find('=')),
              std::to_string((t - kDay) / kSecond));
    Store(12, c.added);
    ASSERT_EQ(TimeSeries_SetUnit(&series, "Wh"), 0);
    TimeSeries_Dispose(&series);

    Json read = ReadWithPython(SeriesPath());
    ASSERT_TRUE(read);
    EXPECT_EQ(Number(read.get(), "version"), static_cast<uint64_t>(c.version));
    EXPECT_EQ(Dump(json_object_get(read.get(), "crcOk")), "true");
    EXPECT_EQ(Dump(json_object_get(read.get(), "unit")), "\"Wh\"");
    EXPECT_EQ(Slots(read.get()), c.slots);
  }
}

}  // namespace
