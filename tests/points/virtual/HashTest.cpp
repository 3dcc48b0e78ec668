// The devices hash, the points hashes and the combined points hash against a reference
// written in Python (zlib.crc32 of json.dumps with sorted keys, compact separators and
// non-ASCII kept), on texts with non-ASCII characters, quotes, backslashes and slashes,
// and on integers; and when the cached hashes are recomputed.
#include <cstdio>
#include <string>

#include "PointBusFixture.h"

using namespace points_test;

namespace {

constexpr const char* kA = "aaaaaaaa-1111-4111-8111-000000000001";
constexpr const char* kB = "bbbbbbbb-2222-4222-8222-000000000002";
constexpr const char* kC = "cccccccc-3333-4333-8333-000000000003";

// Devices in creation order with their model (type name and kind) and their points.
std::string Fixture()
{
  return std::string(R"j({"devices":[)j") + R"j({"id":")j" + kA +
         R"j(","type":"device","model":"TEST","name":"Küche \"Nord\" / Süd","points":[)j" +
         R"j({"name":"Temperatur °C","direction":1,"type":10,"unit":"°C","description":"Vorlauf — Kreis 1",)j" +
         R"j("mcp":true,"settings":{"zeta":1,"alpha":{"b":-2,"a":"ü"},"list":[3,"x"],"ä":1,"z":2,"é":3,"🌡":4},)j" +
         R"j("connections":[")j" + kB + R"j(.温度",")j" + kB + R"j(.a.b"]},)j" +
         R"j({"name":"温度","type":2,"pulse":"UI16(1)"},)j" +
         R"j({"name":"emoji 🌡","type":12,"settings":{"big":9007199254740993,"neg":-9223372036854775808}}]},)j" +
         R"j({"id":")j" + kB + R"j(","type":"process","model":"LOGIC2","name":"Prozess ☃ \\ backslash","points":[)j" +
         R"j({"name":"a.b","direction":1,"type":1},)j" +
         R"j({"name":"temp","type":9,"pulse":"BOOL(True)","settings":{}}]},)j" + R"j({"id":")j" + kC +
         R"j(","type":"device","model":"TEST","name":"","points":[]}]})j";
}

class Hash : public PointBus {
protected:
  TestModel test_, logic_;

  struct Reference {
    uint32_t devices = 0;
    std::vector<uint32_t> points;
    uint32_t combined = 0;
  };

  static Reference Python(const std::string& fixture)
  {
    vorn_test::WriteFile("fixture.json", fixture);
    const std::string command =
        std::string("/usr/bin/python3 ") + VORN_SOURCE_DIR + "/tests/points/virtual/points_hash.py fixture.json";
    FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    char buffer[256];
    for (size_t n; pipe && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
      output.append(buffer, n);
    EXPECT_NE(pipe, nullptr);
    if (pipe) {
      EXPECT_EQ(pclose(pipe), 0);
    }
    Reference r;
    json_t* answer = Json(output);
    r.devices = uint32_t(json_integer_value(json_object_get(answer, "devices")));
    r.combined = uint32_t(json_integer_value(json_object_get(answer, "combined")));
    size_t i;
    json_t* h;
    json_array_foreach(json_object_get(answer, "points"), i, h) r.points.push_back(uint32_t(json_integer_value(h)));
    json_decref(answer);
    return r;
  }

  // The fixture's devices on the bus, with settings and connections.
  void Build(const std::string& fixture)
  {
    ASSERT_NE(test_.Register("TEST", "device"), nullptr);
    ASSERT_NE(logic_.Register("LOGIC2", "process"), nullptr);
    json_t* doc = Json(fixture);
    size_t i;
    json_t* d;
    json_array_foreach(json_object_get(doc, "devices"), i, d)
    {
      json_t* points = json_array();
      size_t j;
      json_t* p;
      json_array_foreach(json_object_get(d, "points"), j, p)
      {
        json_t* point = json_deep_copy(p);
        json_object_del(point, "settings");
        json_object_del(point, "connections");
        json_array_append_new(points, point);
      }
      json_t* device = json_object();
      json_object_set(device, "id", json_object_get(d, "id"));
      json_object_set(device, "name", json_object_get(d, "name"));
      json_object_set_new(device, "data", json_pack("{s:o}", "points", points));
      VirtualDevice* created = nullptr;
      ASSERT_EQ(VirtualManager_CreateDevice(json_string_value(json_object_get(d, "model")), device, &created), 0);
      json_decref(device);
      json_array_foreach(json_object_get(d, "points"), j, p)
      {
        VirtualPoint* point = PointOf(created, json_string_value(json_object_get(p, "name")));
        if (json_t* settings = json_object_get(p, "settings")) {
          ASSERT_EQ(VirtualPoint_SetSettings(point, settings), 0);
        }
        size_t k;
        json_t* c;
        json_array_foreach(json_object_get(p, "connections"), k, c)
            ASSERT_EQ(VirtualPoint_Connect(point, json_string_value(c)), 0);
      }
      VirtualDevice_InvalidateHash(created);
    }
    json_decref(doc);
  }

  static VirtualDevice* DeviceAt(int index)
  {
    return static_cast<VirtualDevice*>(LinkedList_Get(&g_VirtualManager->devices, index));
  }
};

}  // namespace

TEST_F(Hash, HashesMatchThePythonReference)
{
  const std::string fixture = Fixture();
  Build(fixture);
  const Reference expected = Python(fixture);
  ASSERT_EQ(expected.points.size(), 3u);
  EXPECT_EQ(VirtualManager_GetHash(), expected.devices);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(VirtualDevice_GetHash(DeviceAt(i)), expected.points[size_t(i)]) << i;
  EXPECT_EQ(VirtualManager_GetCombinedPointsHash(), expected.combined);
  EXPECT_EQ(VirtualDevice_GetHash(nullptr), 0u);
}

TEST_F(Hash, HashesAreCachedUntilMarkedAndValuesNeverEnterThem)
{
  Build(Fixture());
  const uint32_t devices = VirtualManager_GetHash();
  VirtualDevice* first = DeviceAt(0);
  const uint32_t points = VirtualDevice_GetHash(first);

  // Values and their changes never enter a hash.
  VirtualPoint* temperature = PointOf(first, "Temperatur °C");
  const ComValue v = Value("FLOAT(42.00)");
  VirtualPoint_SetValue(temperature, &v);
  Run(3000);
  EXPECT_EQ(VirtualManager_GetHash(), devices);
  EXPECT_EQ(VirtualDevice_GetHash(first), points);

  // Cached: a change goes in only after the mark.
  json_object_set_new(first->json, "name", json_string("Renamed"));
  EXPECT_EQ(VirtualManager_GetHash(), devices);
  VirtualManager_InvalidateHash();
  const uint32_t renamed = VirtualManager_GetHash();
  EXPECT_NE(renamed, devices);
  ASSERT_EQ(VirtualPoint_Connect(temperature, "x.y"), 0);
  EXPECT_EQ(VirtualDevice_GetHash(first), points);
  VirtualDevice_InvalidateHash(first);
  EXPECT_NE(VirtualDevice_GetHash(first), points);

  // Creating and destroying devices marks the devices hash.
  VirtualDevice* extra = MakeDevice("dddddddd-4444-4444-8444-000000000004", "Extra", "[]");
  const uint32_t withExtra = VirtualManager_GetHash();
  EXPECT_NE(withExtra, renamed);
  ASSERT_EQ(VirtualManager_DestroyDevice(&extra, 1), 0);
  EXPECT_EQ(VirtualManager_GetHash(), renamed);
}
