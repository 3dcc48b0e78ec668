// Booking files: the connection, replacement by fetched lists, the file limit, the online
// flag, and replacements and connection changes cut at every file step.
#include "Libs/DeviceCalendar/DeviceCalendar.h"
#include "Libs/DeviceCalendar/DeviceCalendarBas.h"
#include "Libs/File.h"

#include "ChildProcess.h"
#include "LocalZone.h"
#include "LogCapture.h"
#include "TestSupport.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <jansson.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using vorn_test::Exists;
using vorn_test::ReadFile;

namespace {

constexpr const char* kId = "0a1b2c3d-0000-4000-8000-0000000000b5";
const std::string kDir = "calendars/0a1b2c3d-0000-4000-8000-0000000000b5";
constexpr const char* kCustomer = "11111111-0000-4000-8000-000000000001";
constexpr const char* kResource1 = "22222222-0000-4000-8000-000000000001";
constexpr const char* kResource2 = "22222222-0000-4000-8000-000000000002";
constexpr uint64_t kStart = 1767258000000;  // 2026-01-01T09:00:00Z
constexpr uint64_t kHour = 3600000;

struct Booking {
  std::string id;
  uint64_t start, end;
  std::string title = "";
  int heat = 0;
};

int GetBooking(void* user, uint32_t position, DeviceCalendarBasBooking* view)
{
  const auto& bookings = *static_cast<const std::vector<Booking>*>(user);
  const Booking& b = bookings[position];
  *view = DeviceCalendarBasBooking{b.id.c_str(), kResource1, b.start, b.end, 0, b.heat, b.title.c_str(), ""};
  return 0;
}

DeviceCalendarBasList List(const std::vector<Booking>& bookings)
{
  return DeviceCalendarBasList{static_cast<uint32_t>(bookings.size()), GetBooking,
                               const_cast<std::vector<Booking>*>(&bookings)};
}

std::vector<Booking> Hourly(int n, const std::string& prefix = "b")
{
  std::vector<Booking> bookings;
  for (int i = 0; i < n; ++i)
    bookings.push_back({prefix + std::to_string(i), kStart + i * kHour, kStart + i * kHour + kHour / 2});
  return bookings;
}

DeviceCalendarBasConnection Connection(const char* customer = kCustomer)
{
  DeviceCalendarBasConnection c{};
  std::strcpy(c.provider, "hallbooking");
  std::strcpy(c.customer, customer);
  std::strcpy(c.resources[0], kResource1);
  std::strcpy(c.resources[1], kResource2);
  c.count = 2;
  c.daysAhead = 7;
  return c;
}

// The connection kept until the next call, for calls that take a pointer.
const DeviceCalendarBasConnection* Ptr(const DeviceCalendarBasConnection& connection)
{
  static DeviceCalendarBasConnection s_connection;
  s_connection = connection;
  return &s_connection;
}

std::vector<std::string> Listing()
{
  std::vector<std::string> names;
  if (DIR* dir = opendir(kDir.c_str())) {
    while (const dirent* item = readdir(dir))
      if (item->d_name[0] != '.' || std::strlen(item->d_name) > 2) names.emplace_back(item->d_name);
    closedir(dir);
  }
  names.erase(std::remove(names.begin(), names.end(), ".."), names.end());
  std::sort(names.begin(), names.end());
  return names;
}

int CountBas()
{
  const std::vector<std::string> names = Listing();
  return static_cast<int>(
      std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.rfind("bas-", 0) == 0; }));
}

