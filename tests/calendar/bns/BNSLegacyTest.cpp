// Legacy booking schedules in "bns": the reader of their three files, the resource text,
// the migration into device calendars at service start and the hand-over of a calendar
// block's old booking constants.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "Libs/BNS/BNSSchedule.h"
#include "Libs/BNS/BNSService.h"
#include "Libs/DeviceCalendar/DeviceCalendarBas.h"
#include "Libs/DeviceCalendar/DeviceCalendarService.h"
#include "Libs/DeviceCalendar/DeviceCalendarState.h"
#include "Libs/Services/Services.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemClock.h"
#include "CalendarRuntime.h"
#include "LocalZone.h"
#include "LogCapture.h"
#include "TestSupport.h"

namespace {

constexpr int64_t kWall = 1767258000000;  // 2026-01-01T09:00:00Z
constexpr const char* kSchedule = "5c0ffee0-1111-4222-8333-444455556666";
constexpr const char* kCustomer = "c0c0c0c0-0000-4000-8000-000000000001";
constexpr const char* kCourt1 = "11111111-2222-4333-8444-555555555555";
constexpr const char* kCourt2 = "11111111-2222-4333-8444-666666666666";
constexpr const char* kBooking1 = "b0000000-0000-4000-8000-000000000001";
constexpr const char* kBooking2 = "b0000000-0000-4000-8000-000000000002";

std::string Q(const std::string& text) { return "\"" + text + "\""; }

std::string ScheduleJSON(const std::string& id = kSchedule, const std::string& customer = Q(kCustomer),
                         const std::string& resources = "[" + Q(kCourt1) + "," + Q(kCourt2) + "]",
                         const std::string& days = "14")
{
  return "{\"version\":1,\"id\":" + Q(id) + ",\"customer\":" + customer + ",\"resources\":" + resources +
         ",\"daysAhead\":" + days + "}";
}

std::string Booking(const char* id, const char* resource, int64_t start, int64_t end, const std::string& extra = "")
{
  return "{\"id\":" + Q(id) + ",\"resource\":" + Q(resource) + ",\"start\":" + std::to_string(start) +
         ",\"end\":" + std::to_string(end) + extra + "}";
}

class BNSLegacyTest : public ::testing::Test {
protected:
  void SetUp() override { vorn_test::StartCalendarRuntime(); }
  void TearDown() override
  {
    if (HasFailure())
      for (const auto& line : log_.all())
        std::printf("log: %s: %s\n", line.tag.c_str(), line.text.c_str());
    vorn_test::StopCalendarRuntime();
  }

  static void Write(const std::string& folder, const char* file, const std::string& text)
  {
    std::filesystem::create_directories("bns/" + folder);
    vorn_test::WriteFile("bns/" + folder + "/" + file, text);
  }
  // A complete legacy folder: two courts, their names and two cached bookings.
  static void WriteLegacy(const std::string& folder = kSchedule)
  {
    Write(folder, "schedule.json", ScheduleJSON(folder));
    Write(folder, "customer.json",
          "{\"version\":1,\"fetched\":1767200000000,\"customer\":{\"id\":\"C0C0C0C0-0000-4000-8000-000000000001\","
          "\"name\":\"Hall\"},\"resources\":[{\"id\":" +
              Q(kCourt2) + ",\"name\":\"Court 2\"},{\"id\":" + Q(kCourt1) + ",\"name\":\"Court 1\"}]}");
    Write(folder, "bookings.json",
          "{\"version\":1,\"synced\":1767250000000,\"from\":1767225600000,\"to\":1768435200000,\"list\":[" +
              Booking(kBooking1, kCourt1, kWall + 3600000, kWall + 7200000, ",\"title\":\"Match\",\"heat\":21") + "," +
              Booking(kBooking2, kCourt2, kWall + 86400000, kWall + 90000000) + "]}");
  }
  static void Restart()
  {
    BNSService_Dispose();
    ASSERT_EQ(BNSService_Initialize(), 0);
  }
  static DeviceCalendar* Calendar(const char* id = kSchedule)
  {
    DeviceCalendar* calendar = nullptr;
    EXPECT_EQ(DeviceCalendarService_Open(id, nullptr, &calendar), 0);
    return calendar;
  }
  static bool HasBooking(DeviceCalendar* calendar, const char* id)
  {
    return DeviceCalendar_Find(calendar, (std::string("bas-") + id + ".ics").c_str()) >= 0;
  }

