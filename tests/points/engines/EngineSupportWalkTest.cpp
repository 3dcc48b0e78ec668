// The walk over a folder of definitions that every engine, the calendars, the booking system
// and the bundles read their folders with.
#include "Libs/EngineSupport/EngineSupport.h"

#include "Libs/JSON/JSON.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

using vorn_test::Exists;
using vorn_test::ReadFile;
using vorn_test::WriteFile;

namespace {

class EngineSupportWalk : public ::testing::Test {
protected:
  vorn_test::TempRoot root;

  // name -> kind of every entry handed over.
  static std::map<std::string, int> Walked(const char* folder, const EngineSupport_WalkOptions& options, int* result)
  {
    std::map<std::string, int> seen;
    *result = EngineSupport_Walk(folder, options, [&seen, folder](const EngineSupport_Entry& entry) {
      EXPECT_EQ(entry.path, std::string(folder) + "/" + entry.name);
      seen[entry.name] = entry.kind;
      return 0;
    });
    return seen;
  }
};

TEST_F(EngineSupportWalk, EntriesAreSelectedByWhatTheyAreLinksFollowed)
{
  ASSERT_EQ(mkdir("defs", 0777), 0);
  ASSERT_EQ(mkdir("defs/sub", 0777), 0);
  WriteFile("defs/a.json", "{}");
  ASSERT_EQ(symlink("a.json", "defs/to-file"), 0);
  ASSERT_EQ(symlink("sub", "defs/to-folder"), 0);
  ASSERT_EQ(symlink("gone", "defs/dangling"), 0);
  ASSERT_EQ(mkfifo("defs/pipe", 0666), 0);
  constexpr int kFile = EngineSupport_FILE, kFolder = EngineSupport_FOLDER, kOther = EngineSupport_OTHER,
                kUnread = EngineSupport_UNREAD;
  struct Case {
    EngineSupport_Entries entries;
    std::map<std::string, int> seen;
  };
  const Case cases[] = {
      {EngineSupport_REGULAR_FILES, {{"a.json", kFile}, {"to-file", kFile}}},
      {EngineSupport_NOT_FOLDERS, {{"a.json", kFile}, {"to-file", kFile}, {"pipe", kOther}}},
      {EngineSupport_FOLDERS, {{"sub", kFolder}, {"to-folder", kFolder}}},
      {EngineSupport_ALL_ENTRIES,
       {{"a.json", kFile},
        {"to-file", kFile},
        {"pipe", kOther},
        {"sub", kFolder},
        {"to-folder", kFolder},
        {"dangling", kUnread}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.entries));
    EngineSupport_WalkOptions options;
    options.entries = c.entries;
    int result = -9;
    EXPECT_EQ(Walked("defs", options, &result), c.seen);
    EXPECT_EQ(result, EngineSupport_WALKED);
  }
}

TEST_F(EngineSupportWalk, MissingFolderIsToldFromOneThatDoesNotRead)
{
  WriteFile("plain", "not a folder");
  ASSERT_EQ(mkdir("empty", 0777), 0);
  struct Case {
    const char* folder;
    int result;
  };
  const Case cases[] = {
      {"absent", EngineSupport_NO_FOLDER},
      {"plain", EngineSupport_UNREADABLE},
      {"empty", EngineSupport_WALKED},
      {nullptr, EngineSupport_UNREADABLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder ? c.folder : "none");
    int stop = 5;
    int calls = 0;
    EXPECT_EQ(
        EngineSupport_Walk(
            c.folder, EngineSupport_WalkOptions{}, [&calls](const EngineSupport_Entry&) { return ++calls, 0; }, &stop),
        c.result);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(stop, 0);
  }
  // The engines' reading tells no difference: the folder did not open.
  EXPECT_EQ(
      EngineSupport_EachFile("absent", ".json", EngineSupport_NOT_FOLDERS, [](const std::string&, const char*) {}), -1);
}

TEST_F(EngineSupportWalk, EachStopsTheWalkWithItsCode)
{
  ASSERT_EQ(mkdir("defs", 0777), 0);
  for (const char* name : {"a", "b", "c"})
    WriteFile(std::string("defs/") + name, "x");
  int stop = 0;
  int calls = 0;
  EXPECT_EQ(EngineSupport_Walk(
                "defs", EngineSupport_WalkOptions{},
                [&calls](const EngineSupport_Entry&) { return ++calls == 2 ? -7 : 0; }, &stop),
            EngineSupport_STOPPED);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(stop, -7);
  // Without a place for the code the walk still stops.
  calls = 0;
  EXPECT_EQ(
      EngineSupport_Walk("defs", EngineSupport_WalkOptions{}, [&calls](const EngineSupport_Entry&) { return ++calls; }),
      EngineSupport_STOPPED);
  EXPECT_EQ(calls, 1);
}

TEST_F(EngineSupportWalk, RecoverPutsCompleteScratchCopiesInPlaceAndDropsTornOnes)
{
  ASSERT_EQ(mkdir("defs", 0777), 0);
  WriteFile("defs/cut.json.tmp", "{\"id\":1}");  // a first save cut before its rename
  WriteFile("defs/torn.json.tmp", "{\"id\":");   // a save cut before its sync
  WriteFile("defs/kept.json", "{}");
  std::vector<std::string> names;
  EXPECT_EQ(EngineSupport_EachFile("defs", ".json", EngineSupport_REGULAR_FILES,
                                   [&names](const std::string&, const char* name) { names.push_back(name); }),
            0);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{"cut.json", "kept.json"}));
  EXPECT_EQ(ReadFile("defs/cut.json"), "{\"id\":1}");
  EXPECT_FALSE(Exists("defs/cut.json.tmp"));
  EXPECT_FALSE(Exists("defs/torn.json.tmp"));
  EXPECT_FALSE(Exists("defs/torn.json"));
}