class BasTest : public ::testing::Test {
protected:
  BasTest() { Reopen(); }
  ~BasTest() override
  {
    g_File_AtomicStepHook = nullptr;
    DeviceCalendar_Dispose(calendar_);
  }
  void Reopen()
  {
    DeviceCalendar_Dispose(calendar_);
    calendar_ = nullptr;
    ASSERT_EQ(DeviceCalendar_Open(kId, "Hall", 1767225600000, &calendar_), 0);
  }
  int Replace(const std::vector<Booking>& bookings, uint64_t syncedAt = 1767225700000,
              uint64_t to = kStart + 1000 * kHour)
  {
    const DeviceCalendarBasList list = List(bookings);
    return DeviceCalendar_ReplaceBasEvents(calendar_, &list, kStart, to, syncedAt, &stats_);
  }
  vorn_test::TempRoot root_;
  vorn_test::ManualClock clock_;
  vorn_test::LocalZone zone_;
  vorn_test::LogCapture log_;
  DeviceCalendar* calendar_ = nullptr;
  DeviceCalendarBasStats stats_{};
};

TEST_F(BasTest, AReplacementSyncsItsFilesTogether)
{
  // As many syncs for 600 bookings as for 3: the booking files are synced as one batch.
  static int s_syncs;
  ASSERT_EQ(DeviceCalendar_SetBas(calendar_, Ptr(Connection())), 0);
  g_File_AtomicStepHook = [](int step) {
    s_syncs += step == File_AtomicStep_Sync || step == File_AtomicStep_FolderSync;
  };
  int syncs[2] = {};
  for (int n : {3, 600}) {
    s_syncs = 0;
    ASSERT_EQ(Replace(Hourly(n, "s" + std::to_string(n))), 0);
    EXPECT_EQ(stats_.written, n == 3 ? 3u : 512u);
    syncs[n == 600] = s_syncs;
  }
  EXPECT_EQ(syncs[1], syncs[0]);
}

TEST_F(BasTest, SixHundredBookingsBesideTenLocalFiles)
{
  std::vector<std::string> texts;
  std::vector<DeviceCalendarOp> ops;
  for (int i = 0; i < 10; ++i)
    texts.push_back("BEGIN:VEVENT\r\nUID:l" + std::to_string(i) + "\r\nDTSTART:20260105T080000Z\r\nEND:VEVENT\r\n");
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i)
    names.push_back("l" + std::to_string(i) + ".ics");
  for (int i = 0; i < 10; ++i)
    ops.push_back(
        {DeviceCalendar_OP_PUT, names[i].c_str(), texts[i].data(), static_cast<uint32_t>(texts[i].size()), nullptr});
  ASSERT_EQ(DeviceCalendar_Commit(calendar_, ops.data(), 10, "local", false, 0, false, "", nullptr), 0);
  ASSERT_EQ(DeviceCalendar_SetBas(calendar_, Ptr(Connection())), 0);
  const std::vector<Booking> bookings = Hourly(600);
  log_.clear();
  ASSERT_EQ(Replace(bookings), 0);
  EXPECT_EQ(stats_.written, 502u);
  EXPECT_EQ(stats_.dropped, 98u);
  EXPECT_EQ(stats_.invalid, 0u);
  EXPECT_EQ(stats_.changed, 1);
  EXPECT_EQ(
      log_.count(std::string(kId) + ": more than 512 files (10 local): 98 BAS bookings with the latest starts dropped"),
      1);
  EXPECT_EQ(calendar_->count, 512u);
  EXPECT_EQ(CountBas(), 502);
  EXPECT_TRUE(Exists(kDir + "/bas-b501.ics"));
  EXPECT_FALSE(Exists(kDir + "/bas-b502.ics"));
  EXPECT_EQ(calendar_->revision, 2u);
  // The same list again writes nothing and only moves "synced".
  const uint32_t generation = calendar_->basGeneration;
  ASSERT_EQ(Replace(bookings, 1767225800000), 0);
  EXPECT_EQ(stats_.written, 0u);
  EXPECT_EQ(stats_.unchanged, 502u);
  EXPECT_EQ(stats_.changed, 0);
  EXPECT_EQ(calendar_->revision, 2u);
  EXPECT_EQ(calendar_->synced, 1767225800000u);
  EXPECT_EQ(calendar_->basGeneration, generation);
  Reopen();
  EXPECT_EQ(calendar_->synced, 1767225800000u);
  EXPECT_EQ(calendar_->revision, 2u);
}

