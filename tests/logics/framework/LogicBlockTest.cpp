// The block framework driven on hand-filled block records: the tick divisor, the storage
// upkeep and its durability, the settings lookup and the typed getters.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "../LogicsFixture.h"
#include "ChildProcess.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/JSON/JSON.h"
#include "TestSupport.h"

using logics_test::Json;
using logics_test::Probe;

namespace {

constexpr const char* kStorageFile = "storage/b10c0000-0000-4000-8000-0000000000ff.json";

class LogicBlockTest : public ::testing::Test {
protected:
  vorn_test::TempRoot root_;
  vorn_test::ManualClock clock_;
  Logic logic_{};
  Probe probe_{&logic_};

  void SetUp() override
  {
    logic_.saveInterval = Logic_SAVE_INTERVAL_S;
    ASSERT_GE(Folder_Create(Logic_STORAGE_FOLDER), 0);
  }
  void TearDown() override
  {
    json_decref(probe_.block.storage);
    g_File_AtomicStepHook = nullptr;
  }

  LogicBlock* Block() { return &probe_.block; }
  double Stored(const char* key = "n")
  {
    json_t* file = json_load_file(kStorageFile, 0, nullptr);
    const double value =
        json_is_number(json_object_get(file, key)) ? json_number_value(json_object_get(file, key)) : -1;
    json_decref(file);
    return value;
  }
};

TEST_F(LogicBlockTest, TheDivisorLetsWorkRunOnTicksWhoseCycleIsAMultiple)
{
  struct Case {
    int32_t divisor;
    std::vector<int32_t> worked;
  };
  const std::vector<int32_t> turns = {1, -1, -1, 2, -1, 3, 4, -1};
  for (const Case& c : {Case{0, turns}, Case{1, {1, 2, 3, 4}}, Case{2, {2, 4}}}) {
    SCOPED_TRACE(c.divisor);
    Probe probe(&logic_, c.divisor);
    for (int32_t cycle : turns)
      LogicBlock_Work(&probe.block, 10.0, cycle);
    EXPECT_EQ(probe.cycles, c.worked);
  }
}

TEST_F(LogicBlockTest, StorageIsWrittenFirstAtOnceThenEverySixtySecondsAndUrgentAtOnce)
{
  EXPECT_EQ(LogicBlock_GetStorageValue(Block(), "n", nullptr), LogicBlock_NO_STORE);
  ASSERT_EQ(LogicBlock_SetStorage_WLDEC(Block(), "n", 1, 0), LogicBlock_STORED);
  EXPECT_FALSE(std::filesystem::exists(kStorageFile));
  LogicBlock_Work(Block(), 100.0, -1);  // the first change goes on the next call
  EXPECT_EQ(Stored(), 1);
  EXPECT_EQ(Block()->dirty, 0);

  EXPECT_EQ(LogicBlock_SetStorage_WLDEC(Block(), "n", 1, 0), LogicBlock_STORE_UNCHANGED);
  ASSERT_EQ(LogicBlock_SetStorage_WLDEC(Block(), "n", 2, 0), LogicBlock_STORED);
  LogicBlock_Work(Block(), 159.9, -1);
  EXPECT_EQ(Stored(), 1);
  LogicBlock_Work(Block(), 160.0, -1);
  EXPECT_EQ(Stored(), 2);

  ASSERT_EQ(LogicBlock_SetStorage_WLDEC(Block(), "n", 3, 1), LogicBlock_STORED);
  LogicBlock_Work(Block(), 161.0, -1);
  EXPECT_EQ(Stored(), 3);

  // A later non-urgent change clears an urgency not yet served.
  ASSERT_EQ(LogicBlock_SetStorage_WLDEC(Block(), "n", 4, 1), LogicBlock_STORED);
  ASSERT_EQ(LogicBlock_SetStorage_WLDEC(Block(), "n", 5, 0), LogicBlock_STORED);
  LogicBlock_Work(Block(), 162.0, -1);
  EXPECT_EQ(Stored(), 3);
  LogicBlock_Work(Block(), 221.0, -1);
  EXPECT_EQ(Stored(), 5);
}

TEST_F(LogicBlockTest, AFailedWriteIsRetriedUrgentOnTheNextCallDirtyAtTheNextSaveTime)
{
  std::filesystem::remove_all(Logic_STORAGE_FOLDER);
  vorn_test::WriteFile(Logic_STORAGE_FOLDER, "not a folder");
  ASSERT_EQ(LogicBlock_SetStorage_WLDEC(Block(), "n", 7, 1), LogicBlock_STORED);
  LogicBlock_Work(Block(), 10.0, -1);
  EXPECT_EQ(Block()->urgent, 1);
  EXPECT_EQ(Block()->dirty, 1);
  std::filesystem::remove(Logic_STORAGE_FOLDER);
  ASSERT_GE(Folder_Create(Logic_STORAGE_FOLDER), 0);
  LogicBlock_Work(Block(), 10.1, -1);
  EXPECT_EQ(Stored(), 7);

  std::filesystem::remove_all(Logic_STORAGE_FOLDER);
  vorn_test::WriteFile(Logic_STORAGE_FOLDER, "not a folder");
  ASSERT_EQ(LogicBlock_SetStorage_WLDEC(Block(), "n", 8, 0), LogicBlock_STORED);
  LogicBlock_Work(Block(), 80.0, -1);  // due (60 s after the last attempt), fails
  std::filesystem::remove(Logic_STORAGE_FOLDER);
  ASSERT_GE(Folder_Create(Logic_STORAGE_FOLDER), 0);
  LogicBlock_Work(Block(), 139.9, -1);
  EXPECT_FALSE(std::filesystem::exists(kStorageFile));
  LogicBlock_Work(Block(), 140.0, -1);
  EXPECT_EQ(Stored(), 8);
}

// The independent reader and writer of sim/blockstore read what the framework writes, byte
// for byte as it would write it, and the framework reads what they write.
TEST_F(LogicBlockTest, TheFileFormatIsSharedWithTheIndependentTool)
{
  const std::string tool = std::string(VORN_SOURCE_DIR) + "/sim/blockstore/blockstore.py";
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/python3", tool});
    vorn_test::ChildProcess child;
    EXPECT_TRUE(child.Start(args));
    const int status = child.Wait();
    child.Poll();
    return std::make_pair(status, child.Output());
  };
  ASSERT_EQ(LogicBlock_SetStorageValue(Block(), "counter", json_integer(42), 1), LogicBlock_STORED);
  ASSERT_EQ(LogicBlock_SetStorageValue(Block(), "on", json_true(), 1), LogicBlock_STORED);
  LogicBlock_Work(Block(), 1.0, -1);
  EXPECT_EQ(run({"read", kStorageFile}), std::make_pair(0, std::string("{\"counter\":42,\"on\":true}\n")));
  const std::string written = vorn_test::ReadFile(kStorageFile);
  ASSERT_EQ(run({"write", kStorageFile, R"({"counter": 42, "on": true})"}).first, 0);
  EXPECT_EQ(vorn_test::ReadFile(kStorageFile), written);

