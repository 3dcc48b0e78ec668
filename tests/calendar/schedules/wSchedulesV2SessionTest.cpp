// The schedule collection's session "STRING(wSchedulesV2)" answering real messages from a
// client stack: its admission (encrypted requests from senders the ownership gate admits)
// and the codes, texts and replies of its seven methods.
#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CoreStackFixture.h"
#include "Libs/Folder.h"
#include "Libs/wScheduleV2/wSchedulesV2.h"
#include "LocalZone.h"
#include "LogCapture.h"
#include "OwnerRecords.h"
#include "TestSupport.h"
#include "Libs/Platform.h"
#include "Libs/StateMachineWorker.h"

namespace {

constexpr const char* kId = "5c4ed01e-0000-4000-8000-000000000002";
constexpr const char* kItem = "aaaaaaaa-0000-4000-8000-00000000000a";
constexpr const char* kOther = "bbbbbbbb-0000-4000-8000-00000000000b";

std::string Item(const char* id, const char* title)
{
  return std::string(R"({"uuid":")") + id + R"(","title":")" + title +
         R"(","description":"","startDate":"2026-03-01","endDate":"2026-12-31","holidays":"ignore","priority":0,)"
         R"("outputs":["Fan"],"value":{"enabled":false,"value":0},"excludes":{"range":[],"event":[]},)"
         R"("repeat":{"type":"week","every":1,"days":["mon","wed"],"time":[{"start":"08:00:00","end":"10:00:00"}],"range":[]}})";
}

// An item every day from 2026-01-01 until the end date, in the windows given.
std::string Daily(const std::string& id, const char* endDate, const char* windows)
{
  return std::string(R"({"uuid":")") + id + R"(","title":"Daily","description":"",)" +
         R"("startDate":"2026-01-01","endDate":")" + endDate +
         R"(","holidays":"ignore","priority":0,"outputs":["Fan"],)"
         R"("value":{"enabled":false,"value":0},"excludes":{"range":[],"event":[]},"repeat":{"type":"week",)"
         R"("every":1,"days":["mon","tue","wed","thu","fri","sat","sun"],"time":)" +
         windows + R"(,"range":[]}})";
}

class ScheduleSession : public stack_test::CoreStackPair {
protected:
  std::unique_ptr<vorn_test::OwnershipRecord> owners_;
  std::unique_ptr<vorn_test::LocalZone> zone_;

  void SetUp() override
  {
    CoreStackPair::SetUp();
    zone_ = std::make_unique<vorn_test::LocalZone>();
    owners_ = std::make_unique<vorn_test::OwnershipRecord>();
    ASSERT_EQ(wSchedulesV2_InitializeGlobal(), wSchedulesV2_OK);
    ASSERT_EQ(wSchedulesV2_InitializeGlobal(), wSchedulesV2_EXISTS);
    ASSERT_NE(g_wSchedulesV2->session.session, nullptr);
  }
  void TearDown() override
  {
    wSchedulesV2_DisposeGlobal();
    owners_.reset();
    zone_.reset();
    CoreStackPair::TearDown();
  }
};

