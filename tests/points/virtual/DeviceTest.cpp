// Virtual devices: the device file and what it restores, save urgencies and the 600000 ms
// rule, staged data with commit and rollback, the point list, and durable writes cut at
// every step.
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "ChildProcess.h"
#include "PointBusFixture.h"

using namespace points_test;
using vorn_test::Exists;
using vorn_test::ReadFile;
using vorn_test::WriteFile;

namespace {

constexpr const char* kA = "aaaaaaaa-1111-4111-8111-000000000001";
constexpr const char* kB = "bbbbbbbb-2222-4222-8222-000000000002";
const std::string kPoints = R"j([{"name":"out","type":10,"direction":1},{"name":"in","type":10},)j"
                            R"j({"name":"temp","type":10,"direction":1},{"name":"temp2","type":10,"direction":1}])j";

class Device : public PointBus {
protected:
  TestModel model_;
  void SetUp() override
  {
    PointBus::SetUp();
    ASSERT_NE(model_.Register(), nullptr);
  }
  static json_t* Stored(const char* id = kA) { return LoadJson(DeviceFile(id)); }
  static std::string StoredMember(const char* key, const char* id = kA)
  {
    json_t* file = Stored(id);
    std::string s = file ? Compact(json_object_get(file, key)) : "no file";
    json_decref(file);
    return s;
  }
  // Writes counted by the atomic writer's last step.
  static int& Writes()
  {
    static int s_writes;
    return s_writes;
  }
  static void CountWrites()
  {
    Writes() = 0;
    g_File_AtomicStepHook = [](int step) { Writes() += step == 8; };
  }
};

}  // namespace

TEST_F(Device, SetUpWritesTheFirstFileWithAnIndentOfOne)
{
  VirtualDevice* device = MakeDevice(kA, "Boiler", kPoints);
  ASSERT_NE(device, nullptr);
  const std::string text = ReadFile(DeviceFile(kA));
  EXPECT_EQ(text.rfind("{\n \"id\": \"", 0), 0u) << text;
  json_t* file = Stored();
  // Written before the model made its points.
  json_t* points = Json(kPoints);
  EXPECT_EQ(Compact(file), std::string(R"j({"connections":[],"data":{"points":)j") + Compact(points) + R"j(},"id":")j" +
                               kA + R"j(","name":"Boiler","type":"device","values":{}})j");
  json_decref(points);
  json_decref(file);
  EXPECT_EQ(device->points.count, 4);
  EXPECT_EQ(model_.creates, 1);

  // A save stores the input's pending and the output's current value.
  VirtualPoint* in = PointOf(device, "in");
  VirtualPoint* out = PointOf(device, "out");
  const ComValue one = Value("FLOAT(1.00)"), two = Value("FLOAT(2.00)");
  VirtualPoint_ReceivedValue(in, &one);
  VirtualPoint_SetValue(out, &two);
  ASSERT_EQ(VirtualDevice_SaveFile(device, 1), 0);
  EXPECT_EQ(StoredMember("values"), R"j({"in":{"settings":{},"value":"FLOAT(1.00)"},)j"
                                    R"j("out":{"settings":{},"value":"FLOAT(2.00)"},)j"
                                    R"j("temp":{"settings":{},"value":"FLOAT(0.00)"},)j"
                                    R"j("temp2":{"settings":{},"value":"FLOAT(0.00)"}})j");
}