  vorn_test::TempRoot root_;
  vorn_test::ManualClock clock_{kWall, 5000000};
  vorn_test::LocalZone zone_;
  vorn_test::LogCapture log_;
};

TEST_F(BNSLegacyTest, ScheduleFilesAreValidOnlyAsTheirFormSays)
{
  std::string many = "[";
  for (int i = 0; i < 17; ++i) {
    char id[37];
    std::snprintf(id, sizeof id, "11111111-2222-4333-8444-%012d", i);
    many += (i ? "," : "") + Q(id);
  }
  many += "]";
  const std::string upper = "5C0FFEE0-1111-4222-8333-444455556666";
  const struct {
    const char* name;
    std::string folder;
    std::string text;
    int result;
    const char* warning;
  } kCases[] = {
      {"valid, blanks around the id", kSchedule, ScheduleJSON(std::string(" \\t") + kSchedule + " "), 0, nullptr},
      {"empty customer", kSchedule, ScheduleJSON(kSchedule, "\"\""), 0, nullptr},
      {"upper-case folder, lower-case id", upper, ScheduleJSON(kSchedule), -3, "schedule.json is invalid, ignored"},
      {"upper-case folder and id", upper, ScheduleJSON(upper), 0, nullptr},
      {"daysAhead 0", kSchedule, ScheduleJSON(kSchedule, Q(kCustomer), "[]", "0"), -3, "is invalid, ignored"},
      {"daysAhead 400", kSchedule, ScheduleJSON(kSchedule, Q(kCustomer), "[]", "400"), -3, "is invalid, ignored"},
      {"daysAhead a real", kSchedule, ScheduleJSON(kSchedule, Q(kCustomer), "[]", "7.5"), -3, "is invalid, ignored"},
      {"17 resources", kSchedule, ScheduleJSON(kSchedule, Q(kCustomer), many), -3, "is invalid, ignored"},
      {"a resource not a uuid", kSchedule, ScheduleJSON(kSchedule, Q(kCustomer), "[" + Q(kCourt1) + ",\"x\"]"), -3,
       "is invalid, ignored"},
      {"customer not a uuid", kSchedule, ScheduleJSON(kSchedule, "\"abc\""), -3, "is invalid, ignored"},
      {"version 2", kSchedule, "{\"version\":2}", -3, "schedule.json: not a version 1 file, ignored"},
      {"an array", kSchedule, "[1]", -3, "schedule.json: not a version 1 file, ignored"},
      {"cut short", kSchedule, ScheduleJSON().substr(0, 40), -3, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all("bns");
    log_.clear();
    Write(c.folder, "schedule.json", c.text);
    BNSLegacySchedule* schedule = nullptr;
    EXPECT_EQ(BNSSchedule_Read(c.folder.c_str(), &schedule), c.result);
    EXPECT_EQ(schedule != nullptr, c.result == 0);
    if (c.warning) {
      EXPECT_TRUE(log_.has(c.warning));
    } else if (c.result != 0) {
      EXPECT_TRUE(log_.all().empty());
    }
    BNSSchedule_Dispose(schedule);
  }
  BNSLegacySchedule* schedule = nullptr;
  EXPECT_EQ(BNSSchedule_Read("x", &schedule), -1);
  EXPECT_EQ(BNSSchedule_Read(kCourt1, &schedule), -3);  // no folder
  EXPECT_EQ(BNSSchedule_Read(kSchedule, nullptr), -1);
}

TEST_F(BNSLegacyTest, CachedBookingsAndNamesAreReadWithTheirChecks)
{
  Write(kSchedule, "schedule.json", ScheduleJSON());
  Write(kSchedule, "bookings.json",
        "{\"version\":1,\"synced\":5,\"from\":10,\"to\":20,\"list\":[" +
            Booking(kBooking2, kCourt2, 3000, 4000, ",\"heat\":5000,\"title\":\"second\"") + "," +
            Booking(kBooking1, "11111111-2222-4333-8444-555555555555", 1000, 2000, ",\"heat\":\"7\"") + "," +
            Booking("B0000000-0000-4000-8000-000000000002", kCourt1, 500, 600) + "," +    // same id, other case
            Booking(kBooking1, "11111111-2222-4333-8444-777777777777", 10, 20) + "," +    // not a resource of it
            Booking("b0000000-0000-4000-8000-000000000003", kCourt1, 2000, 2000) + "," +  // empty
            "7]}");
  Write(kSchedule, "customer.json",
        "{\"version\":1,\"fetched\":0,\"customer\":{\"id\":" + Q(kCustomer) + ",\"name\":\"Hall\"},\"resources\":[" +
            "{\"id\":" + Q(kCourt1) + "},{\"id\":" + Q(kCourt1) + ",\"name\":\"Court 1\"},{\"id\":" + Q(kCourt1) +
            ",\"name\":\"later\"},{\"id\":\"y\",\"name\":\"bad\"}]}");
  BNSLegacySchedule* schedule = nullptr;
  ASSERT_EQ(BNSSchedule_Read(kSchedule, &schedule), 0);
  EXPECT_EQ(BNSSchedule_IsSyncable(schedule), 1);
  EXPECT_EQ(schedule->daysAhead, 14);
  ASSERT_TRUE(schedule->hasList);
  EXPECT_EQ(schedule->synced, 5u);
  ASSERT_EQ(schedule->bookings.count, 2u);
  EXPECT_STREQ(schedule->bookings.items[0].id, kBooking1);  // sorted by start
  EXPECT_EQ(schedule->bookings.items[0].start, 1000u);      // milliseconds as stored
  EXPECT_EQ(schedule->bookings.items[0].heat, 0);           // not an integer
  EXPECT_EQ(schedule->bookings.items[1].heat, 1000);        // clamped
  EXPECT_STREQ(schedule->bookings.items[1].title, "second");
  EXPECT_TRUE(log_.has(std::string(kSchedule) + ": 4 stored bookings dropped by validation"));
  EXPECT_STREQ(schedule->customerName, "Hall");
  EXPECT_STREQ(BNSSchedule_ResourceName(schedule, "11111111-2222-4333-8444-555555555555"), "Court 1");
  EXPECT_STREQ(BNSSchedule_ResourceName(schedule, kCourt2), "");
  EXPECT_STREQ(BNSSchedule_ResourceName(schedule, kCustomer), "");
  BNSSchedule_Dispose(schedule);

  // Names of another customer and a window that is not milliseconds are passed over.
  Write(kSchedule, "customer.json",
        "{\"version\":1,\"fetched\":0,\"customer\":{\"id\":" + Q(kCourt1) + ",\"name\":\"Other\"},\"resources\":[]}");
  Write(kSchedule, "bookings.json", "{\"version\":1,\"synced\":5,\"from\":-1,\"to\":20,\"list\":[]}");
  ASSERT_EQ(BNSSchedule_Read(kSchedule, &schedule), 0);
  EXPECT_FALSE(schedule->hasList);
  EXPECT_EQ(schedule->customerName, nullptr);
  EXPECT_TRUE(log_.has(std::string(kSchedule) + "/customer.json is invalid or for another customer, ignored"));
  EXPECT_TRUE(log_.has(std::string(kSchedule) + "/bookings.json is invalid, ignored"));
  BNSSchedule_Dispose(schedule);
}

TEST_F(BNSLegacyTest, ResourceTexts)
{
  const std::string upper1 = "11111111-2222-4333-8444-55555555555A";
  const struct {
    std::string text;
    uint32_t count;
    const char* warning;
  } kCases[] = {
      {std::string(kCourt1) + ";\n" + kCourt2 + " 11111111-2222-4333-8444-555555555555 all", 2,
       "Resources: 2 invalid or duplicate entries skipped"},
      {std::string(",, ") + kCourt1 + "\t\r\n", 1, nullptr},
      {"", 0, nullptr},
      {std::string(kCourt1) + "x", 0, "Resources: 1 invalid or duplicate entries skipped"},
  };
  char out[BNSSchedule_MAX_RESOURCES][BNSProtocol_UUID_SIZE];
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    log_.clear();
    EXPECT_EQ(BNSSchedule_ParseResources(c.text.c_str(), out), c.count);
    if (c.warning)
      EXPECT_TRUE(log_.has(c.warning));
    else
      EXPECT_TRUE(log_.all().empty());
  }
  std::string many;
  for (int i = 0; i < 18; ++i) {
    char id[37];
    std::snprintf(id, sizeof id, "11111111-2222-4333-8444-%012d", i);
    many += std::string(id) + ",";
  }
  EXPECT_EQ(BNSSchedule_ParseResources(many.c_str(), out), 16u);
  EXPECT_STREQ(out[15], "11111111-2222-4333-8444-000000000015");
  EXPECT_TRUE(log_.has("Resources: more than 16 resources, 2 skipped"));
  EXPECT_EQ(BNSSchedule_ParseResources(nullptr, out), 0u);
}

TEST_F(BNSLegacyTest, AFolderMigratesOnceWithItsBookingsAndNames)
{
  WriteLegacy();
  ASSERT_EQ(BNSService_Initialize(), 0);
  EXPECT_TRUE(log_.has("1 BNS schedules migrated to device calendars (P14)"));
  EXPECT_TRUE(log_.has(std::string("bns/") + kSchedule + " migrated to calendars/" + kSchedule +
                       " (P14): provider \"default\", 2 resources, 2 cached bookings as bas-*.ics; bns/ is kept"));
  DeviceCalendar* calendar = Calendar();
  DeviceCalendarBasConnection connection{};
  ASSERT_EQ(DeviceCalendar_GetBas(calendar, &connection), 0);
  EXPECT_STREQ(connection.provider, "default");
  EXPECT_STREQ(connection.customer, kCustomer);
  ASSERT_EQ(connection.count, 2u);
  EXPECT_STREQ(connection.resources[1], kCourt2);
  EXPECT_EQ(connection.daysAhead, 14);
  EXPECT_TRUE(calendar->migrated);
  EXPECT_EQ(calendar->synced, 1767250000000u);
  EXPECT_TRUE(HasBooking(calendar, kBooking1));
  EXPECT_TRUE(HasBooking(calendar, kBooking2));
  EXPECT_STREQ(calendar->name, "Hall \xE2\x80\x93 Court 1, Court 2");
  EXPECT_TRUE(vorn_test::Exists(std::string("bns/") + kSchedule + "/bookings.json"));

  // Disconnected by the user: the next starts leave it so.
  ASSERT_EQ(DeviceCalendar_SetBas(calendar, nullptr), 0);
  for (int start = 0; start < 2; ++start) {
    log_.clear();
    Restart();
    EXPECT_FALSE(log_.has("migrated"));
    EXPECT_EQ(calendar->bas, nullptr);
    EXPECT_FALSE(HasBooking(calendar, kBooking1));
  }
}

TEST_F(BNSLegacyTest, AWindowThatEndsBeforeItStartsIsTakenFromItsEnd)
{
  WriteLegacy();
  Write(kSchedule, "bookings.json",
        "{\"version\":1,\"synced\":1767250000000,\"from\":1768435200000,\"to\":1767225600000,\"list\":[" +
            Booking(kBooking1, kCourt1, kWall + 3600000, kWall + 7200000) + "]}");
  ASSERT_EQ(BNSService_Initialize(), 0);
  EXPECT_TRUE(log_.has(" 2 resources, 1 cached bookings as bas-*.ics"));
  EXPECT_FALSE(log_.has("could not be written"));
  EXPECT_TRUE(HasBooking(Calendar(), kBooking1));
}

TEST_F(BNSLegacyTest, OnlyFoldersThatMakeAConnectionMigrate)
{
  const std::string upper = "5C0FFEE0-1111-4222-8333-44445555AAAA";
  Write(upper, "schedule.json", ScheduleJSON(upper));  // capitals: calendar in lower case
  Write("4d6c7a93-155a-44b1-8d63-6881381473a6", "schedule.json",
        ScheduleJSON("4d6c7a93-155a-44b1-8d63-6881381473a6", "\"\""));  // no customer
  Write("5c0ffee0-1111-4222-8333-777777777777", "schedule.json",
        ScheduleJSON("5c0ffee0-1111-4222-8333-777777777777", Q(kCustomer), "[]"));  // no resources
  Write("not-a-uuid", "schedule.json", ScheduleJSON("not-a-uuid"));
  vorn_test::WriteFile("bns/5c0ffee0-1111-4222-8333-888888888888", "a file");
  ASSERT_EQ(BNSService_Initialize(), 0);
  EXPECT_EQ(BNSService_MigrateLegacy(), 0);  // already done
  EXPECT_TRUE(log_.has("1 BNS schedules migrated to device calendars (P14)"));
  EXPECT_TRUE(log_.has(" 2 resources, 0 cached bookings as bas-*.ics"));
  DeviceCalendar* calendar = Calendar("5c0ffee0-1111-4222-8333-44445555aaaa");
  EXPECT_NE(calendar->bas, nullptr);
  EXPECT_STREQ(calendar->name, "Calendar");  // no names: the name stays
  EXPECT_FALSE(vorn_test::Exists("calendars/4d6c7a93-155a-44b1-8d63-6881381473a6"));
  BNSService_Dispose();
  EXPECT_EQ(BNSService_MigrateLegacy(), -1);
}

TEST_F(BNSLegacyTest, AnUnreadableBookingFileKeepsTheFolderForALaterStart)
{
  WriteLegacy();
  const std::string bookings = std::string("bns/") + kSchedule + "/bookings.json";
  const std::string full = vorn_test::ReadFile(bookings);
  vorn_test::WriteFile(bookings, full.substr(0, full.size() / 2));
  ASSERT_EQ(BNSService_Initialize(), 0);
  EXPECT_TRUE(log_.has(std::string("bns/") + kSchedule + ": bookings.json cannot be read, not migrated"));
  DeviceCalendar* calendar = Calendar();
  EXPECT_EQ(calendar->bas, nullptr);
  EXPECT_FALSE(calendar->migrated);
  // Repaired: the next start brings everything over.
  vorn_test::WriteFile(bookings, full);
  Restart();
  EXPECT_NE(calendar->bas, nullptr);
  EXPECT_TRUE(HasBooking(calendar, kBooking1));
}

TEST_F(BNSLegacyTest, AMigrationCutBeforeItsBookingsFinishesOnTheNextStart)
{
  WriteLegacy();
  // The state a stop right after the connection was stored leaves behind.
  DeviceCalendar* calendar = Calendar();
  DeviceCalendarBasConnection connection{};
  std::snprintf(connection.provider, sizeof connection.provider, "default");
  std::snprintf(connection.customer, sizeof connection.customer, "%s", kCustomer);
  std::snprintf(connection.resources[0], 37, "%s", kCourt1);
  std::snprintf(connection.resources[1], 37, "%s", kCourt2);
  connection.count = 2;
  connection.daysAhead = 14;
  ASSERT_EQ(DeviceCalendar_SetBas(calendar, &connection), 0);
  ASSERT_TRUE(calendar->migrated);
  ASSERT_EQ(BNSService_Initialize(), 0);
  EXPECT_TRUE(HasBooking(calendar, kBooking1));
  EXPECT_TRUE(HasBooking(calendar, kBooking2));
  EXPECT_EQ(calendar->synced, 1767250000000u);
  // Done now: a further start changes nothing.
  log_.clear();
  Restart();
  EXPECT_FALSE(log_.has("migrated"));

  // Another connection made by the user is never touched.
  ASSERT_EQ(DeviceCalendar_SetBas(calendar, nullptr), 0);
  std::snprintf(connection.provider, sizeof connection.provider, "other");
  ASSERT_EQ(DeviceCalendar_SetBas(calendar, &connection), 0);
  Restart();
  EXPECT_FALSE(HasBooking(calendar, kBooking1));
}

TEST_F(BNSLegacyTest, BlockConstantsConnectACalendarOnce)
{
  ASSERT_EQ(BNSService_Initialize(), 0);
  ASSERT_EQ(g_DeviceCalendar_MigrateHook, BNSService_MigrateBlock);
  const std::string resources = std::string(kCourt1) + ";" + kCourt2;
  const struct {
    const char* id;
    std::string customer;
    std::string resources;
    int days;
    int result;
    int storedDays;
    const char* warning;
  } kCases[] = {
      {"a0000000-0000-4000-8000-000000000001", std::string(kCustomer) + " \t", resources, 0, 0, 1,
       "BAS connection created ONCE from block 802's Customer/Resources/DaysAhead (provider \"default\", 2 "
       "resources, P14)"},
      {"a0000000-0000-4000-8000-000000000002", kCustomer, resources, 400, 0, 365, nullptr},
      {"a0000000-0000-4000-8000-000000000003", std::string(kCustomer).substr(1), resources, 7, -1, 0,
       "block 802's Customer/Resources are not a valid connection"},
      {"a0000000-0000-4000-8000-000000000004", kCustomer, "all", 7, -1, 0,
       "block 802's Customer/Resources are not a valid connection"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.id);
    log_.clear();
    DeviceCalendar* calendar = Calendar(c.id);
    EXPECT_EQ(DeviceCalendar_MigrateBlockConstants(calendar, c.customer.c_str(), c.resources.c_str(), c.days),
              c.result);
    if (c.warning) {
      EXPECT_TRUE(log_.has(std::string("calendar ") + c.id + ": ")) << c.warning;
      EXPECT_TRUE(log_.has(c.warning));
    }
    DeviceCalendarBasConnection connection{};
    if (c.result != 0) {
      EXPECT_EQ(DeviceCalendar_GetBas(calendar, &connection), -2);
      continue;
    }
    ASSERT_EQ(DeviceCalendar_GetBas(calendar, &connection), 0);
    EXPECT_EQ(connection.daysAhead, c.storedDays);
    EXPECT_STREQ(connection.customer, kCustomer);
    // Once: neither a disconnect nor other constants bring them back.
    ASSERT_EQ(DeviceCalendar_SetBas(calendar, nullptr), 0);
    EXPECT_EQ(BNSService_MigrateBlock(calendar, kCustomer, kCourt1, 7), 0);
    EXPECT_EQ(calendar->bas, nullptr);
  }
  EXPECT_EQ(BNSService_MigrateBlock(nullptr, kCustomer, kCourt1, 7), -1);
}

}  // namespace