// A list as long as a sync may bring, each name twice: the first of each name stays, the earliest
// fill the room, in one pass that does not grow with the square of the list.
TEST_F(BasTest, AListAtItsLimitKeepsTheFirstOfEachNameAndTheEarliestStarts)
{
  ASSERT_EQ(DeviceCalendar_SetBas(calendar_, Ptr(Connection())), 0);
  std::vector<Booking> bookings;
  for (uint32_t i = 0; i + 1 < DeviceCalendar_MAX_BOOKINGS; ++i) {
    const uint64_t start = kStart + (i / 2) * kHour;
    bookings.push_back({"b" + std::to_string(i / 2), start, start + kHour / 2, i % 2 ? "Later" : "First"});
  }
  ASSERT_EQ(Replace(bookings, 1767225700000, kStart + 40000 * kHour), 0);
  EXPECT_EQ(stats_.invalid, DeviceCalendar_MAX_BOOKINGS / 2 - 1);
  EXPECT_EQ(stats_.written, 512u);
  EXPECT_EQ(stats_.dropped, DeviceCalendar_MAX_BOOKINGS / 2 - 512);
  EXPECT_EQ(CountBas(), 512);
  EXPECT_TRUE(Exists(kDir + "/bas-b511.ics"));
  EXPECT_FALSE(Exists(kDir + "/bas-b512.ics"));
  EXPECT_NE(ReadFile(kDir + "/bas-b0.ics").find("SUMMARY:First\r\n"), std::string::npos);
}

TEST_F(BasTest, UnusableBookingsAndKeptFiles)
{
  ASSERT_EQ(DeviceCalendar_SetBas(calendar_, Ptr(Connection())), 0);
  // Files of an earlier fetch: one before the new window's end, one after it.
  const uint64_t to = kStart + 24 * kHour;
  ASSERT_EQ(Replace({{"early", kStart, kStart + kHour}, {"late", to + kHour, to + 2 * kHour}}), 0);
  ASSERT_EQ(CountBas(), 2);
  const std::vector<Booking> bookings = {
      {"A1", kStart, kStart + kHour, "Choir", 21},
      {"a1", kStart + kHour, kStart + 2 * kHour},          // the same file name: the first stays
      {"empty", kStart + kHour, kStart + kHour},           // start equal to end
      {"far", kStart + kHour, 253402300800000},            // ends in the year 10000
      {"bad id", kStart + 2 * kHour, kStart + 3 * kHour},  // no file name
  };
  ASSERT_EQ(Replace(bookings, 1767225700000, to), 0);
  EXPECT_EQ(stats_.written, 1u);
  EXPECT_EQ(stats_.invalid, 4u);
  EXPECT_EQ(stats_.kept, 1u);
  EXPECT_EQ(stats_.removed, 1u);
  EXPECT_EQ(Listing(), (std::vector<std::string>{"bas-a1.ics", "bas-late.ics", "calendar.json"}));
  const std::string a1 = ReadFile(kDir + "/bas-a1.ics");
  for (const char* line :
       {"UID:bas-a1\r\n", "DTSTAMP:19700101T000000Z\r\n", "SUMMARY:Choir\r\n", "X-VORN-SOURCE:BAS\r\n",
        "X-VORN-HEAT:21\r\n", "X-VORN-BAS-RESOURCE:22222222-0000-4000-8000-000000000001\r\n"})
    EXPECT_NE(a1.find(line), std::string::npos) << line << a1;
  EXPECT_EQ(a1.find("X-VORN-BAS-SIGNATURE"), std::string::npos);

  // An unsorted list is refused before any file is touched.
  const uint64_t revision = calendar_->revision;
  log_.clear();
  EXPECT_EQ(Replace({{"x", kStart + kHour, kStart + 2 * kHour}, {"y", kStart, kStart + kHour}}), -1);
  EXPECT_EQ(log_.count(std::string(kId) + ": the BAS list is not sorted on the start, nothing replaced"), 1);
  EXPECT_EQ(calendar_->revision, revision);
  EXPECT_EQ(CountBas(), 2);
  DeviceCalendarBasList list = List({});
  EXPECT_EQ(DeviceCalendar_ReplaceBasEvents(calendar_, &list, 2, 1, 0, nullptr), -1);
  list.count = 1;
  list.get = nullptr;
  EXPECT_EQ(DeviceCalendar_ReplaceBasEvents(calendar_, &list, 1, 2, 0, nullptr), -1);
  EXPECT_EQ(DeviceCalendar_ReplaceBasEvents(nullptr, &list, 1, 2, 0, nullptr), -1);
}

