// The progress session through two stacks: when "update" pushes go out, what they carry,
// expiry of stale entries and the state object.
#include "StreamFixture.h"

#include "TestSupport.h"

namespace {

using stack_test::Compact;

std::vector<std::string> s_warnings;
void Capture(VLog_Sink*, const VLogRecord* record)
{
  if (record->level == VLOG_LEVEL_WRN && record->tag && std::string(record->tag) == "Progress")
    s_warnings.emplace_back(record->text);
}
VLog_Sink s_capture{"capture", VLOG_LEVEL_TRC, Capture, nullptr, nullptr};

class ProgressStream : public stream_test::StreamStack {
protected:
  wComSession* app_ = nullptr;

  void SetUp() override
  {
    StreamStack::SetUp();
    VLog_AddSink(&s_capture);
    s_warnings.clear();
    ASSERT_EQ(ProgressService_Start(), 0);
    EXPECT_EQ(g_Progress.initialised, 1);
    app_ = App("Progress");
  }
  size_t Updates() { return Pushes("update").size(); }
  const json_t* LastTable() { return Pushes("update").back()->body; }
};

TEST_F(ProgressStream, UpdatesAtOnceOnChangeAndEveryFiveSeconds)
{
  uint32_t id = Progress_Begin("Metrics", "energy");
  Ask(app_, "read");
  Run(100);
  ASSERT_EQ(Updates(), 1u);
  EXPECT_EQ(Pushes("update").front()->type, ComMessage_Type_UnAck);
  const json_t* items = json_object_get(LastTable(), "items");
  ASSERT_EQ(json_array_size(items), 1u);
  EXPECT_EQ(json_string_value(json_object_get(json_array_get(items, 0), "module")), std::string("Metrics"));
  EXPECT_EQ(json_integer_value(json_object_get(LastTable(), "generation")), g_Progress.generation);

  // Nothing changes: a refresh every 5 s.
  const uint64_t first = Now();
  while (Now() < first + 4800)
    Run(50, 50);
  EXPECT_EQ(Updates(), 1u);
  Run(600, 50);
  EXPECT_EQ(Updates(), 2u);

  // A visible change goes out within a pump period.
  Run(1000, 50);
  Progress_Update(id, "meter 7", 0.5f, 0.25f);
  Run(300, 50);
  ASSERT_EQ(Updates(), 3u);
  const json_t* item = json_array_get(json_object_get(LastTable(), "items"), 0);
  EXPECT_EQ(json_string_value(json_object_get(item, "current")), std::string("meter 7"));
  EXPECT_DOUBLE_EQ(json_real_value(json_object_get(item, "totalProgress")), 0.25);

  // Steps below half a percent are not pushed by themselves.
  for (int i = 1; i <= 4; ++i) {
    Progress_Update(id, nullptr, 0.5f + 0.001f * static_cast<float>(i), -1.0f);
    Run(300, 50);
  }
  EXPECT_EQ(Updates(), 3u);

  // An ended job leaves the next update.
  Progress_End(&id);
  Run(300, 50);
  ASSERT_EQ(Updates(), 4u);
  EXPECT_EQ(json_array_size(json_object_get(LastTable(), "items")), 0u);
}

TEST_F(ProgressStream, StaleEntriesExpireWithAWarning)
{
  Progress_Begin("Reports", "monthly");
  const uint32_t kept = Progress_Begin("Metrics", "energy");
  Ask(app_, "read");
  // The app asks now and then; one job keeps reporting, the other falls silent.
  for (int i = 0; i < 6; ++i) {
    Run(20000, 100);
    Progress_Update(kept, nullptr, 0.1f * static_cast<float>(i + 1), -1.0f);
    Ask(app_, "status");
  }
  Run(1000);
  const json_t* items = json_object_get(LastTable(), "items");
  ASSERT_EQ(json_array_size(items), 1u);
  EXPECT_EQ(json_string_value(json_object_get(json_array_get(items, 0), "task")), std::string("energy"));
  ASSERT_EQ(s_warnings.size(), 1u);
  EXPECT_EQ(s_warnings[0].find("Progress: expiring stale entry 'Reports' / 'monthly' (no update for "), 0u)
      << s_warnings[0];
  EXPECT_EQ(Progress_Count(), 1);
}

TEST_F(ProgressStream, ExpiryRunsAlsoWithoutWatcher)
{
  Progress_Begin("Reports", "monthly");
  Run(PROGRESS_EXPIRY_MS + 1000, 500);
  EXPECT_EQ(Progress_Count(), 0);
  EXPECT_EQ(s_warnings.size(), 1u);
}

TEST_F(ProgressStream, StateObject)
{
  Progress_Begin("Metrics", "energy");
  json_t* reply = nullptr;
  ComMessage m = stream_test::Request("status");
  json_t* body = json_object();
  ASSERT_EQ(ProgressService_JSONMessageReceived(nullptr, &m, body, &reply, Now()), 0);
  char* text = json_dumps(reply, JSON_COMPACT);
  EXPECT_EQ(std::string(text), "{\"generation\":" + std::to_string(g_Progress.generation) +
                                   ",\"items\":[{\"id\":1,\"module\":\"Metrics\",\"task\":\"energy\",\"current\":\"\","
                                   "\"currentProgress\":0.0,\"totalProgress\":0.0,\"elapsed\":0}],"
                                   "\"streaming\":false,\"count\":1}");
  free(text);
  json_decref(reply);
  // "read" answers the same object with the stream on.
  m = stream_test::Request("read");
  ASSERT_EQ(ProgressService_JSONMessageReceived(nullptr, &m, body, &reply, Now()), 0);
  EXPECT_TRUE(json_is_true(json_object_get(reply, "streaming")));
  EXPECT_EQ(Compact(json_object_get(reply, "count")), "1");
  json_decref(reply);
  json_decref(body);
  EXPECT_EQ(stack_test::Text(g_ProgressService.stream.destination), std::string("UUID(") + kClient + ")");
}

}  // namespace