TEST_F(Device, TheFileRestoresValuesSettingsConnectionsAndBindings)
{
  const std::string dest = std::string(kB) + ".x";
  WriteFile(DeviceFile(kA), std::string(R"j({"id":")j") + kA + R"j(","name":"Old name","type":"device",)j" +
                                R"j("data":{"ignored":true},"extra":1,)j" +
                                R"j("values":{"temp":"FLOAT(21.5)","out":{"value":"UI8(3)","settings":{"a":1}},)j" +
                                R"j("in":{"value":"FLOAT(7.25)"},"temp2":5},)j" + R"j("connections":["temp2>)j" + dest +
                                R"j(","nope>)j" + dest + R"j(",7,"in"],"bindings":{"page":"main"}})j");
  VirtualDevice* device = MakeDevice(kA, "New name", kPoints);
  ASSERT_NE(device, nullptr);
  // Only values, connections and bindings come from the file.
  EXPECT_STREQ(JSON_getString(device->json, "name", "", nullptr), "New name");
  EXPECT_EQ(json_object_get(device->json, "extra"), nullptr);
  EXPECT_EQ(Compact(VirtualDevice_GetBindings(device)), R"j({"page":"main"})j");

  EXPECT_EQ(Text(PointOf(device, "temp")->value), "FLOAT(21.50)");  // the old string form
  EXPECT_EQ(Text(PointOf(device, "in")->value), "FLOAT(7.25)");
  EXPECT_EQ(Text(PointOf(device, "in")->pending), "FLOAT(7.25)");
  // A stored value of another type is dropped: the zero value of the point's type.
  EXPECT_EQ(Text(PointOf(device, "out")->value), "FLOAT(0.00)");
  EXPECT_EQ(Compact(PointOf(device, "out")->settings), R"j({"a":1})j");
  EXPECT_TRUE(log_.has("VirtualDevice_CreatePoint: Unexpected entry type for point temp2"));
  // "temp2>..." names temp2 only.
  EXPECT_TRUE(VirtualPoint_IsConnected(PointOf(device, "temp2"), dest.c_str()));
  EXPECT_FALSE(VirtualPoint_IsConnected(PointOf(device, "temp"), nullptr));
  EXPECT_EQ(PointOf(device, "temp2")->connected, 1);

  // The string form makes the next work pass rewrite the file in the object form.
  EXPECT_EQ(device->saveUrgency, VirtualDevice_URGENCY_SETTINGS);
  Pass();
  EXPECT_EQ(StoredMember("values"), R"j({"in":{"settings":{},"value":"FLOAT(7.25)"},)j"
                                    R"j("out":{"settings":{"a":1},"value":"FLOAT(0.00)"},)j"
                                    R"j("temp":{"settings":{},"value":"FLOAT(21.50)"},)j"
                                    R"j("temp2":{"settings":{},"value":"FLOAT(0.00)"}})j");
  EXPECT_EQ(StoredMember("connections"), "[\"temp2>" + dest + "\"]");
  EXPECT_EQ(StoredMember("bindings"), R"j({"page":"main"})j");
  EXPECT_EQ(StoredMember("name"), R"j("New name")j");
}

TEST_F(Device, AModelThatKeepsNoDataLeavesItOutOfTheFileOnly)
{
  model_.model->dataNotStored = 1;
  VirtualDevice* device = MakeDevice(kA, "IO", kPoints);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(StoredMember("data"), "none");
  EXPECT_NE(json_object_get(device->json, "data"), nullptr);
  ASSERT_EQ(VirtualDevice_SaveFile(device, 5), 0);
  EXPECT_EQ(StoredMember("data"), "none");
  json_t* points = Json(kPoints);
  EXPECT_EQ(Compact(json_object_get(device->json, "data")), R"j({"points":)j" + Compact(points) + "}");
  json_decref(points);
}

TEST_F(Device, UrgenciesThreeToFiveSaveOnTheNextPassOneAndTwoAfterTenMinutes)
{
  VirtualDevice* device = MakeDevice(kA, "Boiler", kPoints);
  const std::string dest = std::string(kB) + ".x";
  const ComValue one = Value("FLOAT(1.00)"), two = Value("FLOAT(2.00)");
  json_t* settings = Json(R"j({"min":0})j");
  struct Case {
    const char* label;
    std::function<void()> change;
    bool immediate;
  };
  const Case cases[] = {
      {"produced (1)", [&] { VirtualPoint_SetValue(PointOf(device, "out"), &one); }, false},
      {"received (2)", [&] { VirtualPoint_ReceivedValue(PointOf(device, "temp"), &one); }, false},
      {"written (3)", [&] { VirtualPoint_WriteValue(PointOf(device, "temp"), &two); }, true},
      {"connected (4)", [&] { VirtualDevice_ConnectPoint(device, "out", dest.c_str()); }, true},
      {"disconnected (4)", [&] { VirtualDevice_DisconnectPoint(device, "out", dest.c_str()); }, true},
      {"settings (5)", [&] { VirtualPoint_SetSettings(PointOf(device, "out"), settings); }, true},
  };
  Pass();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Run(1000, 1000);
    ASSERT_EQ(VirtualDevice_SaveFile(device, 5), 0);  // the period starts here
    CountWrites();
    c.change();
    Pass();
    EXPECT_EQ(Writes(), c.immediate ? 1 : 0);
    if (!c.immediate) {
      Run(VirtualDevice_SAVE_PERIOD_MS - 1000, 1000);
      EXPECT_EQ(Writes(), 0);
      Run(1000, 1000);
      EXPECT_EQ(Writes(), 1);
    }
    Run(10000, 1000);
    EXPECT_EQ(Writes(), 1);  // nothing pending any more
  }
  json_decref(settings);
  EXPECT_EQ(StoredMember("values"), R"j({"in":{"settings":{},"value":"FLOAT(0.00)"},)j"
                                    R"j("out":{"settings":{"min":0},"value":"FLOAT(1.00)"},)j"
                                    R"j("temp":{"settings":{},"value":"FLOAT(0.00)"},)j"
                                    R"j("temp2":{"settings":{},"value":"FLOAT(0.00)"}})j");
}