TEST_F(BasTest, ReconnectKeepsFilesAnotherSourceRemovesThem)
{
  ASSERT_EQ(DeviceCalendar_SetBas(calendar_, Ptr(Connection())), 0);
  EXPECT_EQ(calendar_->migrated, 1);
  ASSERT_EQ(Replace(Hourly(3)), 0);
  const uint64_t revision = calendar_->revision;
  // The same source: resources in another order and letter case.
  DeviceCalendarBasConnection same = Connection();
  std::strcpy(same.resources[0], "22222222-0000-4000-8000-000000000002");
  std::strcpy(same.resources[1], "22222222-0000-4000-8000-000000000001");
  same.customer[0] = '1';
  for (char& c : same.customer)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  same.daysAhead = 14;
  uint32_t generation = calendar_->basGeneration;
  ASSERT_EQ(DeviceCalendar_SetBas(calendar_, &same), 0);
  EXPECT_NE(calendar_->basGeneration, generation);
  EXPECT_EQ(CountBas(), 3);
  EXPECT_EQ(calendar_->synced, 1767225700000u);
  EXPECT_EQ(calendar_->revision, revision);
  DeviceCalendarBasConnection stored{};
  ASSERT_EQ(DeviceCalendar_GetBas(calendar_, &stored), 0);
  EXPECT_EQ(stored.daysAhead, 14);
  EXPECT_EQ(stored.synced, 1767225700000u);
  // Another customer: every booking file goes in one change.
  DeviceCalendar_SetBasStatus(calendar_, -5, "server down");
  generation = calendar_->basGeneration;
  ASSERT_EQ(DeviceCalendar_SetBas(calendar_, Ptr(Connection("11111111-0000-4000-8000-000000000009"))), 0);
  EXPECT_EQ(CountBas(), 0);
  EXPECT_EQ(calendar_->revision, revision + 1);
  EXPECT_EQ(calendar_->synced, 0u);
  EXPECT_EQ(calendar_->basStatus, 0);
  EXPECT_EQ(calendar_->basError, nullptr);
  EXPECT_NE(calendar_->basGeneration, generation);
  // Disconnecting without booking files only rewrites the metadata.
  ASSERT_EQ(DeviceCalendar_SetBas(calendar_, nullptr), 0);
  EXPECT_EQ(calendar_->revision, revision + 1);
  Reopen();
  EXPECT_EQ(DeviceCalendar_GetBas(calendar_, nullptr), -2);
  EXPECT_EQ(calendar_->migrated, 1);
  DeviceCalendarBasConnection bad = Connection();
  std::strcpy(bad.resources[1], kResource1);  // twice the same resource
  EXPECT_EQ(DeviceCalendar_SetBas(calendar_, &bad), -1);
}