  ASSERT_EQ(run({"write", kStorageFile, R"({"n": 9.5})"}).first, 0);
  LogicBlock fresh = probe_.block;
  fresh.storage = nullptr;
  double n = 0;
  EXPECT_EQ(LogicBlock_GetStorage_WLDEC(&fresh, "n", &n), LogicBlock_STORED);
  EXPECT_EQ(n, 9.5);
  json_decref(fresh.storage);
}

TEST_F(LogicBlockTest, ABlockWhoseUuidDidNotParseSharesNoFile)
{
  vorn_test::WriteFile("storage/.json", R"({"n": 1})");
  uuid_Clear(&probe_.block.id);
  probe_.block.id.text[0] = '\0';
  double n = 0;
  EXPECT_EQ(LogicBlock_GetStorage_WLDEC(Block(), "n", &n), LogicBlock_NO_STORE);
  ASSERT_EQ(LogicBlock_SetStorage_WLDEC(Block(), "n", 2, 1), LogicBlock_STORED);
  LogicBlock_Work(Block(), 1.0, -1);
  EXPECT_EQ(vorn_test::ReadFile("storage/.json"), R"({"n": 1})");
}

TEST_F(LogicBlockTest, StoredStateComesBackAndNonFiniteNumbersAreRefused)
{
  vorn_test::WriteFile(kStorageFile, R"({"n": 12.5, "on": 1, "word": "x"})");
  double n = 0;
  uint8_t on = 0;
  EXPECT_EQ(LogicBlock_GetStorage_WLDEC(Block(), "n", &n), LogicBlock_STORED);
  EXPECT_EQ(n, 12.5);
  EXPECT_EQ(LogicBlock_GetStorage_Bool(Block(), "on", &on), LogicBlock_STORED);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(LogicBlock_GetStorage_WLDEC(Block(), "word", &n), LogicBlock_STORE_NOT_VALUE);
  EXPECT_EQ(LogicBlock_GetStorage_WLDEC(Block(), "missing", &n), LogicBlock_NO_STORE);

  for (double bad : {NAN, INFINITY, -INFINITY})
    EXPECT_EQ(LogicBlock_SetStorage_WLDEC(Block(), "n", bad, 1), LogicBlock_NO_STORE);
  EXPECT_EQ(LogicBlock_SetStorageValue(Block(), "n", json_real(NAN), 1), LogicBlock_NO_STORE);
  EXPECT_EQ(LogicBlock_SetStorageValue(Block(), "n", nullptr, 1), LogicBlock_NO_STORE);
  EXPECT_EQ(Block()->dirty, 0);
  EXPECT_EQ(LogicBlock_GetStorage_WLDEC(Block(), "n", &n), LogicBlock_STORED);
  EXPECT_EQ(n, 12.5);
}