TEST_F(Device, AFailedSaveKeepsEveryUrgencyAndIsTriedAgain)
{
  VirtualDevice* device = MakeDevice(kA, "Boiler", kPoints);
  EXPECT_EQ(VirtualDevice_SaveFile(device, 0), -1);
  EXPECT_EQ(VirtualDevice_SaveFile(device, 6), -1);
  // A directory where the scratch file goes: every write fails.
  const std::string scratch = DeviceFile(kA) + ".tmp";
  std::filesystem::create_directories(scratch);
  const ComValue two = Value("FLOAT(2.00)");
  VirtualPoint* temp = PointOf(device, "in");
  ASSERT_EQ(VirtualPoint_WriteValue(temp, &two), 0);
  EXPECT_EQ(VirtualDevice_SaveFile(device, 3), -3);
  EXPECT_EQ(temp->saveUrgency, VirtualDevice_URGENCY_WRITTEN);
  Run(3000, 1000);
  EXPECT_EQ(temp->saveUrgency, VirtualDevice_URGENCY_WRITTEN);
  std::filesystem::remove(scratch);
  Pass();
  EXPECT_EQ(temp->saveUrgency, VirtualDevice_URGENCY_NONE);
  EXPECT_NE(StoredMember("values").find(R"j("in":{"settings":{},"value":"FLOAT(2.00)"})j"), std::string::npos);
}

TEST_F(Device, PointsAreCreatedFoundAndDestroyed)
{
  VirtualDevice* device = MakeDevice(kA, "Boiler", "[]");
  json_t* nameless = Json(R"j({"type":1})j");
  json_incref(nameless);
  EXPECT_EQ(VirtualDevice_CreatePoint(device, nameless, nullptr), -1);
  EXPECT_EQ(nameless->refcount, 1u);  // the operation released its reference
  json_decref(nameless);

  VirtualPoint* point = nullptr;
  ASSERT_EQ(VirtualDevice_CreatePoint(device, Json(R"j({"name":"a.b","type":1})j"), &point), 0);
  EXPECT_EQ(VirtualDevice_GetPoint(device, "a.b", nullptr), 0);
  VirtualPoint* found = nullptr;
  EXPECT_EQ(VirtualDevice_GetPoint(device, "a.b>anything", &found), 0);
  EXPECT_EQ(found, point);
  EXPECT_EQ(VirtualDevice_GetPoint(device, "a", nullptr), 1);
  EXPECT_EQ(VirtualDevice_GetPoint(device, "a.b2", nullptr), 1);
  EXPECT_EQ(VirtualDevice_ConnectPoint(device, "nope", "x.y"), -1);
  EXPECT_EQ(VirtualDevice_DisconnectPoint(device, "nope", "x.y"), -1);
  EXPECT_EQ(VirtualDevice_ConnectPoint(device, "a.b", "x.y"), 0);
  EXPECT_EQ(VirtualDevice_ConnectPoint(device, "a.b", "x.y"), 1);
  EXPECT_EQ(VirtualDevice_DisconnectPoint(device, "a.b", "x.y"), 0);
  EXPECT_EQ(VirtualDevice_DisconnectPoint(device, "a.b", "x.y"), 1);

  EXPECT_EQ(VirtualDevice_DestroyPoint(device, nullptr), -1);
  VirtualPoint* none = nullptr;
  EXPECT_EQ(VirtualDevice_DestroyPoint(device, &none), -1);
  EXPECT_EQ(VirtualDevice_DestroyPoint(device, &point), 0);
  EXPECT_EQ(point, nullptr);
  EXPECT_EQ(device->points.count, 0);
}