// The calendar's sweep: dot files but the journal are scratch copies.
bool IsDotScratch(std::string_view name) { return name[0] == '.' && name != ".journal"; }
std::vector<std::string> g_swept;
int g_sweepCode = 0;
int RemoveScratch(const char* folder, const std::string& name)
{
  g_swept.push_back(name);
  if (g_sweepCode != 0) return g_sweepCode;
  return unlink((std::string(folder) + "/" + name).c_str()) == 0 ? 0 : -7;
}

TEST_F(EngineSupportWalk, SweepTakesScratchCopiesOneAtATimeWithinItsCap)
{
  struct Case {
    const char* what;
    int sweeps;
    int sweepCode;
    int result;
    size_t swept;      // sweeps called
    size_t left;       // scratch copies left
    bool walkedAfter;  // each saw the other entries
  };
  const Case cases[] = {
      {"all swept", 10, 0, EngineSupport_WALKED, 3, 0, true},
      {"cap reached", 2, 0, EngineSupport_WALKED, 2, 1, true},
      {"a sweep fails", 10, -4, EngineSupport_STOPPED, 1, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = std::string("cal-") + std::to_string(&c - cases);
    ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
    for (const char* name : {".t0", ".tcal", ".jtmp", ".journal", "a.ics"})
      WriteFile(folder + "/" + name, "x");
    g_swept.clear();
    g_sweepCode = c.sweepCode;
    EngineSupport_WalkOptions options;
    options.scratch = EngineSupport_SCRATCH_SWEEP;
    options.isScratch = IsDotScratch;
    options.sweep = RemoveScratch;
    options.sweeps = c.sweeps;
    int stop = 0;
    std::set<std::string> seen;
    EXPECT_EQ(EngineSupport_Walk(
                  folder.c_str(), options,
                  [&seen](const EngineSupport_Entry& entry) { return seen.insert(entry.name), 0; }, &stop),
              c.result);
    EXPECT_EQ(stop, c.sweepCode);
    EXPECT_EQ(g_swept.size(), c.swept);
    size_t left = 0;
    for (const char* name : {".t0", ".tcal", ".jtmp"})
      left += Exists(folder + "/" + name) ? 1 : 0;
    EXPECT_EQ(left, c.left);
    EXPECT_TRUE(Exists(folder + "/.journal"));
    EXPECT_EQ(seen.count("a.ics") == 1 && seen.count(".journal") == 1, c.walkedAfter);
  }
  // A missing folder has nothing to sweep.
  EngineSupport_WalkOptions options;
  options.scratch = EngineSupport_SCRATCH_SWEEP;
  options.isScratch = IsDotScratch;
  options.sweep = RemoveScratch;
  options.sweeps = 1;
  EXPECT_EQ(EngineSupport_Walk("absent", options, nullptr), EngineSupport_WALKED);
}

}  // namespace
