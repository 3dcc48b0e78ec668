// The "Calendar" service inside the controller program: a forked child runs
// VornController_Init and the main loop as the console mode does, against the stand-in router
// and key server, and opens a calendar once the service exists (apps reach only open
// calendars). The app client commits a weekly series with an override and further events
// through the router, reads them back page by page, repeats a commit with the same txid, also
// after the program was restarted, and asks about a txid nobody committed.
#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ForkedController.h"
#include "Libs/DeviceCalendar/DeviceCalendarService.h"

namespace {

constexpr const char* kCalendar = "c0ffee00-0000-4000-8000-000000000001";

std::string Event(const std::string& uid, const std::string& lines, size_t pad = 0)
{
  std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
                     "\r\nDTSTAMP:20260101T000000Z\r\n" + lines;
  while (text.size() + 60 < pad)
    text += "X-PAD:" + std::string(48, 'p') + "\r\n";
  return text + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// Opens the calendar once the service exists; the result goes to "opened".
void OpenOnceRunning()
{
  static bool opened = false;
  if (opened || !g_DeviceCalendar) return;
  DeviceCalendar* calendar = nullptr;
  vorn_test::WriteFile("opened", std::to_string(DeviceCalendarService_Open(kCalendar, "Hall", &calendar)));
  opened = true;
}

class CalendarController : public vorn_test::ForkedController {
protected:
  void SetUp() override
  {
    ForkedController::SetUp();
    Start();
  }

  void Start()
  {
    std::remove("opened");
    StartController(OpenOnceRunning);
    ASSERT_TRUE(vorn_test::WaitUntil([] { return vorn_test::ReadFile("opened") == "0"; }, 30000)) << Log();
  }

  // One request of the app client on the service's session: code and data (new reference).
  std::pair<int, json_t*> Request(const std::string& method, json_t* body)
  {
    char* text = json_dumps(body, JSON_COMPACT);
    json_decref(body);
    auto reply = App(DeviceCalendarService_UUID, method, text);
    std::free(text);
    return reply;
  }

  // A commit's code and revision (-1 without one).
  std::pair<int, json_int_t> Commit(const char* txid, json_t* ops)
  {
    auto [code, data] = Request("commit", json_pack("{s:s,s:s,s:o}", "id", kCalendar, "txid", txid, "ops", ops));
    const json_t* revision = json_object_get(data, "revision");
    const json_int_t value = json_is_integer(revision) ? json_integer_value(revision) : -1;
    json_decref(data);
    return {code, value};
  }
};

TEST_F(CalendarController, AppsCommitAndReadThroughTheRouterAndRepeatedTxidsKeepTheirRevision)
{
  const std::string series =
      Event("weekly",
            "DTSTART:20260105T080000Z\r\nDTEND:20260105T100000Z\r\nRRULE:FREQ=WEEKLY;BYDAY=MO\r\n"
            "SUMMARY:Choir\r\n");
  const std::string override =
      Event("weekly",
            "RECURRENCE-ID:20260112T080000Z\r\nDTSTART:20260112T090000Z\r\nDTEND:20260112T110000Z\r\nSUMMARY:Late\r\n");
  json_t* ops = json_array();
  json_array_append_new(ops, json_pack("{s:s,s:s,s:s}", "op", "put", "name", "weekly.ics", "ics", series.c_str()));
  json_array_append_new(
      ops, json_pack("{s:s,s:s,s:s}", "op", "put", "name", "weekly~20260112T080000Z.ics", "ics", override.c_str()));
  std::vector<std::string> names = {"weekly.ics", "weekly~20260112T080000Z.ics"};
  // Three more events of about 7000 bytes: more than one page.
  for (const char* key : {"a", "b", "c"}) {
    const std::string ics = Event(key, "DTSTART:20260106T080000Z\r\nDTEND:20260106T090000Z\r\n", 7000);
    json_array_append_new(
        ops, json_pack("{s:s,s:s,s:s}", "op", "put", "name", (std::string(key) + ".ics").c_str(), "ics", ics.c_str()));
  }
  names.insert(names.begin(), {"a.ics", "b.ics", "c.ics"});
  auto [code, revision] = Commit("tx-1", json_deep_copy(ops));
  ASSERT_EQ(code, 0) << Log();
  EXPECT_EQ(revision, 1);

  // Read back page by page.
  std::vector<std::string> read;
  std::string contents;
  json_t* after = json_null();
  int pages = 0;
  for (; pages < 10; ++pages) {
    auto [readCode, data] = Request("read", json_pack("{s:s,s:o}", "id", kCalendar, "after", after));
    ASSERT_EQ(readCode, 0) << Log();
    size_t i;
    json_t* file;
    json_array_foreach(json_object_get(data, "files"), i, file)
    {
      read.emplace_back(json_string_value(json_object_get(file, "name")));
      contents += json_string_value(json_object_get(file, "ics"));
    }
    after = json_incref(json_object_get(data, "next"));
    json_decref(data);
    if (json_is_null(after)) break;
  }
  json_decref(after);
  EXPECT_EQ(read, names);
  EXPECT_EQ(pages, 1);  // two pages: the third file does not fit beside two of 7000 bytes
  EXPECT_NE(contents.find("SUMMARY:Late"), std::string::npos);

  // The same txid again changes nothing and answers the first revision.
  EXPECT_EQ(Commit("tx-1", json_deep_copy(ops)), std::make_pair(0, json_int_t(1)));

  // After a restart the txid ring comes back from "calendar.json".
  StopController();
  Start();
  EXPECT_EQ(Commit("tx-1", json_deep_copy(ops)), std::make_pair(0, json_int_t(1))) << Log();
  auto [txCode, tx] = Request("tx", json_pack("{s:s,s:s}", "id", kCalendar, "txid", "tx-never"));
  EXPECT_EQ(txCode, 0);
  EXPECT_EQ(std::string(json_string_value(json_object_get(tx, "state"))), "unknown");
  json_decref(tx);
  EXPECT_EQ(Commit("tx-never", ops).first, -10);
  auto [metaCode, meta] = Request("meta", json_pack("{s:s}", "id", kCalendar));
  EXPECT_EQ(metaCode, 0);
  EXPECT_EQ(json_integer_value(json_object_get(meta, "revision")), 1);
  EXPECT_EQ(json_integer_value(json_object_get(meta, "count")), 5);
  EXPECT_STREQ(json_string_value(json_object_get(meta, "name")), "Hall");
  json_decref(meta);
}

}  // namespace