TEST_F(ScheduleSession, TheTaskWaitsUntilAScheduleIsDueAndOpeningOneWakesIt)
{
  vorn_test::ManualClock clock;
  StateMachineTask* task = g_wSchedulesV2->task;
  const uint64_t now = Platform_MonotonicMS();
  task->callback(task, now);
  EXPECT_EQ(task->resume_ms, STATEMACHINE_SUSPENDED);  // no schedule: until one is opened
  wScheduleV2_OutputNames names{"Fan"};
  wScheduleV2* hall = nullptr;
  ASSERT_EQ(wSchedulesV2_OpenOrCreate(g_wSchedulesV2, kId, "Hall", &names, &hall), wSchedulesV2_OK);
  EXPECT_EQ(task->resume_ms, 0u);
  task->callback(task, now);
  EXPECT_EQ(task->resume_ms, now + wScheduleV2_WORK_INTERVAL_MS);

  // The earliest schedule decides; a disabled one looks again a work interval on.
  clock.advance(400);
  wScheduleV2* yard = nullptr;
  ASSERT_EQ(wSchedulesV2_OpenOrCreate(g_wSchedulesV2, kOther, "Yard", &names, &yard), wSchedulesV2_OK);
  task->callback(task, now + 400);
  EXPECT_EQ(task->resume_ms, now + wScheduleV2_WORK_INTERVAL_MS);
  hall->disabled = 1;
  EXPECT_EQ(wSchedulesV2_NextDue(g_wSchedulesV2, now + 1000), now + 1400);
  yard->disabled = 1;
  EXPECT_EQ(wSchedulesV2_NextDue(g_wSchedulesV2, now + 1000), now + 1000 + wScheduleV2_WORK_INTERVAL_MS);
}

TEST_F(ScheduleSession, OnlyEncryptedRequestsOfAdmittedSendersAreServed)
{
  wComSession* plain = Client(stack_test::Str("wSchedulesV2"), false);
  EXPECT_EQ(Ask(plain, "discover"), R"({"code":-1})");
  wComSession* client = Client(stack_test::Str("wSchedulesV2"), true);
  owners_->OwnedByAStranger();
  for (const char* method : {"discover", "list", "create", "delete"})
    EXPECT_EQ(AskSigned(client, method, R"({"uuid":")" + std::string(kId) + "\"}"), R"({"code":-403})") << method;
  EXPECT_TRUE(g_wSchedulesV2->schedules.empty());
  owners_->AddOwner(kClient);
  EXPECT_EQ(AskSigned(client, "discover", "{}"), R"({"code":0,"data":{"name":"wSchedulesV2","version":2}})");
}

