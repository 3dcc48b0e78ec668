// The core configuration file: load with fallbacks and quarantine, normalisation, store
// with its ".bak" generation, and the operations that change the document.
#include "core/VornCore.h"

#include "Libs/File.h"
#include "Libs/JSON/JSON.h"
#include "Libs/VLog/VLog.h"
#include "ChildProcess.h"
#include "LogCapture.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

using vorn_test::Exists;
using vorn_test::ReadFile;
using vorn_test::WriteFile;

namespace {

const uint8_t k_mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr const char* k_deviceText = "a3d1e733-0000-0000-0000-001122334455";
constexpr const char* k_network = "UUID(11111111-2222-3333-4444-555555555555)";

json_t* Load(const std::string& path)
{
  json_error_t error;
  return json_load_file(path.c_str(), 0, &error);
}

std::string Str(const json_t* doc, const char* path) { return JSON_getString(doc, path, "", nullptr); }

// A document the load takes as it is (nothing to normalise), named name.
std::string StoredDoc(const char* name)
{
  return std::string("{\"version\":1,\"id\":\"") + k_deviceText + "\",\"network\":\"" + k_network + "\",\"name\":\"" +
         name + "\",\"software\":{},\"log\":{\"level\":\"WRN\"}}";
}

// The "name" of the document in the file, "" when it does not load.
std::string StoredName(const char* path)
{
  json_t* doc = Load(path);
  const std::string name = doc ? Str(doc, "name") : "";
  json_decref(doc);
  return name;
}

class ConfigTest : public ::testing::Test {
protected:
  void SetUp() override { VornCore_ResetRecord(k_mac); }
  void TearDown() override
  {
    g_File_AtomicStepHook = nullptr;
    VornCore_ResetRecord(nullptr);
  }
  bool Logged(const std::string& part) const { return log_.has(part); }
  json_t* Read()
  {
    json_t* doc = nullptr;
    VornCore_ReadConfig(&doc);
    return doc;
  }
  vorn_test::TempRoot root_;
  vorn_test::LogCapture log_;
};

TEST_F(ConfigTest, NoFilesStoresTheDefaultDocument)
{
  json_t* doc = Read();
  ASSERT_TRUE(doc);
  json_decref(doc);
  json_t* stored = Load("config.json");
  ASSERT_TRUE(stored);
  EXPECT_EQ(json_integer_value(json_object_get(stored, "version")), 1);
  EXPECT_EQ(Str(stored, "id"), k_deviceText);
  EXPECT_EQ(Str(stored, "name"), "ZED01");
  EXPECT_TRUE(json_is_null(json_object_get(stored, "location")));
  EXPECT_EQ(json_integer_value(json_object_get(stored, "area")), 4);
  EXPECT_EQ(JSON_getInt(stored, "software/version", 0, nullptr), VornCore_SOFTWARE_VERSION);
  EXPECT_EQ(Str(stored, "software/channel"), "stable");
  EXPECT_EQ(Str(stored, "log/level"), "WRN");
  EXPECT_FALSE(json_object_get(stored, "index"));
  EXPECT_FALSE(json_object_get(stored, "timezone"));
  EXPECT_EQ(g_VornCore.networkId.type, ComValue_Type_UUID);
  EXPECT_EQ(Str(stored, "network"), ComValue_ToString(&g_VornCore.networkId));
  EXPECT_EQ(Str(stored, "network").rfind("UUID(", 0), 0u);
  EXPECT_FALSE(Exists("config.json.tmp"));
  json_decref(stored);
}

// Where the document comes from, and what is left on disk afterwards.
struct FallbackCase {
  const char* name;
  const char* primary;  // nullptr: absent
  const char* tmp;
  const char* bak;
  const char* expectName;  // the document's "name"
  bool corrupt;            // the primary was quarantined
  const char* logPart;
};

class ConfigFallbackTest : public ConfigTest, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(ConfigFallbackTest, LoadsFromTheRightFile)
{
  const FallbackCase& c = GetParam();
  auto doc = [](const char* name) {
    return std::string("{\"version\":1,\"id\":\"") + k_deviceText + "\",\"network\":\"" + k_network + "\",\"name\":\"" +
           name + "\",\"software\":{\"version\":1,\"channel\":\"beta\"},\"log\":{\"level\":\"ERR\"}}";
  };
  auto content = [&](const char* text) -> std::string {
    const std::string s = text;
    return s.rfind("doc:", 0) == 0 ? doc(text + 4) : s;
  };
  if (c.primary) WriteFile("config.json", content(c.primary));
  if (c.tmp) WriteFile("config.json.tmp", content(c.tmp));
  if (c.bak) WriteFile("config.json.bak", content(c.bak));
  const std::string damagedPrimary = c.primary ? content(c.primary) : "";