TEST_F(BasTest, OnlineFlagStatusAndGeneration)
{
  EXPECT_EQ(DeviceCalendar_IsOnline(calendar_, 1000, 0), 0);
  EXPECT_EQ(DeviceCalendar_IsOnline(calendar_, 1000, 1), 1);  // no connection
  ASSERT_EQ(DeviceCalendar_SetBas(calendar_, Ptr(Connection())), 0);
  calendar_->onlineTimeout = 60000;
  EXPECT_EQ(DeviceCalendar_IsOnline(calendar_, 1000, 1), 0);  // never synced
  calendar_->synced = 100000;
  struct Case {
    uint64_t now;
    int online;
  } cases[] = {{99999, 0}, {100000, 1}, {159999, 1}, {160000, 0}};
  for (const Case& c : cases)
    EXPECT_EQ(DeviceCalendar_IsOnline(calendar_, c.now, 1), c.online) << c.now;
  calendar_->onlineTimeout = 0;
  EXPECT_EQ(DeviceCalendar_IsOnline(calendar_, 100000, 1), 0);

  // Status texts are cut before the character that holds byte 256.
  const std::string text = std::string(255, 'e') + "\xC3\xA4" + "tail";
  DeviceCalendar_SetBasStatus(calendar_, -3, text.c_str());
  EXPECT_EQ(calendar_->basStatus, -3);
  EXPECT_EQ(std::string(calendar_->basError), std::string(255, 'e'));
  DeviceCalendar_SetBasStatus(calendar_, 0, "");
  EXPECT_EQ(calendar_->basError, nullptr);

  const uint32_t first = DeviceCalendar_NextBasGeneration();
  EXPECT_EQ(DeviceCalendar_NextBasGeneration(), first + 1);
  for (uint32_t i = 0; i < 3; ++i)
    EXPECT_NE(DeviceCalendar_NextBasGeneration(), 0u);
}

// Replacements and connection changes cut at every file step, then reopened.
TEST_F(BasTest, BookingChangesCutAtEveryStepCompleteOrVanish)
{
  ASSERT_EQ(DeviceCalendar_SetBas(calendar_, Ptr(Connection())), 0);
  ASSERT_EQ(Replace(Hourly(3)), 0);
  DeviceCalendar_Dispose(calendar_);
  calendar_ = nullptr;
  const std::vector<std::string> oldListing = Listing();
  const std::string oldMeta = ReadFile(kDir + "/calendar.json");
  std::vector<std::pair<std::string, std::string>> oldFiles;
  for (const std::string& name : oldListing)
    oldFiles.emplace_back(name, ReadFile(kDir + "/" + name));
  enum { kReplace, kReconnect };
  for (const int change : {kReplace, kReconnect}) {
    static int s_cut, s_calls;
    int completed = 0, vanished = 0;
    for (int step = 1;; ++step) {
      SCOPED_TRACE((change == kReplace ? "replace, step " : "reconnect, step ") + std::to_string(step));
      s_cut = step;
      s_calls = 0;
      const int status = vorn_test::RunInChild([&] {
        g_File_AtomicStepHook = [](int) {
          if (++s_calls == s_cut) _exit(100);
        };
        DeviceCalendar* calendar = nullptr;
        if (DeviceCalendar_Open(kId, "Hall", 1, &calendar) != 0) return 1;
        int rc;
        if (change == kReplace) {
          std::vector<Booking> bookings = Hourly(4, "n");
          bookings[0].id = "b0";  // changed content of an existing file
          const DeviceCalendarBasList list = List(bookings);
          rc = DeviceCalendar_ReplaceBasEvents(calendar, &list, kStart, kStart + 1000 * kHour, 1767225900000, nullptr);
        } else {
          const DeviceCalendarBasConnection other = Connection("11111111-0000-4000-8000-000000000009");
          rc = DeviceCalendar_SetBas(calendar, &other);
        }
        DeviceCalendar_Dispose(calendar);
        return rc == 0 ? 0 : 2;
      });
      ASSERT_TRUE(status == 100 || status == 0) << status;
      Reopen();
      const std::vector<std::string> listing = Listing();
      if (calendar_->revision == 2) {
        ++completed;
        if (change == kReplace) {
          EXPECT_EQ(listing, (std::vector<std::string>{"bas-b0.ics", "bas-n1.ics", "bas-n2.ics", "bas-n3.ics",
                                                       "calendar.json"}));
          EXPECT_EQ(calendar_->synced, 1767225900000u);
        } else {
          EXPECT_EQ(listing, (std::vector<std::string>{"calendar.json"}));
          DeviceCalendarBasConnection stored{};
          ASSERT_EQ(DeviceCalendar_GetBas(calendar_, &stored), 0);
          EXPECT_STREQ(stored.customer, "11111111-0000-4000-8000-000000000009");
        }
      } else {
        ++vanished;
        EXPECT_EQ(calendar_->revision, 1u);
        EXPECT_EQ(listing, oldListing);
        EXPECT_EQ(ReadFile(kDir + "/calendar.json"), oldMeta);
      }
      DeviceCalendar_Dispose(calendar_);
      calendar_ = nullptr;
      for (const std::string& name : Listing())
        std::remove((kDir + "/" + name).c_str());
      for (const auto& [name, content] : oldFiles)
        vorn_test::WriteFile(kDir + "/" + name, content);
      if (status == 0) break;
      ASSERT_LT(step, 300);
    }
    EXPECT_GT(completed, 1);
    EXPECT_GT(vanished, 5);
  }
}

