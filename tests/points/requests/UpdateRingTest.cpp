// The user-interface update ring through real messages: updates reach the app merged by
// key, at most four unanswered and at least 10 ms apart, only while the app keeps making
// authorised requests.
#include <algorithm>
#include <map>
#include <string>

#include "RequestFixture.h"

using namespace requests_test;
using points_test::Compact;

namespace {

constexpr const char* kA = "aaaaaaaa-1111-4111-8111-000000000001";

class UpdateRing : public BusStack {
protected:
  // The bus and the stacks together, step by step.
  void Run(uint64_t ms, uint64_t step = 10)
  {
    for (uint64_t t = 0; t < ms; t += step) {
      Pass(step);
      ManagerPass();
    }
  }
  std::vector<Push> Values() const
  {
    std::vector<Push> values;
    std::copy_if(pushes_.begin(), pushes_.end(), std::back_inserter(values),
                 [](const Push& p) { return p.method == "STRING(value)"; });
    return values;
  }
};

TEST_F(UpdateRing, UpdatesGoOutFourUnansweredAtMostAndTenMillisecondsApart)
{
  ASSERT_NE(Request("list"), "");
  VirtualManager* m = g_VirtualManager;
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(VirtualManager_EnqueueUpdate(("k" + std::to_string(i)).c_str(), "I32(1)", 0), 0);
  ASSERT_EQ(VirtualManager_EnqueueUpdate("k3", "I32(33)", 0), 0);
  ASSERT_EQ(VirtualManager_EnqueueUpdate("set", "I32(7)", 1), 0);

  // The stacks stand still (less than the transport's least time-out), so no send is
  // reported done: four go out, 10 ms apart.
  std::vector<uint64_t> sendTimes;
  for (int i = 0; i < 12; ++i) {
    const int before = m->unansweredSends;
    VirtualManager_PumpUpdates();
    VirtualManager_PumpUpdates();
    if (m->unansweredSends > before) sendTimes.push_back(Now());
    clock_.advance(5);
  }
  EXPECT_EQ(m->unansweredSends, 4);
  EXPECT_EQ(m->updateCount, 7);
  ASSERT_EQ(sendTimes.size(), 4u);
  for (size_t i = 1; i < sendTimes.size(); ++i)
    EXPECT_EQ(sendTimes[i] - sendTimes[i - 1], 10u);

  // Once the transport is done with them the rest follows, still 10 ms apart.
  for (int i = 0; i < 300; ++i) {
    const uint64_t last = m->lastSend;
    Run(1, 1);
    if (m->lastSend != last) sendTimes.push_back(m->lastSend);
  }
  ASSERT_EQ(sendTimes.size(), 11u);
  for (size_t i = 1; i < sendTimes.size(); ++i)
    EXPECT_GE(sendTimes[i] - sendTimes[i - 1], 10u);
  EXPECT_EQ(m->updateCount, 0);
  EXPECT_EQ(m->unansweredSends, 0);
  std::map<std::string, std::string> seen;
  for (const Push& p : Values()) {
    json_t* body = points_test::Json(p.body);
    const std::string key = json_string_value(json_object_get(body, "src"));
    EXPECT_EQ(seen.count(key), 0u) << key;
    seen[key] = json_string_value(json_object_get(body, "value"));
    json_decref(body);
  }
  EXPECT_EQ(seen.size(), 10u);
  EXPECT_EQ(seen["k3"], "I32(33)");
  // A set command goes with the method "point".
  ASSERT_FALSE(pushes_.empty());
  EXPECT_EQ(pushes_.back().method, "STRING(point)");
  EXPECT_EQ(pushes_.back().body, R"j({"cmd":"set","id":"set","value":"I32(7)"})j");
}

TEST_F(UpdateRing, ThreeHundredChangingPointsKeep256QueuedAndEachGoesOutOnceWithItsLatestValue)
{
  std::string points = "[";
  for (int i = 0; i < 300; ++i)
    points += std::string(i ? "," : "") + R"({"name":"p)" + std::to_string(i) + R"(","type":7,"direction":1})";
  points += "]";
  VirtualDevice* device =
      MakeDevice(std::string(R"({"id":")") + kA + R"(","name":"Many","data":{"points":)" + points + "}}");
  ASSERT_NE(device, nullptr);
  ASSERT_NE(Request("heartbeat"), "");
  VirtualManager* m = g_VirtualManager;
  m->unansweredSends = VirtualManager_MAX_UNANSWERED_SENDS;  // the queue cannot drain
  ManagerPass();
  EXPECT_EQ(m->updateCount, VirtualManager_UPDATE_QUEUE_SIZE);
  // The others try again on their next pass.
  int waiting = 0;
  for (LinkedListNode* n = device->points.first; n; n = n->next)
    waiting += static_cast<VirtualPoint*>(n->item)->lastUIUpdate == 0;
  EXPECT_EQ(waiting, 300 - VirtualManager_UPDATE_QUEUE_SIZE);

  // p0 changes while it is queued: it merges.
  VirtualPoint* p0 = nullptr;
  ASSERT_EQ(VirtualDevice_GetPoint(device, "p0", &p0), 0);
  const ComValue nine = points_test::Value("I32(9)");
  ASSERT_EQ(VirtualPoint_SetValue(p0, &nine), 0);
  Run(1000, 10);
  m->unansweredSends = 0;
  ASSERT_NE(Request("heartbeat"), "");
  Run(3300, 10);
  std::map<std::string, int> counts;
  std::string p0Value;
  for (const Push& p : Values()) {
    json_t* body = points_test::Json(p.body);
    const std::string key = json_string_value(json_object_get(body, "src"));
    counts[key]++;
    if (key == std::string(kA) + ".p0") p0Value = json_string_value(json_object_get(body, "value"));
    json_decref(body);
  }
  EXPECT_EQ(counts.size(), 300u);
  EXPECT_EQ(counts[std::string(kA) + ".p0"], 1);
  EXPECT_EQ(p0Value, "I32(9)");
}

TEST_F(UpdateRing, WithoutAnAuthorisedRequestFor15SecondsTheQueueEmptiesAndNothingIsSent)
{
  ASSERT_NE(Request("list"), "");
  VirtualManager* m = g_VirtualManager;
  m->unansweredSends = VirtualManager_MAX_UNANSWERED_SENDS;
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(VirtualManager_EnqueueUpdate(("k" + std::to_string(i)).c_str(), "I32(1)", 0), 0);
  // An unsigned request on an owned device does not count.
  RefuseEveryone();
  Run(14000, 100);
  EXPECT_EQ(Request("list"), R"j({"code":-403})j");
  EXPECT_EQ(m->updateCount, 5);
  Run(1100, 100);
  EXPECT_EQ(m->updateCount, 0);
  m->unansweredSends = 0;
  Run(500, 10);
  EXPECT_TRUE(Values().empty());
  // Nothing is queued meanwhile either.
  ASSERT_EQ(VirtualManager_EnqueueUpdate("late", "I32(1)", 0), 0);
  VirtualManager_PumpUpdates();
  EXPECT_EQ(m->updateCount, 0);
}

TEST_F(UpdateRing, TheCompletionCallbackCountsOnlyRemovals)
{
  VirtualManager* m = g_VirtualManager;
  m->unansweredSends = 1;
  EXPECT_EQ(VirtualManager_PointUpdateCallback(m, ComMessage_Event_TIMEOUT, nullptr, nullptr, Now()), 0);
  EXPECT_EQ(m->unansweredSends, 1);
  EXPECT_EQ(VirtualManager_PointUpdateCallback(m, ComMessage_Event_REMOVED, nullptr, nullptr, Now()), 0);
  EXPECT_EQ(m->unansweredSends, 0);
  EXPECT_EQ(VirtualManager_PointUpdateCallback(m, ComMessage_Event_REMOVED, nullptr, nullptr, Now()), 0);
  EXPECT_EQ(m->unansweredSends, 0);
}

}  // namespace
