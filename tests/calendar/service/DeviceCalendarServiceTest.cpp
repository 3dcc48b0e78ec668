// The "Calendar" service answering real messages: admission through the framework, every
// method's replies and failure texts, the pages of "read", commit failures with their keys,
// txids declared unknown and parked across close and open, the limit of open calendars, the
// booking-system methods with and without the booking engine's hooks, and the recovery of
// interrupted commits at start.
#include <gtest/gtest.h>
#include <jansson.h>

#include <filesystem>
#include <string>
#include <vector>

#include "CalendarServiceFixture.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/DeviceCalendar/DeviceCalendarBas.h"
#include "Libs/DeviceCalendar/DeviceCalendarService.h"
#include "Libs/Services/Service.h"
#include "Libs/WAllocator.h"
#include "TestSupport.h"
#include "core/VornCore.h"

namespace {

using calendar_service_test::Event;
using calendar_service_test::Parsed;
using calendar_service_test::ServiceStack;

constexpr const char* kId = "4d6c7a93-155a-44b1-8d63-6881381473a6";
constexpr const char* kOther = "0b1d2c3e-0000-4000-8000-0000000000c1";

class CalendarService : public ServiceStack {};

// Member text of the response's data, "" when absent.
std::string DataText(const std::string& response, const char* key)
{
  json_t* value = Parsed(response);
  const json_t* member = json_object_get(json_object_get(value, "data"), key);
  std::string text = member ? stack_test::Compact(member) : "";
  json_decref(value);
  return text;
}

TEST_F(CalendarService, RegisteredEnabledAndAdmittedOnlyEncryptedAndKnownSigners)
{
  Service* service = g_DeviceCalendar->service;
  EXPECT_STREQ(service->name, "Calendar");
  EXPECT_STREQ(service->icon, "0000000");
  EXPECT_EQ(service->enabled, 1);
  EXPECT_EQ(service->start, nullptr);
  EXPECT_EQ(service->work, nullptr);
  EXPECT_EQ(service->stop, nullptr);

  wComSession* plain = Client(Uuid(DeviceCalendarService_UUID), false);
  EXPECT_EQ(Send(plain, "providers", json_object()), R"({"code":-1})");
  // Owned by the app's key: its signed requests pass, unsigned ones are refused by the gate.
  EXPECT_EQ(Send(app_, "providers", json_object(), false), R"({"code":-403})");
  EXPECT_EQ(Request("providers"), R"({"code":0,"data":[]})");
}

TEST_F(CalendarService, CommonFailuresAnswerTheirCodesAndTexts)
{
  Open(kId);
  struct Case {
    const char* method;
    std::string body, answer;
  };
  const std::string id = std::string(R"("id":")") + kId + "\"";
  const Case cases[] = {
      {"nosuch", "{}", R"({"code":-3,"data":{"error":"unknown method"}})"},
      {"files", "[1]", R"({"code":-1,"data":{"error":"the request must be an object"}})"},
      {"nosuch", "7", R"({"code":-1,"data":{"error":"the request must be an object"}})"},
      {"files", "{}", R"({"code":-1,"data":{"error":"id required"}})"},
      {"read", R"({"id":null})", R"({"code":-1,"data":{"error":"id required"}})"},
      {"meta", R"({"id":"4D6C7A93-155A-44B1-8D63-6881381473A6"})",
       R"({"code":-1,"data":{"error":"id is not a lower-case uuid"}})"},
      {"meta", R"({"id":7})", R"({"code":-1,"data":{"error":"id is not a lower-case uuid"}})"},
      {"tx", R"({"id":"4d6c7a93-155a-44b1-8d63"})", R"({"code":-1,"data":{"error":"id is not a lower-case uuid"}})"},
      {"files", std::string(R"({"id":")") + kOther + "\"}", R"({"code":-2,"data":{"error":"calendar not found"}})"},
      {"disconnect", std::string(R"({"id":")") + kOther + "\"}",
       R"({"code":-2,"data":{"error":"calendar not found"}})"},
      {"tx", "{" + id + "}", R"({"code":-1,"data":{"error":"txid required"}})"},
      {"tx", "{" + id + R"(,"txid":5})", R"({"code":-1,"data":{"error":"txid required"}})"},
      {"commit", "{" + id + R"(,"txid":"a b"})", R"({"code":-1,"data":{"error":"invalid txid"}})"},
      {"tx", "{" + id + ",\"txid\":\"" + std::string(65, 't') + "\"}",
       R"({"code":-1,"data":{"error":"invalid txid"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.body);
    EXPECT_EQ(Request(c.method, c.body), c.answer);
  }

  // A message without a method text, and a service record that is gone.
  ComMessage message;
  ComMessage_Clear(&message);
  json_t* reply = nullptr;
  EXPECT_EQ(DeviceCalendarService_Received(g_DeviceCalendar, &message, nullptr, &reply, 0), -3);
  EXPECT_EQ(stack_test::Compact(reply), R"({"error":"method required"})");
  json_decref(reply);
  reply = nullptr;
  EXPECT_EQ(DeviceCalendarService_Received(nullptr, &message, nullptr, &reply, 0), -5);
  EXPECT_EQ(stack_test::Compact(reply), R"({"error":"service not running"})");
  json_decref(reply);
}

TEST_F(CalendarService, CalendarsFilesAndMetaDescribeTheOpenCalendars)
{
  DeviceCalendar* first = Open(kId, "Room 1");
  Open(kOther);
  ASSERT_EQ(Put(kId, "t1", {{"b.ics", Event("b")}, {"a.ics", Event("a")}}).find(R"({"code":0,)"), 0u);
  const uint64_t created = first->created;

  const std::string one = std::string(R"({"bas":null,"color":"#bd5928","count":2,"id":")") + kId +
                          R"(","name":"Room 1","revision":1,"tz":null)";
  const std::string two = std::string(R"({"bas":null,"color":"#bd287e","count":0,"id":")") + kOther +
                          R"(","name":"Calendar","revision":0,"tz":null})";
  EXPECT_EQ(Request("calendars"), R"({"code":0,"data":[)" + one + "}," + two + "]}");

  char tagA[DeviceCalendar_ETAG_SIZE], tagB[DeviceCalendar_ETAG_SIZE];
  const std::string a = Event("a"), b = Event("b");
  DeviceCalendar_EtagOf(a.data(), a.size(), tagA);
  DeviceCalendar_EtagOf(b.data(), b.size(), tagB);
  EXPECT_EQ(Request("files", std::string(R"({"id":")") + kId + "\"}"),
            std::string(R"({"code":0,"data":[{"etag":")") + tagA + R"(","name":"a.ics","source":"local"},{"etag":")" +
                tagB + R"(","name":"b.ics","source":"local"}]})");

  const std::string meta = R"({"code":0,"data":)" + one + ",\"created\":" + std::to_string(created) + "}}";
  // Keys sorted: "created" sorts first.
  json_t* expected = Parsed(meta);
  EXPECT_EQ(Request("meta", std::string(R"({"id":")") + kId + "\"}"), stack_test::Compact(expected));
  json_decref(expected);

  struct Case {
    std::string name;  // JSON value of "name"
    std::string answer;
  };
  const Case renames[] = {
      {"5", R"({"code":-1,"data":{"error":"name must be a string"}})"},
      {R"("")", R"({"code":-1,"data":{"error":"name must be 1-128 bytes without control characters"}})"},
      {R"("a\tb")", R"({"code":-1,"data":{"error":"name must be 1-128 bytes without control characters"}})"},
      {"\"" + std::string(129, 'n') + "\"",
       R"({"code":-1,"data":{"error":"name must be 1-128 bytes without control characters"}})"},
  };
  for (const Case& c : renames)
    EXPECT_EQ(Request("meta", std::string(R"({"id":")") + kId + R"(","name":)" + c.name + "}"), c.answer) << c.name;
  EXPECT_EQ(DataText(Request("meta", std::string(R"({"id":")") + kId + R"(","name":"Hall ✓"})"), "name"), "\"Hall ✓\"");
  EXPECT_STREQ(first->name, "Hall ✓");
  EXPECT_EQ(first->userNamed, 1);
  EXPECT_NE(vorn_test::ReadFile(std::string("calendars/") + kId + "/calendar.json").find("Hall ✓"), std::string::npos);
}

TEST_F(CalendarService, TheRegionIsShownWhenItIsASafeName)
{
  Open(kId);
  const std::string longest(DeviceCalendarService_MAX_REGION, 'a');
  const std::string tooLong = longest + "a";
  struct Case {
    const char* region;  // none: no key
    std::string tz;
  };
  const Case cases[] = {
      {"Europe/Berlin", "\"Europe/Berlin\""},
      {"Etc/GMT+1", "\"Etc/GMT+1\""},
      {"America/Argentina/Buenos_Aires", "\"America/Argentina/Buenos_Aires\""},
      {longest.c_str(), "\"" + longest + "\""},
      {tooLong.c_str(), "null"},
      {nullptr, "null"},
      {"", "null"},
      {"/etc/passwd", "null"},
      {"Europe/", "null"},
      {"Europe/../x", "null"},
      {"Europe Berlin", "null"},
      {"Europe\\Berlin", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.region ? c.region : "none");
    json_t* config = nullptr;
    ASSERT_EQ(VornCore_ReadConfig(&config), 0);
    json_t* copy = json_deep_copy(config);
    json_decref(config);
    json_object_del(copy, "timezone");
    if (c.region) json_object_set_new(copy, "timezone", json_pack("{s:s}", "region", c.region));
    ASSERT_EQ(VornCore_WriteConfig(copy), 0);
    json_t* list = Parsed(Request("calendars"));
    EXPECT_EQ(stack_test::Compact(json_object_get(json_array_get(json_object_get(list, "data"), 0), "tz")), c.tz);
    json_decref(list);
  }
}

TEST_F(CalendarService, ColoursFollowTheHueOfTheIdsFirstDigits)
{
  struct Case {
    const char* id;
    const char* color;
  };
  const Case cases[] = {
      {"4d6c7a93-155a-44b1-8d63-6881381473a6", "#bd5928"},  // h 20, sector 0
      {"4D6C7A93-155A-44B1-8D63-6881381473A6", "#bd5928"},  // either case
      {"0000aaaa-0000-4000-8000-000000000000", "#bd2828"},  // h 0
      {"003c0000-0000-4000-8000-000000000000", "#bdbd28"},  // h 60, sector 1
      {"00780000-0000-4000-8000-000000000000", "#28bd28"},  // h 120, sector 2
      {"00b40000-0000-4000-8000-000000000000", "#28bdbd"},  // h 180, sector 3
      {"00f00000-0000-4000-8000-000000000000", "#2828bd"},  // h 240, sector 4
      {"012c0000-0000-4000-8000-000000000000", "#bd28bd"},  // h 300, sector 5
      {"01670000-0000-4000-8000-000000000000", "#bd282a"},  // h 359: x 2
      {"ffff0000-0000-4000-8000-000000000000", "#bd4d28"},  // 65535 mod 360 = 15: x 37
      {"4d6c7a93155a44b18d636881381473a6", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    char color[DeviceCalendarColor_SIZE];
    DeviceCalendarColor_FromUUID(c.id, color);
    EXPECT_STREQ(color, c.color) << c.id;
  }
}

// The names of a "read" response's files and its "next".
std::string Page(const std::string& response)
{
  json_t* value = Parsed(response);
  const json_t* data = json_object_get(value, "data");
  std::string text;
  size_t i;
  const json_t* file;
  json_array_foreach(json_object_get(data, "files"), i, file)
  {
    text += json_string_value(json_object_get(file, "name"));
    text += " ";
  }
  text += "next=" + stack_test::Compact(json_object_get(data, "next"));
  json_decref(value);
  return text;
}

TEST_F(CalendarService, ReadAnswersPagesOfAtMost16384BytesOfFiles)
{
  DeviceCalendar* calendar = Open(kId);
  // Five files of 6000 bytes: two fit on a page, a third would not; a and b of 8192 bytes
  // fill a page exactly.
  std::vector<std::pair<std::string, std::string>> files;
  for (const char* key : {"c", "d", "e", "f", "g"})
    files.emplace_back(std::string(key) + ".ics", Event(key, "", 6000));
  files.emplace_back("a.ics", Event("a", "", 8192));
  files.emplace_back("b.ics", Event("b", "", 8192));
  for (const auto& [name, ics] : files)
    ASSERT_EQ(Put(kId, "put-" + name, {{name, ics}}).find(R"({"code":0,)"), 0u) << name;
  ASSERT_EQ(calendar->count, 7u);
  ASSERT_EQ(calendar->index[0].size, 8192u);

  const std::string id = std::string(R"({"id":")") + kId + "\"";
  struct Case {
    std::string body, page;
  };
  const Case cases[] = {
      {id + "}", R"(a.ics b.ics next="b.ics")"},
      {id + R"(,"after":"b.ics"})", R"(c.ics d.ics next="d.ics")"},
      {id + R"(,"after":"d.ics"})", R"(e.ics f.ics next="f.ics")"},
      {id + R"(,"after":"f.ics"})", "g.ics next=null"},
      // A name that is gone (or never was) continues with the next name in index order.
      {id + R"(,"after":"cz.ics"})", R"(d.ics e.ics next="e.ics")"},
      {id + R"(,"after":"c~20260101.ics"})", R"(d.ics e.ics next="e.ics")"},
      {id + R"(,"after":"zz.ics"})", "next=null"},
      {id + R"(,"after":null,"names":null})", R"(a.ics b.ics next="b.ics")"},
      // Only the listed names, in index order, paged the same way.
      {id + R"(,"names":["g.ics","c.ics","nothere.ics","bas-x.ics"]})", "c.ics g.ics next=null"},
      {id + R"(,"names":[]})", "next=null"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Page(Request("read", c.body)), c.page) << c.body;

  // Each file comes whole with its entity tag; the revision is the calendar's.
  json_t* value = Parsed(Request("read", id + R"(,"names":["c.ics"]})"));
  const json_t* data = json_object_get(value, "data");
  const json_t* file = json_array_get(json_object_get(data, "files"), 0);
  char etag[DeviceCalendar_ETAG_SIZE];
  DeviceCalendar_EtagOf(files[0].second.data(), files[0].second.size(), etag);
  EXPECT_EQ(json_string_value(json_object_get(file, "ics")), files[0].second);
  EXPECT_STREQ(json_string_value(json_object_get(file, "etag")), etag);
  EXPECT_EQ(json_integer_value(json_object_get(data, "revision")), 7);
  json_decref(value);

  const std::string tooMany = [] {
    std::string names = "[";
    for (int i = 0; i < 513; ++i)
      names += std::string(i ? "," : "") + "\"f" + std::to_string(i) + ".ics\"";
    return names + "]";
  }();
  const Case refusals[] = {
      {id + R"(,"names":"a.ics"})", "names must be an array of at most 512 file names"},
      {id + R"(,"names":)" + tooMany + "}", "names must be an array of at most 512 file names"},
      {id + R"(,"names":["a.ics",5]})", "invalid file name in names"},
      {id + R"(,"names":["a.txt"]})", "invalid file name in names"},
      {id + R"(,"names":["BAS-x.ics"]})", "invalid file name in names"},
      {id + R"(,"names":["../a.ics"]})", "invalid file name in names"},
      {id + R"(,"after":5})", "after must be a file name"},
      {id + ",\"after\":\"" + std::string(142, 'a') + "\"}", "after must be a file name"},
  };
  for (const Case& c : refusals)
    EXPECT_EQ(Request("read", c.body), R"({"code":-1,"data":{"error":")" + c.page + "\"}}") << c.body;
}

TEST_F(CalendarService, ReadSkipsFilesThatAreUnreadableOrNotText)
{
  const std::string dir = std::string("calendars/") + kId;
  std::filesystem::create_directories(dir);
  vorn_test::WriteFile(dir + "/a.ics", Event("a"));
  vorn_test::WriteFile(dir + "/b.ics", "BEGIN:VEVENT\r\nSUMMARY:\xff\xfe\r\nEND:VEVENT\r\n");
  vorn_test::WriteFile(dir + "/c.ics", Event("c"));
  vorn_test::WriteFile(dir + "/d.ics", Event("d"));
  DeviceCalendar* calendar = Open(kId);
  ASSERT_EQ(calendar->count, 4u);
  std::filesystem::remove(dir + "/c.ics");
  // d.ics changed on disk: its new content and tag are read, and the index follows.
  const std::string changed = Event("d", "LOCATION:Hall\r\n");
  vorn_test::WriteFile(dir + "/d.ics", changed);
  log_.clear();
  const std::string response = Request("read", std::string(R"({"id":")") + kId + "\"}");
  EXPECT_EQ(Page(response), "a.ics d.ics next=null");
  EXPECT_TRUE(log_.has(std::string("read ") + kId + "/b.ics: not UTF-8, skipped"));
  EXPECT_TRUE(log_.has(std::string("read ") + kId + "/c.ics: unreadable (-7), skipped"));
  char etag[DeviceCalendar_ETAG_SIZE];
  DeviceCalendar_EtagOf(changed.data(), changed.size(), etag);
  EXPECT_NE(response.find(etag), std::string::npos);
}

TEST_F(CalendarService, CommitAnswersEtagsAndRevisionAndItsFailuresWithTheirKeys)
{
  Open(kId);
  const std::string a = Event("a"), b = Event("b");
  char tagA[DeviceCalendar_ETAG_SIZE], tagB[DeviceCalendar_ETAG_SIZE];
  DeviceCalendar_EtagOf(a.data(), a.size(), tagA);
  DeviceCalendar_EtagOf(b.data(), b.size(), tagB);
  const std::string id = std::string(R"("id":")") + kId + "\"";
  const auto ops = [&](const std::string& txid, const std::string& list, const std::string& more = "") {
    return "{" + id + R"(,"txid":")" + txid + R"(","ops":)" + list + more + "}";
  };
  const auto put = [](const char* name, const std::string& ics, const std::string& more = "") {
    json_t* text = json_string(ics.c_str());
    const std::string quoted = stack_test::Compact(text);
    json_decref(text);
    return std::string(R"({"op":"put","name":")") + name + R"(","ics":)" + quoted + more + "}";
  };

  // Put a and b, then remove b again in the same commit: only a's tag is answered.
  EXPECT_EQ(Request("commit",
                    ops("t1", "[" + put("a.ics", a) + "," + put("b.ics", b) + R"(,{"op":"remove","name":"b.ics"}])")),
            std::string(R"({"code":0,"data":{"etags":{"a.ics":")") + tagA + R"("},"revision":1,"txid":"t1"}})");
  // The same txid again: the same answer's revision, nothing applied.
  EXPECT_EQ(DataText(Request("commit", ops("t1", "[" + put("b.ics", b) + "]")), "revision"), "1");
  EXPECT_EQ(Request("files", "{" + id + "}").find("b.ics"), std::string::npos);
  EXPECT_EQ(Request("commit", ops("t2", "[" + put("b.ics", b, R"(,"ifMatch":null)") + "]", R"(,"ifRevision":1)")),
            std::string(R"({"code":0,"data":{"etags":{"b.ics":")") + tagB + R"("},"revision":2,"txid":"t2"}})");

  struct Case {
    std::string body, answer;
  };
  const std::string wrongUid = Event("zz");
  const Case cases[] = {
      // The service's own checks of the request.
      {"{" + id + R"(,"txid":"t3"})", R"({"code":-1,"data":{"error":"ops must be a non-empty array"}})"},
      {ops("t3", "[]"), R"({"code":-1,"data":{"error":"ops must be a non-empty array"}})"},
      {ops("t3", "{}"), R"({"code":-1,"data":{"error":"ops must be a non-empty array"}})"},
      {ops("t3", "[" + put("c.ics", a) + "]", R"(,"ifRevision":-1)"),
       R"({"code":-1,"data":{"error":"ifRevision must be a non-negative integer"}})"},
      {ops("t3", "[" + put("c.ics", a) + "]", R"(,"ifRevision":"2")"),
       R"({"code":-1,"data":{"error":"ifRevision must be a non-negative integer"}})"},
      {ops("t3", "[" + put("c.ics", a) + ",7]"),
       R"({"code":-1,"data":{"error":"an operation must be an object","index":1}})"},
      {ops("t3", R"([{"op":"move","name":"a.ics"}])"),
       R"({"code":-1,"data":{"error":"op must be put or remove","index":0}})"},
      {ops("t3", R"([{"name":"a.ics"}])"), R"({"code":-1,"data":{"error":"op must be put or remove","index":0}})"},
      {ops("t3", R"([{"op":"remove"}])"), R"({"code":-1,"data":{"error":"name required","index":0}})"},
      {ops("t3", R"([{"op":"remove","name":"a.ics","ifMatch":"01234567-0123456789ab"}])"),
       R"({"code":-1,"data":{"error":"ifMatch must be an etag","index":0}})"},
      {ops("t3", R"([{"op":"remove","name":"a.ics","ifMatch":7}])"),
       R"({"code":-1,"data":{"error":"ifMatch must be an etag","index":0}})"},
      {ops("t3", R"([{"op":"put","name":"a.ics"}])"), R"({"code":-1,"data":{"error":"ics required","index":0}})"},
      // The commit's refusals: the operation's index and name, the tags and revision of -409.
      {ops("t3", "[" + put("c.ics", Event("c")) + "," + put("a.ics", wrongUid) + "]"),
       R"({"code":-1,"data":{"error":"the UID does not match the file name","index":1,"name":"a.ics"}})"},
      {ops("t3", "[" + put("bas-x.ics", Event("bas-x")) + "]"),
       R"({"code":-8,"data":{"error":"bas- names are reserved for the booking system","index":0,"name":"bas-x.ics"}})"},
      {ops("t3", "[" + put("a.ics", a, R"(,"ifMatch":"00000000-1")") + "]"),
       std::string(R"j({"code":-409,"data":{"error":"the file has changed (ifMatch)","etag":")j") + tagA +
           R"(","index":0,"name":"a.ics"}})"},
      {ops("t3", R"([{"op":"remove","name":"q.ics","ifMatch":"00000000-1"}])"),
       R"j({"code":-409,"data":{"error":"the file does not exist (ifMatch)","etag":null,"index":0,"name":"q.ics"}})j"},
      {ops("t3", "[" + put("c.ics", Event("c")) + "]", R"(,"ifRevision":1)"),
       R"j({"code":-409,"data":{"error":"the calendar has changed (ifRevision)","index":-1,"revision":2}})j"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Request("commit", c.body), c.answer) << c.body;
  EXPECT_TRUE(
      log_.has(std::string("commit ") + kId + "/t3 refused: -1 the UID does not match the file name (operation 1)"));

  std::string many = "[";
  for (int i = 0; i < 513; ++i)
    many += std::string(i ? "," : "") + R"({"op":"remove","name":"a.ics"})";
  EXPECT_EQ(Request("commit", ops("t3", many + "]")), R"({"code":-6,"data":{"error":"more than 512 operations"}})");
  // Nothing of the refused commits was applied.
  EXPECT_EQ(DataText(Request("meta", "{" + id + "}"), "count"), "2");
  EXPECT_EQ(DataText(Request("meta", "{" + id + "}"), "revision"), "2");
}

TEST_F(CalendarService, TxAnswersCommittedOrUnknownAndUnknownTxidsStayRefused)
{
  DeviceCalendar* calendar = Open(kId);
  const std::string id = std::string(R"("id":")") + kId + "\"";
  ASSERT_EQ(Put(kId, "done", {{"a.ics", Event("a")}}).find(R"({"code":0,)"), 0u);
  EXPECT_EQ(Request("tx", "{" + id + R"(,"txid":"done"})"), R"({"code":0,"data":{"revision":1,"state":"committed"}})");
  EXPECT_EQ(Request("tx", "{" + id + R"(,"txid":"late"})"), R"({"code":0,"data":{"state":"unknown"}})");
  const std::string refused = R"({"code":-10,"data":{"error":"txid was declared unknown","index":-1}})";
  EXPECT_EQ(Put(kId, "late", {{"b.ics", Event("b")}}), refused);

  // Closed and opened again, the calendar still refuses the txid.
  ASSERT_EQ(DeviceCalendarService_Close(calendar), 0);
  EXPECT_EQ(Request("tx", "{" + id + R"(,"txid":"late"})"), R"({"code":-2,"data":{"error":"calendar not found"}})");
  calendar = Open(kId);
  EXPECT_EQ(Put(kId, "late", {{"b.ics", Event("b")}}), refused);

  // Sixteen other calendars with declared-unknown txids closed meanwhile push its set out.
  ASSERT_EQ(DeviceCalendarService_Close(calendar), 0);
  log_.clear();
  for (int i = 0; i < DeviceCalendarService_MAX_PARKED; ++i) {
    char other[37];
    std::snprintf(other, sizeof other, "0b1d2c3e-0000-4000-8000-%012d", i);
    DeviceCalendar* c = Open(other);
    ASSERT_EQ(DeviceCalendar_QueryTx(c, "gone", nullptr), -2);
    ASSERT_EQ(DeviceCalendarService_Close(c), 0);
  }
  EXPECT_EQ(log_.count("are forgotten (the oldest parked)"), 1);
  EXPECT_TRUE(log_.has(std::string("0b1d2c3e-0000-4000-8000-000000000015: the txids declared unknown of calendar ") +
                       kId + " are forgotten (the oldest parked)"));
  Open(kId);
  EXPECT_EQ(DataText(Put(kId, "late", {{"b.ics", Event("b")}}), "revision"), "2");
  // The others' sets are still parked.
  DeviceCalendar* last = Open("0b1d2c3e-0000-4000-8000-000000000015");
  EXPECT_EQ(DeviceCalendar_IsBurnedTx(last, "gone"), 1);
}

TEST_F(CalendarService, SixteenCalendarsAreOpenAtMostAndFoundWithoutRegardToCase)
{
  std::vector<DeviceCalendar*> open;
  for (int i = 0; i < DeviceCalendarService_MAX_OPEN; ++i) {
    char id[37];
    std::snprintf(id, sizeof id, "0B1D2C3E-0000-4000-8000-%012d", i);
    open.push_back(Open(id));
    ASSERT_NE(open.back(), nullptr);
    EXPECT_EQ(std::string(open.back()->id).substr(0, 8), "0b1d2c3e");
  }
  DeviceCalendar* found = nullptr;
  EXPECT_EQ(DeviceCalendarService_Open("0b1d2c3e-0000-4000-8000-000000000003", nullptr, &found), 0);
  EXPECT_EQ(found, open[3]);
  EXPECT_EQ(DeviceCalendarService_Find("0B1D2C3E-0000-4000-8000-000000000003"), open[3]);
  log_.clear();
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(DeviceCalendarService_Open(kId, nullptr, &found), DeviceCalendarService_TOO_MANY);
  EXPECT_EQ(log_.count("more than 16 calendars: "), 1);
  EXPECT_TRUE(log_.has(std::string("more than 16 calendars: ") + kId + " not opened"));
  EXPECT_EQ(DeviceCalendarService_Find(kId), nullptr);

  // A close makes room, in the order of opening, and re-arms the warning.
  ASSERT_EQ(DeviceCalendarService_Close(open[0]), 0);
  EXPECT_EQ(DeviceCalendarService_Close(open[0]), -1);
  ASSERT_EQ(DeviceCalendarService_Open(kId, nullptr, &found), 0);
  EXPECT_EQ(g_DeviceCalendar->open[0], open[1]);
  EXPECT_EQ(g_DeviceCalendar->open[15], found);
  EXPECT_EQ(DeviceCalendarService_Open(kOther, nullptr, &found), DeviceCalendarService_TOO_MANY);
  EXPECT_EQ(log_.count("more than 16 calendars: "), 2);

  const struct {
    const char* id;
    bool out;
    int result;
  } refusals[] = {{"not-a-uuid", true, -1}, {nullptr, true, -1}, {kId, false, -1}};
  for (const auto& r : refusals)
    EXPECT_EQ(DeviceCalendarService_Open(r.id, nullptr, r.out ? &found : nullptr), r.result);
}

TEST_F(CalendarService, StartFinishesInterruptedCommitsAndDisposeClosesEverything)
{
  // A commit cut after its journal was placed, beside a calendar without a journal and a
  // folder that is no calendar.
  DeviceCalendar* calendar = nullptr;
  ASSERT_EQ(DeviceCalendar_Open(kId, "Room", 1000, &calendar), 0);
  char* meta = DeviceCalendar_MetaText(calendar, 1, "cut", nullptr);
  ASSERT_NE(meta, nullptr);
  const std::string dir = calendar->dir;
  DeviceCalendar_Dispose(calendar);
  vorn_test::WriteFile(dir + "/.tcal", meta);
  wFree(meta);
  vorn_test::WriteFile(dir + "/.t0", Event("a"));
  vorn_test::WriteFile(
      dir + "/.journal",
      R"({"txid":"cut","revision":1,"renames":[[".t0","a.ics"],[".tcal","calendar.json"]],"removes":[]})");
  Open(kOther);
  vorn_test::WriteFile(std::string("calendars/") + kOther + "/.t0", "left over");
  std::filesystem::create_directories("calendars/not-a-calendar");
  vorn_test::WriteFile("calendars/not-a-calendar/.journal", "{}");

  DeviceCalendarService_Dispose();
  EXPECT_EQ(g_DeviceCalendar, nullptr);
  EXPECT_EQ(DeviceCalendarService_Find(kOther), nullptr);
  DeviceCalendar* none = nullptr;
  EXPECT_EQ(DeviceCalendarService_Open(kOther, nullptr, &none), DeviceCalendarService_BAD_ARGUMENT);
  log_.clear();
  ASSERT_EQ(DeviceCalendarService_Initialize(), 0);
  EXPECT_EQ(DeviceCalendarService_Initialize(), 1);
  EXPECT_TRUE(log_.has(std::string("calendar ") + kId + ": interrupted commit finished (0)"));
  EXPECT_EQ(log_.count("interrupted commit finished"), 1);
  EXPECT_FALSE(vorn_test::Exists(dir + "/.journal"));
  EXPECT_EQ(vorn_test::ReadFile(dir + "/a.ics"), Event("a"));
  // Folders without a journal wait for their next open.
  EXPECT_TRUE(vorn_test::Exists(std::string("calendars/") + kOther + "/.t0"));
  EXPECT_TRUE(vorn_test::Exists("calendars/not-a-calendar/.journal"));

  app_ = Client(Uuid(DeviceCalendarService_UUID), true);
  Open(kId);
  const std::string id = std::string(R"({"id":")") + kId + "\"";
  EXPECT_EQ(Request("tx", id + R"(,"txid":"cut"})"), R"({"code":0,"data":{"revision":1,"state":"committed"}})");
  EXPECT_EQ(Page(Request("read", id + "}")), "a.ics next=null");
}

TEST_F(CalendarService, AConfigurationThatIsNotAnObjectIsReset)
{
  Service* service = g_DeviceCalendar->service;
  log_.clear();
  EXPECT_EQ(Service_SetConfig(service, json_string("x")), 1);
  EXPECT_TRUE(log_.has("config: \"app\" is not an object, reset"));
  EXPECT_EQ(Request("read_config"), R"({"code":0,"data":{}})");
  EXPECT_EQ(Request("write_config", R"({"zone":1})"), R"({"code":0,"data":{"zone":1}})");
}

TEST_F(CalendarService, WithoutMemoryForTheParkedTableTheTxidsAreForgotten)
{
  DeviceCalendar* calendar = Open(kId);
  ASSERT_EQ(DeviceCalendar_QueryTx(calendar, "late", nullptr), -2);
  g_WAllocator_FailHook = [](size_t size) {
    return size == sizeof(DeviceCalendarParked) * DeviceCalendarService_MAX_PARKED;
  };
  log_.clear();
  EXPECT_EQ(DeviceCalendarService_Close(calendar), 0);
  g_WAllocator_FailHook = nullptr;
  EXPECT_TRUE(log_.has(std::string(kId) + ": out of memory, its txids declared unknown are forgotten"));
  EXPECT_EQ(g_DeviceCalendar->parked, nullptr);
  EXPECT_EQ(DeviceCalendar_IsBurnedTx(Open(kId), "late"), 0);
}

TEST_F(CalendarService, AFailedRegistrationFreesTheRecord)
{
  DeviceCalendarService_Dispose();
  Services_DisposeGlobal();
  log_.clear();
  EXPECT_EQ(DeviceCalendarService_Initialize(), -2);
  EXPECT_EQ(g_DeviceCalendar, nullptr);
  EXPECT_TRUE(log_.has("Services_Register failed: -1"));
  ASSERT_EQ(Services_InitializeGlobal(), 0);
}

// A booking engine's hooks as the tests fill them.
struct Engine {
  static inline std::string providers;  // JSON array text
  static inline int syncResult = 0;
  static inline std::vector<std::string> synced;
  static json_t* Providers() { return json_loads(providers.c_str(), 0, nullptr); }
  static int Sync(DeviceCalendar* calendar, uint64_t, int)
  {
    synced.emplace_back(calendar->id);
    return syncResult;
  }
  static uint64_t Timeout() { return 900000; }
};

class CalendarServiceBooking : public CalendarService {
protected:
  void TearDown() override
  {
    g_DeviceCalendarService_ProvidersHook = nullptr;
    g_DeviceCalendar_SyncHook = nullptr;
    g_DeviceCalendarService_OnlineTimeoutHook = nullptr;
    Engine::synced.clear();
    CalendarService::TearDown();
  }
};

TEST_F(CalendarServiceBooking, WithoutTheBookingEngineConnectAndSyncAnswerMinus5)
{
  DeviceCalendar* calendar = Open(kId);
  const std::string id = std::string(R"("id":")") + kId + "\"";
  const std::string connect =
      "{" + id + R"(,"provider":"p1","customer":")" + kOther + R"(","resources":[")" + kOther + R"("]})";
  EXPECT_EQ(Request("connect", connect), R"({"code":-5,"data":{"error":"no booking system engine is running"}})");
  EXPECT_EQ(Request("sync"), R"({"code":-5,"data":{"error":"no booking system engine is running"}})");
  EXPECT_EQ(Request("sync", R"({"id":null})"), R"({"code":-5,"data":{"error":"no booking system engine is running"}})");
  EXPECT_EQ(Request("sync", "{" + id + "}"),
            R"({"code":-9,"data":{"error":"the calendar is not connected to a booking system"}})");
  EXPECT_EQ(Request("providers"), R"({"code":0,"data":[]})");
  EXPECT_EQ(calendar->bas, nullptr);
  EXPECT_EQ(calendar->onlineTimeout, 0u);
}

TEST_F(CalendarServiceBooking, ConnectValidatesInOrderAndSyncCountsTheCalendarsAsked)
{
  Engine::providers = R"([{"id":"p1","name":"One","url":"https://one.example","extra":1},)"
                      R"({"id":"p2","name":"Two"},{"id":7,"name":"x","url":"y"},{"id":"p3","name":"Three","url":"u"}])";
  g_DeviceCalendarService_ProvidersHook = Engine::Providers;
  g_DeviceCalendar_SyncHook = Engine::Sync;
  g_DeviceCalendarService_OnlineTimeoutHook = Engine::Timeout;
  DeviceCalendar* calendar = Open(kId);
  EXPECT_EQ(calendar->onlineTimeout, 900000u);
  EXPECT_EQ(Request("providers"), R"({"code":0,"data":[{"id":"p1","name":"One","url":"https://one.example"},)"
                                  R"({"id":"p3","name":"Three","url":"u"}]})");

  const std::string id = std::string(R"("id":")") + kId + "\"";
  const std::string r1 = "5e5e0000-0000-4000-8000-000000000001", r2 = "5e5e0000-0000-4000-8000-000000000002";
  const auto body = [&](const std::string& provider, const std::string& customer, const std::string& resources,
                        const std::string& days = "") {
    return "{" + id + R"(,"provider":)" + provider + R"(,"customer":)" + customer + R"(,"resources":)" + resources +
           days + "}";
  };
  const std::string customer = std::string("\"") + kOther + "\"";
  const std::string resources = "[\"" + r1 + "\",\"" + r2 + "\"]";
  std::string seventeen = "[";
  for (int i = 0; i < 17; ++i) {
    char r[40];
    std::snprintf(r, sizeof r, "\"5e5e0000-0000-4000-8000-%012d\"", i);
    seventeen += std::string(i ? "," : "") + r;
  }
  seventeen += "]";
  struct Case {
    std::string body;
    int code;
    const char* error;
  };
  const Case cases[] = {
      {body("5", customer, resources), -1, "provider must be a provider id"},
      {body(R"("p 1")", customer, resources), -1, "provider must be a provider id"},
      {body(R"("p4")", customer, resources), -1, "unknown provider"},
      {body(R"("P1")", customer, resources), -1, "unknown provider"},
      {body(R"("p1")", R"("c")", resources), -1, "customer must be a uuid"},
      {body(R"("p1")", customer, "[]"), -1, "resources must be a non-empty array of uuids"},
      {body(R"("p1")", customer, "\"" + r1 + "\""), -1, "resources must be a non-empty array of uuids"},
      {body(R"("p1")", customer, seventeen), -6, "more than 16 resources"},
      {body(R"("p1")", customer, "[\"" + r1 + "\",3]"), -1, "resources must be a non-empty array of uuids"},
      {body(R"("p1")", customer, "[\"" + r1 + "\",\"5E5E0000-0000-4000-8000-000000000001\"]"), -1,
       "a resource is listed twice"},
      {body(R"("p1")", customer, resources, R"(,"daysAhead":0)"), -1, "daysAhead must be an integer 1-365"},
      {body(R"("p1")", customer, resources, R"(,"daysAhead":366)"), -1, "daysAhead must be an integer 1-365"},
      {body(R"("p1")", customer, resources, R"(,"daysAhead":7.5)"), -1, "daysAhead must be an integer 1-365"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Request("connect", c.body),
              R"({"code":)" + std::to_string(c.code) + R"(,"data":{"error":")" + c.error + "\"}}")
        << c.body;
  EXPECT_EQ(calendar->bas, nullptr);
  EXPECT_TRUE(Engine::synced.empty());

  // Connected: the booking JSON, and an early sync was asked for.
  json_t* reply = Parsed(Request("connect", body(R"("p1")", customer, resources, R"(,"daysAhead":30)")));
  EXPECT_EQ(json_integer_value(json_object_get(reply, "code")), 0);
  EXPECT_EQ(stack_test::Compact(json_object_get(json_object_get(reply, "data"), "bas")),
            std::string(R"({"customer":")") + kOther + R"(","daysAhead":30,"lastError":"","lastStatus":0,)" +
                R"("online":false,"provider":"p1","resources":[")" + r1 + "\",\"" + r2 + R"("],"synced":0})");
  EXPECT_NE(json_object_get(json_object_get(reply, "data"), "created"), nullptr);
  json_decref(reply);
  EXPECT_EQ(Engine::synced, std::vector<std::string>{kId});
  EXPECT_NE(calendar->bas, nullptr);

  // "sync": one calendar, or every connected one.
  Open(kOther);
  const char* third = "0b1d2c3e-0000-4000-8000-0000000000c3";
  DeviceCalendarBasConnection connection{};
  ASSERT_EQ(DeviceCalendar_GetBas(calendar, &connection), 0);
  ASSERT_EQ(DeviceCalendar_SetBas(Open(third), &connection), 0);
  Engine::synced.clear();
  Engine::syncResult = 1;
  EXPECT_EQ(Request("sync", "{" + id + "}"), R"({"code":0,"data":{"inFlight":1,"queued":0}})");
  Engine::syncResult = 0;
  EXPECT_EQ(Request("sync", "{" + id + "}"), R"({"code":0,"data":{"inFlight":0,"queued":1}})");
  Engine::syncResult = -1;
  EXPECT_EQ(Request("sync", "{" + id + "}"), R"({"code":0,"data":{"inFlight":0,"queued":0}})");
  Engine::syncResult = 0;
  Engine::synced.clear();
  EXPECT_EQ(Request("sync"), R"({"code":0,"data":{"inFlight":0,"queued":2}})");
  EXPECT_EQ(Engine::synced, (std::vector<std::string>{kId, third}));
  EXPECT_EQ(Request("sync", std::string(R"({"id":")") + kOther + "\"}"),
            R"({"code":-9,"data":{"error":"the calendar is not connected to a booking system"}})");

  // Disconnected: "bas" is null again and the connection is gone from "calendar.json".
  EXPECT_EQ(DataText(Request("disconnect", "{" + id + "}"), "bas"), "null");
  EXPECT_EQ(calendar->bas, nullptr);
  EXPECT_NE(vorn_test::ReadFile(std::string("calendars/") + kId + "/calendar.json").find("\"bas\": null"),
            std::string::npos);
}

TEST_F(CalendarServiceBooking, AnInvalidStoredConnectionIsShownEmptyWithItsError)
{
  DeviceCalendar* calendar = Open(kId);
  calendar->bas = json_pack("{s:s}", "provider", "p 1");
  EXPECT_EQ(DataText(Request("meta", std::string(R"({"id":")") + kId + "\"}"), "bas"),
            R"({"customer":"","daysAhead":0,"lastError":"invalid connection in calendar.json","lastStatus":0,)"
            R"("online":false,"provider":"","resources":[],"synced":0})");
  DeviceCalendar_SetBasStatus(calendar, -6, "the provider is not configured");
  EXPECT_NE(DataText(Request("meta", std::string(R"({"id":")") + kId + "\"}"), "bas")
                .find(R"("lastError":"the provider is not configured","lastStatus":-6)"),
            std::string::npos);
}

TEST_F(CalendarServiceBooking, AJournalThatCannotBeFinishedFailsEveryChangeWithItsText)
{
  g_DeviceCalendarService_ProvidersHook = [] { return json_pack("[{s:s}]", "id", "p1"); };
  DeviceCalendar* calendar = Open(kId);
  ASSERT_EQ(Put(kId, "t1", {{"a.ics", Event("a")}}).find(R"({"code":0,)"), 0u);
  // Another writer's journal whose rename meets a folder: it cannot be applied.
  const std::string dir = calendar->dir;
  vorn_test::WriteFile(dir + "/.t0", Event("x"));
  vorn_test::WriteFile(dir + "/x.ics/inside", "");
  vorn_test::WriteFile(dir + "/.journal", R"({"txid":null,"revision":9,"renames":[[".t0","x.ics"]],"removes":[]})");

  const std::string id = std::string(R"("id":")") + kId + "\"";
  const std::string r1 = "5e5e0000-0000-4000-8000-000000000001";
  struct Case {
    const char* method;
    std::string body, answer;
  };
  const Case cases[] = {
      {"read", "{" + id + "}", R"({"code":-7,"data":{"error":"an earlier commit could not be finished on disk"}})"},
      {"tx", "{" + id + R"(,"txid":"t2"})",
       R"({"code":-7,"data":{"error":"an earlier commit could not be finished on disk"}})"},
      {"commit", "{" + id + R"(,"txid":"t2","ops":[{"op":"remove","name":"a.ics"}]})",
       R"({"code":-7,"data":{"error":"an earlier commit could not be finished on disk; nothing was changed","index":-1}})"},
      {"meta", "{" + id + R"(,"name":"Hall"})", R"({"code":-7,"data":{"error":"the name could not be stored"}})"},
      {"connect", "{" + id + R"(,"provider":"p1","customer":")" + r1 + R"(","resources":[")" + r1 + R"("]})",
       R"({"code":-7,"data":{"error":"the connection could not be stored; nothing was changed"}})"},
      {"disconnect", "{" + id + "}",
       R"({"code":-7,"data":{"error":"the connection could not be removed; nothing was changed"}})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Request(c.method, c.body), c.answer) << c.method;
  // The txid asked about was not declared unknown, and nothing changed.
  EXPECT_EQ(DeviceCalendar_IsBurnedTx(calendar, "t2"), 0);
  EXPECT_EQ(calendar->revision, 1u);

  // Once the folder is out of the way the journal is finished and the calendar reloaded.
  std::filesystem::remove_all(dir + "/x.ics");
  EXPECT_EQ(Page(Request("read", "{" + id + "}")), "a.ics x.ics next=null");
}

}  // namespace