  json_t* loaded = Read();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(Str(loaded, "name"), c.expectName);
  json_decref(loaded);

  json_t* stored = Load("config.json");
  ASSERT_TRUE(stored);
  EXPECT_EQ(Str(stored, "name"), c.expectName);
  json_decref(stored);
  EXPECT_FALSE(Exists("config.json.tmp"));
  EXPECT_EQ(Exists("config.json.corrupt"), c.corrupt);
  if (c.corrupt) {
    EXPECT_EQ(ReadFile("config.json.corrupt"), damagedPrimary);
    // The damaged primary never becomes the backup.
    if (Exists("config.json.bak")) {
      EXPECT_NE(ReadFile("config.json.bak"), damagedPrimary);
    }
  }
  if (c.logPart) {
    EXPECT_TRUE(Logged(c.logPart)) << c.logPart;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, ConfigFallbackTest,
    ::testing::Values(FallbackCase{"primary", "doc:P", "doc:T", "doc:B", "P", false, nullptr},
                      FallbackCase{"tmpWhenMissing", nullptr, "doc:T", "doc:B", "T", false, "(primary was missing)"},
                      FallbackCase{"bakWhenMissing", nullptr, nullptr, "doc:B", "B", false, "(primary was missing)"},
                      FallbackCase{"bakWhenDamaged", "{broken", nullptr, "doc:B", "B", true, "(primary was damaged)"},
                      FallbackCase{"tmpWhenDamaged", "{broken", "doc:T", "{also", "T", true, "(primary was damaged)"},
                      FallbackCase{"arrayIsDamaged", "[1,2]", nullptr, "doc:B", "B", true, "(primary was damaged)"},
                      FallbackCase{"nonObjectFallbackSkipped", "{broken", "\"text\"", "doc:B", "B", true, nullptr},
                      FallbackCase{"allDamaged", "{broken", "{x", "[]", "ZED01", true,
                                   "preserved as \"config.json.corrupt\""},
                      FallbackCase{"primaryNotObjectNoFallback", "42", nullptr, nullptr, "ZED01", true,
                                   "regenerating (NEW network id)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigTest, DamagedPrimaryGetsANewNetworkId)
{
  WriteFile("config.json", std::string("{\"network\":\"") + k_network + "\",");
  json_t* doc = Read();
  EXPECT_NE(Str(doc, "network"), k_network);
  EXPECT_EQ(g_VornCore.networkId.type, ComValue_Type_UUID);
  json_decref(doc);
}

TEST_F(ConfigTest, UnreadablePrimaryRunsOnDefaultsAndWritesNothing)
{
  // A link to itself cannot be opened, and is not absent.
  ASSERT_EQ(symlink("config.json", "config.json"), 0);
  ASSERT_EQ(symlink("config.json.bak", "config.json.bak"), 0);
  json_t* doc = Read();
  EXPECT_EQ(Str(doc, "name"), "ZED01");
  json_decref(doc);
  EXPECT_TRUE(Logged("Config unreadable this boot"));
  EXPECT_TRUE(Logged("NOT treating it as absent"));
  EXPECT_FALSE(Exists("config.json.tmp"));
  EXPECT_FALSE(Exists("config.json.corrupt"));
  struct stat st {};
  ASSERT_EQ(lstat("config.json", &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(ConfigTest, NormalisationRepairsAndRewrites)
{
  WriteFile("config.json", std::string("{\"id\":\"wrong\",\"index\":7,\"network\":\"") + k_network +
                               "\",\"mail\":\"a@b\",\"firmware\":{\"v\":1},\"log\":{\"level\":\"DBG\"},\"extra\":[1]}");
  json_t* doc = Read();
  json_decref(doc);
  EXPECT_EQ(g_VornCore.deviceId.index, 7);
  json_t* stored = Load("config.json");
  EXPECT_EQ(Str(stored, "id"), ComID_ToString(&g_VornCore.deviceId));
  EXPECT_EQ(Str(stored, "id"), "a3d1e733-0007-0000-0000-001122334455");
  EXPECT_FALSE(json_object_get(stored, "mail"));
  EXPECT_FALSE(json_object_get(stored, "firmware"));
  EXPECT_EQ(JSON_getInt(stored, "software/version", 0, nullptr), VornCore_SOFTWARE_VERSION);
  EXPECT_EQ(Str(stored, "log/level"), "DBG");        // kept in the file
  EXPECT_EQ(VLog_GetGlobalLevel(), VLOG_LEVEL_WRN);  // but raised at run time
  EXPECT_EQ(JSON_getInt(stored, "index", -1, nullptr), 7);
  EXPECT_TRUE(json_is_array(json_object_get(stored, "extra")));
  EXPECT_EQ(Str(stored, "network"), k_network);
  EXPECT_TRUE(Logged("Device ID in config.json does not match"));
  json_decref(stored);
}

TEST_F(ConfigTest, LogLevelsAreNormalised)
{
  struct Case {
    const char* log;
    const char* stored;
    int level;
  };
  const Case cases[] = {
      {"{\"level\":\"OFF\"}", "WRN", VLOG_LEVEL_WRN},
      {"{\"level\":\"LOUD\"}", "WRN", VLOG_LEVEL_WRN},
      {"\"ERR\"", "WRN", VLOG_LEVEL_WRN},
      {"{\"level\":\"ERR\"}", "ERR", VLOG_LEVEL_ERR},
      {"{\"level\":\"TRC\"}", "TRC", VLOG_LEVEL_WRN},
  };
  for (const Case& c : cases) {
    VornCore_ResetRecord(k_mac);
    WriteFile("config.json", std::string("{\"id\":\"") + k_deviceText + "\",\"network\":\"" + k_network +
                                 "\",\"software\":{},\"log\":" + c.log + "}");
    json_t* doc = Read();
    json_decref(doc);
    json_t* stored = Load("config.json");
    EXPECT_EQ(Str(stored, "log/level"), c.stored) << c.log;
    EXPECT_EQ(VLog_GetGlobalLevel(), c.level) << c.log;
    json_decref(stored);
  }
}

TEST_F(ConfigTest, UnchangedPrimaryIsNotRewritten)
{
  const std::string text = std::string("{\"id\":\"") + k_deviceText + "\",\"network\":\"" + k_network +
                           "\",\"software\":{},\"log\":{\"level\":\"WRN\"}}";
  WriteFile("config.json", text);
  WriteFile("config.json.tmp", "left over");
  json_decref(Read());
  EXPECT_EQ(ReadFile("config.json"), text);
  EXPECT_FALSE(Exists("config.json.bak"));
  EXPECT_FALSE(Exists("config.json.tmp"));
}

TEST_F(ConfigTest, StoreKeepsThePreviousFileAsBackup)
{
  json_decref(Read());
  const std::string first = ReadFile("config.json");
  json_t* change = json_pack("{s:s}", "name", "Second");
  EXPECT_EQ(VornCore_UpdateConfig(change), 0);
  json_decref(change);
  EXPECT_EQ(ReadFile("config.json.bak"), first);
  json_t* stored = Load("config.json");
  EXPECT_EQ(Str(stored, "name"), "Second");
  json_decref(stored);
  // Indent of 1.
  EXPECT_NE(ReadFile("config.json").find("\n \"version\": 1"), std::string::npos);
}

TEST_F(ConfigTest, FailedStoreLeavesTheFilesUntouched)
{
  json_decref(Read());
  const std::string before = ReadFile("config.json");
  ASSERT_EQ(mkdir("config.json.tmp", 0700), 0);
  json_t* change = json_pack("{s:s}", "name", "Lost");
  EXPECT_EQ(VornCore_UpdateConfig(change), -2);
  json_decref(change);
  EXPECT_EQ(ReadFile("config.json"), before);
  EXPECT_FALSE(Exists("config.json.bak"));
  EXPECT_TRUE(Logged("settings will not persist. Is the volume mounted?"));
}

// A store cut at each step (the process ends there) leaves files from which the next start
// loads the old or the new document, never the defaults, and keeps the .bak and .tmp rules.
TEST_F(ConfigTest, StoreCutAtEveryStepLoadsTheOldOrTheNewDocument)
{
  struct Cut {
    File_AtomicStep step;
    const char* loaded;  // the document's "name" after the next load
    const char* bak;     // the backup's "name" afterwards, nullptr: none
    bool recovered;      // the next load takes the temporary file
  };
  const Cut cuts[] = {
      {File_AtomicStep_Open, "Old", "Older", false},     {File_AtomicStep_Write, "Old", "Older", false},
      {File_AtomicStep_Flush, "Old", "Older", false},    {File_AtomicStep_Sync, "Old", "Older", false},
      {File_AtomicStep_Close, "Old", "Older", false},    {File_AtomicStep_DropBackup, "Old", "Older", false},
      {File_AtomicStep_Demote, "Old", nullptr, false},   {File_AtomicStep_Rename, "New", "Old", true},
      {File_AtomicStep_FolderSync, "New", "Old", false}, {File_AtomicStep_Done, "New", "Old", false},
  };
  // Larger than the stream's buffer, so a cut before the flush leaves a torn temporary file.
  const std::string notes(20000, 'n');
  for (const Cut& cut : cuts) {
    SCOPED_TRACE("step " + std::to_string(cut.step));
    for (const char* path : {"config.json", "config.json.tmp", "config.json.bak", "config.json.corrupt"})
      std::remove(path);
    WriteFile("config.json", StoredDoc("Old"));
    WriteFile("config.json.bak", StoredDoc("Older"));
    static int s_cut;
    s_cut = cut.step;
    const int status = vorn_test::RunInChild([&] {
      VornCore_ResetRecord(k_mac);
      json_decref(Read());
      g_File_AtomicStepHook = [](int step) {
        if (step == s_cut) _exit(100);
      };
      json_t* change = json_pack("{s:s, s:s}", "name", "New", "notes", notes.c_str());
      return VornCore_UpdateConfig(change);
    });
    ASSERT_EQ(status, 100);
    if (cut.step == File_AtomicStep_Flush) {
      EXPECT_TRUE(Exists("config.json.tmp"));
      EXPECT_EQ(StoredName("config.json.tmp"), "") << "torn";
    }

    // The next start.
    log_.clear();
    VornCore_ResetRecord(k_mac);
    json_t* doc = Read();
    ASSERT_TRUE(doc);
    EXPECT_EQ(Str(doc, "name"), cut.loaded);
    EXPECT_EQ(Str(doc, "network"), k_network);
    json_decref(doc);
    EXPECT_EQ(StoredName("config.json"), cut.loaded);
    EXPECT_EQ(StoredName("config.json.bak"), cut.bak ? cut.bak : "");
    EXPECT_EQ(Exists("config.json.bak"), cut.bak != nullptr);
    EXPECT_FALSE(Exists("config.json.tmp"));
    EXPECT_FALSE(Exists("config.json.corrupt"));
    EXPECT_EQ(Logged("Recovered the config from a fallback copy (primary was missing)"), cut.recovered);
    EXPECT_FALSE(Logged("regenerating"));

    // And the next store goes through over whatever the cut left.
    json_t* next = json_pack("{s:s}", "name", "Next");
    EXPECT_EQ(VornCore_UpdateConfig(next), 0);
    json_decref(next);
    EXPECT_EQ(StoredName("config.json"), "Next");
    EXPECT_EQ(StoredName("config.json.bak"), cut.loaded);
    EXPECT_FALSE(Exists("config.json.tmp"));
  }
}

// A move refused at the demote or the promote: the store reports it, and the files still
// give the next start the old or the new document.
TEST_F(ConfigTest, RefusedMovesOfTheStoreKeepALoadableDocument)
{
  struct Case {
    File_AtomicStep step;
    const char* obstacle;  // a folder with contents put at this name just before the step
    const char* logPart;
    bool tmpKept;
    const char* primary;  // the primary's "name" right after the store, "": none
    const char* loaded;   // the document's "name" after the next load
  };
  const Case cases[] = {
      {File_AtomicStep_Demote, "config.json.bak", "Could not demote \"config.json\" — settings will not persist", false,
       "Old", "Old"},
      {File_AtomicStep_Rename, "config.json",
       "Could not promote \"config.json.tmp\" — recovery picks it up on the next boot", true, "", "New"},
  };
  static std::string s_obstacle;
  static int s_at;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.obstacle);
    WriteFile("config.json", StoredDoc("Old"));
    VornCore_ResetRecord(k_mac);
    json_decref(Read());
    log_.clear();
    s_obstacle = c.obstacle;
    s_at = c.step;
    g_File_AtomicStepHook = [](int step) {
      if (step == s_at) WriteFile(s_obstacle + "/inner", "x");
    };
    json_t* change = json_pack("{s:s}", "name", "New");
    EXPECT_EQ(VornCore_UpdateConfig(change), -2);
    json_decref(change);
    g_File_AtomicStepHook = nullptr;
    EXPECT_TRUE(Logged(c.logPart));
    EXPECT_TRUE(Logged("Rename failed: "));
    EXPECT_EQ(Exists("config.json.tmp"), c.tmpKept);
    EXPECT_EQ(StoredName("config.json"), c.primary);

    std::remove((s_obstacle + "/inner").c_str());
    std::remove(s_obstacle.c_str());
    VornCore_ResetRecord(k_mac);
    json_t* doc = Read();
    EXPECT_EQ(Str(doc, "name"), c.loaded);
    EXPECT_EQ(Str(doc, "network"), k_network);
    json_decref(doc);
    EXPECT_EQ(StoredName("config.json"), c.loaded);
    EXPECT_FALSE(Exists("config.json.tmp"));
    for (const char* path : {"config.json", "config.json.tmp", "config.json.bak"})
      std::remove(path);
  }
}

TEST_F(ConfigTest, UpdateMergesObjectsKeyByKey)
{
  json_decref(Read());
  json_t* first = json_pack("{s:{s:s,s:s}}", "timezone", "TZ", "UTC0", "region", "Europe");
  ASSERT_EQ(VornCore_UpdateConfig(first), 0);
  json_decref(first);
  json_t* second = json_pack("{s:{s:s}, s:[i]}", "timezone", "TZ", "EST5EDT", "list", 1);
  ASSERT_EQ(VornCore_UpdateConfig(second), 0);
  json_decref(second);
  EXPECT_EQ(Str(g_VornCore.config, "timezone/TZ"), "EST5EDT");
  EXPECT_EQ(Str(g_VornCore.config, "timezone/region"), "Europe");
  EXPECT_EQ(VornCore_UpdateConfig(nullptr), -1);
}

TEST_F(ConfigTest, SetLogLevelAndNetworkId)
{
  json_decref(Read());
  EXPECT_EQ(VornCore_SetLogLevel(2), -1);
  EXPECT_EQ(VornCore_SetLogLevel(6), -1);
  EXPECT_EQ(VornCore_SetLogLevel(VLOG_LEVEL_ERR), 0);
  EXPECT_EQ(VLog_GetGlobalLevel(), VLOG_LEVEL_ERR);
  EXPECT_EQ(Str(g_VornCore.config, "log/level"), "ERR");

  const std::string network = Str(g_VornCore.config, "network");
  const uint8_t zero[16] = {};
  EXPECT_EQ(VornCore_SetNetworkId(zero), -1);
  EXPECT_EQ(VornCore_SetNetworkId(nullptr), -1);
  EXPECT_EQ(Str(g_VornCore.config, "network"), network);

  const uint8_t id[16] = {0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x33, 0x33,
                          0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55};
  EXPECT_EQ(VornCore_SetNetworkId(id), 0);
  EXPECT_EQ(Str(g_VornCore.config, "network"), k_network);
  EXPECT_STREQ(ComValue_ToString(&g_VornCore.networkId), k_network);

  // A failed store puts the previous document and network back.
  ASSERT_EQ(mkdir("config.json.tmp", 0700), 0);
  const uint8_t other[16] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  EXPECT_EQ(VornCore_SetNetworkId(other), -2);
  EXPECT_EQ(Str(g_VornCore.config, "network"), k_network);
  EXPECT_STREQ(ComValue_ToString(&g_VornCore.networkId), k_network);
  EXPECT_EQ(VornCore_SetLogLevel(VLOG_LEVEL_FTL), -2);
  EXPECT_EQ(VLog_GetGlobalLevel(), VLOG_LEVEL_ERR);
  EXPECT_EQ(Str(g_VornCore.config, "log/level"), "ERR");
}

TEST(TimeZoneRule, AcceptsOnlyPosixRules)
{
  struct Case {
    const char* text;
    int valid;
  };
  const Case cases[] = {
      {"CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00", 1},
      {"UTC0", 1},
      {"EST5EDT", 1},
      {"EST5EDT,M3.2.0,M11.1.0", 1},
      {"<+0330>-3:30", 1},
      {"IST-5:30", 1},
      {"NZST-12NZDT,J272/2,J95/3", 1},
      {"AAA3BBB,100,200/1", 1},
      {"", 0},
      {nullptr, 0},
      {":Europe/Berlin", 0},
      {"Europe/Berlin", 0},
      {"/etc/passwd", 0},
      {"../../x", 0},
      {".", 0},
      {"UTC", 0},
      {"UT0", 0},
      {"U0", 0},
      {"CET-1CEST,M3.5.0", 0},
      {"CET-1CEST,M13.5.0,M10.5.0", 0},
      {"CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00,", 0},
      {"CET-1/2", 0},
      {"CET-99", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(VornCore_IsValidTZ(c.text), c.valid) << (c.text ? c.text : "(none)");
}

}  // namespace