TEST_F(ScheduleSession, MethodsAnswerWithTheirCodesAndTexts)
{
  owners_->AddOwner(kClient);
  wComSession* client = Client(stack_test::Str("wSchedulesV2"), true);
  const std::string id = kId;
  const std::string header = R"({"name":"Hall","outputs":["Fan","Pump","","","","","",""],"uuid":")" + id +
                             R"(","value":{"enabled":false,"max":0.0,"min":0.0,"unit":""},"version":2)";
  EXPECT_EQ(AskSigned(client, "list", "{}"), R"({"code":0,"data":[]})");
  EXPECT_EQ(AskSigned(client, "create", R"({"name":"Hall","uuid":")" + id + R"(","outputs":["Fan","Pump"]})"),
            R"({"code":0,"data":{"name":"Hall","uuid":")" + id + "\"}}");
  // Open already: its name stays.
  EXPECT_EQ(AskSigned(client, "create", R"({"name":"Other","uuid":")" + id + "\"}"),
            R"({"code":0,"data":{"name":"Hall","uuid":")" + id + "\"}}");
  const std::string unnamed = AskSigned(client, "create", R"({"uuid":"not-a-uuid"})");
  ASSERT_EQ(g_wSchedulesV2->schedules.size(), 2u);
  const std::string second = g_wSchedulesV2->schedules[1]->id.text;
  EXPECT_EQ(unnamed, R"({"code":0,"data":{"name":"Unnamed","uuid":")" + second + "\"}}");
  EXPECT_EQ(AskSigned(client, "list", "{}"), R"({"code":0,"data":[{"name":"Hall","uuid":")" + id +
                                                 R"("},{"name":"Unnamed","uuid":")" + second + "\"}]}");

  struct Case {
    const char* method;
    std::string body, answer;
  };
  const std::string uuid = R"("uuid":")" + id + "\"";
  const std::string items = "[" + Item(kItem, "First") + "," + Item(kItem, "Twice") + R"(,{"uuid":")" + kOther + "\"}]";
  const Case cases[] = {
      {"read", "{}", R"({"code":-1,"data":"Missing uuid"})"},
      {"read", R"({"uuid":")" + std::string(kOther) + "\"}", R"({"code":-2,"data":"Schedule not found"})"},
      {"read", "{" + uuid + "}", R"({"code":0,"data":{"items":[],)" + header.substr(1) + "}}"},
      {"read", "{" + uuid + R"(,"items":false})", R"({"code":0,"data":)" + header + "}}"},
      {"write", "{}", R"({"code":-1,"data":"Missing uuid"})"},
      {"write", R"({"uuid":")" + std::string(kOther) + "\"}", R"({"code":-2,"data":"Schedule not found"})"},
      {"write", "{" + uuid + R"(,"version":1,"name":"X","items":[]})",
       R"({"code":-3,"data":"Failed to write schedule"})"},
      // A repeated uuid is ignored, a refused item skipped.
      {"write", "{" + uuid + R"(,"version":2,"items":)" + items + "}", R"({"code":0,"data":{}})"},
      {"item.events", "{" + uuid + R"(,"from":"2026-03-01"})", R"({"code":-3,"data":"Missing from/to"})"},
      {"item.events", "{" + uuid + R"(,"from":"2026-03-01","to":"2026-03-31","max":2})",
       R"({"code":0,"data":[{"events":[{"end":"2026-03-02 10:00:00","start":"2026-03-02 08:00:00"},)"
       R"({"end":"2026-03-04 10:00:00","start":"2026-03-04 08:00:00"}],"title":"First","uuid":")" +
           std::string(kItem) + "\"}]}"},
      {"item.events", "{" + uuid + R"(,"from":"2026-03-01","to":"2026-03-31","item":")" + std::string(kOther) + "\"}",
       R"({"code":0,"data":[]})"},
      {"item.events", R"({"from":"a","to":"b"})", R"({"code":-1,"data":"Missing uuid"})"},
      {"Read", "{" + uuid + "}", R"({"code":-1,"data":"Unknown method"})"},
      {"delete", "{}", R"({"code":-1,"data":"Missing uuid"})"},
      {"delete", R"({"uuid":")" + std::string(kOther) + "\"}", R"({"code":-2,"data":"Schedule not found"})"},
  };
  vorn_test::LogCapture log;
  for (const Case& c : cases)
    EXPECT_EQ(AskSigned(client, c.method, c.body), c.answer) << c.method << " " << c.body;
  EXPECT_TRUE(log.has("wSchedulesV2_ApplyWrite: CreateItem[2] failed: -1"));

  wScheduleV2* schedule = nullptr;
  ASSERT_EQ(wSchedulesV2_GetSchedule(g_wSchedulesV2, kId, &schedule), wSchedulesV2_OK);
  ASSERT_EQ(schedule->items.size(), 1u);
  EXPECT_EQ(schedule->items[0]->title, "First");
  // Without "items" the items stay; an empty array removes them all; both saved.
  EXPECT_EQ(AskSigned(client, "write", "{" + uuid + R"(,"version":2,"name":"Lobby"})"), R"({"code":0,"data":{}})");
  EXPECT_EQ(schedule->items.size(), 1u);
  EXPECT_NE(vorn_test::ReadFile(std::string("Schedules/") + kId + ".json").find(kItem), std::string::npos);
  EXPECT_EQ(AskSigned(client, "write", "{" + uuid + R"(,"version":2,"items":[]})"), R"({"code":0,"data":{}})");
  EXPECT_TRUE(schedule->items.empty());
  EXPECT_EQ(vorn_test::ReadFile(std::string("Schedules/") + kId + ".json").find(kItem), std::string::npos);

  // Deleted: gone from the list, its file stays and a later "create" opens it again.
  EXPECT_EQ(AskSigned(client, "delete", "{" + uuid + "}"), R"({"code":0,"data":{}})");
  EXPECT_EQ(AskSigned(client, "read", "{" + uuid + "}"), R"({"code":-2,"data":"Schedule not found"})");
  EXPECT_TRUE(vorn_test::Exists(std::string("Schedules/") + kId + ".json"));
  EXPECT_EQ(AskSigned(client, "create", "{" + uuid + R"(,"name":"New"})"),
            R"({"code":0,"data":{"name":"Lobby","uuid":")" + id + "\"}}");
}

}  // namespace

