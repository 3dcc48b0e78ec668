// First saves of every file family cut at every step (no earlier file): the loader afterwards
// takes the complete new file or starts as for a missing one; a torn or empty scratch file is
// never promoted, and the log never calls an incomplete file complete.
#include "Libs/Bundles/BundleManager.h"
#include "Libs/Communication/ComPrivateKey.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/DeviceCalendar/DeviceCalendar.h"
#include "Libs/DeviceCalendar/DeviceCalendarBas.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/Logics/Logic.h"
#include "Libs/OptimumStart/OptimumStart_Model.h"
#include "Libs/Services/Service.h"
#include "Libs/TimeSeries/TimeSeriesMeta.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/WAllocator.h"
#include "Libs/wScheduleV2/wScheduleV2.h"
#include "ChildProcess.h"
#include "LogCapture.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <jansson.h>
#include <unistd.h>

#include <cstring>
#include <dirent.h>
#include <functional>
#include <string>

using vorn_test::Exists;
using vorn_test::ReadFile;

namespace {

constexpr const char* kPromoted = "promoted its complete scratch copy";
constexpr const char* kIncomplete = "its scratch copy was incomplete and is removed";
constexpr const char* kKeyId = "c0ffee00-0000-4000-8000-000000000001";
constexpr const char* kServiceId = "c0ffee00-0000-4000-8000-000000000002";
constexpr const char* kBlockId = "c0ffee00-0000-4000-8000-000000000003";
constexpr const char* kDeviceId = "c0ffee00-0000-4000-8000-000000000004";
constexpr const char* kStagingDeviceId = "c0ffee00-0000-4000-8000-000000000005";
constexpr const char* kSeriesId = "c0ffee00-0000-4000-8000-000000000006";
constexpr const char* kScheduleId = "c0ffee00-0000-4000-8000-000000000008";
constexpr const char* kModelPath = "POS/c0ffee00-0000-4000-8000-000000000007.pos";

int s_cutAt = 0;

// Runs the save in a child process that ends at the step (as a power cut of the program
// would); the child's exit status.
int CutAt(int step, const std::function<void()>& save)
{
  s_cutAt = step;
  return vorn_test::RunInChild([&] {
    g_File_AtomicStepHook = [](int at) {
      if (at == s_cutAt) _exit(100);
    };
    save();
    return 0;
  });
}

// A family: its first save, and its loader's view afterwards: "complete", "missing" or
// anything else (a torn file was taken).
struct Family {
  const char* name;
  std::string path;  // of the file in the working folder or the device root
  std::function<void()> save;
  std::function<std::string()> load;
};

// The generic writer: a file whose format ends with a trailer, checked by it.
const std::string kGeneric = std::string(20000, 'g') + "\nEND";
bool GenericComplete(const uint8_t* bytes, size_t size)
{
  return size == kGeneric.size() && std::memcmp(bytes, kGeneric.data(), size) == 0;
}

ComPrivateKey* KeyRecord()
{
  static ComPrivateKey* record = [] {
    ComPrivateKey* r = nullptr;
    EXPECT_GE(ComPrivateKey_InitializePtr(nullptr, 0, &r), 0);
    EXPECT_EQ(ComPrivateKey_Generate(r, 1, kKeyId, 1), 0);
    return r;
  }();
  return record;
}

json_t* Parsed(const char* text)
{
  json_error_t error;
  return json_loads(text, 0, &error);
}

// Sets a device of the model up from its JSON (its first device file is written when none
// loads); none when that fails.
VirtualDevice* DeviceFrom(VirtualModel* model, const char* json)
{
  json_t* description = Parsed(json);
  VirtualDevice* device = nullptr;
  if (VirtualDevice_InitializePtr(model, description, &device) != 0) device = nullptr;
  json_decref(description);
  return device;
}

// "complete" when the bindings of the first save came back from the device file.
std::string LoadedBindings(VirtualModel* model)
{
  VirtualDevice* device = DeviceFrom(model, (std::string(R"({"id":")") + kDeviceId + R"(","name":"d"})").c_str());
  const bool whole = device && json_integer_value(json_object_get(device->bindings, "mark")) == 7;
  VirtualDevice_DisposePtr(&device);
  return whole ? "complete" : "missing";
}

class FirstSaveCutTest : public ::testing::Test {
protected:
  vorn_test::TempRoot root;
  void TearDown() override { g_File_AtomicStepHook = nullptr; }
};

TEST_F(FirstSaveCutTest, NoTornFileIsEverAcceptedOrCalledComplete)
{
  uint8_t privateHash[16];
  ASSERT_EQ(ComPrivateKey_GetHash(KeyRecord(), privateHash), 0);
  ComPublicKey* publicRecord = nullptr;
  ASSERT_GE(ComPublicKey_InitializePtr(nullptr, 0, &publicRecord), 0);
  ASSERT_EQ(ComPrivateKey_ExportPublicKey(KeyRecord(), publicRecord), 0);
  uint8_t publicHash[16];
  ASSERT_EQ(ComPublicKey_GetHash(publicRecord, publicHash), 0);
  ASSERT_EQ(ComKey_CreateKeyStore(), 0);

  char typeName[] = "CUT", kind[] = "device";
  VirtualModel model{};
  model.typeName = typeName;
  model.kind = kind;
  ASSERT_GE(Folder_Create(VirtualManager_FOLDER), 0);
  VirtualDevice* staging =
      DeviceFrom(&model, (std::string(R"({"id":")") + kStagingDeviceId + R"(","name":"s"})").c_str());
  ASSERT_NE(staging, nullptr);

  const Family families[] = {
      {"generic writer", "state.bin",
       [] { File_WriteAtomicTmp("state.bin", kGeneric.data(), static_cast<int32_t>(kGeneric.size())); },
       [] {
         File_RecoverTmp("state.bin", GenericComplete);
         if (!Exists("state.bin")) return std::string("missing");
         return ReadFile("state.bin") == kGeneric ? std::string("complete") : std::string("torn");
       }},
      {"bundle order", Bundles_ORDER_FILE,
       [] {
         json_t* order = json_array();
         for (int i = 0; i < 2000; ++i)
           json_array_append_new(order, json_string(kKeyId));
         Bundles_SetOrder(order);
         json_decref(order);
       },
       [] {
         json_decref(Bundles_ListJSON());  // recovers a cut save first
         if (!Exists(Bundles_ORDER_FILE)) return std::string("missing");
         json_t* order = json_load_file(Bundles_ORDER_FILE, 0, nullptr);
         const bool whole = json_array_size(order) == 2000;
         json_decref(order);
         return whole ? std::string("complete") : std::string("torn");
       }},
      {"service config", std::string("apps/") + kServiceId + "/config.json",
       // Registration makes the folder and writes the first configuration.
       [] {
         Service service{};
         Service_Initialize(&service, kServiceId, "Cut", "icon", 1);
       },
       [] {
         Service service{};
         uuid_Parse(&service.identity, kServiceId);
         const int rc = Service_LoadConfig(&service);
         json_decref(service.configuration);
         if (rc == 0) return std::string("complete");
         return Exists(std::string("apps/") + kServiceId + "/config.json") ? std::string("torn")
                                                                           : std::string("missing");
       }},
      {"block storage", std::string("storage/") + kBlockId + ".json",
       [] {
         Folder_Create("storage");
         json_t* store = json_pack("{s:i}", "counter", 41);
         Logic_SetBlockStorage(nullptr, kBlockId, store);
         json_decref(store);
       },
       [] {
         json_t* store = Logic_GetBlockStorage(nullptr, kBlockId);
         const bool whole = json_integer_value(json_object_get(store, "counter")) == 41;
         json_decref(store);
         if (whole) return std::string("complete");
         return Exists(std::string("storage/") + kBlockId + ".json") ? std::string("torn") : std::string("missing");
       }},
      {"private key", root.device(std::string("/etc/vorn/certs/") + kKeyId + ".private"),
       [] { ComPrivateKey_Save(KeyRecord()); },
       [&] {
         ComPrivateKey* loaded = nullptr;
         const int rc = ComPrivateKey_InitializePtr(kKeyId, 1, &loaded);
         uint8_t hash[16] = {};
         const bool whole =
             rc == 1 && ComPrivateKey_GetHash(loaded, hash) == 0 && std::memcmp(hash, privateHash, 16) == 0;
         ComPrivateKey_DisposePtr(&loaded);
         return whole     ? std::string("complete")
                : rc == 0 ? std::string("missing")
                          : "torn (" + std::to_string(rc) + ")";
       }},
      {"public key", root.device(std::string("/etc/vorn/certs/") + kKeyId + ".public"),
       [&] { ComPublicKey_Save(publicRecord); },
       [&] {
         ComPublicKey* loaded = nullptr;
         const int rc = ComPublicKey_InitializePtr(kKeyId, 1, &loaded);
         uint8_t hash[16] = {};
         const bool whole =
             rc == 1 && ComPublicKey_GetHash(loaded, hash) == 0 && std::memcmp(hash, publicHash, 16) == 0;
         ComPublicKey_DisposePtr(&loaded);
         return whole     ? std::string("complete")
                : rc == 0 ? std::string("missing")
                          : "torn (" + std::to_string(rc) + ")";
       }},
      {"device file", std::string(VirtualManager_FOLDER) + "/" + kDeviceId + ".CUT",
       [&] {
         VirtualDevice* device = DeviceFrom(
             &model, (std::string(R"({"id":")") + kDeviceId + R"(","name":"d","bindings":{"mark":7}})").c_str());
         VirtualDevice_DisposePtr(&device);
       },
       [&] { return LoadedBindings(&model); }},
      {"staged device data", std::string(VirtualManager_FOLDER) + "/" + kStagingDeviceId + ".save",
       [&] {
         json_t* data = Parsed(R"({"mark":7})");
         VirtualDevice_SetData(staging, data);
         json_decref(data);
       },
       [&] {
         json_t* data = VirtualDevice_GetData(staging);
         const bool whole = json_integer_value(json_object_get(data, "mark")) == 7;
         json_decref(data);
         return whole ? std::string("complete") : std::string("missing");
       }},
      {"weekly schedule", std::string("Schedules/") + kScheduleId + ".json",
       [] {
         Folder_Create(wScheduleV2_FOLDER);
         wScheduleV2* schedule = nullptr;
         wScheduleV2_Initialize(nullptr, kScheduleId, "Cut", nullptr, &schedule);
         wScheduleV2_Dispose(schedule);
       },
       [] {
         // A missing file starts a fresh schedule under the name given now.
         wScheduleV2* schedule = nullptr;
         if (wScheduleV2_Initialize(nullptr, kScheduleId, "Fresh", nullptr, &schedule) != 0) return std::string("torn");
         const std::string name = schedule->name;
         wScheduleV2_Dispose(schedule);
         return name == "Cut" ? std::string("complete") : name == "Fresh" ? std::string("missing") : name;
       }},
      {"optimum-start model", kModelPath,
       [] {
         static OptimumStart_Model model;
         const OptimumStart_Installer installer{0.0, 2.0, 0};
         OptimumStart_Model_Initialize(&model, &installer, 0, kModelPath);
         model.updates = 7;
         OptimumStart_Model_Save(&model);
       },
       [] {
         static OptimumStart_Model model;
         const OptimumStart_Installer installer{0.0, 2.0, 0};
         const int rc = OptimumStart_Model_Initialize(&model, &installer, 0, kModelPath);
         if (rc == 1 && model.updates == 7) return std::string("complete");
         return Exists(kModelPath) ? std::string("torn") : std::string("missing");
       }},
      {"series meta", std::string("TS/") + kSeriesId + ".json",
       [] { TimeSeriesMeta_Set(kSeriesId, "Boiler", "supply"); },
       [] {
         char* name = nullptr;
         const int rc = TimeSeriesMeta_Get(kSeriesId, &name, nullptr);
         const bool whole = rc == TimeSeriesMeta_OK && name && std::strcmp(name, "Boiler") == 0;
         WAllocator_Free(name);
         return whole ? std::string("complete") : rc == TimeSeriesMeta_ABSENT ? std::string("missing") : "torn";
       }},
  };

  for (const Family& family : families) {
    for (int step = File_AtomicStep_Open; step <= File_AtomicStep_Done; ++step) {
      SCOPED_TRACE(std::string(family.name) + " cut at step " + std::to_string(step));
      std::remove(family.path.c_str());
      std::remove((family.path + ".tmp").c_str());
      ASSERT_EQ(CutAt(step, family.save), 100);

      vorn_test::LogCapture log;
      const std::string seen = family.load();
      // Cut before the flush: the scratch file is missing, empty or torn, and is not taken.
      // From the sync on its bytes are all written; before the rename recovery promotes it.
      const bool written = step >= File_AtomicStep_Sync;
      EXPECT_EQ(seen, written ? "complete" : "missing");
      EXPECT_EQ(log.has(kPromoted), written && step <= File_AtomicStep_Rename);
      EXPECT_EQ(log.has(kIncomplete), step == File_AtomicStep_Write || step == File_AtomicStep_Flush);
      EXPECT_FALSE(Exists(family.path + ".tmp"));
    }
  }
  ComPublicKey_DisposePtr(&publicRecord);
  VirtualDevice_DisposePtr(&staging);
}

// Calendars: the first "calendar.json" (a new calendar) and the first booking files, cut at
// every step and reopened. The metadata's scratch copy is taken only when it is complete; a
// booking replacement is all or nothing.
TEST_F(FirstSaveCutTest, CalendarMetadataAndBookingFiles)
{
  static constexpr const char* kCalendarId = "c0ffee00-0000-4000-8000-000000000004";
  static const std::string dir = std::string("calendars/") + kCalendarId;
  static int s_calls;
  const auto bookingFiles = [] {
    int n = 0;
    if (DIR* folder = opendir(dir.c_str())) {
      while (const dirent* item = readdir(folder))
        n += std::strncmp(item->d_name, "bas-", 4) == 0;
      closedir(folder);
    }
    return n;
  };
  for (int step = File_AtomicStep_Open; step <= File_AtomicStep_Done; ++step) {
    SCOPED_TRACE("calendar.json cut at step " + std::to_string(step));
    Folder_Remove(dir.c_str());
    ASSERT_EQ(CutAt(step,
                    [] {
                      DeviceCalendar* calendar = nullptr;
                      DeviceCalendar_Open(kCalendarId, "Cut", 1, &calendar);
                    }),
              100);
    vorn_test::LogCapture log;
    DeviceCalendar* calendar = nullptr;
    ASSERT_EQ(DeviceCalendar_Open(kCalendarId, "Again", 2, &calendar), 0);
    // The folder's recovery syncs the folder before the first save, so a cut at that step
    // comes before anything is written.
    const bool written = step >= File_AtomicStep_Sync && step != File_AtomicStep_FolderSync;
    EXPECT_EQ(log.has("calendar.json restored from calendar.tmp"), written && step <= File_AtomicStep_Rename);
    EXPECT_EQ(log.has("removing the leftover calendar.tmp"),
              step == File_AtomicStep_Write || step == File_AtomicStep_Flush);
    // The name tells which save made the file: a torn copy is never taken.
    EXPECT_STREQ(calendar->name, written ? "Cut" : "Again");
    EXPECT_EQ(calendar->revision, 0u);
    EXPECT_FALSE(Exists(dir + "/calendar.tmp"));
    DeviceCalendar_Dispose(calendar);
  }

  struct Bookings {
    static int Get(void*, uint32_t position, DeviceCalendarBasBooking* view)
    {
      static const char* ids[] = {"b0", "b1"};
      const uint64_t start = 1767258000000 + position * 3600000;
      *view = DeviceCalendarBasBooking{ids[position], "", start, start + 1800000, 0, 0, "", ""};
      return 0;
    }
  };
  for (int cut = 1;; ++cut) {
    SCOPED_TRACE("booking files cut at call " + std::to_string(cut));
    Folder_Remove(dir.c_str());
    DeviceCalendar* calendar = nullptr;
    ASSERT_EQ(DeviceCalendar_Open(kCalendarId, "Cut", 1, &calendar), 0);
    DeviceCalendar_Dispose(calendar);
    s_calls = cut;
    const int status = vorn_test::RunInChild([] {
      g_File_AtomicStepHook = [](int) {
        if (--s_calls == 0) _exit(100);
      };
      DeviceCalendar* opened = nullptr;
      if (DeviceCalendar_Open(kCalendarId, "Cut", 1, &opened) != 0) return 1;
      const DeviceCalendarBasList list{2, Bookings::Get, nullptr};
      const int rc = DeviceCalendar_ReplaceBasEvents(opened, &list, 0, 1767258000000 + 86400000, 5, nullptr);
      DeviceCalendar_Dispose(opened);
      return rc;
    });
    ASSERT_TRUE(status == 100 || status == 0) << status;
    ASSERT_EQ(DeviceCalendar_Open(kCalendarId, "Cut", 1, &calendar), 0);
    EXPECT_EQ(bookingFiles(), calendar->revision == 1 ? 2 : 0);
    EXPECT_EQ(calendar->count, calendar->revision == 1 ? 2u : 0u);
    DeviceCalendar_Dispose(calendar);
    if (status == 0) break;
    ASSERT_LT(cut, 100);
  }
}

}  // namespace
