// Weekly schedule files: the compact version-2 text, what loading repairs and what it refuses
// (leaving the file untouched), the work step (outputs as the union of active items, the
// current item, ended items removed and the file rewritten in the same step, event lines),
// a disabled schedule, and the scratch copy of a cut first save.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Libs/Folder.h"
#include "Libs/Platform.h"
#include "Libs/wScheduleV2/wScheduleV2.h"
#include "LocalZone.h"
#include "LogCapture.h"
#include "ScheduleTestSupport.h"
#include "TestSupport.h"

using schedule_test::Cet;

namespace {

constexpr const char* kId = "5c4ed01e-0000-4000-8000-000000000001";
const std::string kPath = std::string("Schedules/") + kId + ".json";
const std::string kEvents = std::string("Schedules/") + kId + ".events";

std::string Header(const char* name = "Hall", const char* outputs = R"(["Fan","Pump","","","","","",""])")
{
  return std::string(R"({"version":2,"uuid":")") + kId + R"(","name":")" + name +
         R"(","value":{"enabled":false,"unit":"","max":0.0000,"min":0.0000},"outputs":)" + outputs;
}

// An item: once (dates and times) or weekly on Mondays (times).
std::string Once(const char* id, const char* day, const char* from, const char* to, const char* outputs,
                 const char* endDay = nullptr)
{
  return std::string(R"({"uuid":")") + id + R"(","title":"T","description":"","startDate":")" + day +
         R"(","endDate":")" + (endDay ? endDay : day) + R"(","holidays":"ignore","priority":0,"outputs":)" + outputs +
         R"(,"value":{"enabled":true,"value":2},"excludes":{"range":[],"event":[]},"repeat":{"type":"once","time":{"start":")" +
         from + R"(","end":")" + to + R"("}}})";
}
std::string Monday(const char* id, const char* from, const char* to, const char* outputs)
{
  return std::string(R"({"uuid":")") + id +
         R"(","title":"W","description":"","startDate":"2026-01-01","endDate":"2026-12-31","holidays":"ignore","priority":0,"outputs":)" +
         outputs +
         R"(,"value":{"enabled":false,"value":0},"excludes":{"range":[],"event":[]},"repeat":{"type":"week","every":1,"days":["mon"],"time":[{"start":")" +
         from + R"(","end":")" + to + R"("}],"range":[]}})";
}

constexpr const char* kA = "aaaaaaaa-0000-4000-8000-00000000000a";
constexpr const char* kB = "bbbbbbbb-0000-4000-8000-00000000000b";
constexpr const char* kC = "cccccccc-0000-4000-8000-00000000000c";
constexpr const char* kD = "dddddddd-0000-4000-8000-00000000000d";

class ScheduleFile : public ::testing::Test {
protected:
  vorn_test::TempRoot root_;
  vorn_test::ManualClock clock_{Cet(2026, 3, 2, 9, 0, 1) * 1000};
  vorn_test::LocalZone zone_;
  wScheduleV2* schedule_ = nullptr;

  void SetUp() override { ASSERT_EQ(Folder_Create(wScheduleV2_FOLDER), 0); }
  void TearDown() override { wScheduleV2_Dispose(schedule_); }

  int Open(const char* name = "Hall")
  {
    wScheduleV2_OutputNames names{"Fan", "Pump"};
    wScheduleV2_Dispose(schedule_);
    schedule_ = nullptr;
    return wScheduleV2_Initialize(nullptr, kId, name, &names, &schedule_);
  }
  void Step(int64_t seconds)
  {
    clock_.advance(seconds * 1000);
    wScheduleV2_Work(schedule_, static_cast<uint64_t>(Platform_MonotonicMS()));
  }
};

TEST_F(ScheduleFile, AFreshScheduleWritesItsCompactText)
{
  ASSERT_EQ(Open(), 0);
  EXPECT_EQ(vorn_test::ReadFile(kPath), Header() + R"(,"items":[]})");
  std::string text;
  wScheduleV2_GetData(schedule_, 0, text);
  EXPECT_EQ(text, Header() + "}");
  // An uuid with anything after it never names a file: a new one is drawn.
  wScheduleV2* other = nullptr;
  ASSERT_EQ(wScheduleV2_Initialize(nullptr, (std::string(kId) + "/../x").c_str(), nullptr, nullptr, &other), 0);
  EXPECT_NE(std::string(other->id.text), kId);
  EXPECT_EQ(other->name, "New schedule");
  EXPECT_TRUE(vorn_test::Exists(std::string("Schedules/") + other->id.text + ".json"));
  wScheduleV2_Dispose(other);
}

