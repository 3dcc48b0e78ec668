// The progress table: slots, ids, visible changes, expiry and its JSON form.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "Libs/StateMachineWorker.h"
#include "core/Progress.h"
#include "LogCapture.h"
#include "TestSupport.h"

namespace {

class ProgressTest : public testing::Test {
protected:
  void SetUp() override
  {
    Progress_DisposeGlobal();
    ASSERT_EQ(Progress_InitializeGlobal(), 0);
    EXPECT_EQ(Progress_InitializeGlobal(), 1);
  }
  void TearDown() override { Progress_DisposeGlobal(); }

  vorn_test::ManualClock clock_{1767225600000, 1000000};
  vorn_test::LogCapture log_;
};

TEST_F(ProgressTest, SixteenSlotsThenZero)
{
  uint32_t ids[PROGRESS_SLOTS];
  for (uint32_t& id : ids)
    id = Progress_Begin("Metrics", "job");
  EXPECT_EQ(ids[0], 1u);
  EXPECT_EQ(ids[15], 16u);
  EXPECT_EQ(Progress_Begin("Reports", "one too many"), 0u);
  EXPECT_EQ(Progress_Count(), 16);
  Progress_End(&ids[3]);
  EXPECT_EQ(ids[3], 0u);
  EXPECT_EQ(Progress_Begin("Reports", "fits again"), 17u);
  EXPECT_EQ(Progress_At(3)->id, 17u);  // the freed slot is reused, in slot order
}

TEST_F(ProgressTest, UpdatesCountOnlyVisibleChanges)
{
  const uint32_t id = Progress_Begin("Metrics", "history");
  Progress_Update(id, "a", 0.5f, 0.25f);
  const ProgressEntry* entry = Progress_At(0);
  struct Step {
    const char* current;
    float currentProgress, totalProgress;
    bool raises;
    float storedCurrent, storedTotal;
  } steps[] = {
      {nullptr, 0.501f, -1.0f, false, 0.501f, 0.25f}, {nullptr, 0.51f, -1.0f, true, 0.51f, 0.25f},
      {nullptr, 1.7f, -1.0f, true, 1.0f, 0.25f},      {nullptr, 1.0f, NAN, false, 1.0f, 0.25f},
      {nullptr, 0.0f, 0.251f, true, 0.0f, 0.251f},    {"a", 0.0f, 0.251f, false, 0.0f, 0.251f},
      {"b", -1.0f, -1.0f, true, 0.0f, 0.251f},
  };
  for (const Step& s : steps) {
    const uint32_t before = Progress_Generation();
    Progress_Update(id, s.current, s.currentProgress, s.totalProgress);
    EXPECT_EQ(Progress_Generation() != before, s.raises) << s.currentProgress;
    EXPECT_FLOAT_EQ(entry->currentProgress, s.storedCurrent);
    EXPECT_FLOAT_EQ(entry->totalProgress, s.storedTotal);
  }
  // A creep of 0.001 per update never shows by itself.
  const uint32_t before = Progress_Generation();
  for (int i = 1; i < 100; ++i)
    Progress_Update(id, nullptr, -1.0f, 0.251f + 0.001f * i);
  EXPECT_EQ(Progress_Generation(), before);
  EXPECT_NEAR(entry->totalProgress, 0.35f, 1e-4);

  const uint32_t unknown = Progress_Generation();
  Progress_Update(0, "x", 1.0f, 1.0f);
  Progress_Update(999, "x", 1.0f, 1.0f);
  EXPECT_EQ(Progress_Generation(), unknown);
}

TEST_F(ProgressTest, TextsAreCutToTheirLimits)
{
  const std::string longText(80, 'x');
  const uint32_t id = Progress_Begin(longText.c_str(), longText.c_str());
  Progress_Update(id, longText.c_str(), -1, -1);
  const ProgressEntry* entry = Progress_At(0);
  EXPECT_EQ(std::string(entry->module), longText.substr(0, 31));
  EXPECT_EQ(std::string(entry->task), longText.substr(0, 47));
  EXPECT_EQ(std::string(entry->current), longText.substr(0, 47));
  const uint32_t generation = Progress_Generation();
  Progress_SetTask(id, longText.c_str());  // same after the cut: no change
  EXPECT_EQ(Progress_Generation(), generation);
  Progress_SetTask(id, nullptr);
  EXPECT_EQ(std::string(entry->task), "");
  EXPECT_EQ(Progress_Generation(), generation + 1);
}

TEST_F(ProgressTest, StaleEntriesExpireWithAWarning)
{
  uint32_t stale = Progress_Begin("Reports", "monthly");
  clock_.advance(60000);
  const uint32_t fresh = Progress_Begin("Metrics", "daily");
  clock_.advance(60000 - 1);
  Progress_Work(1000000 + 120000 - 1);
  EXPECT_EQ(Progress_Count(), 2);
  Progress_Work(1000000 + 120000);
  EXPECT_EQ(Progress_Count(), 1);
  EXPECT_TRUE(Progress_IsActive(fresh));
  EXPECT_TRUE(log_.has("Progress: expiring stale entry 'Reports' / 'monthly' (no update for 120000 ms)"));
  EXPECT_EQ(log_.find("expiring")->level, VLOG_LEVEL_WRN);
  Progress_End(&stale);  // already gone: still zeroed
  EXPECT_EQ(stale, 0u);
}

// The stream's task sleeps until the first entry expires, or until resumed when there is none;
// a visible change wakes it.
TEST_F(ProgressTest, TheTaskSleepsUntilTheFirstExpiryAndAChangeWakesIt)
{
  ASSERT_EQ(StateMachineWorker_Initialize(), 0);
  StateMachineTask* task = StateMachineWorker_CreateTask(nullptr, ProgressService_TaskFunc, "Progress", nullptr);
  ASSERT_NE(task, nullptr);
  g_ProgressService.stream.task = task;
  const uint64_t start = 1000000;
  ProgressService_TaskFunc(task, start);
  EXPECT_EQ(task->resume_ms, STATEMACHINE_SUSPENDED) << "no entry: until resumed";
  uint32_t id = Progress_Begin("Reports", "monthly");
  EXPECT_EQ(task->resume_ms, 0u);
  ProgressService_TaskFunc(task, start);
  EXPECT_EQ(task->resume_ms, start + PROGRESS_EXPIRY_MS);
  clock_.advance(1000);
  Progress_Update(id, nullptr, 0.0f, 0.0f);  // no visible change: it keeps sleeping
  EXPECT_EQ(task->resume_ms, start + PROGRESS_EXPIRY_MS);
  Progress_Update(id, "January", 0.5f, 0.1f);
  EXPECT_EQ(task->resume_ms, 0u);
  ProgressService_TaskFunc(task, start + 1000);
  EXPECT_EQ(task->resume_ms, start + 1000 + PROGRESS_EXPIRY_MS) << "the update moved the expiry";
  Progress_End(&id);
  EXPECT_EQ(task->resume_ms, 0u);
  g_ProgressService.stream.task = nullptr;
  StateMachineWorker_Dispose();
}

TEST_F(ProgressTest, IdsSkipZeroWhenTheCounterWraps)
{
  g_Progress.nextId = UINT32_MAX;
  uint32_t a = Progress_Begin("M", "a");
  uint32_t b = Progress_Begin("M", "b");
  EXPECT_EQ(a, UINT32_MAX);
  EXPECT_EQ(b, 1u);
}

TEST_F(ProgressTest, JsonListsEntriesInSlotOrder)
{
  const uint32_t a = Progress_Begin("Metrics", "history");
  clock_.advance(1500);
  Progress_Begin("Reports", "monthly");
  Progress_Update(a, "sensor 4", 0.5f, 0.25f);
  json_t* doc = Progress_ToJSON();
  char* text = json_dumps(doc, JSON_COMPACT);
  EXPECT_EQ(std::string(text),
            "{\"generation\":" + std::to_string(Progress_Generation()) +
                ",\"items\":[{\"id\":1,\"module\":\"Metrics\",\"task\":\"history\",\"current\":\"sensor 4\","
                "\"currentProgress\":0.5,\"totalProgress\":0.25,\"elapsed\":1500},"
                "{\"id\":2,\"module\":\"Reports\",\"task\":\"monthly\",\"current\":\"\","
                "\"currentProgress\":0.0,\"totalProgress\":0.0,\"elapsed\":0}]}");
  free(text);
  json_decref(doc);
}

}  // namespace