namespace {

// Eight daily items until the last day of 2026: 364 occurrences each, more than one answer
// holds.
TEST_F(ScheduleSession, ItemEventsAreCappedPerAnswerAndPagedPerItem)
{
  owners_->AddOwner(kClient);
  wComSession* client = Client(stack_test::Str("wSchedulesV2"), true);
  const std::string uuid = R"("uuid":")" + std::string(kId) + "\"";
  ASSERT_EQ(AskSigned(client, "create", "{" + uuid + "}"), R"({"code":0,"data":{"name":"Unnamed",)" + uuid + "}}");
  std::string items;
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "cccccccc-0000-4000-8000-%012d", i);
    ids.push_back(id);
    items += (i ? "," : "") + Daily(id, "2026-12-31", R"([{"start":"08:00:00","end":"10:00:00"}])");
  }
  ASSERT_EQ(AskSigned(client, "write", "{" + uuid + R"(,"version":2,"items":[)" + items + "]}"),
            R"({"code":0,"data":{}})");

  struct Case {
    std::string extra;           // members besides uuid, from and to
    std::vector<size_t> counts;  // events per entry
    std::vector<bool> cut;       // entries marked cut
    const char* firstStart;      // of the first entry's events
  };
  const Case cases[] = {
      // All of every item: five fit in the cap, the rest are marked cut and left empty.
      {R"("max":0)",
       {364, 364, 364, 364, 364, 0, 0, 0},
       {false, false, false, false, false, true, true, true},
       "2026-01-01 08:00:00"},
      // Pages of 100: the cap holds every item's page.
      {R"("max":100,"page":3)", {64, 64, 64, 64, 64, 64, 64, 64}, std::vector<bool>(8, false), "2026-10-28 08:00:00"},
      // One item asked on its own, page by page.
      {R"("max":0,"item":")" + ids[6] + "\"", {364}, {false}, "2026-01-01 08:00:00"},
      {R"("max":300,"page":1,"item":")" + ids[7] + "\"", {64}, {false}, "2026-10-28 08:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    const std::string answer =
        AskSigned(client, "item.events", "{" + uuid + R"(,"from":"2026-01-01","to":"2027-01-01",)" + c.extra + "}");
    json_t* root = json_loads(answer.c_str(), 0, nullptr);
    ASSERT_NE(root, nullptr) << answer;
    const json_t* data = json_object_get(root, "data");
    ASSERT_EQ(json_array_size(data), c.counts.size()) << answer.substr(0, 200);
    for (size_t i = 0; i < c.counts.size(); ++i) {
      const json_t* entry = json_array_get(data, i);
      EXPECT_EQ(json_array_size(json_object_get(entry, "events")), c.counts[i]) << i;
      EXPECT_EQ(json_is_true(json_object_get(entry, "cut")), c.cut[i]) << i;
    }
    EXPECT_STREQ(json_string_value(
                     json_object_get(json_array_get(json_object_get(json_array_get(data, 0), "events"), 0), "start")),
                 c.firstStart);
    json_decref(root);
  }
}

