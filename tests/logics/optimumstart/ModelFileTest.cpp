// The model file: its exact layout (read back by Python's struct and zlib), every reason a
// file is discarded, the size limit, the scratch-file cases, saves cut at every step, and the
// learned counters carried across a restart.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "LogCapture.h"
#include "Libs/File.h"
#include "Libs/Memory.h"
#include "Libs/OptimumStart/OptimumStart_Model.h"
#include "Libs/crc.h"
#include "Oracle.h"
#include "TestSupport.h"

namespace {

constexpr const char* kPath = "POS/5b0c2a1e-7d3f-4e9a-b6c1-0a9e8d7c6b5a.pos";
constexpr uint64_t kMinute = 60000;

// A planner extension stand-in: a fixed pattern of the asked length, accepted back when intact.
struct Extension {
  int length = 288;
  bool failWrite = false;
  std::vector<uint8_t> seen;

  static int Size(void* c) { return static_cast<Extension*>(c)->length; }
  static int Write(void* c, uint8_t* buffer, size_t length)
  {
    auto* e = static_cast<Extension*>(c);
    if (e->failWrite) return -1;
    for (size_t i = 0; i < length; ++i)
      buffer[i] = static_cast<uint8_t>(i * 7 + 3);
    return 0;
  }
  static int Read(void* c, const uint8_t* data, size_t length)
  {
    auto* e = static_cast<Extension*>(c);
    e->seen.assign(data, data + length);
    for (size_t i = 0; i < length; ++i)
      if (data[i] != static_cast<uint8_t>(i * 7 + 3)) return -1;
    return 0;
  }
  OptimumStart_ExtensionHooks Hooks() { return {this, Size, Write, Read}; }
};

class ModelFile : public testing::Test {
protected:
  vorn_test::TempRoot root_;
  Extension ext_;
  std::unique_ptr<OptimumStart_Model> model_ = std::make_unique<OptimumStart_Model>();
  OptimumStart_Installer installer_{7.5, 1.5, 2};
  uint8_t terms_ = kOptimumStart_TermWind | kOptimumStart_TermSun;
  uint64_t now_ = 1000000;
  int64_t wall_ = 1767225600;

  void TearDown() override { g_File_AtomicStepHook = nullptr; }

