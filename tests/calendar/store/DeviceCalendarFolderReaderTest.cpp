// A folder left by a mixed run of commits and booking replacements, read by Debian's
// python3-icalendar (calendar_folder_check.py): every event file parses and its UID has the
// file's key as its file key.
#include "Libs/DeviceCalendar/DeviceCalendar.h"
#include "Libs/DeviceCalendar/DeviceCalendarBas.h"

#include "ChildProcess.h"
#include "LocalZone.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* kId = "0a1b2c3d-0000-4000-8000-0000000000e1";

std::string Event(const std::string& uid, const std::string& extra = "")
{
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
         "\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20260105T080000Z\r\nDTEND:20260105T090000Z\r\n" + extra +
         "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

std::string KeyOf(const std::string& uid)
{
  char key[DeviceCalendar_MAX_KEY + 1];
  EXPECT_TRUE(DeviceCalendar_FileKeyFor(uid.data(), uid.size(), key, sizeof key));
  return key;
}

int GetBooking(void*, uint32_t position, DeviceCalendarBasBooking* view)
{
  static const char* ids[] = {"Booking-A1", "b2", "C.3"};
  const uint64_t start = 1767258000000 + position * 3600000ull;
  *view = DeviceCalendarBasBooking{ids[position],
                                   "22222222-0000-4000-8000-000000000001",
                                   start,
                                   start + 1800000,
                                   1767225600000,
                                   21,
                                   "Choir \xE2\x98\x80",
                                   "sig"};
  return 0;
}

TEST(CalendarFolderReader, PythonIcalendarReadsEveryFile)
{
  vorn_test::TempRoot root;
  vorn_test::ManualClock clock;
  vorn_test::LocalZone zone;
  DeviceCalendar* calendar = nullptr;
  ASSERT_EQ(DeviceCalendar_Open(kId, "Hall", 1767225600000, &calendar), 0);
  const std::vector<std::string> uids = {"room-1", "Room 1",
                                         "K\xC3\xBC"
                                         "che \xF0\x9F\x98\x80",
                                         "gone"};
  std::vector<std::string> names, texts;
  for (const std::string& uid : uids) {
    names.push_back(KeyOf(uid) + ".ics");
    texts.push_back(Event(uid, "RRULE:FREQ=WEEKLY;COUNT=4\r\n"));
  }
  names.push_back("room-1~20260112T080000Z.ics");
  texts.push_back(Event("room-1", "RECURRENCE-ID:20260112T080000Z\r\nSUMMARY:moved\r\n"));
  std::vector<DeviceCalendarOp> ops;
  for (size_t i = 0; i < names.size(); ++i)
    ops.push_back(
        {DeviceCalendar_OP_PUT, names[i].c_str(), texts[i].data(), static_cast<uint32_t>(texts[i].size()), nullptr});
  ASSERT_EQ(DeviceCalendar_Commit(calendar, ops.data(), static_cast<uint32_t>(ops.size()), "t1", false, 0, false,
                                  "Europe/Berlin", nullptr),
            0);
  DeviceCalendarBasConnection connection{};
  std::strcpy(connection.provider, "hall");
  std::strcpy(connection.customer, "11111111-0000-4000-8000-000000000001");
  std::strcpy(connection.resources[0], "22222222-0000-4000-8000-000000000001");
  connection.count = 1;
  connection.daysAhead = 7;
  ASSERT_EQ(DeviceCalendar_SetBas(calendar, &connection), 0);
  const DeviceCalendarBasList list{3, GetBooking, nullptr};
  DeviceCalendarBasStats stats{};
  ASSERT_EQ(DeviceCalendar_ReplaceBasEvents(calendar, &list, 1767225600000, 1767225600000 + 7 * 86400000ull,
                                            1767225600001, &stats),
            0);
  ASSERT_EQ(stats.written, 3u);
  const std::string gone = KeyOf("gone") + ".ics";
  const DeviceCalendarOp remove{DeviceCalendar_OP_REMOVE, gone.c_str(), nullptr, 0, nullptr};
  ASSERT_EQ(DeviceCalendar_Commit(calendar, &remove, 1, "t2", false, 0, false, "Europe/Berlin", nullptr), 0);
  const uint32_t files = calendar->count;
  EXPECT_EQ(files, 7u);
  DeviceCalendar_Dispose(calendar);

  vorn_test::ChildProcess python;
  ASSERT_TRUE(
      python.Start({"/usr/bin/python3", std::string(VORN_SOURCE_DIR) + "/tests/calendar/store/calendar_folder_check.py",
                    root.work() + "/calendars/" + kId}));
  std::string answer;
  ASSERT_TRUE(python.ReadLine(&answer, 60000));
  EXPECT_EQ(answer, "ok " + std::to_string(files));
  EXPECT_EQ(python.WaitExit(10000), 0);
}

}  // namespace
