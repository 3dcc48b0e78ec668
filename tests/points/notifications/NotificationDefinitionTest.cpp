// Notification definitions: validation codes and texts, the JSON forms and point names, token
// replacement, schedules in local time with offsets and clock jumps, and sending through the
// authentication client's notification request with the report's tokens and table.
#include <gtest/gtest.h>
#include <jansson.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../../comm/cloud/BusQueue.h"
#include "LocalZone.h"
#include "Libs/Auth/Auth_Client.h"
#include "Libs/Bridge/BridgeHandler.h"
#include "Libs/DateTimeMS.h"
#include "Libs/Notification/NotificationDefinition.h"
#include "Libs/Platform.h"
#include "Libs/Scheduler.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/wCom/Client/CloudClient.h"
#include "LogCapture.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kId = "0b6c1f7e-5a3d-4c2b-9e8f-112233445566";
constexpr const char* kR1 = "11111111-1111-4111-8111-111111111111";
constexpr const char* kR2 = "22222222-2222-4222-8222-222222222222";
constexpr const char* kReport = "7e3f0c9a-1b2d-4e5f-8a9b-0c1d2e3f4a5b";

json_t* Json(const std::string& text)
{
  json_error_t error;
  json_t* value = json_loads(text.c_str(), 0, &error);
  EXPECT_NE(value, nullptr) << text << ": " << error.text;
  return value;
}

std::string Compact(const json_t* v)
{
  char* text = json_dumps(v, JSON_COMPACT | JSON_SORT_KEYS);
  std::string s = text ? text : "none";
  free(text);
  return s;
}

// A definition made from the document; the test disposes it.
struct Made {
  NotificationDefinition* d = nullptr;
  explicit Made(const std::string& document)
  {
    json_t* json = Json(document);
    EXPECT_EQ(NotificationDefinition_InitializePtr(json, &d), 0) << document;
    if (!d) json_decref(json);
  }
  ~Made() { NotificationDefinition_DisposePtr(&d); }
};

class NotificationDefinitionTest : public ::testing::Test {
protected:
  vorn_test::TempRoot root_;
  vorn_test::ManualClock clock_;
  vorn_test::LogCapture log_;
};

