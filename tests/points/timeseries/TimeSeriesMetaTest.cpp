// Meta files beside the series: keys set and cleared, the file gone with its last key,
// uuid checks, atomic writes cut at every step, write errors and the enumeration.
#include "Libs/TimeSeries/TimeSeriesMeta.h"

#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/WAllocator.h"
#include "ChildProcess.h"
#include "LogCapture.h"
#include "SeriesFixtures.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>

using namespace series_test;
using vorn_test::Exists;
using vorn_test::ReadFile;
using vorn_test::WriteFile;

namespace {

class TimeSeriesMetaTest : public ::testing::Test {
protected:
  vorn_test::TempRoot root;
  void SetUp() override { ASSERT_GE(Folder_Create("TS"), 0); }
  void TearDown() override { g_File_AtomicStepHook = nullptr; }
};

std::string Meta() { return ReadFile(MetaPath()); }

// The stored object in compact, key-sorted form, for comparisons.
std::string Compact(const std::string& text)
{
  json_t* root = json_loads(text.c_str(), 0, nullptr);
  if (!root) return "unparsable";
  char* dumped = json_dumps(root, JSON_COMPACT | JSON_SORT_KEYS);
  std::string out = dumped;
  free(dumped);
  json_decref(root);
  return out;
}

struct Texts {
  char* name = nullptr;
  char* description = nullptr;
  ~Texts()
  {
    WAllocator_Free(name);
    WAllocator_Free(description);
  }
};

TEST_F(TimeSeriesMetaTest, NameAndDescriptionAreSetReadAndRemovedOneByOne)
{
  EXPECT_EQ(TimeSeriesMeta_Set(kUuid, "Power", "Main feed"), 0);
  EXPECT_EQ(Meta(), "{\n    \"name\": \"Power\",\n    \"description\": \"Main feed\"\n}");
  {
    Texts t;
    ASSERT_EQ(TimeSeriesMeta_Get(kUuid, &t.name, &t.description), 0);
    EXPECT_STREQ(t.name, "Power");
    EXPECT_STREQ(t.description, "Main feed");
  }
  ASSERT_EQ(TimeSeriesMeta_SetVisual(kUuid, "line"), 0);
  // An empty name removes "name" and keeps every other key.
  EXPECT_EQ(TimeSeriesMeta_Set(kUuid, "", "Feed"), 0);
  EXPECT_EQ(Compact(Meta()), R"({"description":"Feed","visual":"line"})");
  Texts t;
  ASSERT_EQ(TimeSeriesMeta_Get(kUuid, &t.name, &t.description), 0);
  EXPECT_EQ(t.name, nullptr);
  EXPECT_STREQ(t.description, "Feed");
  EXPECT_FALSE(Exists(MetaPath() + ".tmp"));
}

// The file goes with its last key; with other keys left it stays.
TEST_F(TimeSeriesMetaTest, ClearingTheLastKeyRemovesTheFile)
{
  struct Case {
    const char* name;
    std::function<int()> setUp;
    std::function<int()> clear;
  };
  const Case cases[] = {
      {"name and description", [] { return TimeSeriesMeta_Set(kUuid, "n", "d"); },
       [] { return TimeSeriesMeta_Set(kUuid, nullptr, ""); }},
      {"insights", [] { return TimeSeriesMeta_SetInsights(kUuid, 1, 2); },
       [] { return TimeSeriesMeta_ClearInsights(kUuid); }},
      {"visual", [] { return TimeSeriesMeta_SetVisual(kUuid, "v"); }, [] { return TimeSeriesMeta_ClearVisual(kUuid); }},
      {"visual set empty", [] { return TimeSeriesMeta_SetVisual(kUuid, "v"); },
       [] { return TimeSeriesMeta_SetVisual(kUuid, ""); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.setUp(), 0);
    ASSERT_TRUE(Exists(MetaPath()));
    EXPECT_EQ(c.clear(), 0);
    EXPECT_FALSE(Exists(MetaPath()));
    // With another key beside it the file stays.
    ASSERT_EQ(c.setUp(), 0);
    ASSERT_EQ(TimeSeriesMeta_SetVisual(kUuid, "keep") + TimeSeriesMeta_Set(kUuid, "keep", nullptr), 0);
    ASSERT_EQ(c.setUp(), 0);
    EXPECT_EQ(c.clear(), 0);
    EXPECT_TRUE(Exists(MetaPath()));
    ASSERT_EQ(TimeSeriesMeta_Delete(kUuid), 0);
  }
  // Nothing to store writes no file.
  EXPECT_EQ(TimeSeriesMeta_Set(kUuid, "", nullptr), 0);
  EXPECT_FALSE(Exists(MetaPath()));
}

TEST_F(TimeSeriesMetaTest, InsightsAndVisual)
{
  double x = 9, y = 9;
  EXPECT_EQ(TimeSeriesMeta_GetInsights(kUuid, &x, &y), 1);
  EXPECT_EQ(x, 0);
  EXPECT_EQ(y, 0);
  EXPECT_EQ(TimeSeriesMeta_ClearInsights(kUuid), 1);
  char* visual = reinterpret_cast<char*>(1);
  EXPECT_EQ(TimeSeriesMeta_GetVisual(kUuid, &visual), 1);
  EXPECT_EQ(visual, nullptr);
  EXPECT_EQ(TimeSeriesMeta_ClearVisual(kUuid), 1);
  EXPECT_EQ(TimeSeriesMeta_SetVisual(kUuid, nullptr), 0);

  ASSERT_EQ(TimeSeriesMeta_SetInsights(kUuid, 1.5, -2), 0);
  EXPECT_EQ(Compact(Meta()), R"({"insights":{"x":1.5,"y":-2.0}})");
  EXPECT_EQ(TimeSeriesMeta_GetInsights(kUuid, &x, &y), 0);
  EXPECT_EQ(x, 1.5);
  EXPECT_EQ(y, -2);
  EXPECT_EQ(TimeSeriesMeta_ClearVisual(kUuid), 1);

  ASSERT_EQ(TimeSeriesMeta_SetVisual(kUuid, "bars"), 0);
  ASSERT_EQ(TimeSeriesMeta_GetVisual(kUuid, &visual), 0);
  EXPECT_STREQ(visual, "bars");
  WAllocator_Free(visual);

  // Integers count, a missing member stays 0; an empty visual is none.
  struct Case {
    const char* file;
    int insights;
    double x, y;
    int visual;
  };
  const Case cases[] = {
      {R"({"insights": {"x": 3}, "visual": ""})", 0, 3, 0, 1},
      {R"({"insights": [1, 2], "visual": 5})", 1, 0, 0, 1},
      {R"({"insights": {"x": "a", "y": -1}})", 0, 0, -1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    WriteFile(MetaPath(), c.file);
    EXPECT_EQ(TimeSeriesMeta_GetInsights(kUuid, &x, &y), c.insights);
    EXPECT_EQ(x, c.x);
    EXPECT_EQ(y, c.y);
    EXPECT_EQ(TimeSeriesMeta_GetVisual(kUuid, &visual), c.visual);
  }
}

// Texts that are not a uuid never name a file; a uuid followed by more text names the file
// of its canonical form, inside TS.
TEST_F(TimeSeriesMetaTest, OnlyUuidsNameFilesAndPathsUseTheCanonicalText)
{
  const char* texts[] = {nullptr, "", "not-a-uuid", "../../../../etc/passwd", "5f0c2a8e-1b7d-4c3e-9a6f-0d1e2f3a4b5"};
  for (const char* text : texts) {
    SCOPED_TRACE(text ? text : "(null)");
    char* out = nullptr;
    double x = 0, y = 0;
    EXPECT_EQ(TimeSeriesMeta_Set(text, "n", "d"), -1);
    EXPECT_EQ(TimeSeriesMeta_Get(text, &out, &out), -1);
    EXPECT_EQ(TimeSeriesMeta_Delete(text), -1);
    EXPECT_EQ(TimeSeriesMeta_SetInsights(text, 1, 2), -1);
    EXPECT_EQ(TimeSeriesMeta_GetInsights(text, &x, &y), -1);
    EXPECT_EQ(TimeSeriesMeta_ClearInsights(text), -1);
    EXPECT_EQ(TimeSeriesMeta_SetVisual(text, "v"), -1);
    EXPECT_EQ(TimeSeriesMeta_GetVisual(text, &out), -1);
    EXPECT_EQ(TimeSeriesMeta_ClearVisual(text), -1);
  }
  FolderIterator it{};
  ASSERT_EQ(Folder_Open(&it, "TS"), 0);
  int entries = 0;
  for (; Folder_HasNext(&it); Folder_Next(&it))
    ++entries;
  Folder_Close(&it);
  EXPECT_EQ(entries, 2);  // "." and ".."

  std::string upper = std::string(kUuid) + "/../../escape";
  for (char& c : upper)
    c = static_cast<char>(toupper(c));
  EXPECT_EQ(TimeSeriesMeta_Set(upper.c_str(), "n", nullptr), 0);
  EXPECT_TRUE(Exists(MetaPath()));
  EXPECT_FALSE(Exists("escape.json"));
  EXPECT_FALSE(Exists(root.base() + "/ESCAPE.json"));
  EXPECT_EQ(TimeSeriesMeta_Delete(upper.c_str()), 0);
  EXPECT_FALSE(Exists(MetaPath()));
}

TEST_F(TimeSeriesMetaTest, UnreadableFilesCountAsAbsentAndAreReplaced)
{
  for (const char* contents : {"{broken", "[1, 2]"}) {
    SCOPED_TRACE(contents);
    WriteFile(MetaPath(), contents);
    vorn_test::LogCapture log;
    Texts t;
    const bool parses = contents[0] == '[';
    EXPECT_EQ(TimeSeriesMeta_Get(kUuid, &t.name, &t.description), parses ? 1 : -2);
    EXPECT_EQ(log.has(std::string("TimeSeriesMeta_Get(") + kUuid + "): load failed: "), !parses);
    char* visual = nullptr;
    EXPECT_EQ(TimeSeriesMeta_GetVisual(kUuid, &visual), 1);
    EXPECT_EQ(log.has("TimeSeriesMeta load(" + MetaPath() + "): "), !parses);
    EXPECT_EQ(TimeSeriesMeta_Set(kUuid, "fresh", nullptr), 0);
    EXPECT_EQ(Compact(Meta()), R"({"name":"fresh"})");
  }
  EXPECT_EQ(TimeSeriesMeta_Delete(kUuid), 0);
  EXPECT_EQ(TimeSeriesMeta_Delete(kUuid), 1);
  Texts t;
  EXPECT_EQ(TimeSeriesMeta_Get(kUuid, &t.name, &t.description), 1);
}

TEST_F(TimeSeriesMetaTest, WriteAndRemoveErrors)
{
  vorn_test::LogCapture log;
  // The meta path is a folder: the rename over it fails and the scratch file goes.
  ASSERT_EQ(Folder_Create((MetaPath() + "/inside").c_str()), 0);
  EXPECT_EQ(TimeSeriesMeta_Set(kUuid, "n", nullptr), -5);
  EXPECT_TRUE(log.has("TimeSeriesMeta_WriteObject(" + MetaPath() + "): rename failed"));
  EXPECT_FALSE(Exists(MetaPath() + ".tmp"));
  EXPECT_EQ(TimeSeriesMeta_Delete(kUuid), -2);
  EXPECT_TRUE(log.has(std::string("TimeSeriesMeta_Delete(") + kUuid + "): remove failed"));
  ASSERT_EQ(Folder_Remove(MetaPath().c_str()), 0);

  // The scratch file cannot be made.
  ASSERT_EQ(Folder_Create((MetaPath() + ".tmp").c_str()), 0);
  EXPECT_EQ(TimeSeriesMeta_SetInsights(kUuid, 1, 1), -4);
  EXPECT_TRUE(log.has("TimeSeriesMeta_WriteObject(" + MetaPath() + "): jansson_dump_file failed (-2)"));
  EXPECT_FALSE(Exists(MetaPath()));
  ASSERT_EQ(Folder_Remove((MetaPath() + ".tmp").c_str()), 0);

  // The folder TS cannot be made: the working folder is gone.
  ASSERT_EQ(Folder_Create("gone"), 0);
  ASSERT_EQ(chdir("gone"), 0);
  ASSERT_EQ(rmdir((root.work() + "/gone").c_str()), 0);
  EXPECT_EQ(TimeSeriesMeta_SetVisual(kUuid, "v"), -2);
  ASSERT_EQ(chdir(root.work().c_str()), 0);
}

// A write cut at any step leaves the old file or the new one, whole.
TEST_F(TimeSeriesMetaTest, WritesCutAtEveryStepLeaveOldOrNew)
{
  for (int step = 1; step <= 8; ++step) {
    SCOPED_TRACE(step);
    ASSERT_EQ(TimeSeriesMeta_Set(kUuid, "old", nullptr), 0);
    const std::string before = Meta();
    static int s_cut;
    s_cut = step;
    const int status = vorn_test::RunInChild([] {
      g_File_AtomicStepHook = [](int at) {
        if (at == s_cut) _exit(100);
      };
      TimeSeriesMeta_Set(kUuid, "new", "text");
      return 1;
    });
    ASSERT_EQ(status, 100);
    Texts t;
    ASSERT_EQ(TimeSeriesMeta_Get(kUuid, &t.name, &t.description), 0);
    EXPECT_STREQ(t.name, step <= 6 ? "old" : "new");
    if (step > 6) {
      EXPECT_STREQ(t.description, "text");
    }
    // The next write starts over a stale scratch file.
    EXPECT_EQ(TimeSeriesMeta_Set(kUuid, "after", nullptr), 0);
    EXPECT_FALSE(Exists(MetaPath() + ".tmp"));
  }
}

TEST_F(TimeSeriesMetaTest, EnumerationListsMetaFilesOfExistingSeries)
{
  const std::string a = kUuid, b = kOtherUuid, noSeries = "11111111-2222-4333-8444-555555555555";
  std::string upper = "AAAAAAAA-2222-4333-8444-555555555555";
  for (const std::string& id : {a, b, upper})
    WriteFile("TS/" + id + ".ts", "");
  ASSERT_EQ(TimeSeriesMeta_Set(a.c_str(), "Alpha", nullptr), 0);
  ASSERT_EQ(TimeSeriesMeta_Set(b.c_str(), nullptr, "Beta"), 0);
  ASSERT_EQ(TimeSeriesMeta_Set(noSeries.c_str(), "Orphan", nullptr), 0);
  WriteFile("TS/" + upper + ".json", R"({"name": "Upper"})");
  WriteFile("TS/short.json", R"({"name": "Short"})");
  ASSERT_EQ(Folder_Create("TS/22222222-2222-4333-8444-555555555555.json"), 0);

  std::set<std::string> seen;
  EXPECT_EQ(TimeSeriesMeta_EnumerateAll(
                [](const char* id, const char* name, const char* description, void* user) {
                  static_cast<std::set<std::string>*>(user)->insert(std::string(id) + "|" + (name ? name : "-") + "|" +
                                                                    (description ? description : "-"));
                },
                &seen),
            0);
  EXPECT_EQ(seen, (std::set<std::string>{a + "|Alpha|-", b + "|-|Beta"}));

  EXPECT_EQ(TimeSeriesMeta_EnumerateAll(nullptr, nullptr), -1);
  ASSERT_EQ(Folder_Remove("TS"), 0);
  EXPECT_EQ(TimeSeriesMeta_EnumerateAll([](const char*, const char*, const char*, void*) {}, nullptr), -2);
}

}  // namespace