TEST_F(ScheduleFile, LoadingRepairsAndRewritesOnce)
{
  struct Case {
    const char* title;
    std::string stored, rewritten;
  };
  // A clean file is not rewritten, so it keeps even a form the writer would not give it.
  const std::string clean =
      Header() + ",\"items\":[" + Once(kA, "2026-03-02", "08:00:00", "12:00:00", R"(["Fan"])") + "]}";
  const Case cases[] = {
      {"clean file is not rewritten", clean, clean},
      {"no items member", Header() + "}", Header() + R"(,"items":[]})"},
      {"value is not read back", Header().replace(Header().find("false"), 5, "true") + R"(,"items":[]})",
       Header().replace(Header().find("false"), 5, "true") + R"(,"items":[]})"},
      {"refused item dropped", Header() + R"(,"items":[{"uuid":")" + kB + R"("}]})", Header() + R"(,"items":[]})"},
      {"another uuid is its own", std::string(Header()).replace(21, 36, kB) + R"(,"items":[]})",
       Header() + R"(,"items":[]})"},
      {"output names from the file, rewritten for want of items",
       Header("Hall", R"(["a","b","c","d","e","f","g","h","i"])") + "}",
       Header("Hall", R"(["a","b","c","d","e","f","g","h"])") + R"(,"items":[]})"},
      {"no name", std::string(R"({"version":2,"uuid":")") + kId + R"(","items":[]})",
       Header("New schedule", R"(["Fan","Pump","","","","","",""])") + R"(,"items":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    vorn_test::WriteFile(kPath, c.stored);
    vorn_test::LogCapture log;
    ASSERT_EQ(Open(), 0);
    EXPECT_EQ(vorn_test::ReadFile(kPath), c.rewritten);
    EXPECT_EQ(log.has("Warning! Found errors in wScheduleV2"), std::string(c.title) == "refused item dropped");
    EXPECT_FALSE(schedule_->valueEnabled);
  }
}

TEST_F(ScheduleFile, RefusedFilesAreLeftUntouched)
{
  for (const std::string& stored : {std::string("{\"version\":2,"), std::string("not json"),
                                    (Header() + R"(,"items":[]})").replace(11, 1, "3"), std::string("[1,2]")}) {
    SCOPED_TRACE(stored);
    vorn_test::WriteFile(kPath, stored);
    vorn_test::LogCapture log;
    EXPECT_EQ(Open(), wScheduleV2_REFUSED);
    EXPECT_EQ(schedule_, nullptr);
    EXPECT_EQ(vorn_test::ReadFile(kPath), stored);
  }
  std::filesystem::remove(kPath);
  std::filesystem::create_directory(kPath);
  EXPECT_EQ(Open(), wScheduleV2_REFUSED);
  EXPECT_TRUE(std::filesystem::is_directory(kPath));
}

TEST_F(ScheduleFile, ACutFirstSaveIsTakenOnlyWhenComplete)
{
  vorn_test::WriteFile(kPath + ".tmp", Header("Saved") + R"(,"items":[]})");
  ASSERT_EQ(Open("Other"), 0);
  EXPECT_EQ(schedule_->name, "Saved");
  EXPECT_FALSE(vorn_test::Exists(kPath + ".tmp"));
  std::filesystem::remove(kPath);
  vorn_test::WriteFile(kPath + ".tmp", Header("Saved") + R"(,"items":[{"uu)");
  ASSERT_EQ(Open("Other"), 0);
  EXPECT_EQ(schedule_->name, "Other");
  EXPECT_FALSE(vorn_test::Exists(kPath + ".tmp"));
}

TEST_F(ScheduleFile, WorkTurnsOnTheUnionOfActiveItemsAndDropsEndedOnes)
{
  const std::string items = Once(kA, "2026-03-02", "08:00:00", "12:00:00", R"(["Fan"])") + "," +
                            Monday(kB, "08:30:00", "09:30:00", R"(["Pump","Nope"])") + "," +
                            Once(kC, "2026-03-02", "10:00:00", "11:00:00", R"(["Pump"])") + "," +
                            Once(kD, "2026-03-01", "08:00:00", "09:00:00", R"(["Fan"])");
  vorn_test::WriteFile(kPath, Header("Hall", R"(["Fan","Pump","Fan","","","","",""])") + ",\"items\":[" + items + "]}");
  ASSERT_EQ(Open(), 0);
  ASSERT_EQ(schedule_->items.size(), 4u);
  wScheduleV2_Work(schedule_, static_cast<uint64_t>(Platform_MonotonicMS()));  // the first call only times
  EXPECT_EQ(schedule_->secondsToStart, -1);

  const int64_t t0 = Cet(2026, 3, 2, 9, 0, 1) + 1;
  Step(1);
  EXPECT_EQ(schedule_->outputMask, 0x07);              // Fan (outputs 1 and 3) and Pump
  EXPECT_EQ(schedule_->current, schedule_->items[0]);  // the earliest start
  EXPECT_EQ(schedule_->hasCurrent, 1);
  EXPECT_EQ(schedule_->active, 1);
  EXPECT_EQ(schedule_->secondsToStart, 0);
  EXPECT_EQ(schedule_->secondsToEnd, 3 * 3600 - 1);
  // The ended item is gone from the list and from the file in the same step.
  ASSERT_EQ(schedule_->items.size(), 3u);
  EXPECT_EQ(vorn_test::ReadFile(kPath).find(kD), std::string::npos);
  EXPECT_NE(vorn_test::ReadFile(kPath).find(kC), std::string::npos);

  Step(30 * 60 - 1);  // 09:30: the weekly item waits for next Monday
  EXPECT_EQ(schedule_->outputMask, 0x05);
  Step(30 * 60);  // 10:00: the pending item starts
  EXPECT_EQ(schedule_->outputMask, 0x07);
  EXPECT_EQ(vorn_test::ReadFile(kEvents), "1," + std::to_string(t0) + ",itemEnded," + kD + "\r\n" + "1," +
                                              std::to_string(t0 + 1799) + ",itemUnactivated," + kB + "\r\n" + "1," +
                                              std::to_string(t0 + 3599) + ",itemActivated," + kC + "\r\n");

  // Disabled: no current item, the outputs and items keep what they had; nothing is worked.
  schedule_->disabled = 1;
  Step(2 * 3600);
  EXPECT_EQ(schedule_->hasCurrent, 0);
  EXPECT_EQ(schedule_->current, nullptr);
  EXPECT_EQ(schedule_->active, 0);
  EXPECT_EQ(schedule_->secondsToStart, -1);
  EXPECT_EQ(schedule_->secondsToEnd, -1);
  EXPECT_EQ(schedule_->outputMask, 0x07);
  EXPECT_EQ(schedule_->items.size(), 3u);
  // Enabled again at 12:00: both once items are over and removed; the weekly one is next.
  schedule_->disabled = 0;
  Step(1);
  EXPECT_EQ(schedule_->outputMask, 0);
  ASSERT_EQ(schedule_->items.size(), 1u);
  EXPECT_EQ(schedule_->active, 0);
  EXPECT_EQ(schedule_->secondsToStart, Cet(2026, 3, 9, 8, 30, 1) - (t0 + 3599 + 7201));
}

TEST_F(ScheduleFile, AppSettingsNeedVersionTwoAndSaveOnlyChanges)
{
  ASSERT_EQ(Open(), 0);
  const std::string fresh = vorn_test::ReadFile(kPath);
  EXPECT_EQ(schedule_test::SetDataFrom(schedule_, R"({"version":1,"name":"X"})"), wScheduleV2_REFUSED);
  EXPECT_EQ(schedule_test::SetDataFrom(schedule_, R"({"name":"X"})"), wScheduleV2_REFUSED);
  EXPECT_EQ(schedule_test::SetDataFrom(schedule_, R"({"version":2,"name":"Hall","value":{"unit":""}})"),
            wScheduleV2_UNCHANGED);
  EXPECT_EQ(schedule_->name, "Hall");
  EXPECT_EQ(vorn_test::ReadFile(kPath), fresh);
  EXPECT_EQ(
      schedule_test::SetDataFrom(
          schedule_, R"({"version":2,"name":"Lobby","value":{"enabled":true,"unit":"\u00b0C","max":25.5,"min":-3}})"),
      wScheduleV2_OK);
  EXPECT_EQ(
      vorn_test::ReadFile(kPath),
      std::string(R"({"version":2,"uuid":")") + kId +
          R"(","name":"Lobby","value":{"enabled":true,"unit":"°C","max":25.5000,"min":-3.0000},"outputs":["Fan","Pump","","","","","",""],"items":[]})");
  EXPECT_EQ(wScheduleV2_WriteEvent(schedule_, nullptr, 3), 0);
  EXPECT_EQ(vorn_test::ReadFile(kEvents), "1," + std::to_string(Cet(2026, 3, 2, 9, 0, 1)) + ",itemActivated,NULL\r\n");
}

}  // namespace