TEST_F(NotificationDefinitionTest, ValidationCodesAndDefaults)
{
  struct Case {
    std::string document;
    int code;
    const char* log;
  };
  const std::string id = std::string(R"("id":")") + kId + "\"";
  const Case cases[] = {
      {R"({"name":"x"})", NotificationDefinition_NO_ID, "NotificationDefinition: Missing 'id' field"},
      {R"({"id":7})", NotificationDefinition_NO_ID, "NotificationDefinition: Missing 'id' field"},
      {R"({"id":"pump"})", NotificationDefinition_BAD_ID, "NotificationDefinition: Invalid id 'pump'"},
      {"{" + id + R"(,"name":"Daily","interval":"hourly"})", NotificationDefinition_BAD_INTERVAL,
       "NotificationDefinition 'Daily': Failed to parse interval"},
      {"{" + id + R"(,"interval":1.5})", NotificationDefinition_BAD_INTERVAL,
       "NotificationDefinition '(unnamed)': Failed to parse interval"},
      {"{" + id + R"(,"interval":0})", NotificationDefinition_ZERO_INTERVAL, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    clock_.advance(VLOG_SITE_INTERVAL_MS);  // definitions come from outside: each site writes once a second
    log_.clear();
    json_t* json = Json(c.document);
    NotificationDefinition* d = nullptr;
    EXPECT_EQ(NotificationDefinition_InitializePtr(json, &d), c.code);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(json->refcount, 1u);  // the caller keeps its document
    if (c.log) {
      EXPECT_EQ(log_.count(c.log), 1);
    }
    json_decref(json);
  }
  NotificationDefinition plain{};
  EXPECT_EQ(NotificationDefinition_Initialize(&plain, nullptr), NotificationDefinition_MISSING_ARGUMENT);

  log_.clear();
  Made only("{" + id + "}");
  ASSERT_NE(only.d, nullptr);
  EXPECT_STREQ(only.d->name, "(unnamed)");
  EXPECT_STREQ(only.d->title, "Notification");
  EXPECT_STREQ(only.d->message, "");
  EXPECT_EQ(only.d->report, nullptr);
  EXPECT_EQ(only.d->enabled, 1);
  EXPECT_EQ(only.d->intervalKind, uint32_t(NotificationDefinition_MONTHLY));
  EXPECT_EQ(only.d->recipientCount, 0);
  EXPECT_EQ(log_.count("NotificationDefinition '(unnamed)': no valid recipients"), 1);

  log_.clear();
  Made full("{" + id + R"(,"name":"Energy","enabled":false,"report":"r","interval":900000,"scheduleOffsetMs":-5,)" +
            R"("recipients":["",5,"not-a-uuid",")" + kR1 + R"(",null,")" + kR2 + R"("],"extra":{"kept":1}})");
  ASSERT_NE(full.d, nullptr);
  EXPECT_EQ(full.d->enabled, 0);
  EXPECT_STREQ(full.d->report, "r");
  EXPECT_EQ(full.d->intervalKind, uint32_t(NotificationDefinition_FIXED));
  EXPECT_EQ(full.d->fixedPeriod, 900000u);
  EXPECT_EQ(full.d->scheduleOffset, 0u);
  ASSERT_EQ(full.d->recipientCount, 2);
  EXPECT_STREQ(full.d->recipients[0].text, kR1);
  EXPECT_STREQ(full.d->recipients[1].text, kR2);
  EXPECT_EQ(log_.count("NotificationDefinition 'Energy': skipping invalid recipient 'not-a-uuid'"), 1);
  EXPECT_EQ(log_.all().size(), 1u);

  for (const char* offset : {R"("100")", "1.5", "true", "0"}) {
    Made d("{" + id + R"(,"scheduleOffsetMs":)" + offset + "}");
    EXPECT_EQ(d.d->scheduleOffset, 0u) << offset;
  }
  Made offset("{" + id + R"(,"scheduleOffsetMs":28800000})");
  EXPECT_EQ(offset.d->scheduleOffset, 28800000u);
}

TEST_F(NotificationDefinitionTest, JsonFormsPointNamesAndSaving)
{
  Made d(std::string(R"({"id":")") + kId + R"(","name":"Energy","interval":"weekly","recipients":[")" + kR1 +
         R"("],"extra":1})");
  json_t* summary = NotificationDefinition_ToSummaryJSON(d.d);
  EXPECT_EQ(Compact(summary),
            std::string(R"({"enabled":true,"id":")") + kId +
                R"(","interval":"weekly","lastSent":0,"lastStatus":0,"name":"Energy","recipients":1})");
  json_decref(summary);
  d.d->lastSent = 1767225600000;
  d.d->lastStatus = -2;
  json_t* details = NotificationDefinition_ToDetailsJSON(d.d);
  EXPECT_EQ(Compact(details), std::string(R"({"definition":{"extra":1,"id":")") + kId +
                                  R"(","interval":"weekly","name":"Energy","recipients":[")" + kR1 +
                                  R"("]},"lastSent":1767225600000,"lastStatus":-2})");
  json_decref(details);

  Made fixed(std::string(R"({"id":")") + kId + R"(","name":"","interval":60000})");
  summary = NotificationDefinition_ToSummaryJSON(fixed.d);
  EXPECT_EQ(json_integer_value(json_object_get(summary, "interval")), 60000);
  EXPECT_STREQ(json_string_value(json_object_get(summary, "name")), "");
  json_decref(summary);

  char name[NotificationDefinition_POINT_NAME_SIZE];
  NotificationDefinition_TriggerPointName(d.d, name, sizeof name);
  EXPECT_STREQ(name, "notifications/Energy/trigger");
  NotificationDefinition_LastSentPointName(d.d, name, sizeof name);
  EXPECT_STREQ(name, "notifications/Energy/lastSent");
  NotificationDefinition_LastStatusPointName(fixed.d, name, sizeof name);
  EXPECT_EQ(std::string(name), std::string("notifications/") + kId + "/lastStatus");  // empty name: the id
  NotificationDefinition_TriggerPointName(nullptr, name, sizeof name);
  EXPECT_STREQ(name, "");

  fs::create_directories("notifications");
  EXPECT_EQ(NotificationDefinition_Save(d.d), 0);
  std::ifstream in(std::string("notifications/") + kId + ".json");
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_EQ(first, "{");
  EXPECT_EQ(second, std::string(R"(  "id": ")") + kId + "\",");  // kept as given, 2-space indent
  EXPECT_EQ(NotificationDefinition_Save(nullptr), -1);
  fs::remove_all("notifications");
  EXPECT_EQ(NotificationDefinition_Save(d.d), -3);
  EXPECT_EQ(log_.count(std::string("NotificationDefinition_Save: Failed to write notifications/") + kId + ".json"), 1);
}

