// The point bus manager: start and stop, models and the loading of stored devices, the
// device registry, destinations and the routing of values, the work pass and the update
// queue.
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "PointBusFixture.h"
#include "Libs/VirtualDevice/RemotePoints.h"
#include "Libs/Folder.h"

using namespace points_test;
using vorn_test::Exists;
using vorn_test::ReadFile;
using vorn_test::WriteFile;

namespace {

constexpr const char* kA = "aaaaaaaa-1111-4111-8111-000000000001";
constexpr const char* kB = "bbbbbbbb-2222-4222-8222-000000000002";
constexpr const char* kForeign = "cccccccc-3333-4333-8333-000000000003";

const std::string kPoints =
    R"j([{"name":"out","type":10,"direction":1},{"name":"in","type":10},{"name":"flag","type":9,"direction":1}])j";

class Manager : public PointBus {};

wComSession* SessionOf(wComDevice* device, const char* type)
{
  wComSession* found = nullptr;
  for (LinkedListNode* n = device->sessions.first; n; n = n->next) {
    auto* s = static_cast<wComSession*>(n->item);
    if (std::string(s->type.text) == type) found = s;
  }
  return found;
}

}  // namespace

TEST_F(Manager, StartMakesTheSessionsTheFolderTheTaskAndTheProcessModel)
{
  // The fixture starts the bus on the sessions it made; the entry of the program makes them
  // on the cloud network's device and the core session. Both give the same bus.
  for (const bool own : {false, true}) {
    SCOPED_TRACE(own ? "VirtualManager_Initialize" : "VirtualManager_InitializeOn");
    if (own) {
      ASSERT_EQ(VirtualManager_Initialize(), 0);
    }
    VirtualManager* m = g_VirtualManager;
    EXPECT_EQ(VirtualManager_Initialize(), 1);
    EXPECT_TRUE(Folder_Exists("virtual"));
    EXPECT_STREQ(m->folder, "virtual");
    ASSERT_NE(m->task, nullptr);
    EXPECT_STREQ(m->task->name.text, "VirtualManager");
    EXPECT_EQ(m->devicesHashDirty, 1);

    ASSERT_NE(m->deviceSession, nullptr);
    EXPECT_EQ(SessionOf(network_.device, VirtualManager_DEVICE_SESSION_TYPE), m->deviceSession);
    EXPECT_EQ(Text(m->deviceSession->identity), "STRING(VirtualDevice)");
    EXPECT_EQ(Text(m->deviceSession->channel), "UI8(0)");
    ASSERT_NE(m->coreSession, nullptr);
    EXPECT_EQ(m->coreSession->parent, core_.session);
    EXPECT_STREQ(m->coreSession->type.text, VirtualManager_CORE_SESSION_TYPE);
    EXPECT_EQ(Text(m->coreSession->channel), "STRING(VirtualDevice)");
    EXPECT_EQ(m->coreSession->user, m);

    VirtualModel* process = VirtualManager_GetModel("process");
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(process->owner, m);
    EXPECT_STREQ(process->kind, "process");
    EXPECT_STREQ(process->description, "Process controller");
    EXPECT_EQ(process->create, nullptr);

    VirtualManager_Dispose();
    EXPECT_EQ(g_VirtualManager, nullptr);
    EXPECT_EQ(SessionOf(network_.device, VirtualManager_DEVICE_SESSION_TYPE), nullptr);
    EXPECT_EQ(core_.session->spawned.count, 0);
    EXPECT_EQ(VirtualManager_GetHash(), 0u);
    VirtualManager_InvalidateHash();  // nothing before start
  }
  EXPECT_EQ(vorn_test::StartPointBus(network_.device, core_.session), 0);
}

// The initialiser takes both sessions, also when it refuses or its start fails.
TEST_F(Manager, TheInitialiserTakesItsSessionsWhateverTheOutcome)
{
  VirtualManager_Dispose();
  EXPECT_EQ(VirtualManager_InitializeOn(nullptr, CoreSession(core_.session)), -1);
  EXPECT_EQ(core_.session->spawned.count, 0);
  EXPECT_EQ(VirtualManager_InitializeOn(DeviceSession(network_.device), nullptr), -2);
  EXPECT_EQ(SessionOf(network_.device, VirtualManager_DEVICE_SESSION_TYPE), nullptr);
  const std::string gone = root_.base() + "/gone";
  std::filesystem::create_directories(gone);
  ASSERT_EQ(chdir(gone.c_str()), 0);
  std::filesystem::remove(gone);
  EXPECT_EQ(VirtualManager_InitializeOn(DeviceSession(network_.device), CoreSession(core_.session)), -4);
  ASSERT_EQ(chdir(root_.work().c_str()), 0);
  EXPECT_EQ(g_VirtualManager, nullptr);
  EXPECT_EQ(core_.session->spawned.count, 0);
  EXPECT_EQ(SessionOf(network_.device, VirtualManager_DEVICE_SESSION_TYPE), nullptr);
  ASSERT_EQ(VirtualManager_InitializeOn(DeviceSession(network_.device), CoreSession(core_.session)), 0);
  EXPECT_EQ(VirtualManager_InitializeOn(nullptr, nullptr), 1);
}

TEST_F(Manager, AFailedStartLeavesNothingBehind)
{
  VirtualManager_Dispose();
  // No cloud network: no device session.
  g_CloudNetwork = nullptr;
  EXPECT_EQ(VirtualManager_Initialize(), -1);
  EXPECT_EQ(g_VirtualManager, nullptr);
  g_CloudNetwork = &network_;
  // No core session to spawn from.
  g_VornCore.coreSession = nullptr;
  EXPECT_EQ(VirtualManager_Initialize(), -2);
  EXPECT_EQ(SessionOf(network_.device, VirtualManager_DEVICE_SESSION_TYPE), nullptr);
  g_VornCore.coreSession = &core_;
  // A working folder that is gone: the folder cannot be made.
  const std::string gone = root_.base() + "/gone";
  std::filesystem::create_directories(gone);
  ASSERT_EQ(chdir(gone.c_str()), 0);
  std::filesystem::remove(gone);
  EXPECT_EQ(VirtualManager_Initialize(), -4);
  ASSERT_EQ(chdir(root_.work().c_str()), 0);
  EXPECT_TRUE(log_.has("Failed to create folder: virtual"));
  EXPECT_EQ(g_VirtualManager, nullptr);
  EXPECT_EQ(core_.session->spawned.count, 0);
  EXPECT_EQ(SessionOf(network_.device, VirtualManager_DEVICE_SESSION_TYPE), nullptr);
  EXPECT_EQ(VirtualManager_Initialize(), 0);
}