// Two items of 15000 occurrences each (two a day for 7500 days): a listing counts at most
// wScheduleV2Item_LIST_EVALUATIONS of them. One item pages through them in pages of 1500;
// the page the cap stops keeps the occurrences it counted and says "capped", as does every
// page after it. An answer that spent its evaluations (or its days of week scans) on one item
// answers the next cut.
TEST_F(ScheduleSession, ItemEventsPagePastTheStateWalksPassesUpToTheListingCap)
{
  owners_->AddOwner(kClient);
  wComSession* client = Client(stack_test::Str("wSchedulesV2"), true);
  const std::string uuid = R"("uuid":")" + std::string(kId) + "\"";
  ASSERT_EQ(AskSigned(client, "create", "{" + uuid + "}"), R"({"code":0,"data":{"name":"Unnamed",)" + uuid + "}}");
  const char* windows = R"([{"start":"08:00:00","end":"10:00:00"},{"start":"14:00:00","end":"15:00:00"}])";
  ASSERT_EQ(AskSigned(client, "write",
                      "{" + uuid + R"(,"version":2,"items":[)" + Daily(kItem, "2046-07-15", windows) + "," +
                          Daily(kOther, "2046-07-15", windows) + "]}"),
            R"({"code":0,"data":{}})");
  static_assert(wScheduleV2Item_LIST_EVALUATIONS == 10000, "the pages below end at it");

  struct Entry {
    size_t events;
    bool capped, cut;
    bool operator==(const Entry&) const = default;
  };
  using Entries = std::vector<Entry>;
  const auto ask = [&](const std::string& extra) {
    const std::string answer = AskSigned(client, "item.events", "{" + uuid + R"(,"from":"2026-01-01",)" + extra + "}");
    json_t* root = json_loads(answer.c_str(), 0, nullptr);
    Entries entries;
    std::string first;
    for (size_t i = 0; i < json_array_size(json_object_get(root, "data")); ++i) {
      const json_t* entry = json_array_get(json_object_get(root, "data"), i);
      const json_t* events = json_object_get(entry, "events");
      entries.push_back({json_array_size(events), json_is_true(json_object_get(entry, "capped")),
                         json_is_true(json_object_get(entry, "cut"))});
      if (i == 0 && json_array_size(events) > 0)
        first = json_string_value(json_object_get(json_array_get(events, 0), "start"));
    }
    json_decref(root);
    return std::make_pair(entries, first);
  };
  for (int page = 0; page < 8; ++page) {
    SCOPED_TRACE(page);
    const auto [entries, first] =
        ask(R"("to":"2050-01-01","max":1500,"page":)" + std::to_string(page) + R"(,"item":")" + kItem + "\"");
    const Entry expected = page < 6 ? Entry{1500, false, false} : Entry{page == 6 ? 1000u : 0u, true, false};
    EXPECT_TRUE(entries == Entries{expected}) << entries.size() << " entries";
    if (page == 6) EXPECT_EQ(first, "2038-04-28 08:00:00");  // the 9001st
  }
  EXPECT_TRUE(ask(R"("to":"2050-01-01","max":1000,"page":0)").first ==
              Entries({{1000, false, false}, {1000, false, false}}));
  EXPECT_TRUE(ask(R"("to":"2050-01-01","max":1500,"page":6)").first ==
              Entries({{1000, true, false}, {0, false, true}}));

  // Items of a week a year for centuries: the first listing's week scans walk the days of the
  // cap, and the answer starts no second one.
  std::string yearly = Daily(kItem, "2600-01-01", R"([{"start":"08:00:00","end":"10:00:00"}])");
  yearly.replace(yearly.rfind(R"("range":[])"), 10, R"("range":[{"start":"mar,1","end":"mar,8"}])");
  std::string other = yearly;
  other.replace(other.find(kItem), std::strlen(kItem), kOther);
  ASSERT_EQ(AskSigned(client, "write", "{" + uuid + R"(,"version":2,"items":[)" + yearly + "," + other + "]}"),
            R"({"code":0,"data":{}})");
  const Entries centuries = ask(R"("to":"2600-01-01","max":700,"page":1)").first;
  ASSERT_EQ(centuries.size(), 2u);
  EXPECT_TRUE(centuries[0].capped);
  EXPECT_GT(centuries[0].events, 0u);
  EXPECT_LT(centuries[0].events, 700u);
  EXPECT_TRUE(centuries[1] == (Entry{0, false, true}));
}

}  // namespace