// A save cut at any step leaves the stored counter old or new: never an empty or torn file
// that would reset it.
TEST_F(LogicBlockTest, ASaveCutAtEveryStepKeepsTheOldOrTheNewCounter)
{
  for (int step = File_AtomicStep_Open; step <= File_AtomicStep_Done; ++step) {
    SCOPED_TRACE(step);
    std::filesystem::remove(std::string(kStorageFile) + ".tmp");
    vorn_test::WriteFile(kStorageFile, R"({"counter": 41})");
    static int s_cut;
    s_cut = step;
    ASSERT_EQ(vorn_test::RunInChild([this] {
                g_File_AtomicStepHook = [](int at) {
                  if (at == s_cut) _exit(100);
                };
                LogicBlock_SetStorageValue(Block(), "counter", json_integer(42), 1);
                LogicBlock_Work(Block(), 1.0, -1);
                return 0;
              }),
              100);
    // A cut after the rename may leave the new file without its scratch copy; before it,
    // the old file stays and a leftover scratch copy is never taken over it.
    json_t* counter = nullptr;
    LogicBlock fresh = probe_.block;
    fresh.storage = nullptr;
    ASSERT_EQ(LogicBlock_GetStorageValue(&fresh, "counter", &counter), LogicBlock_STORED);
    EXPECT_EQ(json_integer_value(counter), step <= File_AtomicStep_Rename ? 41 : 42);
    json_decref(fresh.storage);
  }
}

TEST_F(LogicBlockTest, SettingsArePersistentBeforeConstantAndTypedGettersConvertOrKeepTheDefault)
{
  json_t* object = Json(R"({"persistent": {"Both": "p", "Only": 1}, "constant": {"Both": "c", "Const": 2}})");
  probe_.block.persistent = json_object_get(object, "persistent");
  probe_.block.constants = json_object_get(object, "constant");
  json_t* value = nullptr;
  EXPECT_EQ(LogicBlock_GetConstant(Block(), "Both", &value), LogicBlock_SETTING_PERSISTENT);
  EXPECT_STREQ(json_string_value(value), "p");
  EXPECT_EQ(LogicBlock_GetConstant(Block(), "Const", &value), LogicBlock_SETTING_CONSTANT);
  EXPECT_EQ(LogicBlock_GetConstant(Block(), "None", &value), LogicBlock_SETTING_MISSING);
  json_decref(object);

  // One value per row, read by every getter; -9 / "default" mark a getter that kept its default.
  struct Row {
    const char* json;
    const char* text;
    double decimal;
    int flag;
    int64_t enumValue;
  };
  const Row rows[] = {
      {"\"on\"", "on", -9, -9, -9},         {"\"12.5\"", "12.5", 12.5, -9, -9},
      {"\"12.5x\"", "12.5x", -9, -9, -9},   {"3", "default", 3, 1, 3},
      {"2.75", "default", 2.75, 1, 2},      {"0", "default", 0, 0, 0},
      {"-1", "default", -1, 0, 4294967295}, {"true", "default", -9, 1, -9},
      {"false", "default", -9, 0, -9},      {"null", "default", -9, -9, -9},
      {"[1]", "default", -9, -9, -9},       {"{}", "default", -9, -9, -9},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    json_t* constants = Json(std::string(R"({"K":)") + row.json + "}");
    probe_.block.persistent = nullptr;
    probe_.block.constants = constants;
    const char* text = "default";
    double decimal = -9;
    uint8_t flag = 0xAA;
    uint32_t enumValue = 0xAAAA;
    const int textFound = LogicBlock_GetConstant_STRING(Block(), "K", &text);
    const int decimalFound = LogicBlock_GetConstant_WLDEC(Block(), "K", &decimal);
    const int flagFound = LogicBlock_GetConstant_BOOL(Block(), "K", &flag);
    const int enumFound = LogicBlock_GetConstant_ENUM(Block(), "K", &enumValue);
    EXPECT_STREQ(text, row.text);
    EXPECT_EQ(textFound, std::string(row.text) == "default" ? 0 : 1);
    EXPECT_EQ(decimal, row.decimal);
    EXPECT_EQ(decimalFound, row.decimal == -9 ? 0 : 1);
    EXPECT_EQ(flagFound ? int(flag) : -9, row.flag);
    EXPECT_EQ(enumFound ? int64_t(enumValue) : -9, row.enumValue);
    json_decref(constants);
  }
  probe_.block.constants = nullptr;
}

}  // namespace