TEST_F(Device, BindingsAreSavedAtOnceAndRemovedWhenCleared)
{
  VirtualDevice* device = MakeDevice(kA, "Boiler", "[]");
  json_t* bindings = Json(R"j({"page":2})j");
  CountWrites();
  EXPECT_EQ(VirtualDevice_SetBindings(device, bindings), 0);
  json_decref(bindings);
  EXPECT_EQ(Writes(), 1);
  EXPECT_EQ(StoredMember("bindings"), R"j({"page":2})j");
  EXPECT_EQ(VirtualDevice_SetBindings(device, nullptr), 0);
  EXPECT_EQ(VirtualDevice_GetBindings(device), nullptr);
  EXPECT_EQ(StoredMember("bindings"), "none");
}

TEST_F(Device, StagedDataIsCommittedWithRollback)
{
  VirtualDevice* device = MakeDevice(kA, "Boiler", R"j([{"name":"old","type":1}])j");
  const std::string staged = std::string("virtual/") + kA + ".save";
  json_t* data = VirtualDevice_GetData(device);
  EXPECT_EQ(Compact(data), R"j({"commited":true,"points":[{"name":"old","type":1}]})j");
  json_decref(data);
  EXPECT_EQ(VirtualDevice_CommitData(device), -1);  // nothing staged

  json_t* proposal = Json(R"j({"points":[{"name":"new","type":2}]})j");
  ASSERT_EQ(VirtualDevice_SetData(device, proposal), 0);
  EXPECT_EQ(ReadFile(staged).rfind("{\n \"points\"", 0), 0u);
  data = VirtualDevice_GetData(device);
  EXPECT_EQ(Compact(data), R"j({"commited":false,"points":[{"name":"new","type":2}]})j");
  json_decref(data);

  struct Case {
    const char* label;
    std::vector<int> destroys, creates;
    bool failSave;
    int result;
    const char* message;
    int points;  // what the model's slots leave: 1 the old point, 0 none, 2 the new one
  };
  const Case failures[] = {
      {"destroy fails", {-3}, {}, false, -3, "VirtualDevice_CommitData: Model destroy function failed for device ", 1},
      {"create fails", {}, {-4}, false, -4, "VirtualDevice_CommitData: Model create failed for device ", 1},
      {"create and restore fail", {}, {-4, -6}, false, -4, "VirtualDevice_CommitData: Restore create also failed", 0},
      {"save fails",
       {},
       {},
       true,
       -5,
       "VirtualDevice_CommitData: VirtualDevice_SaveFile failed with error code: -3",
       1},
      {"save and rollback fail", {0, -8}, {0, -9}, true, -5, "Rollback create failed for device ", 2},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.label);
    log_.clear();
    model_.destroyResults = c.destroys;
    model_.createResults = c.creates;
    const std::string scratch = DeviceFile(kA) + ".tmp";
    if (c.failSave) std::filesystem::create_directories(scratch);
    EXPECT_EQ(VirtualDevice_CommitData(device), c.result);
    std::filesystem::remove(scratch);
    EXPECT_TRUE(log_.has(c.message));
    // The device runs on its old data; the staged file waits for another attempt.
    EXPECT_TRUE(Exists(staged));
    EXPECT_EQ(Compact(json_object_get(device->json, "data")), R"j({"points":[{"name":"old","type":1}]})j");
    EXPECT_EQ(StoredMember("data"), R"j({"points":[{"name":"old","type":1}]})j");
    EXPECT_EQ(device->points.count, c.points ? 1 : 0);
    if (c.points) {
      EXPECT_EQ(VirtualDevice_GetPoint(device, c.points == 1 ? "old" : "new", nullptr), 0);
    }
  }
  EXPECT_TRUE(log_.has("Rollback destroy failed for device " + std::string(kA) + " with error code: -8"));

  model_.createdWith.clear();
  EXPECT_EQ(VirtualDevice_CommitData(device), 0);
  EXPECT_FALSE(Exists(staged));
  EXPECT_EQ(model_.createdWith, std::vector<std::string>{R"j({"points":[{"name":"new","type":2}]})j"});
  EXPECT_EQ(StoredMember("data"), R"j({"points":[{"name":"new","type":2}]})j");
  ASSERT_EQ(device->points.count, 1);
  EXPECT_EQ(PointOf(device, "new")->value.type, ComValue_Type_UI16);
  json_decref(proposal);

  // An unreadable staged file is deleted by both readers.
  WriteFile(staged, "{torn");
  data = VirtualDevice_GetData(device);
  EXPECT_EQ(Compact(data), R"j({"commited":true,"points":[{"name":"new","type":2}]})j");
  json_decref(data);
  EXPECT_TRUE(log_.has("VirtualDevice_GetData: Failed to load save file for device " + std::string(kA) +
                       ", deleting save file"));
  EXPECT_FALSE(Exists(staged));
  WriteFile(staged, "[1]");
  EXPECT_EQ(VirtualDevice_CommitData(device), -2);
  EXPECT_TRUE(log_.has("VirtualDevice_CommitData: Failed to load save file for device " + std::string(kA)));
  EXPECT_FALSE(Exists(staged));
}

