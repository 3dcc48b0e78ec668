// Sensor curves: lookup with clamping, install, delete and list with safe names, the
// registry and the list of failed names, and atomic curve files.
#include "Libs/File.h"
#include "Libs/Hardware/SensorCurve.h"
#include "ChildProcess.h"
#include "LogCapture.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using vorn_test::Exists;
using vorn_test::ReadFile;
using vorn_test::WriteFile;

json_t* Curve(double start, double step, std::vector<double> values, const char* measurement = nullptr)
{
  json_t* list = json_array();
  for (double v : values)
    json_array_append_new(list, json_real(v));
  json_t* curve = json_pack("{s:f, s:f, s:o}", "start", start, "step", step, "values", list);
  if (measurement) json_object_set_new(curve, "measurement", json_string(measurement));
  return curve;
}

class SensorCurveTest : public testing::Test {
protected:
  void SetUp() override { SensorCurve_Dispose(); }
  void TearDown() override { SensorCurve_Dispose(); }

  int Install(const char* name, json_t* curve)
  {
    const int result = SensorCurve_Install(name, curve);
    json_decref(curve);
    return result;
  }

  vorn_test::TempRoot root;
  vorn_test::LogCapture log;
};

TEST_F(SensorCurveTest, LookupInterpolatesAndClamps)
{
  float ascending[] = {100.0f, 103.9f, 107.8f};
  float descending[] = {30000.0f, 20000.0f, 10000.0f};
  float flat[] = {5.0f, 5.0f, 5.0f};
  float wavy[] = {10.0f, 30.0f, 20.0f, 40.0f};
  const SensorCurve up{"PT100", "Ohm", 0.0f, 10.0f, 3, ascending};
  const SensorCurve down{"NTC", "Ohm", 0.0f, 5.0f, 3, descending};
  const SensorCurve level{"flat", "Ohm", 2.0f, 1.0f, 3, flat};
  const SensorCurve notMonotonic{"wavy", "Ohm", 0.0f, 1.0f, 4, wavy};
  const SensorCurve single{"one", "Ohm", 0.0f, 1.0f, 1, ascending};
  struct Case {
    const SensorCurve* curve;
    float reading;
    float result;
  };
  const Case cases[] = {
      {&up, 101.95f, 5.0f},    {&up, 90.0f, 0.0f},      {&up, 200.0f, 20.0f},          {&up, 100.0f, 0.0f},
      {&up, 103.9f, 10.0f},    {&up, 107.8f, 20.0f},    {&up, 105.85f, 15.0f},         {&down, 25000.0f, 2.5f},
      {&down, 35000.0f, 0.0f}, {&down, 5000.0f, 10.0f}, {&down, 15000.0f, 7.5f},       {&level, 5.0f, 2.0f},
      {&level, 4.0f, 2.0f},    {&level, 6.0f, 4.0f},    {&notMonotonic, 25.0f, 0.75f}, {&single, 55.5f, 55.5f},
      {nullptr, 42.0f, 42.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.curve ? c.curve->name : "none") + " " + std::to_string(c.reading));
    EXPECT_NEAR(SensorCurve_Lookup(c.curve, c.reading), c.result, 1e-4);
  }
}

TEST_F(SensorCurveTest, InstalledCurveIsFoundAndConverts)
{
  json_t* curve = Curve(0, 10, {100, 103.9, 107.8}, "Ohm");
  json_object_set_new(curve, "name", json_string("Pt 100"));
  json_object_set_new(curve, "extra", json_pack("{s:i}", "kept", 1));
  ASSERT_EQ(Install("PT100", curve), 0);
  EXPECT_TRUE(log.all().empty());

  const std::string text = ReadFile("sensors/PT100.json");
  EXPECT_NE(text.find("\n  \"start\""), std::string::npos) << text;  // indented by 2
  json_t* stored = json_loads(text.c_str(), 0, nullptr);
  EXPECT_TRUE(json_is_object(json_object_get(stored, "extra")));
  json_decref(stored);

  SensorCurve* loaded = SensorCurve_GetByName("PT100");
  ASSERT_NE(loaded, nullptr);
  EXPECT_STREQ(loaded->name, "PT100");  // the requested name, not the file's "name"
  EXPECT_STREQ(loaded->measurement, "Ohm");
  EXPECT_EQ(loaded->count, 3u);
  EXPECT_NEAR(SensorCurve_Lookup(loaded, 101.95f), 5.0f, 1e-4);
  EXPECT_EQ(SensorCurve_GetByName("PT100"), loaded);  // loaded once
}