  int Open(OptimumStart_Model* m = nullptr)
  {
    const OptimumStart_ExtensionHooks hooks = ext_.Hooks();
    return OptimumStart_Model_InitializeEx(m ? m : model_.get(), &installer_, terms_, kPath, &hooks);
  }
  // A model that has learned a little: a state, counters and a wall-clock time.
  void Learn(OptimumStart_Model* m, int minutes = 30)
  {
    OptimumStart_StepInput in{0, 0, 20.0, 3.0, true, 2.0, 0.2, true, 50.0, 7200.0, 10800.0};
    for (int i = 0; i <= minutes; ++i) {
      now_ += kMinute;
      wall_ += 60;
      in.now = now_;
      in.wall = wall_;
      ASSERT_GE(OptimumStart_Model_Step(m, &in), 0);
    }
  }
  std::vector<uint8_t> Saved()
  {
    const std::string text = vorn_test::ReadFile(kPath);
    return std::vector<uint8_t>(text.begin(), text.end());
  }
  static void Write(const std::vector<uint8_t>& bytes, bool fixCrc)
  {
    std::vector<uint8_t> b = bytes;
    if (fixCrc && b.size() >= 4) {
      const uint32_t crc = crc32(0, b.data(), b.size() - 4);
      Memory_UInt32ToBufferLE(&crc, b.data() + b.size() - 4);
    }
    vorn_test::WriteFile(kPath, std::string(b.begin(), b.end()));
  }
};

TEST_F(ModelFile, LayoutReadByPythonStructAndZlib)
{
  VORN_REQUIRE_PEER(optimumstart_test::OracleAvailable(), "/usr/bin/python3 with numpy and scipy");
  ASSERT_EQ(Open(), 0);
  Learn(model_.get());
  ASSERT_EQ(OptimumStart_Model_Save(model_.get()), 0);
  EXPECT_FALSE(model_->dirty);
  const std::vector<uint8_t> bytes = Saved();
  ASSERT_EQ(bytes.size(), 1236u);  // 56 + 888 + 288 + 4

  json_t* args = json_pack("{s:s}", "path", (root_.work() + "/" + kPath).c_str());
  json_t* f = optimumstart_test::RunOracle("posm", args, root_.base());
  json_decref(args);
  ASSERT_NE(f, nullptr);
  const auto integer = [f](const char* key) { return json_integer_value(json_object_get(f, key)); };
  EXPECT_STREQ(json_string_value(json_object_get(f, "magic")), "POSM");
  EXPECT_EQ(integer("fileVersion"), 2);
  EXPECT_EQ(integer("modelVersion"), 2);
  EXPECT_EQ(integer("terms"), 3);
  EXPECT_EQ(integer("building"), 2);
  EXPECT_EQ(integer("pad"), 0);
  EXPECT_EQ(integer("pad2"), 0);
  EXPECT_EQ(json_real_value(json_object_get(f, "learned")), model_->learnedTime);
  EXPECT_EQ(integer("updates"), model_->updates);
  EXPECT_EQ(integer("outliers"), model_->outliers);
  EXPECT_EQ(integer("heatups"), model_->heatups);
  EXPECT_EQ(integer("gaps"), model_->gaps);
  EXPECT_EQ(integer("extension"), 288);
  EXPECT_EQ(integer("state"), 888);
  EXPECT_EQ(integer("wall"), 1767225600 + 31 * 60);
  EXPECT_TRUE(json_is_true(json_object_get(f, "crcOk")));
  json_t* pekf = json_object_get(f, "pekf");
  EXPECT_STREQ(json_string_value(json_object_get(pekf, "magic")), "PEKF");
  EXPECT_EQ(json_integer_value(json_object_get(pekf, "n")), 10);
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(json_real_value(json_array_get(json_object_get(pekf, "x"), i)), model_->filter.x[i]) << i;
  std::string pattern;
  for (int i = 0; i < 288; ++i) {
    char two[3];
    snprintf(two, sizeof two, "%02x", static_cast<uint8_t>(i * 7 + 3));
    pattern += two;
  }
  EXPECT_EQ(json_string_value(json_object_get(f, "extensionHex")), pattern);
  json_decref(f);
}

TEST_F(ModelFile, RestartCarriesTheLearnedStateOn)
{
  ASSERT_EQ(Open(), 0);
  Learn(model_.get());
  OptimumStart_Model_Dispose(model_.get());  // dirty: saves
  const uint32_t updates = model_->updates;
  const double learned = model_->learnedTime;
  ASSERT_GT(updates, 0u);

  auto again = std::make_unique<OptimumStart_Model>();
  ASSERT_EQ(Open(again.get()), 1);
  EXPECT_TRUE(again->loaded);
  EXPECT_EQ(again->updates, updates);
  EXPECT_EQ(again->learnedTime, learned);
  EXPECT_EQ(std::memcmp(again->filter.x, model_->filter.x, sizeof(double) * 10), 0);
  EXPECT_EQ(ext_.seen.size(), 288u);
  // The first reading re-anchors the room and inflates the mass for the time away (1 h).
  const double massVariance = again->filter.P[11];
  OptimumStart_StepInput in{5000, 1767225600 + 31 * 60 + 3600, 18.0, 3.0, true, 2.0, 0.2, true, 0.0, 7200.0, 10800.0};
  EXPECT_EQ(OptimumStart_Model_Step(again.get(), &in), OptimumStart_Step_Initialised);
  EXPECT_EQ(again->filter.x[0], 18.0);
  EXPECT_NEAR(again->filter.P[11], massVariance + 0.05, 1e-9);
  EXPECT_TRUE(again->lastGood.valid);
  Learn(again.get(), 5);
  OptimumStart_Model_Dispose(again.get());
  auto third = std::make_unique<OptimumStart_Model>();
  ASSERT_EQ(Open(third.get()), 1);
  EXPECT_GT(third->updates, updates);  // the counters carry on
}

TEST_F(ModelFile, DamagedFilesAreDiscardedWithTheirReason)
{
  ASSERT_EQ(Open(), 0);
  Learn(model_.get());
  ASSERT_EQ(OptimumStart_Model_Save(model_.get()), 0);
  const std::vector<uint8_t> good = Saved();

  struct Case {
    const char* reason;
    std::function<void(std::vector<uint8_t>&)> damage;
    bool fixCrc;
  } cases[] = {
      {"not a model file", [](std::vector<uint8_t>& b) { b.resize(59); }, false},
      {"not a model file", [](std::vector<uint8_t>& b) { b[0] = 'X'; }, true},
      {"bad checksum", [](std::vector<uint8_t>& b) { b.back() ^= 0x01; }, false},
      {"bad checksum", [](std::vector<uint8_t>& b) { b[100] ^= 0x80; }, false},
      {"file version", [](std::vector<uint8_t>& b) { b[4] = 3; }, true},
      {"model version", [](std::vector<uint8_t>& b) { b[7] = 1; }, true},
      {"term mask", [](std::vector<uint8_t>& b) { b[8] = 1; }, true},
      {"building type", [](std::vector<uint8_t>& b) { b[9] = 0; }, true},
      {"size", [](std::vector<uint8_t>& b) { b[36] = 0; }, true},
      {"size", [](std::vector<uint8_t>& b) { b.insert(b.end() - 4, 0); }, true},
      // A state of another length, the size kept consistent: the filter rejects it.
      {"filter state",
       [](std::vector<uint8_t>& b) {
         b[40] = static_cast<uint8_t>(b[40] - 8);
         b[36] = static_cast<uint8_t>(b[36] + 8);
       },
       true},
      {"filter state", [](std::vector<uint8_t>& b) { b[56 + 6] = 9; }, true},
      {"filter state", [](std::vector<uint8_t>& b) { std::memset(&b[56 + 8], 0xFF, 8); }, true},  // NaN
      // ln k2 = 10: beyond its bound.
      {"state outside the bounds",
       [](std::vector<uint8_t>& b) {
         const double far = 10.0;
         Memory_Double64ToBufferLE(&far, &b[56 + 8 + 3 * 8]);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    std::vector<uint8_t> bytes = good;
    c.damage(bytes);
    Write(bytes, c.fixCrc);
    vorn_test::LogCapture log;
    auto m = std::make_unique<OptimumStart_Model>();
    EXPECT_EQ(Open(m.get()), 0);
    EXPECT_TRUE(log.has(std::string(kPath) + ": discarded (" + c.reason + "), cold start from installer parameters"));
    EXPECT_FALSE(m->loaded);
    EXPECT_EQ(m->updates, 0u);
    EXPECT_EQ(m->filter.x[0], 10.0);  // the cold start's value
    EXPECT_TRUE(Predict_EKF_InBounds(&m->filter));
  }
}

TEST_F(ModelFile, SizeLimitAndUnreadableFiles)
{
  for (size_t size : {size_t{4097}, size_t{0}}) {
    vorn_test::WriteFile(kPath, std::string(size, 'P'));
    vorn_test::LogCapture log;
    EXPECT_EQ(Open(), 0) << size;
    EXPECT_TRUE(log.has(std::string(kPath) + ": could not be read, cold start")) << size;
  }
}

TEST_F(ModelFile, RejectedExtensionKeepsTheModel)
{
  ASSERT_EQ(Open(), 0);
  Learn(model_.get());
  ASSERT_EQ(OptimumStart_Model_Save(model_.get()), 0);
  std::vector<uint8_t> bytes = Saved();
  bytes[56 + 888 + 10] ^= 0xFF;
  Write(bytes, true);
  vorn_test::LogCapture log;
  auto m = std::make_unique<OptimumStart_Model>();
  EXPECT_EQ(Open(m.get()), 1);
  EXPECT_TRUE(log.has(std::string(kPath) + ": planner data discarded, model kept"));
  EXPECT_TRUE(m->loaded);
}

TEST_F(ModelFile, ExtensionLeftOutWhenItFailsOrDoesNotFit)
{
  struct Case {
    int length;
    bool failWrite;
    size_t size;
  } cases[] = {
      {288, false, 1236},
      {4092 - 56 - 888, false, 4096},  // exactly fits
      {4092 - 56 - 888 + 1, false, 948},
      {288, true, 948},
      {-1, false, 948},
  };
  for (const Case& c : cases) {
    ext_.length = c.length;
    ext_.failWrite = c.failWrite;
    ASSERT_EQ(Open(), 0);
    Learn(model_.get(), 2);
    ASSERT_EQ(OptimumStart_Model_Save(model_.get()), 0);
    const std::vector<uint8_t> bytes = Saved();
    EXPECT_EQ(bytes.size(), c.size) << c.length;
    uint32_t E;
    Memory_ParseUInt32LE(&bytes[36], &E);
    EXPECT_EQ(E + 948, c.size);
    std::remove(kPath);
  }
}

TEST_F(ModelFile, SaveRefusalsAndReset)
{
  ASSERT_EQ(Open(), 0);
  Learn(model_.get(), 2);
  model_->filter.x[2] = 100.0;
  vorn_test::LogCapture log;
  EXPECT_EQ(OptimumStart_Model_Save(model_.get()), -4);
  EXPECT_TRUE(log.has(std::string(kPath) + ": state outside the bounds, not saved"));
  EXPECT_EQ(OptimumStart_Model_Save(nullptr), -1);
  model_->filter.x[2] = 0.0;

  // "POS" taken by a file: the write fails, the model stays dirty.
  std::remove(kPath);
  rmdir("POS");
  vorn_test::WriteFile("POS", "not a folder");
  model_->dirty = true;
  EXPECT_EQ(OptimumStart_Model_Save(model_.get()), -3);
  EXPECT_TRUE(log.has(std::string(kPath) + ": save failed ("));
  EXPECT_TRUE(model_->dirty);
  std::remove("POS");

  ASSERT_EQ(OptimumStart_Model_Save(model_.get()), 0);
  vorn_test::WriteFile(std::string(kPath) + ".tmp", "x");
  model_->restores = 2;
  EXPECT_EQ(OptimumStart_Model_Reset(model_.get()), 0);
  EXPECT_FALSE(vorn_test::Exists(kPath));
  EXPECT_FALSE(vorn_test::Exists(std::string(kPath) + ".tmp"));
  EXPECT_FALSE(model_->hasState);
  EXPECT_EQ(model_->restores, 2u);  // survives the cold start

  // No path: nothing to save.
  auto plain = std::make_unique<OptimumStart_Model>();
  ASSERT_EQ(OptimumStart_Model_Initialize(plain.get(), &installer_, 0, nullptr), 0);
  EXPECT_EQ(OptimumStart_Model_Save(plain.get()), 0);
  EXPECT_EQ(OptimumStart_Model_Initialize(plain.get(), nullptr, 0, nullptr), -1);
  EXPECT_EQ(OptimumStart_Model_Initialize(plain.get(), &installer_, 0, std::string(128, 'p').c_str()), -1);
}

TEST_F(ModelFile, SavesAtMostHourly)
{
  ASSERT_EQ(Open(), 0);
  Learn(model_.get(), 59);  // the first step set the save clock
  EXPECT_FALSE(vorn_test::Exists(kPath));
  Learn(model_.get(), 3);
  EXPECT_TRUE(vorn_test::Exists(kPath));
}

TEST_F(ModelFile, PathForBlock)
{
  char path[kOptimumStart_PathSize];
  ASSERT_EQ(OptimumStart_Model_PathForBlock(path, sizeof path, "abc"), 0);
  EXPECT_STREQ(path, "POS/abc.pos");
  EXPECT_EQ(OptimumStart_Model_PathForBlock(path, 11, "abc"), -1);
  EXPECT_EQ(OptimumStart_Model_PathForBlock(path, 0, "abc"), -1);
  EXPECT_EQ(OptimumStart_Model_PathForBlock(nullptr, 10, "abc"), -1);
  EXPECT_EQ(OptimumStart_Model_PathForBlock(path, sizeof path, std::string(120, 'u').c_str()), -1);
}

TEST_F(ModelFile, ScratchFileCases)
{
  ASSERT_EQ(Open(), 0);
  Learn(model_.get());
  ASSERT_EQ(OptimumStart_Model_Save(model_.get()), 0);
  const std::string good = vorn_test::ReadFile(kPath);
  const std::string scratch = std::string(kPath) + ".tmp";
  struct Case {
    const char* name;
    bool file;
    std::string scratchBytes;
    int loaded;
    const char* logged;
  } cases[] = {
      {"only a complete scratch file: promoted", false, good, 1, "promoted its complete scratch copy"},
      {"only a torn scratch file: removed", false, good.substr(0, 700), 0, "incomplete and is removed"},
      {"both: the scratch file goes", true, good.substr(0, 700), 1,
       "removing the leftover scratch file of an interrupted save"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(kPath);
    if (c.file) vorn_test::WriteFile(kPath, good);
    vorn_test::WriteFile(scratch, c.scratchBytes);
    vorn_test::LogCapture log;
    auto m = std::make_unique<OptimumStart_Model>();
    EXPECT_EQ(Open(m.get()), c.loaded);
    EXPECT_TRUE(log.has(c.logged));
    EXPECT_FALSE(vorn_test::Exists(scratch));
  }
}

int s_cutAt = 0;

// A later save cut at every step leaves the old file or the new one, never a torn one.
TEST_F(ModelFile, SaveCutAtEveryStepLeavesTheOldOrTheNewFile)
{
  ASSERT_EQ(Open(), 0);
  Learn(model_.get(), 5);
  ASSERT_EQ(OptimumStart_Model_Save(model_.get()), 0);
  const uint32_t oldUpdates = model_->updates;
  Learn(model_.get(), 5);
  const uint32_t newUpdates = model_->updates;
  ASSERT_NE(oldUpdates, newUpdates);
  const std::string old = vorn_test::ReadFile(kPath);
  for (int step = File_AtomicStep_Open; step <= File_AtomicStep_Done; ++step) {
    SCOPED_TRACE("cut at step " + std::to_string(step));
    vorn_test::WriteFile(kPath, old);
    s_cutAt = step;
    OptimumStart_Model* m = model_.get();
    ASSERT_EQ(vorn_test::RunInChild([m] {
                g_File_AtomicStepHook = [](int at) {
                  if (at == s_cutAt) _exit(100);
                };
                OptimumStart_Model_Save(m);
                return 0;
              }),
              100);
    auto back = std::make_unique<OptimumStart_Model>();
    ASSERT_EQ(Open(back.get()), 1);
    EXPECT_EQ(back->updates, step >= File_AtomicStep_FolderSync ? newUpdates : oldUpdates);
    EXPECT_FALSE(vorn_test::Exists(std::string(kPath) + ".tmp"));
  }
}

}  // namespace