TEST_F(NotificationDefinitionTest, TokensAreReplacedOnceWithinTheRoom)
{
  struct Case {
    const char* source;
    const char* token;
    const char* value;
    int size;
    const char* expected;
  };
  const Case cases[] = {
      {"{report} of {report}", "{report}", "Energy", 64, "Energy of Energy"},
      {"{report}", "{report}", "{report}{generated}", 64, "{report}{generated}"},  // not scanned again
      {"a{rep}b", "{report}", "X", 64, "a{rep}b"},
      {"keep", "", "X", 64, "keep"},
      {"abc{report}def", "{report}", "XYZ", 6, "abcXY"},
      {"abcdef", "{report}", "X", 4, "abc"},
      {"{generated}", "{generated}", "", 64, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    char out[64];
    NotificationDefinition_ReplaceToken(c.source, c.token, c.value, out, c.size);
    EXPECT_STREQ(out, c.expected);
  }
}

// Work passes every second until the wall clock reaches `until`; the send times.
std::vector<uint64_t> RunUntil(vorn_test::ManualClock& clock, NotificationDefinition* d, uint64_t until,
                               uint64_t step = 60000)
{
  std::vector<uint64_t> sends;
  while (uint64_t(Platform_WallClockMS()) < until) {
    clock.advance(int64_t(step));
    const uint64_t before = d->lastSent;
    NotificationDefinition_Work(d);
    if (d->lastSent != before) sends.push_back(d->lastSent);
  }
  return sends;
}

TEST_F(NotificationDefinitionTest, SchedulesRunInLocalTimeWithTheirOffset)
{
  vorn_test::LocalZone zone;
  g_SystemTimeMS_IsSet = 1;
  // 2026-01-01 10:00 local (09:00 UTC).
  const uint64_t start = 1767258000000;
  clock_.advance(int64_t(start - uint64_t(Platform_WallClockMS())));
  Made daily(std::string(R"({"id":")") + kId + R"(","interval":"daily","scheduleOffsetMs":28800000})");
  NotificationDefinition_Work(daily.d);
  EXPECT_EQ(daily.d->scheduled, 1);
  EXPECT_EQ(daily.d->nextDue, start + 22 * 3600000ull);  // 08:00 local the next day
  EXPECT_EQ(daily.d->lastSent, 0u);
  std::vector<uint64_t> sends = RunUntil(clock_, daily.d, start + 47 * 3600000ull);
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0], start + 22 * 3600000ull);
  EXPECT_EQ(sends[1], start + 46 * 3600000ull);
  EXPECT_EQ(daily.d->lastStatus, NotificationDefinition_NO_CLIENT);
  EXPECT_EQ(log_.count("NotificationDefinition '(unnamed)': no Auth client — cannot send"), 2);

  // The wall clock jumps five days ahead: the missed periods send once, and the next send is
  // the first 08:00 after now.
  clock_.advance(5 * 86400000ll);
  const uint64_t jumped = uint64_t(Platform_WallClockMS());  // 09:00 local
  NotificationDefinition_Work(daily.d);
  EXPECT_EQ(daily.d->lastSent, jumped);
  EXPECT_EQ(daily.d->nextDue, jumped + 23 * 3600000ull);
  sends = RunUntil(clock_, daily.d, jumped + 22 * 3600000ull);
  EXPECT_TRUE(sends.empty());

  // A fixed period aligns on the epoch grid; an offset still ahead in the period is kept.
  Made fixed(std::string(R"({"id":")") + kId + R"(","interval":3600000,"scheduleOffsetMs":1800000})");
  const uint64_t now = uint64_t(Platform_WallClockMS());
  NotificationDefinition_Work(fixed.d);
  const uint64_t hour = now / 3600000 * 3600000;
  EXPECT_EQ(fixed.d->nextDue, now - hour < 1800000 ? hour + 1800000 : hour + 5400000);

  // Disabled, or before the wall clock is set: nothing runs.
  Made disabled(std::string(R"({"id":")") + kId + R"(","enabled":false})");
  NotificationDefinition_Work(disabled.d);
  EXPECT_EQ(disabled.d->scheduled, 0);
  g_SystemTimeMS_IsSet = 0;
  Made early(std::string(R"({"id":")") + kId + "\"}");
  NotificationDefinition_Work(early.d);
  EXPECT_EQ(early.d->scheduled, 0);
}

// After the wall clock ran four years ahead (sending once, as after any jump ahead) and was
// set back, the schedule starts again from the current period; a clock set back by less
// than a period keeps the due time, so no period is sent twice.
TEST_F(NotificationDefinitionTest, AClockSetBackReschedulesFromTheCurrentPeriod)
{
  vorn_test::LocalZone zone;
  g_SystemTimeMS_IsSet = 1;
  constexpr uint64_t kHour = 3600000;
  constexpr int64_t kFourYears = 1461ll * 24 * 3600000;
  const uint64_t start = 1767258000000;  // 2026-01-01 10:00 local
  struct Case {
    const char* interval;
    uint64_t firstDue, secondDue;
    uint64_t step;  // of the work passes
  };
  const Case cases[] = {
      {R"("daily","scheduleOffsetMs":28800000)", start + 22 * kHour, start + 46 * kHour, 60000},
      {"3600000", start + kHour, start + 2 * kHour, 60000},
      {R"("monthly")", 1769900400000, 1772319600000, kHour},  // 1 February and 1 March, local
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval);
    clock_.advance(int64_t(start) - Platform_WallClockMS());
    Made d(std::string(R"({"id":")") + kId + R"(","interval":)" + c.interval + "}");
    NotificationDefinition_Work(d.d);
    ASSERT_EQ(d.d->nextDue, c.firstDue);
    clock_.advance(kFourYears);
    NotificationDefinition_Work(d.d);
    EXPECT_EQ(d.d->lastSent, uint64_t(Platform_WallClockMS()));
    clock_.advance(-kFourYears);
    NotificationDefinition_Work(d.d);
    EXPECT_EQ(d.d->nextDue, c.firstDue);
    EXPECT_EQ(RunUntil(clock_, d.d, c.secondDue, c.step), (std::vector<uint64_t>{c.firstDue, c.secondDue}));

    clock_.advance(-int64_t(c.step));
    NotificationDefinition_Work(d.d);
    EXPECT_GT(d.d->nextDue, c.secondDue) << "set back within the period";
    EXPECT_TRUE(RunUntil(clock_, d.d, c.secondDue + c.step, c.step).empty());
  }
  g_SystemTimeMS_IsSet = 0;
}

// The authentication client on the default bus; its requests wait in the transport queue.
class NotificationSendTest : public NotificationDefinitionTest {
protected:
  void SetUp() override
  {
    StateMachineWorker_Initialize();
    Scheduler_Initialize();
    ComValue id;
    ComValue_Clear(&id);
    ComValue_Parse("UUID(dddddddd-0000-4000-8000-00000000000d)", &id);
    ASSERT_EQ(CloudClient_InitializeGlobal("127.0.0.1", 1, &id), 0);
    ASSERT_EQ(Auth_Client_InitializeGlobal(), 0);
    for (int i = 0; i < 11; ++i) {
      clock_.advance(100);
      uint64_t now = SystemMonotonicMS(nullptr);
      StateMachineWorker_Work(&now);
    }
    ASSERT_NE(g_AuthClient->session, nullptr);
  }
  void TearDown() override
  {
    Auth_Client_DisposeGlobal();
    CloudClient_DisposeGlobal();
    Scheduler_Dispose();
    StateMachineWorker_Dispose();
  }

  struct Sent {
    std::string recipient, subject, body;
    int version, texts;
  };
  static std::vector<Sent> Requests()
  {
    std::vector<Sent> sent;
    for (ComMessage* m : cloud_test::Queued("SendNotification")) {
      const auto* bytes = reinterpret_cast<const char*>(m->body.start);
      uuid recipient{};
      uuid_SetData(&recipient, m->body.start + 1, 16);
      const std::string subject = bytes + 17;
      const std::string body = bytes + 17 + subject.size() + 1;
      const int texts = m->body.start[17 + subject.size() + 1 + body.size() + 1];
      sent.push_back({recipient.text, subject, body, m->body.start[0], texts});
    }
    return sent;
  }

  static void WriteOutput(const std::string& name, const std::string& json)
  {
    fs::create_directories(std::string("reports/output/") + kReport);
    std::ofstream(std::string("reports/output/") + kReport + "/" + name) << json;
  }
};

TEST_F(NotificationSendTest, OneRequestPerRecipientWithTheReportsTokensAndTable)
{
  WriteOutput("2025-02-01_00-00-00.json", R"({"name":"Old","generated":1})");
  WriteOutput("2025-03-01_00-00-00.json",
              R"({"name":"Energy <monthly>","generated":1740787200000,"columns":[{"label":"Heat"}],)"
              R"("rows":[{"period":{"start":"2025-02"},"values":[12.5]}]})");
  WriteOutput("notes.txt", "{}");
  fs::create_directories(std::string("reports/output/") + kReport + "/zzz.json");
  Made d(std::string(R"({"id":")") + kId + R"(","name":"Monthly","report":")" + kReport +
         R"(","title":"{report} at {generated}","message":"See {report}","recipients":[")" + kR1 + R"(",")" + kR2 +
         R"("]})");
  EXPECT_EQ(NotificationDefinition_Send(d.d), NotificationDefinition_SENT);
  const std::vector<Sent> sent = Requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].recipient, kR1);
  EXPECT_EQ(sent[1].recipient, kR2);
  for (const Sent& s : sent) {
    EXPECT_EQ(s.version, 2);
    EXPECT_EQ(s.texts, 0);
    EXPECT_EQ(s.subject, "Energy <monthly> at 1740787200000");
    EXPECT_EQ(s.body.rfind(R"(<p style="font-family:Arial,Helvetica,sans-serif">See Energy &lt;monthly&gt;</p>)"
                           R"(<div style="font-family:Arial,Helvetica,sans-serif;color:#222222">)",
                           0),
              0u)
        << s.body;
    EXPECT_NE(s.body.find("&lt;monthly&gt;</h2>"), std::string::npos);
    EXPECT_NE(s.body.find(">12.5</span>"), std::string::npos);
  }
  EXPECT_EQ(d.d->lastSent, uint64_t(Platform_WallClockMS()));
  EXPECT_EQ(d.d->lastStatus, 0);
}