TEST_F(SensorCurveTest, ValidationAndItsCodes)
{
  struct Case {
    const char* name;
    json_t* curve;
    int result;
    const char* logged;
  };
  json_t* strings = Curve(0, 1, {1, 2});
  json_object_set_new(strings, "start", json_string("0"));
  json_t* manyValues = json_pack("{s:i, s:i, s:o}", "start", 0, "step", 1, "values", json_array());
  for (int i = 0; i < 65536; ++i)
    json_array_append_new(json_object_get(manyValues, "values"), json_integer(i));
  const Case cases[] = {
      {"one value", Curve(0, 1, {5}), -3, "SensorCurve: 'x' has invalid value count 1"},
      {"65536 values", manyValues, -3, "SensorCurve: 'x' has invalid value count 65536"},
      {"text start", strings, -3, "SensorCurve: 'x' missing/invalid start/step/values"},
      {"no values", json_pack("{s:i, s:i}", "start", 0, "step", 1), -3,
       "SensorCurve: 'x' missing/invalid start/step/values"},
      {"an array", json_array(), -2, "SensorCurve_Install: 'x' curve is not an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    EXPECT_EQ(Install("x", c.curve), c.result);
    EXPECT_TRUE(log.has(c.logged));
    EXPECT_FALSE(Exists("sensors/x.json"));
    if (c.result == -3) {
      EXPECT_TRUE(log.has("SensorCurve_Install: 'x' failed validation ("));
    }
  }
  // Values that are not numbers count as 0; integers are numbers too.
  json_t* mixed = json_pack("{s:i, s:i, s:[i, s, i]}", "start", 0, "step", 1, "values", 0, "n/a", 10);
  ASSERT_EQ(Install("mixed", mixed), 0);
  const SensorCurve* curve = SensorCurve_GetByName("mixed");
  ASSERT_NE(curve, nullptr);
  EXPECT_EQ(curve->values[1], 0.0f);
  EXPECT_STREQ(curve->measurement, "Ohm");
}

TEST_F(SensorCurveTest, UnsafeNamesAreRefusedEverywhere)
{
  const std::string longName(25, 'n');
  for (const char* name : {"", ".", "..", "a/b", "a\\b", "/etc", longName.c_str()}) {
    SCOPED_TRACE(name);
    log.clear();
    EXPECT_EQ(SensorCurve_GetByName(name), nullptr);
    EXPECT_EQ(Install(name, Curve(0, 1, {1, 2})), -1);
    EXPECT_TRUE(log.has(std::string("SensorCurve_Install: unsafe name '") + name + "'"));
    EXPECT_EQ(SensorCurve_Delete(name), -1);
    EXPECT_TRUE(log.has(std::string("SensorCurve_Delete: unsafe name '") + name + "'"));
  }
  EXPECT_EQ(SensorCurve_Install(nullptr, nullptr), -1);
  EXPECT_TRUE(log.has("SensorCurve_Install: unsafe name '(null)'"));
  EXPECT_EQ(SensorCurve_Delete(nullptr), -1);
  EXPECT_FALSE(std::filesystem::exists("sensors"));
  const std::string name24(24, 'n');
  EXPECT_EQ(Install(name24.c_str(), Curve(0, 1, {1, 2})), 0);
}

TEST_F(SensorCurveTest, MissingCurveIsLookedForOnceUntilTheNextInstall)
{
  EXPECT_EQ(SensorCurve_GetByName("PT1000"), nullptr);
  EXPECT_EQ(SensorCurve_GetByName("PT1000"), nullptr);
  EXPECT_EQ(log.count("SensorCurve: load sensors/PT1000.json failed: "), 1);
  EXPECT_EQ(log.find("load sensors/PT1000.json")->level, VLOG_LEVEL_WRN);

  // Any install empties the list of failed names.
  ASSERT_EQ(Install("other", Curve(0, 1, {1, 2})), 0);
  EXPECT_EQ(SensorCurve_GetByName("PT1000"), nullptr);
  EXPECT_EQ(log.count("SensorCurve: load sensors/PT1000.json failed: "), 2);
  ASSERT_EQ(Install("PT1000", Curve(0, 10, {1000, 1039})), 0);
  EXPECT_NE(SensorCurve_GetByName("PT1000"), nullptr);

  // So do deletes and listings.
  for (const auto& forget : std::vector<std::function<void()>>{[] { SensorCurve_Delete("nothere"); },
                                                               [] { json_decref(SensorCurve_ListJSON()); }}) {
    EXPECT_EQ(SensorCurve_GetByName("gone"), nullptr);
    const int before = log.count("load sensors/gone.json failed");
    forget();
    EXPECT_EQ(SensorCurve_GetByName("gone"), nullptr);
    EXPECT_EQ(log.count("load sensors/gone.json failed"), before + 1);
  }
}

TEST_F(SensorCurveTest, FailedListHasRoomFor32Names)
{
  for (int i = 0; i < 33; ++i)
    SensorCurve_GetByName(("m" + std::to_string(i)).c_str());
  log.clear();
  SensorCurve_GetByName("m0");
  SensorCurve_GetByName("m32");  // did not fit: looked for again
  EXPECT_EQ(log.count("failed"), 1);
  EXPECT_TRUE(log.has("load sensors/m32.json failed"));
}

TEST_F(SensorCurveTest, RegistryHolds32Curves)
{
  for (int i = 0; i < 33; ++i)
    ASSERT_EQ(Install(("c" + std::to_string(i)).c_str(), Curve(i, 1, {1, 2})), 0);
  for (int i = 0; i < 32; ++i)
    ASSERT_NE(SensorCurve_GetByName(("c" + std::to_string(i)).c_str()), nullptr) << i;
  EXPECT_EQ(SensorCurve_GetByName("c32"), nullptr);
  EXPECT_TRUE(log.has("SensorCurve: registry full (32), cannot load 'c32'"));
  EXPECT_NE(SensorCurve_GetByName("c5"), nullptr);  // loaded ones still answer
}

TEST_F(SensorCurveTest, InstallReplacesALoadedCurveAndDeleteKeepsItInUse)
{
  ASSERT_EQ(Install("NTC", Curve(0, 5, {30000, 20000, 10000}, "Ohm")), 0);
  SensorCurve* curve = SensorCurve_GetByName("NTC");
  ASSERT_NE(curve, nullptr);
  ASSERT_EQ(Install("NTC", Curve(100, 1, {1, 2, 3, 4}, "mA")), 0);
  EXPECT_EQ(SensorCurve_GetByName("NTC"), curve);
  EXPECT_EQ(curve->count, 4u);
  EXPECT_EQ(curve->start, 100.0f);
  EXPECT_STREQ(curve->measurement, "mA");

  EXPECT_EQ(SensorCurve_Delete("NTC"), 0);
  EXPECT_FALSE(Exists("sensors/NTC.json"));
  EXPECT_EQ(SensorCurve_GetByName("NTC"), curve);
  EXPECT_NEAR(SensorCurve_Lookup(curve, 2.5f), 101.5f, 1e-4);
  EXPECT_EQ(SensorCurve_Delete("NTC"), -2);
  EXPECT_TRUE(log.has("SensorCurve_Delete: remove sensors/NTC.json failed"));
}

TEST_F(SensorCurveTest, WriteFailure)
{
  WriteFile("sensors", "a file where the folder belongs");
  EXPECT_EQ(Install("x", Curve(0, 1, {1, 2})), -4);
  EXPECT_TRUE(log.has("SensorCurve_Install: write sensors/x.json failed"));
}

TEST_F(SensorCurveTest, ListDescribesEveryCurveFile)
{
  json_t* empty = SensorCurve_ListJSON();
  EXPECT_EQ(json_array_size(empty), 0u);
  json_decref(empty);

  json_t* named = Curve(0, 1, {1, 2}, "mA");
  json_object_set_new(named, "name", json_string("Current loop"));
  ASSERT_EQ(Install("LOOP", named), 0);
  ASSERT_EQ(Install("PT1000", Curve(0, 1, {1, 2})), 0);
  WriteFile("sensors/broken.json", "{not json");
  WriteFile("sensors/.json", "{}");
  WriteFile("sensors/readme.txt", "{}");
  WriteFile("sensors/" + std::string(30, 'L') + ".json", "{\"name\": 5}");

  json_t* list = SensorCurve_ListJSON();
  std::vector<std::string> rows;
  for (size_t i = 0; i < json_array_size(list); ++i) {
    json_t* row = json_array_get(list, i);
    rows.push_back(std::string(json_string_value(json_object_get(row, "name"))) + "|" +
                   json_string_value(json_object_get(row, "display")) + "|" +
                   json_string_value(json_object_get(row, "measurement")));
  }
  json_decref(list);
  std::sort(rows.begin(), rows.end());
  const std::string cut(24, 'L');
  EXPECT_EQ(rows, (std::vector<std::string>{cut + "|" + cut + "|Ohm", "LOOP|Current loop|mA", "PT1000|PT1000|Ohm"}));
  EXPECT_TRUE(log.has("SensorCurve: list skip sensors/broken.json: "));
}

// An install cut at any step of its atomic write leaves the old curve or the new one,
// never a torn file: a scratch copy is promoted only when it holds a whole curve.
TEST_F(SensorCurveTest, InstallCutAtEveryStepKeepsOldOrNew)
{
  for (const bool existed : {true, false}) {
    for (int step = 1; step <= 8; ++step) {
      SCOPED_TRACE(std::string(existed ? "replacing" : "new") + " step " + std::to_string(step));
      SensorCurve_Dispose();
      std::filesystem::remove_all("sensors");
      if (existed) {
        ASSERT_EQ(Install("T", Curve(0, 1, {1, 2})), 0);
      }
      static int s_cut;
      s_cut = step;
      const int status = vorn_test::RunInChild([] {
        g_File_AtomicStepHook = [](int at) {
          if (at == s_cut) _exit(100);
        };
        json_t* curve = Curve(50, 1, {1, 2, 3});
        return SensorCurve_Install("T", curve);
      });
      ASSERT_EQ(status, 100);
      const SensorCurve* curve = SensorCurve_GetByName("T");
      if (existed) {
        ASSERT_NE(curve, nullptr);
      }
      if (curve) {
        EXPECT_TRUE((curve->count == 2 && curve->start == 0.0f) || (curve->count == 3 && curve->start == 50.0f));
      } else {
        EXPECT_FALSE(existed);
        EXPECT_LE(step, 3);  // nothing whole was written yet
      }
      if (existed && step <= 6) {
        EXPECT_EQ(curve->count, 2u);
      }
      if (!existed) {
        EXPECT_FALSE(Exists("sensors/T.json.tmp"));
      }
    }
  }
}

TEST_F(SensorCurveTest, ListingPromotesAWholeScratchCopy)
{
  std::filesystem::create_directories("sensors");
  WriteFile("sensors/A.json.tmp", "{\"start\": 0, \"step\": 1, \"values\": [1, 2], \"name\": \"Recovered\"}");
  WriteFile("sensors/B.json.tmp", "{\"start\": 0, \"step\": 1, \"val");
  json_t* list = SensorCurve_ListJSON();
  ASSERT_EQ(json_array_size(list), 1u);
  EXPECT_STREQ(json_string_value(json_object_get(json_array_get(list, 0), "display")), "Recovered");
  json_decref(list);
  EXPECT_TRUE(Exists("sensors/A.json"));
  EXPECT_FALSE(Exists("sensors/B.json.tmp"));
  EXPECT_FALSE(Exists("sensors/B.json"));
}

}  // namespace