TEST_F(Manager, ModelsAreFoundByTheirExactTypeName)
{
  TestModel a, b;
  ASSERT_NE(a.Register("IO"), nullptr);
  ASSERT_NE(b.Register("MBS"), nullptr);
  EXPECT_EQ(VirtualManager_GetModel("IO"), a.model);
  EXPECT_EQ(VirtualManager_GetModel("MBS"), b.model);
  EXPECT_EQ(VirtualManager_GetModel("io"), nullptr);
  EXPECT_EQ(VirtualManager_GetModel("I"), nullptr);
  EXPECT_EQ(a.model->dataNotStored, 0);
  EXPECT_EQ(a.model->scan, nullptr);
  // Registration order: the built-in model first.
  EXPECT_EQ(g_VirtualManager->models.count, 3);
  EXPECT_EQ(LinkedList_Get(&g_VirtualManager->models, 1), a.model);
  VirtualManager_UnregisterModel(a.model);
  EXPECT_EQ(VirtualManager_GetModel("IO"), nullptr);
  EXPECT_EQ(g_VirtualManager->models.count, 2);
}

TEST_F(Manager, StoredDevicesLoadOneSecondAfterRegistrationAndOddEntriesAreIgnored)
{
  // One good file with a value, a connection and a binding; around it what must be skipped.
  const std::string good = std::string(R"j({"id":")j") + kA + R"j(","name":"Boiler","type":"device",)j" +
                           R"j("data":{"points":)j" + kPoints + R"j(},)j" +
                           R"j("values":{"out":{"value":"FLOAT(21.50)","settings":{"colour":"red"}}},)j" +
                           R"j("connections":["out>)j" + kB + R"j(.in"],"bindings":{"page":1}})j";
  WriteFile(DeviceFile(kA), good);
  WriteFile(DeviceFile(kB, "OTHER"), good);                                           // another type
  std::filesystem::create_directories(std::string("virtual/") + kForeign + ".TEST");  // a directory
  WriteFile("virtual/a.TEST", good);                                                  // name too short
  WriteFile("virtual/zzzzzzzz-1111-4111-8111-000000000001.TEST", good);               // no uuid in front
  const std::string noData = "dddddddd-4444-4444-8444-000000000004";
  WriteFile(DeviceFile(noData.c_str()), R"j({"id":")j" + noData + R"j(","name":"x"})j");
  const std::string broken = "eeeeeeee-5555-4555-8555-000000000005";
  WriteFile(DeviceFile(broken.c_str()), R"j({"id":)j");

  TestModel model;
  ASSERT_NE(model.Register(), nullptr);
  Run(990);
  EXPECT_EQ(g_VirtualManager->devices.count, 0);
  Run(20);  // the timers fire one finished timer per pass: the built-in model's goes first
  ASSERT_EQ(g_VirtualManager->devices.count, 1);
  VirtualDevice* device = nullptr;
  ASSERT_EQ(VirtualManager_GetDeviceByID(kA, &device), 0);
  EXPECT_EQ(PointOf(device, "out")->value.type, ComValue_Type_FLOAT);
  EXPECT_EQ(Text(PointOf(device, "out")->value), "FLOAT(21.50)");
  EXPECT_EQ(Compact(PointOf(device, "out")->settings), R"j({"colour":"red"})j");
  EXPECT_TRUE(VirtualPoint_IsConnected(PointOf(device, "out"), (std::string(kB) + ".in").c_str()));
  EXPECT_EQ(Compact(VirtualDevice_GetBindings(device)), R"j({"page":1})j");

  EXPECT_TRUE(log_.has("Data object missing in device file: virtual/" + noData + ".TEST"));
  EXPECT_TRUE(log_.has("Failed to load virtual device data from file: virtual/" + broken + ".TEST"));
  EXPECT_TRUE(log_.has("VirtualManager_LoadDevices(virtual/" + noData + ".TEST): -5"));
  EXPECT_TRUE(log_.has("VirtualManager_LoadDevices(virtual/" + broken + ".TEST): -1"));
  // Skipped files stay.
  EXPECT_TRUE(Exists(DeviceFile(noData.c_str())));
  EXPECT_TRUE(Exists(DeviceFile(broken.c_str())));
  // A second registration of another type finds its own file only.
  TestModel other;
  ASSERT_NE(other.Register("OTHER"), nullptr);
  Run(1000);
  EXPECT_EQ(g_VirtualManager->devices.count, 1);  // same id: the device exists already
}

// A while after the start, every stored device whose model nobody registered is named once;
// devices of registered models, staged and scratch files and other names are not.
TEST_F(Manager, StoredDevicesOfAModelNobodyRegisteredAreNamedOnceAfterTheStart)
{
  const std::string file = std::string(R"j({"id":")j") + kA + R"j(","name":"x","data":{"points":[]}})j";
  WriteFile(DeviceFile(kA), file);
  WriteFile(DeviceFile(kB, "GONE"), file);
  WriteFile(DeviceFile(kForeign, "RPLAB"), file);
  WriteFile(std::string("virtual/") + kA + ".save", file);
  WriteFile(DeviceFile(kA, "GONE") + ".tmp", file);
  WriteFile("virtual/notes.GONE", file);
  TestModel model;
  ASSERT_NE(model.Register(), nullptr);
  const std::string line = "VirtualManager: stored device virtual/";
  Run(VirtualManager_UNREGISTERED_CHECK_MS - 100);
  EXPECT_EQ(log_.count(line), 0);
  Run(200);
  EXPECT_EQ(log_.count(line + kB + ".GONE is not loaded: no model \"GONE\" is registered"), 1);
  EXPECT_EQ(log_.count(line + kForeign + ".RPLAB is not loaded: no model \"RPLAB\" is registered"), 1);
  EXPECT_EQ(log_.count(line), 2);
  Run(VirtualManager_UNREGISTERED_CHECK_MS * 2, 1000);
  EXPECT_EQ(log_.count(line), 2);
}

TEST_F(Manager, AStoredDeviceWhoseFirstSaveWasCutLoadsFromItsCompleteScratchCopyOnly)
{
  // Left by first saves cut before the rename: one complete scratch copy, one torn.
  const std::string whole = std::string(R"j({"id":")j") + kA + R"j(","name":"Boiler","type":"device",)j" +
                            R"j("data":{"points":)j" + kPoints + "}}";
  WriteFile(DeviceFile(kA) + ".tmp", whole);
  WriteFile(DeviceFile(kB) + ".tmp", whole.substr(0, whole.size() / 2));

  TestModel model;
  ASSERT_NE(model.Register(), nullptr);
  Run(1010);
  ASSERT_EQ(g_VirtualManager->devices.count, 1);
  VirtualDevice* device = nullptr;
  EXPECT_EQ(VirtualManager_GetDeviceByID(kA, &device), 0);
  EXPECT_NE(PointOf(device, "out"), nullptr);
  EXPECT_TRUE(Exists(DeviceFile(kA)));
  for (const char* id : {kA, kB})
    EXPECT_FALSE(Exists(DeviceFile(id) + ".tmp")) << id;
  EXPECT_FALSE(Exists(DeviceFile(kB)));
}

TEST_F(Manager, ModelsThatKeepNoDataOrHaveNoCreateSlotLoadNothing)
{
  const std::string file = std::string(R"j({"id":")j") + kA + R"j(","name":"x","data":{"points":[]}})j";
  WriteFile(DeviceFile(kA), file);
  TestModel notStored;
  ASSERT_NE(notStored.Register(), nullptr);
  notStored.model->dataNotStored = 1;
  Run(1500);
  EXPECT_EQ(g_VirtualManager->devices.count, 0);
  VirtualManager_UnregisterModel(notStored.model);

  TestModel noCreate;
  ASSERT_NE(noCreate.Register(), nullptr);
  noCreate.model->create = nullptr;
  Run(1500);
  EXPECT_EQ(g_VirtualManager->devices.count, 0);
  VirtualManager_UnregisterModel(noCreate.model);

  // An unregistered model's pending load never runs.
  TestModel gone;
  ASSERT_NE(gone.Register(), nullptr);
  Run(500);
  VirtualManager_UnregisterModel(gone.model);
  Run(1500);
  EXPECT_EQ(gone.creates, 0);
  EXPECT_EQ(g_VirtualManager->devices.count, 0);
}

TEST_F(Manager, CreateDeviceFindsByIdOrNameAndReportsEachFailure)
{
  TestModel model;
  ASSERT_NE(model.Register(), nullptr);
  json_t* json = Json(R"j({"name":"Pump","data":{"points":[]}})j");
  VirtualDevice* created = nullptr;
  EXPECT_EQ(VirtualManager_CreateDevice("NOPE", json, &created), VirtualManager_UNKNOWN_MODEL);
  ASSERT_EQ(VirtualManager_CreateDevice("TEST", json, &created), VirtualManager_CREATED);
  // "type" from the model's kind, a new canonical "id".
  EXPECT_STREQ(json_string_value(json_object_get(json, "type")), "device");
  const std::string id = json_string_value(json_object_get(json, "id"));
  EXPECT_EQ(id, created->id.text);
  EXPECT_EQ(uuid_Validate(id.c_str()), 1);
  EXPECT_EQ(created->json, json);  // the device holds its own reference
  EXPECT_GE(json->refcount, 2u);
  json_decref(json);
  EXPECT_TRUE(Exists(DeviceFile(id.c_str())));

  struct Case {
    std::string json;
    int result;
  };
  const std::string upper = [&] {
    std::string s = id;
    for (char& c : s)
      c = char(std::toupper(c));
    return s;
  }();
  const Case cases[] = {
      {R"j({"id":")j" + id + R"j(","name":"Other"})j", VirtualManager_EXISTS},     // by id
      {R"j({"id":")j" + upper + R"j(","name":"Other"})j", VirtualManager_EXISTS},  // canonical text
      {R"j({"id":")j" + id + R"j(trailing"})j", VirtualManager_EXISTS},            // begins with the uuid
      {R"j({"name":"Pump"})j", VirtualManager_EXISTS},                             // no id: by name
      {R"j({"id":"not-a-uuid","name":"Pump"})j", VirtualManager_EXISTS},
      {R"j({"id":"not-a-uuid"})j", VirtualManager_NO_ID_OR_NAME},
      {R"j({"name":""})j", VirtualManager_NO_ID_OR_NAME},
      {R"j({})j", VirtualManager_NO_ID_OR_NAME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    json_t* j = Json(c.json);
    VirtualDevice* found = nullptr;
    EXPECT_EQ(VirtualManager_CreateDevice("TEST", j, &found), c.result);
    if (c.result == VirtualManager_EXISTS) {
      EXPECT_EQ(found, created);
    } else {
      EXPECT_EQ(uuid_Validate(JSON_getString(j, "id", "", nullptr)), 1);  // a new id is left in the JSON
    }
    json_decref(j);
  }
  EXPECT_EQ(g_VirtualManager->devices.count, 1);

  // The model's create slot fails: -3, logged, and the first file stays.
  model.createResults = {-7};
  json_t* failing = Json(std::string(R"j({"id":")j") + kB + R"j(","name":"Bad","data":{}})j");
  EXPECT_EQ(VirtualManager_CreateDevice("TEST", failing, nullptr), VirtualManager_SETUP_FAILED);
  json_decref(failing);
  EXPECT_TRUE(log_.has("VirtualDevice_Initialize: create > _Model->create failed: -7"));
  EXPECT_TRUE(log_.has("VirtualDevice_InitializePtr failed with error code: -3"));
  EXPECT_TRUE(Exists(DeviceFile(kB)));
  EXPECT_EQ(VirtualManager_GetDeviceByID(kB, nullptr), 1);
}

TEST_F(Manager, DevicesAreFoundByIdOrNameAndDestroyedWithOrWithoutTheirFile)
{
  TestModel model;
  ASSERT_NE(model.Register(), nullptr);
  VirtualDevice* a = MakeDevice(kA, "Boiler", kPoints);
  VirtualDevice* b = MakeDevice(kB, "Pump", "[]");
  VirtualDevice* found = nullptr;
  EXPECT_EQ(VirtualManager_GetDeviceByID(kA, &found), 0);
  EXPECT_EQ(found, a);
  EXPECT_EQ(VirtualManager_GetDeviceByID("AAAAAAAA-1111-4111-8111-000000000001", nullptr), 1);  // exact text
  EXPECT_EQ(VirtualManager_GetDeviceByName("Pump", &found), 0);
  EXPECT_EQ(found, b);
  EXPECT_EQ(VirtualManager_GetDeviceByName("pump", nullptr), 1);

  json_t* staged = Json(R"j({"points":[]})j");
  ASSERT_EQ(VirtualDevice_SetData(a, staged), 0);
  json_decref(staged);
  const uint32_t before = VirtualManager_GetHash();
  EXPECT_EQ(VirtualManager_DestroyDevice(nullptr, 1), -1);
  VirtualDevice* none = nullptr;
  EXPECT_EQ(VirtualManager_DestroyDevice(&none, 1), -1);
  EXPECT_EQ(VirtualManager_DestroyDevice(&a, 1), 0);
  EXPECT_EQ(a, nullptr);
  EXPECT_FALSE(Exists(DeviceFile(kA)));
  EXPECT_TRUE(Exists(std::string("virtual/") + kA + ".save"));  // the staged file stays
  EXPECT_NE(VirtualManager_GetHash(), before);
  EXPECT_EQ(model.destroys, 0);  // no model slot

  // Without the flag the file stays; a file that cannot be removed keeps the device.
  std::filesystem::remove(DeviceFile(kB));
  VirtualDevice* keep = b;
  EXPECT_EQ(VirtualManager_DestroyDevice(&b, 1), -2);
  EXPECT_EQ(b, keep);
  EXPECT_TRUE(log_.has("VirtualManager_DestroyDevice: VirtualDevice_Delete failed with error code: -1"));
  EXPECT_TRUE(log_.has("VirtualDevice_Delete: Failed to remove file virtual/" + std::string(kB) + ".TEST"));
  EXPECT_EQ(VirtualManager_DestroyDevice(&b, 0), 0);
  EXPECT_EQ(g_VirtualManager->devices.count, 0);
}

TEST_F(Manager, DestinationsSplitAtTheFirstFullStop)
{
  struct Case {
    const char* text;
    int result;
    const char* device;
    const char* point;
  };
  const Case cases[] = {
      {nullptr, VirtualManager_DESTINATION_NONE, "", ""},
      {"no-full-stop", VirtualManager_DESTINATION_NO_POINT, "", ""},
      {"aaaaaaaa-1111-4111-8111-000000000001", VirtualManager_DESTINATION_NO_POINT, "", ""},
      {"abc.temp", VirtualManager_DESTINATION_NO_UUID, "", ""},
      {"aaaaaaaa-1111.4111-8111-000000000001x.temp", VirtualManager_DESTINATION_NO_UUID, "", ""},
      {"aaaaaaaa-1111-4111-8111-000000000001.temp", 0, kA, "temp"},
      {"aaaaaaaa-1111-4111-8111-000000000001.", 0, kA, ""},
      {"aaaaaaaa-1111-4111-8111-000000000001.a.b", 0, kA, "a.b"},
      {"AAAAAAAA-1111-4111-8111-000000000001.x", 0, kA, "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "null");
    uuid id{};
    const char* point = "";
    EXPECT_EQ(VirtualManager_ParseDestination("Test", c.text, &id, &point), c.result);
    if (c.result == 0) {
      EXPECT_STREQ(id.text, c.device);
      EXPECT_STREQ(point, c.point);
    }
  }
  EXPECT_TRUE(log_.has(
      "Test: VirtualManager_ParseDestination: Failed to parse destination, missing point name: \"no-full-stop\""));
  EXPECT_TRUE(
      log_.has("Test: VirtualManager_ParseDestination: Failed to parse device ID from destination: \"abc.temp\""));
}

TEST_F(Manager, ValuesRouteToLocalPointsOrToThePointExchange)
{
  TestModel model;
  ASSERT_NE(model.Register(), nullptr);
  VirtualDevice* a = MakeDevice(kA, "A", kPoints);
  VirtualPoint* out = PointOf(a, "out");
  VirtualPoint* in = PointOf(a, "in");
  const std::string local = std::string(kA) + ".";
  const std::string foreign = std::string(kForeign) + ".temp";

  // Look-ups of local points only.
  VirtualPoint* found = nullptr;
  EXPECT_EQ(VirtualManager_GetPoint((local + "out").c_str(), &found), 0);
  EXPECT_EQ(found, out);
  EXPECT_EQ(VirtualManager_GetPoint("garbage", nullptr), -1);
  EXPECT_TRUE(log_.has("VirtualManager_GetPoint: VirtualManager_ParseDestination failed with error code: -4"));
  EXPECT_EQ(VirtualManager_GetPoint(foreign.c_str(), nullptr), -3);
  EXPECT_EQ(VirtualManager_GetPoint((local + "nope").c_str(), nullptr), -2);
  EXPECT_TRUE(log_.has("VirtualManager_GetPoint(" + local + "nope): VirtualDevice_GetPoint failed with error code 1"));

  const ComValue five = Value("FLOAT(5.00)");
  struct Case {
    const char* label;
    const char* destination;
    ComValue value;
    int result;
  };
  const std::string toOut = local + "out", toIn = local + "in", toMissing = local + "missing";
  const Case transmits[] = {
      {"none", nullptr, five, 0},
      {"local", toOut.c_str(), five, 0},
      {"unchanged", toOut.c_str(), five, 0},
      {"unusable value", toOut.c_str(), Value("STRING(x)"), -3},
      {"missing point", toMissing.c_str(), five, -4},
      {"bad destination", "nonsense", five, -2},
      {"foreign, queued with the exchange", foreign.c_str(), five, 0},
  };
  for (const Case& c : transmits) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(VirtualManager_TransmitPoint(nullptr, c.destination, &c.value), c.result);
  }
  EXPECT_EQ(Text(out->pending), "FLOAT(5.00)");
  // An input with a connection refuses: still delivered.
  ASSERT_EQ(VirtualPoint_Connect(in, toOut.c_str()), 0);
  EXPECT_EQ(VirtualManager_TransmitPoint(nullptr, toIn.c_str(), &five), 0);
  EXPECT_EQ(Text(in->pending), "FLOAT(0.00)");

  // Reading a source: the local current value, or the exchange's cache.
  ASSERT_EQ(VirtualPoint_SetValue(out, &five), 0);
  ComValue read;
  EXPECT_EQ(VirtualManager_ReceivePoint(toOut.c_str(), &read), 0);
  EXPECT_EQ(Text(read), "FLOAT(5.00)");
  EXPECT_EQ(VirtualManager_ReceivePoint(toOut.c_str(), nullptr), -1);
  EXPECT_EQ(VirtualManager_ReceivePoint("nonsense", &read), -2);
  EXPECT_EQ(VirtualManager_ReceivePoint(toMissing.c_str(), &read), -2);
  EXPECT_EQ(VirtualManager_ReceivePoint(foreign.c_str(), &read), -100);
}

// A connection's resolved point is kept between passes; a device or point that goes away
// must never be written or read through it (the sanitiser reports a freed point's use).
TEST_F(Manager, AConnectionNeverReachesARemovedDeviceOrPointThroughItsResolvedRoute)
{
  TestModel model;
  ASSERT_NE(model.Register(), nullptr);
  VirtualDevice* a = MakeDevice(kA, "A", kPoints);
  VirtualDevice* b = MakeDevice(kB, "B", kPoints);
  VirtualPoint* source = PointOf(a, "out");
  VirtualPoint* reader = PointOf(a, "in");
  const std::string toB = std::string(kB) + ".out", toExtra = std::string(kB) + ".extra";
  ASSERT_EQ(VirtualPoint_Connect(source, toB.c_str()), 0);
  ASSERT_EQ(VirtualPoint_Connect(source, toExtra.c_str()), 0);
  ASSERT_EQ(VirtualPoint_Connect(reader, toB.c_str()), 0);
  const char* outSlot = VirtualPoint_Slots(source)[0].destination;
  const char* extraSlot = VirtualPoint_Slots(source)[1].destination;
  const char* readSlot = VirtualPoint_Slots(reader)[0].destination;
  ASSERT_STREQ(outSlot, toB.c_str());
  ASSERT_STREQ(extraSlot, toExtra.c_str());

  VirtualPoint* extra = nullptr;
  ASSERT_EQ(VirtualDevice_CreatePoint(b, Json(R"j({"name":"extra","type":10})j"), &extra), 0);
  const ComValue one = Value("FLOAT(1.00)"), two = Value("FLOAT(2.00)");
  ComValue read;
  for (int pass = 0; pass < 2; ++pass) {  // the second pass goes through the resolved routes
    EXPECT_EQ(VirtualManager_TransmitPoint(source, outSlot, &one), 0);
    EXPECT_EQ(VirtualManager_TransmitPoint(source, extraSlot, &two), 0);
  }
  EXPECT_EQ(Text(PointOf(b, "out")->pending), "FLOAT(1.00)");
  EXPECT_EQ(Text(extra->pending), "FLOAT(2.00)");
  ASSERT_EQ(VirtualPoint_SetValue(PointOf(b, "out"), &two), 0);
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(VirtualManager_ReceivePoint(readSlot, &read, reader), 0);
    EXPECT_EQ(Text(read), "FLOAT(2.00)");
  }

  // A removed point: the destination is missing again.
  ASSERT_EQ(VirtualDevice_DestroyPoint(b, &extra), 0);
  EXPECT_EQ(VirtualManager_TransmitPoint(source, extraSlot, &two), -4);

  // A removed device: its uuid is foreign now, so values go to the exchange.
  ASSERT_EQ(VirtualManager_DestroyDevice(&b, 0), 0);
  EXPECT_EQ(VirtualManager_TransmitPoint(source, outSlot, &one), 0);
  EXPECT_EQ(VirtualManager_ReceivePoint(readSlot, &read, reader), -100);

  // The same uuid made again is found afresh.
  b = MakeDevice(kB, "B", kPoints);
  EXPECT_EQ(VirtualManager_TransmitPoint(source, outSlot, &two), 0);
  EXPECT_EQ(Text(PointOf(b, "out")->pending), "FLOAT(2.00)");

  // A slot freed and taken by another destination resolves that one, with no device or
  // point made or removed in between.
  ASSERT_EQ(VirtualPoint_Disconnect(source, toB.c_str()), 0);
  const std::string toIn = std::string(kB) + ".in";
  ASSERT_EQ(VirtualPoint_Connect(source, toIn.c_str()), 0);
  ASSERT_STREQ(VirtualPoint_Slots(source)[0].destination, toIn.c_str());
  EXPECT_EQ(VirtualManager_TransmitPoint(source, VirtualPoint_Slots(source)[0].destination, &one), 0);
  EXPECT_EQ(Text(PointOf(b, "in")->pending), "FLOAT(1.00)");
  EXPECT_EQ(Text(PointOf(b, "out")->pending), "FLOAT(2.00)");
}

// A point keeps its only connection in its record and moves its connections to an array of
// their own from the second on. Through every change of its slots, a pass sends to exactly
// the destinations connected, in slot order, and never through a route of a freed slot or a
// removed device (the sanitiser reports a freed point's use).
TEST_F(Manager, APointSendsToExactlyItsConnectionsAsItGoesFromOneSlotToMoreAndBack)
{
  TestModel model;
  ASSERT_NE(model.Register(), nullptr);
  const std::string sinks = R"j([{"name":"x","type":10},{"name":"y","type":10},{"name":"z","type":10}])j";
  VirtualDevice* a = MakeDevice(kA, "A", kPoints);
  VirtualDevice* b = MakeDevice(kB, "B", sinks);
  VirtualPoint* source = PointOf(a, "out");
  VirtualPoint* reader = PointOf(a, "in");
  const auto to = [](const char* point) { return std::string(kB) + "." + point; };
  uint64_t now = 1000;
  float produced = 0;
  // Produces a new value and works the point: what each sink holds then, and the slots.
  const auto send = [&]() {
    const ComValue value = Value(("FLOAT(" + std::to_string(++produced) + ")").c_str());
    EXPECT_EQ(VirtualPoint_SetValue(source, &value), 0);
    VirtualPoint_Work(source, now += VirtualPoint_TRANSMIT_MIN_MS);
    std::string seen;
    for (const char* name : {"x", "y", "z"})
      seen += std::string(name) + "=" + Text(PointOf(b, name)->pending) + " ";
    json_t* data = VirtualPoint_GetData(source);
    seen += Compact(json_object_get(data, "connections"));
    json_decref(data);
    return seen;
  };
  const std::string x = to("x"), y = to("y"), z = to("z");
  ASSERT_EQ(VirtualPoint_Connect(source, x.c_str()), 0);
  EXPECT_EQ(send(), "x=FLOAT(1.00) y=FLOAT(0.00) z=FLOAT(0.00) [\"" + x + "\"]");
  EXPECT_EQ(send(), "x=FLOAT(2.00) y=FLOAT(0.00) z=FLOAT(0.00) [\"" + x + "\"]");  // the kept route
  ASSERT_EQ(VirtualPoint_Connect(source, y.c_str()), 0);
  EXPECT_EQ(send(), "x=FLOAT(3.00) y=FLOAT(3.00) z=FLOAT(0.00) [\"" + x + "\",\"" + y + "\"]");
  ASSERT_EQ(VirtualPoint_Disconnect(source, x.c_str()), 0);
  EXPECT_EQ(send(), "x=FLOAT(3.00) y=FLOAT(4.00) z=FLOAT(0.00) [\"" + y + "\"]");
  // The freed first slot had resolved x with no device or point made since: z takes it.
  ASSERT_EQ(VirtualPoint_Connect(source, z.c_str()), 0);
  EXPECT_EQ(send(), "x=FLOAT(3.00) y=FLOAT(5.00) z=FLOAT(5.00) [\"" + z + "\",\"" + y + "\"]");
  ASSERT_EQ(VirtualPoint_Disconnect(source, y.c_str()), 0);
  ASSERT_EQ(VirtualPoint_Disconnect(source, z.c_str()), 0);
  EXPECT_EQ(source->connected, 0);
  EXPECT_EQ(send(), "x=FLOAT(3.00) y=FLOAT(5.00) z=FLOAT(5.00) []");
  ASSERT_EQ(VirtualPoint_Connect(source, x.c_str()), 0);
  EXPECT_EQ(send(), "x=FLOAT(7.00) y=FLOAT(5.00) z=FLOAT(5.00) [\"" + x + "\"]");

  // A reader whose only slot resolved a point of a device that goes away pulls nothing
  // from it; the same point made again is read afresh.
  ASSERT_EQ(VirtualPoint_Connect(reader, y.c_str()), 0);
  const ComValue eight = Value("FLOAT(8)");
  ASSERT_EQ(VirtualPoint_SetValue(PointOf(b, "y"), &eight), 0);
  VirtualPoint_Work(reader, now);  // its first pull comes a period after its first pass
  VirtualPoint_Work(reader, now += VirtualPoint_PULL_MS);
  EXPECT_EQ(Text(reader->pending), "FLOAT(8.00)");
  ASSERT_EQ(VirtualManager_DestroyDevice(&b, 0), 0);
  VirtualPoint_Work(source, now += VirtualPoint_TRANSMIT_REFRESH_MS);
  VirtualPoint_Work(reader, now += VirtualPoint_PULL_MS);
  EXPECT_EQ(Text(reader->pending), "FLOAT(8.00)");
  b = MakeDevice(kB, "B", sinks);
  const ComValue nine = Value("FLOAT(9)");
  ASSERT_EQ(VirtualPoint_SetValue(PointOf(b, "y"), &nine), 0);
  VirtualPoint_Work(reader, now += VirtualPoint_PULL_MS);
  EXPECT_EQ(Text(reader->pending), "FLOAT(9.00)");
}

// A pass works only the devices and points that have work due. Driven through the same
// changes, user interface attachments and clock steps, every point and device must end each
// pass as it does when every point is worked every pass: same values, same transmit order
// (each sink has two writers, so the later one in the devices' order wins), same pull,
// transmit, update and save times. Pulses go to the previous device, whose turn in the pass
// is over; a device that goes and comes back takes its turn last.
TEST_F(Manager, APassThatSkipsIdlePointsLeavesEveryPointAsAPassOverAllPointsDoes)
{
  TestModel model;
  ASSERT_NE(model.Register(), nullptr);
  const std::vector<std::string> ids = {kA, kB, "dddddddd-4444-4444-8444-000000000004",
                                        "eeeeeeee-5555-4555-8555-000000000005"};
  const std::string connected =
      R"j([{"name":"out","type":10,"direction":1},{"name":"in","type":10},)j"
      R"j({"name":"sink","type":10,"direction":1},{"name":"idle","type":10},)j"
      R"j({"name":"flag","type":9,"direction":1,"value":"BOOL(false)"},)j"
      R"j({"name":"bell","type":9,"pulse":"BOOL(true)","default":"BOOL(false)","value":"BOOL(false)"}])j";
  // A pulse output neither pulls nor refreshes: only its save brings the device's turn.
  const std::string pulseOnly = R"j([{"name":"out","type":10,"direction":1,"pulse":"FLOAT(1)","default":"FLOAT(0)"}])j";
  const size_t n = ids.size();
  clock_.advance(int64_t(VirtualPoint_UI_IDLE_INTERVAL_MS) + 1000);  // the first idle update is due at once

  struct Case {
    const char* label;
    uint32_t maxStepMS;  // clock steps of 5 ms up to this
    int removeAt;        // the pass that removes the second device (it comes back 100 passes later); -1 none
    const std::string& points;
    uint64_t leapMS;  // every 50th pass the clock also leaps this far
  };
  // Leaps of 60 days: the due times' short count of milliseconds from the device's base
  // must move on with the clock.
  constexpr uint64_t kLeap = 60ull * 24 * 3600 * 1000;
  const Case cases[] = {
      {"steps within the transmit and pull periods", 120, -1, connected, 0},
      {"steps that pass the save period", 15000, -1, connected, 0},
      {"a device removed and made again", 300, 200, connected, 0},
      {"devices idle but for their saves", 15000, -1, pulseOnly, 0},
      {"leaps of the clock past the due times' span", 120, -1, connected, kLeap},
      {"idle devices across leaps of the clock", 15000, -1, pulseOnly, kLeap},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string& points = c.points;
    // A point of a random device, or none when its points have no such name.
    const auto pick = [](const std::vector<VirtualDevice*>& devices, uint32_t index, const char* name) {
      VirtualPoint* point = nullptr;
      VirtualDevice_GetPoint(devices[index], name, &point);
      return point;
    };
    // The device of ids[d] to its neighbours in the uuid list.
    const auto connect = [&](VirtualDevice* device, size_t d) {
      VirtualDevice_ConnectPoint(device, "in", (ids[(d + n - 1) % n] + ".out").c_str());
      VirtualDevice_ConnectPoint(device, "out", (ids[(d + 1) % n] + ".sink").c_str());
      VirtualDevice_ConnectPoint(device, "out", (ids[(d + 2) % n] + ".sink").c_str());
      VirtualDevice_ConnectPoint(device, "flag", (ids[(d + n - 1) % n] + ".bell").c_str());
    };
    const auto run = [&](bool everyPoint) {
      const uint64_t start = Now();
      const auto since = [&](uint64_t t) { return t ? std::to_string(t - start) : std::string("never"); };
      std::vector<VirtualDevice*> devices;
      for (const std::string& id : ids)
        devices.push_back(MakeDevice(id.c_str(), id.c_str(), points));
      for (size_t d = 0; d < n; ++d)
        connect(devices[d], d);
      std::vector<std::string> passes;
      uint32_t seed = 7;
      const auto next = [&](uint32_t range) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % range;
      };
      for (int pass = 0; pass < 600; ++pass) {
        clock_.advance(int64_t(5 + next(c.maxStepMS)));
        if (c.leapMS && pass % 50 == 49) clock_.advance(int64_t(c.leapMS));
        if (pass == c.removeAt) {
          EXPECT_EQ(VirtualManager_DestroyDevice(&devices[1], 1), 0);
          devices.erase(devices.begin() + 1);
        }
        if (c.removeAt >= 0 && pass == c.removeAt + 100) {
          devices.push_back(MakeDevice(ids[1].c_str(), ids[1].c_str(), points));
          connect(devices.back(), 1);
        }
        if (next(4) == 0) {
          const ComValue v = Value(("FLOAT(" + std::to_string(next(5)) + ")").c_str());
          VirtualPoint_SetValue(pick(devices, next(uint32_t(devices.size())), "out"), &v);
        }
        if (next(5) == 0) {
          const ComValue v = Value(next(2) ? "BOOL(true)" : "BOOL(false)");
          VirtualPoint_SetValue(pick(devices, next(uint32_t(devices.size())), "flag"), &v);
        }
        if (next(6) == 0)
          if (VirtualPoint* in = pick(devices, next(uint32_t(devices.size())), "in"))
            VirtualPoint_GetValue(in, nullptr);
        if (next(50) == 0) g_VirtualManager->heartbeatTime = g_VirtualManager->heartbeatTime ? 0 : Now();
        if (everyPoint)
          for (VirtualDevice* device : devices)
            VirtualDevice_WakePoints(device);
        Pass();
        std::string state;
        for (VirtualDevice* device : devices) {
          state += std::string(device->id.text) + " saved " + since(device->lastSave) + ": ";
          for (LinkedListNode* node = device->points.first; node; node = node->next) {
            const auto* p = static_cast<VirtualPoint*>(node->item);
            state += std::string(p->name) + " " + Text(p->value) + " " + Text(p->pending) + " " + since(p->lastPull) +
                     " " + since(p->lastTransmit) + " " + since(p->lastUIUpdate) + " " +
                     std::to_string(p->changedForConnections) + std::to_string(p->changedForUI) + " " +
                     std::to_string(p->saveUrgency) + "; ";
          }
        }
        passes.push_back(state);
      }
      for (VirtualDevice* device : devices)
        EXPECT_EQ(VirtualManager_DestroyDevice(&device, 1), 0);
      g_VirtualManager->heartbeatTime = 0;
      Pass();
      return passes;
    };

    const std::vector<std::string> skipping = run(false);
    const std::vector<std::string> everyPoint = run(true);
    ASSERT_EQ(skipping.size(), everyPoint.size());
    for (size_t pass = 0; pass < skipping.size(); ++pass)
      ASSERT_EQ(skipping[pass], everyPoint[pass]) << "pass " << pass;
    EXPECT_NE(skipping.front(), skipping.back());
  }
}

TEST_F(Manager, ScanAsksEveryModelWithAScanSlot)
{
  TestModel a, b, c;
  a.Register("A");
  b.Register("B");
  c.Register("C");
  a.model->scan = [](void*, json_t*, json_t* devices, uint8_t*) { json_array_append_new(devices, json_string("a")); };
  b.model->scan = [](void*, json_t* request, json_t* devices, uint8_t* done) {
    json_array_append(devices, json_object_get(request, "echo"));
    *done = 0;
  };
  json_t* request = Json(R"j({"echo":"b"})j");
  json_t* answer = VirtualManager_Scan(request);
  EXPECT_EQ(Compact(answer), R"j({"devices":["a","b"],"done":false})j");
  json_decref(answer);
  b.model->scan = nullptr;
  answer = VirtualManager_Scan(request);
  EXPECT_EQ(Compact(answer), R"j({"devices":["a"],"done":true})j");
  json_decref(answer);
  json_decref(request);
}

TEST_F(Manager, TheHeartbeatTimesOutAfterThirtySeconds)
{
  g_VirtualManager->heartbeatTime = Now();
  Run(30000, 1000);
  EXPECT_NE(g_VirtualManager->heartbeatTime, 0u);
  Run(1000, 1000);
  EXPECT_EQ(g_VirtualManager->heartbeatTime, 0u);
  EXPECT_EQ(log_.count("VirtualManager_Work: Heartbeat timeout"), 1);
}

TEST_F(Manager, TheUpdateQueueMergesByKeyHoldsAtMost256AndEmptiesWithoutAUserInterface)
{
  VirtualManager* m = g_VirtualManager;
  m->lastAuthorizedRequest = Now();
  m->unansweredSends = VirtualManager_MAX_UNANSWERED_SENDS;  // nothing drains meanwhile
  EXPECT_EQ(VirtualManager_EnqueueUpdate(nullptr, "x", 0), -1);
  EXPECT_EQ(VirtualManager_EnqueueUpdate("k", nullptr, 0), -1);
  EXPECT_EQ(VirtualManager_EnqueueUpdate("k0", "UI8(1)", 0), 0);
  EXPECT_EQ(VirtualManager_EnqueueUpdate("k0", "UI8(2)", 1), 0);  // merged, flag kept
  EXPECT_EQ(m->updateCount, 1);
  EXPECT_STREQ(m->updates[m->updateHead].value, "UI8(2)");
  EXPECT_EQ(m->updates[m->updateHead].set, 0);
  for (int i = 1; i < VirtualManager_UPDATE_QUEUE_SIZE; ++i)
    ASSERT_EQ(VirtualManager_EnqueueUpdate(("k" + std::to_string(i)).c_str(), "UI8(0)", 0), 0);
  EXPECT_EQ(VirtualManager_EnqueueUpdate("k300", "UI8(0)", 0), -2);
  EXPECT_EQ(VirtualManager_EnqueueUpdate("k255", "UI8(9)", 0), 0);  // a queued key still merges
  VirtualManager_PumpUpdates();
  EXPECT_EQ(m->updateCount, VirtualManager_UPDATE_QUEUE_SIZE);
  // No authorised request for more than 15 s: the next pump drops everything.
  clock_.advance(15001);
  VirtualManager_PumpUpdates();
  EXPECT_EQ(m->updateCount, 0);
  EXPECT_EQ(m->updateHead, 0);
  EXPECT_EQ(m->updateTail, 0);
}

TEST_F(Manager, TheTaskSleepsUntilItsNextWorkAndWhateverBringsWorkWakesIt)
{
  TestModel model;
  ASSERT_NE(model.Register(), nullptr);
  VirtualDevice* a = MakeDevice(kA, "A", kPoints);
  StateMachineTask* task = g_VirtualManager->task;
  // Passes until every device has settled and the task sleeps.
  const auto settle = [&] {
    for (int i = 0; i < 100 && task->resume_ms == 0; ++i) {
      clock_.advance(10);
      RunTimers();
      Pass();
    }
    ASSERT_NE(task->resume_ms, 0u) << "the task never slept";
    // The exchange's housekeeping runs at least once a second.
    EXPECT_GT(task->resume_ms, Now());
    EXPECT_LE(task->resume_ms, Now() + RemotePoints_HOUSEKEEPING_MS);
  };
  const ComValue one = Value("FLOAT(1)");
  const std::string in = std::string(kA) + ".in";
  const std::string foreign = std::string(kForeign) + ".temp";
  struct Case {
    const char* label;
    std::function<void()> arrive;
    bool staysDue;  // the pass after it leaves the task runnable (work waits for the next pass)
  };
  const Case cases[] = {
      {"a value routed to a local point",
       [&] { EXPECT_EQ(VirtualManager_TransmitPoint(nullptr, in.c_str(), &one), 0); }, false},
      {"a device woken", [&] { VirtualManager_WakeDevice(a); }, false},
      {"a device created", [&] { MakeDevice(kB, "B", kPoints); }, false},
      {"an update queued for the user interface",
       [&] {
         g_VirtualManager->lastAuthorizedRequest = Now();
         g_VirtualManager->unansweredSends = VirtualManager_MAX_UNANSWERED_SENDS;  // held until an answer
         EXPECT_EQ(VirtualManager_EnqueueUpdate("k", "UI8(1)", 0), 0);
       },
       false},
      {"a value for a foreign device",
       [&] { EXPECT_EQ(VirtualManager_TransmitPoint(nullptr, foreign.c_str(), &one), 0); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    settle();
    c.arrive();
    EXPECT_EQ(task->resume_ms, 0u);
    clock_.advance(1);
    Pass();
    if (c.staysDue) {
      EXPECT_EQ(task->resume_ms, 0u);
    }
  }
}

TEST_F(Manager, ASleepingTaskKeepsTheUserInterfaceTimeOutAndTheQueueSpacing)
{
  VirtualManager* m = g_VirtualManager;
  StateMachineTask* task = m->task;
  // Driven as the worker does: a pass only once the task's resume time has come.
  int passes = 0;
  const auto drive = [&](uint64_t ms) {
    for (uint64_t end = Now() + ms; Now() < end;) {
      clock_.advance(1);
      RunTimers();
      if (task->resume_ms == 0 || Now() >= task->resume_ms) {
        task->resume_ms = 0;
        Pass();
        ++passes;
      }
    }
  };
  m->heartbeatTime = Now();
  const uint64_t timeout = Now() + VirtualManager_HEARTBEAT_TIMEOUT_MS;
  drive(VirtualManager_HEARTBEAT_TIMEOUT_MS);
  EXPECT_NE(m->heartbeatTime, 0u);
  drive(2);
  EXPECT_EQ(m->heartbeatTime, 0u) << "timed out at " << timeout;
  EXPECT_LT(passes, 100) << "a pass every cycle";

  // Queued updates leave one per spacing while the window allows, then wait for answers.
  m->lastAuthorizedRequest = Now();
  m->unansweredSends = 0;
  for (int i = 0; i < 6; ++i)
    ASSERT_EQ(VirtualManager_EnqueueUpdate(("k" + std::to_string(i)).c_str(), "UI8(1)", 0), 0);
  const int queued = m->updateCount;
  drive(VirtualManager_SEND_SPACING_MS * (VirtualManager_MAX_UNANSWERED_SENDS - 1) + 2);
  EXPECT_EQ(m->unansweredSends, VirtualManager_MAX_UNANSWERED_SENDS);
  EXPECT_EQ(m->updateCount, queued - VirtualManager_MAX_UNANSWERED_SENDS);
}