// The 600-booking replacement cut at a sample of its file steps: all 502 files or none.
TEST_F(BasTest, LargeReplacementCutAtSampledSteps)
{
  ASSERT_EQ(DeviceCalendar_SetBas(calendar_, Ptr(Connection())), 0);
  DeviceCalendar_Dispose(calendar_);
  calendar_ = nullptr;
  const std::string oldMeta = ReadFile(kDir + "/calendar.json");
  static int s_calls;
  const auto run = [](int cut) {
    s_calls = cut;
    return vorn_test::RunInChild([] {
      g_File_AtomicStepHook = [](int) {
        if (--s_calls == 0) _exit(100);
      };
      DeviceCalendar* calendar = nullptr;
      if (DeviceCalendar_Open(kId, "Hall", 1, &calendar) != 0) return 1;
      const std::vector<Booking> bookings = Hourly(600);
      const DeviceCalendarBasList list = List(bookings);
      const int rc = DeviceCalendar_ReplaceBasEvents(calendar, &list, kStart, kStart + 1000 * kHour, 7, nullptr);
      // Report the steps taken (as a negative count left) through a file.
      vorn_test::WriteFile("steps", std::to_string(-s_calls));
      DeviceCalendar_Dispose(calendar);
      return rc == 0 ? 0 : 2;
    });
  };
  ASSERT_EQ(run(0), 0);
  const int steps = std::stoi(ReadFile("steps"));
  ASSERT_GT(steps, 502 * 4);
  const auto restore = [&] {
    for (const std::string& name : Listing())
      std::remove((kDir + "/" + name).c_str());
    vorn_test::WriteFile(kDir + "/calendar.json", oldMeta);
  };
  restore();
  // In the scratch writes, around the journal's placement and while applying it (512
  // renames, then the folder syncs and the journal's removal close the change).
  int completed = 0;
  for (const int cut : {steps / 3, steps - 518, steps - 516, steps - 300, steps - 3}) {
    SCOPED_TRACE("cut at call " + std::to_string(cut) + " of " + std::to_string(steps));
    ASSERT_EQ(run(cut), 100);
    Reopen();
    completed += calendar_->revision == 1;
    EXPECT_EQ(CountBas(), calendar_->revision == 1 ? 512 : 0);
    EXPECT_EQ(calendar_->count, calendar_->revision == 1 ? 512u : 0u);
    EXPECT_EQ(Listing().size(), calendar_->revision == 1 ? 513u : 1u);
    DeviceCalendar_Dispose(calendar_);
    calendar_ = nullptr;
    restore();
  }
  EXPECT_EQ(completed, 3);
}

}  // namespace
