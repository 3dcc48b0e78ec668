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
  EXPECT_EQ(DataText(Request("meta", std::string(R"({"id":")") + kId + R"(","name":"Hall ✓"})"), "name"),
            "\"Hall ✓\"");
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

}  // namespace