// A cut anywhere in a save leaves the old or the new complete file, never a torn one; the
// next start restores values and connections from it instead of writing a fresh file.
TEST_F(Device, SavesCutAtEveryStepKeepTheOldOrTheNewFile)
{
  const std::string dest = std::string(kB) + ".x";
  VirtualDevice* device = MakeDevice(kA, "Boiler", kPoints);
  ASSERT_EQ(VirtualDevice_ConnectPoint(device, "out", dest.c_str()), 0);
  const ComValue one = Value("FLOAT(1.00)"), two = Value("FLOAT(2.00)");
  VirtualPoint_SetValue(PointOf(device, "out"), &one);
  ASSERT_EQ(VirtualDevice_SaveFile(device, 4), 0);
  const std::string oldText = ReadFile(DeviceFile(kA));
  json_t* proposal = Json(R"j({"points":[]})j");
  ASSERT_EQ(VirtualDevice_SetData(device, proposal), 0);
  const std::string staged = std::string("virtual/") + kA + ".save";
  const std::string oldStaged = ReadFile(staged);
  json_t* newProposal = Json(R"j({"points":[{"name":"n","type":3}]})j");

  for (int step = 1; step <= 8; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    static int s_cut;
    s_cut = step;
    const int status = vorn_test::RunInChild([&] {
      g_File_AtomicStepHook = [](int at) {
        if (at == s_cut) _exit(100);
      };
      VirtualPoint_SetValue(PointOf(device, "out"), &two);
      return VirtualDevice_SaveFile(device, 1);
    });
    ASSERT_EQ(status, 100);
    const std::string text = ReadFile(DeviceFile(kA));
    json_t* file = Stored();
    ASSERT_NE(file, nullptr) << text;
    const std::string value =
        Compact(json_object_get(json_object_get(json_object_get(file, "values"), "out"), "value"));
    json_decref(file);
    if (step <= 6) {
      EXPECT_EQ(text, oldText);
    } else {
      EXPECT_EQ(value, R"j("FLOAT(2.00)")j");
    }

    const int stagedStatus = vorn_test::RunInChild([&] {
      g_File_AtomicStepHook = [](int at) {
        if (at == s_cut) _exit(100);
      };
      return VirtualDevice_SetData(device, newProposal);
    });
    ASSERT_EQ(stagedStatus, 100);
    json_t* stagedFile = LoadJson(staged);
    ASSERT_NE(stagedFile, nullptr);
    EXPECT_EQ(Compact(stagedFile), step <= 6 ? R"j({"points":[]})j" : R"j({"points":[{"name":"n","type":3}]})j");
    json_decref(stagedFile);
    WriteFile(staged, oldStaged);

    // The next start: the device comes back with its value and its connection.
    VirtualDevice* copy = device;
    ASSERT_EQ(VirtualManager_DestroyDevice(&copy, 0), 0);
    CountWrites();
    device = MakeDevice(kA, "Boiler", kPoints);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(Text(PointOf(device, "out")->value), step <= 6 ? "FLOAT(1.00)" : "FLOAT(2.00)");
    EXPECT_TRUE(VirtualPoint_IsConnected(PointOf(device, "out"), dest.c_str()));
    EXPECT_EQ(Writes(), 0);  // no fresh file
    g_File_AtomicStepHook = nullptr;
    // Back to the old state for the next step.
    WriteFile(DeviceFile(kA), oldText);
    copy = device;
    ASSERT_EQ(VirtualManager_DestroyDevice(&copy, 0), 0);
    device = MakeDevice(kA, "Boiler", kPoints);
  }
  json_decref(proposal);
  json_decref(newProposal);
}