// The message is text whoever wrote it: markup is escaped, line breaks become <br>.
TEST_F(NotificationSendTest, TheMessageIsEscapedTextWithLineBreaks)
{
  struct Case {
    const char* message;  // JSON text
    const char* paragraph;
  };
  const Case cases[] = {
      {R"(<a href=\"https://x.test/\">Pay</a>)", "&lt;a href=&quot;https://x.test/&quot;&gt;Pay&lt;/a&gt;"},
      {R"(<img src='x'> & <form>)", "&lt;img src=&#39;x&#39;&gt; &amp; &lt;form&gt;"},
      {R"(one\ntwo\r\nthree\rfour)", "one<br>two<br>three<br>four"},
      {R"(&amp; stays text)", "&amp;amp; stays text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const size_t before = Requests().size();
    Made d(std::string(R"({"id":")") + kId + R"(","message":")" + c.message + R"(","recipients":[")" + kR1 + R"("]})");
    EXPECT_EQ(NotificationDefinition_Send(d.d), NotificationDefinition_SENT);
    const std::vector<Sent> sent = Requests();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().body,
              std::string(R"(<p style="font-family:Arial,Helvetica,sans-serif">)") + c.paragraph + "</p>");
  }
}

TEST_F(NotificationSendTest, AMissingReportDropsTheTokensAndTheTable)
{
  struct Case {
    const char* report;
    const char* warning;
  };
  const std::string unknown =
      "NotificationDefinition 'N': no generated output for report '" + std::string(kReport) + "' (rc=-3)";
  const Case cases[] = {
      {kReport, unknown.c_str()},
      {"../..", "NotificationDefinition 'N': no generated output for report '../..' (rc=-1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    log_.clear();
    Made d(std::string(R"({"id":")") + kId + R"(","name":"N","report":")" + c.report +
           R"(","title":"[{report}|{generated}]","recipients":[")" + kR1 + R"("]})");
    const size_t before = Requests().size();
    EXPECT_EQ(NotificationDefinition_Send(d.d), 0);
    const std::vector<Sent> sent = Requests();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().subject, "[|]");
    EXPECT_EQ(sent.back().body, "");
    EXPECT_EQ(log_.count(c.warning), 1);
  }
  fs::create_directories(std::string("reports/output/") + kReport);
  Made empty(std::string(R"({"id":")") + kId + R"(","name":"N","report":")" + kReport + R"("})");
  EXPECT_EQ(NotificationDefinition_Send(empty.d), NotificationDefinition_NO_RECIPIENT);
  EXPECT_EQ(log_.count("NotificationDefinition 'N': no recipients — nothing to send"), 1);
  EXPECT_EQ(log_.count("(rc=-4)"), 1);
  WriteOutput("2025-04-01_00-00-00.json", "{\"name\":");  // found but unreadable: the lookup's 0
  EXPECT_EQ(NotificationDefinition_Send(empty.d), NotificationDefinition_NO_RECIPIENT);
  EXPECT_EQ(log_.count("(rc=0)"), 1);
}

}  // namespace
