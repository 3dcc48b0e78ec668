// The "Calendar" service inside the controller program: a forked child runs
// VornController_Init and the main loop as the console mode does, against the stand-in router
// and key server, and opens a calendar once the service exists (apps reach only open
// calendars). The app client commits a weekly series with an override and further events
// through the router, reads them back page by page, repeats a commit with the same txid, also
// after the program was restarted, and asks about a txid nobody committed.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdio>
#include <string>
#include <vector>

#include "AppReply.h"
#include "CloudStandIns.h"
#include "Libs/Args.h"
#include "Libs/DeviceCalendar/DeviceCalendarService.h"
#include "TestSupport.h"
#include "VornController.h"
#include "core/VornCore.h"

namespace {

using vorn_test::ChildProcess;

// The MAC of "lo" is all zero: the device id of the controller.
constexpr const char* kDevice = "a3d1e733-0000-0000-0000-000000000000";
constexpr const char* kCalendar = "c0ffee00-0000-4000-8000-000000000001";

std::string Event(const std::string& uid, const std::string& lines, size_t pad = 0)
{
  std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
                     "\r\nDTSTAMP:20260101T000000Z\r\n" + lines;
  while (text.size() + 60 < pad)
    text += "X-PAD:" + std::string(48, 'p') + "\r\n";
  return text + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// The child: the controller's console loop; the calendar's open result goes to "opened".
[[noreturn]] void RunController(uint16_t port)
{
  std::freopen("controller.out", "a", stdout);
  std::freopen("controller.out", "a", stderr);
  const std::string portArg = "rp-router-port=" + std::to_string(port);
  const char* argv[] = {"VornController", "rp-router=127.0.0.1", portArg.c_str(), "mac-interface=lo"};
  Args_Init(4, const_cast<char**>(argv));
  VornController_Init();
  bool opened = false;
  for (;;) {
    VornCore_Work();
    if (!opened && g_DeviceCalendar) {
      DeviceCalendar* calendar = nullptr;
      vorn_test::WriteFile("opened", std::to_string(DeviceCalendarService_Open(kCalendar, "Hall", &calendar)));
      opened = true;
    }
  }
}

class CalendarController : public ::testing::Test {
protected:
  vorn_test::TempRoot root_;
  cloud_test::CloudStandIns standIns_{root_.base()};
  pid_t controller_ = -1;
  std::string network_;

  void SetUp() override
  {
    ASSERT_TRUE(standIns_.MakeMaster({root_.root()}));
    ASSERT_TRUE(standIns_.StartRouter());
    ASSERT_TRUE(standIns_.StartServer()) << standIns_.server.Output();
    StartController();
  }
  void TearDown() override
  {
    StopController();
    standIns_.server.Stop();
    standIns_.router.Stop();
  }

  void StartController()
  {
    std::remove("opened");
    std::fflush(nullptr);
    controller_ = fork();
    if (controller_ == 0) RunController(standIns_.port);
    ASSERT_GT(controller_, 0);
    ASSERT_TRUE(vorn_test::WaitUntil([this] { return ReadNetwork(); }, 20000)) << Log();
    ASSERT_TRUE(vorn_test::WaitUntil([] { return vorn_test::ReadFile("opened") == "0"; }, 30000)) << Log();
  }
  void StopController()
  {
    if (controller_ > 0) {
      kill(controller_, SIGKILL);
      waitpid(controller_, nullptr, 0);
      controller_ = -1;
    }
  }

  static std::string Log() { return vorn_test::ReadFile("controller.out"); }

  bool ReadNetwork()
  {
    json_t* config = json_load_file("config.json", 0, nullptr);
    const char* text = json_string_value(json_object_get(config, "network"));
    if (text && std::string(text).size() == 42) network_ = std::string(text).substr(5, 36);
    json_decref(config);
    return !network_.empty();
  }

  // One request of the app client on the service's session: code and data (new reference).
  std::pair<int, json_t*> Request(const std::string& method, json_t* body)
  {
    char* text = json_dumps(body, JSON_COMPACT);
    json_decref(body);
    ChildProcess app;
    EXPECT_TRUE(app.Start({vorn_test::BinaryPath("sim/vorn-app"), "--router",
                           "127.0.0.1:" + std::to_string(standIns_.port), "--device", kDevice, "--network", network_,
                           "--session", DeviceCalendarService_UUID, "--keys", root_.base() + "/app", "--master",
                           standIns_.masterPublic, "--timeout", "40", method, text}));
    std::free(text);
    const int status = app.Wait();
    app.Poll();
    return vorn_test::AppReply(status, app.Output());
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
      Event("weekly", "DTSTART:20260105T080000Z\r\nDTEND:20260105T100000Z\r\nRRULE:FREQ=WEEKLY;BYDAY=MO\r\n"
                      "SUMMARY:Choir\r\n");
  const std::string override = Event(
      "weekly", "RECURRENCE-ID:20260112T080000Z\r\nDTSTART:20260112T090000Z\r\nDTEND:20260112T110000Z\r\nSUMMARY:Late\r\n");
  json_t* ops = json_array();
  json_array_append_new(ops, json_pack("{s:s,s:s,s:s}", "op", "put", "name", "weekly.ics", "ics", series.c_str()));
  json_array_append_new(
      ops, json_pack("{s:s,s:s,s:s}", "op", "put", "name", "weekly~20260112T080000Z.ics", "ics", override.c_str()));
  std::vector<std::string> names = {"weekly.ics", "weekly~20260112T080000Z.ics"};
  // Three more events of about 7000 bytes: more than one page.
  for (const char* key : {"a", "b", "c"}) {
    const std::string ics = Event(key, "DTSTART:20260106T080000Z\r\nDTEND:20260106T090000Z\r\n", 7000);
    json_array_append_new(ops, json_pack("{s:s,s:s,s:s}", "op", "put", "name", (std::string(key) + ".ics").c_str(),
                                         "ics", ics.c_str()));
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
  StartController();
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
