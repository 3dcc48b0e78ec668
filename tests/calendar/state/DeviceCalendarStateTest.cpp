// Control state: running and next bookings, chains, heat codes, all-day ends on a short day,
// overrides, the cache and its recomputation, failures, and the booking-service requests.
#include "Libs/DeviceCalendar/DeviceCalendar.h"
#include "Libs/DeviceCalendar/DeviceCalendarBas.h"
#include "Libs/DeviceCalendar/DeviceCalendarRRule.h"
#include "Libs/DeviceCalendar/DeviceCalendarState.h"
#include "Libs/Platform.h"

#include "HeavyCalendars.h"
#include "LocalZone.h"
#include "LogCapture.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr const char* kId = "0a1b2c3d-0000-4000-8000-0000000000c7";
const std::string kDir = "calendars/0a1b2c3d-0000-4000-8000-0000000000c7";
constexpr uint64_t kMinute = 60000;
constexpr uint64_t kHour = 3600000;

struct File {
  std::string name, text;
};

std::string Event(const std::string& uid, const std::string& start, const std::string& end,
                  const std::string& extra = "")
{
  return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTART" + start + "\r\nDTEND" + end + "\r\n" + extra + "END:VEVENT\r\n";
}

// A one-off booking on 2026-03-02 in local wall time ("HHMMSS").
File Booking(const std::string& uid, const std::string& from, const std::string& to, const std::string& extra = "")
{
  return {uid + ".ics", Event(uid, ":20260302T" + from, ":20260302T" + to, extra)};
}

class StateTest : public ::testing::Test {
public:
  StateTest() { EXPECT_EQ(DeviceCalendar_Open(kId, "Hall", 1767225600000, &calendar_), 0); }
  ~StateTest() override
  {
    DeviceCalendar_Dispose(calendar_);
    g_DeviceCalendar_SyncHook = nullptr;
    g_DeviceCalendar_MigrateHook = nullptr;
  }
  // Local wall time of 2026 (month from 1).
  static uint64_t Local(int month, int day, int hour, int minute = 0)
  {
    return static_cast<uint64_t>(DeviceCalendarRRule_LocalInstant(2026, month - 1, day, hour, minute, 0));
  }
  void SetNow(uint64_t ms) { clock_.advance(static_cast<int64_t>(ms) - Platform_WallClockMS()); }
  void Put(const std::vector<File>& files)
  {
    std::vector<DeviceCalendarOp> ops;
    for (const File& f : files)
      ops.push_back(
          {DeviceCalendar_OP_PUT, f.name.c_str(), f.text.data(), static_cast<uint32_t>(f.text.size()), nullptr});
    const std::string txid = "tx" + std::to_string(++commits_);
    DeviceCalendarCommitResult result{};
    ASSERT_EQ(DeviceCalendar_Commit(calendar_, ops.data(), static_cast<uint32_t>(ops.size()), txid.c_str(), false, 0,
                                    false, "", &result),
              0)
        << (result.message ? result.message : "");
  }
  int Get(const char* region = "")
  {
    return DeviceCalendar_GetState(calendar_, static_cast<uint64_t>(Platform_WallClockMS()), true, region, &state_);
  }
  uint32_t Computations() const { return DeviceCalendarState_Computations(calendar_); }
  // A state with the booking computed at 10:30, then COUNT rules that never run out, from the
  // year 1400, written behind the store's back: each walk counts 7500 months before the window,
  // so no later computation fits the budget.
  void KeepAStateThenGoOverTheBudget(const File& booking)
  {
    Put({booking});
    SetNow(Local(3, 2, 10, 30));
    ASSERT_EQ(Get(), 0);
    for (int i = 0; i < 16; ++i) {
      const std::string uid = "n" + std::to_string(i);
      vorn_test::WriteFile(kDir + "/" + uid + ".ics", Event(uid, ":14000101T090000", ":14000101T100000",
                                                            "RRULE:FREQ=MONTHLY;BYMONTH=2;BYMONTHDAY=30;COUNT=3\r\n"));
    }
    ASSERT_EQ(DeviceCalendar_Scan(calendar_), 0);
    log_.clear();
  }

  vorn_test::TempRoot root_;
  vorn_test::ManualClock clock_;
  vorn_test::LocalZone zone_;
  vorn_test::LogCapture log_;
  DeviceCalendar* calendar_ = nullptr;
  DeviceCalendarState state_{};
  int commits_ = 0;
};

TEST_F(StateTest, BackToBackBookingsFormOneChainAndAGapEndsIt)
{
  // Event files hold whole seconds, so the smallest gap a file can carry is one second.
  struct Row {
    const char* secondStart;
    uint64_t chainEnd;
  };
  const Row rows[] = {{"110000", Local(3, 2, 12)}, {"110001", Local(3, 2, 11)}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.secondStart);
    Put({Booking("a", "100000", "110000", "SUMMARY:First\r\n"), Booking("b", row.secondStart, "120000")});
    SetNow(Local(3, 2, 10, 30));
    ASSERT_EQ(Get(), 0);
    EXPECT_EQ(state_.kind, DeviceCalendarState_KIND_ACTIVE);
    EXPECT_EQ(state_.active, 1);
    EXPECT_EQ(state_.start, Local(3, 2, 10));
    EXPECT_EQ(state_.chainEnd, row.chainEnd);
    EXPECT_EQ(state_.msToEnd, row.chainEnd - Local(3, 2, 10, 30));
    EXPECT_EQ(state_.msToStart, 0u);
    EXPECT_EQ(state_.protection, 1);
    ASSERT_EQ(state_.count, 1);
    EXPECT_STREQ(state_.bookings[0].title, "First");
    EXPECT_EQ(state_.bookings[0].end, Local(3, 2, 11));
    EXPECT_EQ(calendar_->stateCache->key.validUntil, Local(3, 2, 11));
  }
}

TEST_F(StateTest, TwoNextBookingsAtTheSameStart)
{
  Put({{"a.ics", Event("a", ":20260303T080000", ":20260303T090000", "SUMMARY:Short\r\n")},
       {"b.ics", Event("b", ":20260303T080000", ":20260303T100000", "SUMMARY:Long\r\n")},
       {"c.ics", Event("c", ":20260303T083000", ":20260303T110000")}});
  SetNow(Local(3, 2, 18));
  ASSERT_EQ(Get(), 0);
  EXPECT_EQ(state_.kind, DeviceCalendarState_KIND_NEXT);
  EXPECT_EQ(state_.active, 0);
  EXPECT_EQ(state_.start, Local(3, 3, 8));
  EXPECT_EQ(state_.msToStart, 14 * kHour);
  // The chain runs on through the overlapping booking starting at 08:30.
  EXPECT_EQ(state_.chainEnd, Local(3, 3, 11));
  ASSERT_EQ(state_.count, 2);
  EXPECT_STREQ(state_.bookings[0].title, "Short");
  EXPECT_STREQ(state_.bookings[1].title, "Long");
  EXPECT_EQ(state_.more, 0);
  // Valid until the next start, at most one hour.
  EXPECT_EQ(calendar_->stateCache->key.validUntil, Local(3, 2, 19));
}

TEST_F(StateTest, HeatCodes)
{
  struct Row {
    int heat;
    int kind, protection, reported;
  };
  const Row rows[] = {{-2, 0, 1, 0}, {-1, 1, 0, -1}, {-3, 1, 1, -3}, {5, 1, 1, 5}, {-7, 1, 1, 0}, {0, 1, 1, 0}};
  SetNow(Local(3, 2, 10, 30));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.heat);
    Put({Booking("a", "100000", "110000", "X-VORN-HEAT:" + std::to_string(row.heat) + "\r\n")});
    ASSERT_EQ(Get(), 0);
    EXPECT_EQ(state_.kind, row.kind);
    EXPECT_EQ(state_.protection, row.protection);
    if (row.kind == 0) {
      EXPECT_EQ(state_.count, 0);
      EXPECT_EQ(state_.chainEnd, 0u);
      continue;
    }
    ASSERT_EQ(state_.count, 1);
    EXPECT_EQ(state_.bookings[0].heat, row.reported);
    EXPECT_EQ(state_.bookings[0].rawHeat, row.heat);
  }
}

TEST_F(StateTest, IgnoredBookingIsNoPartOfTheChainNorOfTheValidity)
{
  Put({Booking("a", "100000", "110000"), Booking("b", "110000", "120000", "X-VORN-HEAT:-2\r\n"),
       Booking("c", "103000", "104500", "X-VORN-HEAT:-2\r\n")});
  SetNow(Local(3, 2, 10, 15));
  ASSERT_EQ(Get(), 0);
  EXPECT_EQ(state_.count, 1);
  EXPECT_EQ(state_.chainEnd, Local(3, 2, 11));
  EXPECT_EQ(calendar_->stateCache->key.validUntil, Local(3, 2, 11));
}

TEST_F(StateTest, AllDayOnTheSpringChangeDayEndsAtLocalMidnight)
{
  Put({{"d.ics", Event("d", ";VALUE=DATE:20260329", ";VALUE=DATE:20260330")}});
  SetNow(Local(3, 29, 12));
  ASSERT_EQ(Get(), 0);
  EXPECT_EQ(state_.kind, DeviceCalendarState_KIND_ACTIVE);
  EXPECT_EQ(state_.start, Local(3, 29, 0));
  EXPECT_EQ(state_.chainEnd, Local(3, 30, 0));
  EXPECT_EQ(state_.chainEnd - state_.start, 23 * kHour);
}

TEST_F(StateTest, OverridesReplaceOneWeekAndAnExcludedOverrideLeavesNone)
{
  // Mondays 10:00-11:00 local (09:00Z in March); 9 March moved to 14:00-15:00, 16 March
  // overridden but also excluded.
  const std::string master = Event("w", ":20260302T100000", ":20260302T110000",
                                   "RRULE:FREQ=WEEKLY;COUNT=6\r\nEXDATE:20260316T090000Z\r\nSUMMARY:Series\r\n");
  Put({{"w.ics", master},
       {"w~20260309T090000Z.ics",
        Event("w", ":20260309T140000", ":20260309T150000", "RECURRENCE-ID:20260309T090000Z\r\nSUMMARY:Moved\r\n")},
       {"w~20260316T090000Z.ics",
        Event("w", ":20260316T100000", ":20260316T110000", "RECURRENCE-ID:20260316T090000Z\r\nSUMMARY:Excluded\r\n")}});
  struct Row {
    uint64_t now;
    int kind;
    uint64_t start;
    const char* title;
  };
  const Row rows[] = {
      {Local(3, 9, 10, 30), 2, Local(3, 9, 14), "Moved"},  // the series' slot is gone
      {Local(3, 9, 14, 30), 1, Local(3, 9, 14), "Moved"},
      {Local(3, 16, 9), 2, Local(3, 23, 10), "Series"},  // nothing on the 16th
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.now);
    SetNow(row.now);
    ASSERT_EQ(Get(), 0);
    EXPECT_EQ(state_.kind, row.kind);
    EXPECT_EQ(state_.start, row.start);
    ASSERT_EQ(state_.count, 1);
    EXPECT_STREQ(state_.bookings[0].title, row.title);
  }
}

TEST_F(StateTest, RecomputesOnCommitZoneRegionAndClockSetBack)
{
  Put({Booking("a", "100000", "110000")});
  SetNow(Local(3, 2, 8));
  ASSERT_EQ(Get("Europe/Berlin"), 0);
  EXPECT_EQ(Computations(), 1u);
  const uint64_t msToStart = state_.msToStart;
  clock_.advance(10 * kMinute);
  ASSERT_EQ(Get("Europe/Berlin"), 0);
  EXPECT_EQ(Computations(), 1u);  // cached, fresher ms-to values
  EXPECT_EQ(state_.msToStart, msToStart - 10 * kMinute);

  struct Step {
    const char* what;
    void (*change)(StateTest&);
    const char* region;
  };
  const Step steps[] = {
      {"commit", [](StateTest& t) { t.Put({Booking("b", "120000", "130000")}); }, "Europe/Berlin"},
      {"region", [](StateTest&) {}, "Europe/Paris"},
      {"TZ", [](StateTest&) { setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1); }, "Europe/Paris"},
      {"clock back a day", [](StateTest& t) { t.clock_.advance(-86400000); }, "Europe/Paris"},
  };
  uint32_t expected = 1;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change(*this);
    ASSERT_EQ(Get(step.region), 0);
    EXPECT_EQ(Computations(), ++expected);
    ASSERT_EQ(Get(step.region), 0);
    EXPECT_EQ(Computations(), expected);
  }
  DeviceCalendarState_Invalidate(calendar_);
  ASSERT_EQ(Get("Europe/Paris"), 0);
  EXPECT_EQ(Computations(), expected + 1);
}

TEST_F(StateTest, ValidityEndsAtTheNextChangeAndAfterAnHourAtMost)
{
  Put({Booking("a", "100000", "110000")});
  SetNow(Local(3, 2, 6));
  ASSERT_EQ(Get(), 0);
  EXPECT_EQ(calendar_->stateCache->key.validUntil, Local(3, 2, 7));
  SetNow(Local(3, 2, 10));  // the start reached: now active
  ASSERT_EQ(Get(), 0);
  EXPECT_EQ(state_.kind, DeviceCalendarState_KIND_ACTIVE);
  SetNow(Local(3, 2, 11));
  ASSERT_EQ(Get(), 0);
  EXPECT_EQ(state_.kind, DeviceCalendarState_KIND_NONE);
  EXPECT_EQ(Computations(), 3u);
}

TEST_F(StateTest, ClockNotSetAndMissingArguments)
{
  Put({Booking("a", "100000", "110000")});
  SetNow(Local(3, 2, 10, 30));
  state_.kind = 7;
  EXPECT_EQ(DeviceCalendar_GetState(calendar_, Platform_WallClockMS(), false, "", &state_), 0);
  EXPECT_EQ(state_.kind, 0);
  EXPECT_EQ(state_.protection, 1);
  EXPECT_EQ(state_.online, 0);
  EXPECT_EQ(Computations(), 0u);
  EXPECT_EQ(DeviceCalendar_GetState(calendar_, Platform_WallClockMS(), true, "", nullptr), -1);
  state_.kind = 7;
  EXPECT_EQ(DeviceCalendar_GetState(nullptr, Platform_WallClockMS(), true, "", &state_), -1);
  EXPECT_EQ(state_.kind, 0);
  EXPECT_EQ(state_.protection, 1);
  ASSERT_EQ(Get(), 0);
  EXPECT_EQ(state_.online, 1);  // no booking connection: online
}

TEST_F(StateTest, FailedComputationKeepsTheLastStateAndLogsOnce)
{
  Put({Booking("a", "100000", "110000", "SUMMARY:Kept\r\n")});
  SetNow(Local(3, 2, 10, 30));
  ASSERT_EQ(Get(), 0);
  // A journal that cannot be finished: a folder in its place.
  ASSERT_EQ(mkdir((kDir + "/.journal").c_str(), 0755), 0);
  DeviceCalendarState_Invalidate(calendar_);
  log_.clear();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Get(), -4);
    EXPECT_EQ(state_.kind, DeviceCalendarState_KIND_ACTIVE);
    ASSERT_EQ(state_.count, 1);
    EXPECT_STREQ(state_.bookings[0].title, "Kept");
    clock_.advance(static_cast<int64_t>(DeviceCalendarState_RETRY_MS));
  }
  EXPECT_EQ(Computations(), 4u);  // retried every 10 s
  EXPECT_EQ(log_.count(std::string(kId) + ": the control state could not be computed (-7), the previous state kept, "
                                          "retried in 10 s"),
            1);
  ASSERT_EQ(rmdir((kDir + "/.journal").c_str()), 0);
  EXPECT_EQ(Get(), 0);
  EXPECT_EQ(Computations(), 5u);
}

TEST_F(StateTest, UnreadableFilesAreSkippedAndReportedOncePerRevision)
{
  Put({Booking("a", "100000", "110000"),
       {"r.ics", Event("r", ":20260302T120000", ":20260302T130000", "RRULE:FREQ=SECONDLY\r\n")}});
  // Damaged behind the store's back, then indexed as it is.
  vorn_test::WriteFile(kDir + "/a.ics", "garbage");
  DeviceCalendar_Dispose(calendar_);
  calendar_ = nullptr;
  ASSERT_EQ(DeviceCalendar_Open(kId, "Hall", 1767225600000, &calendar_), 0);
  SetNow(Local(3, 2, 10, 30));
  log_.clear();
  ASSERT_EQ(Get(), 0);
  EXPECT_EQ(state_.kind, DeviceCalendarState_KIND_NEXT);  // only the rejected rule's DTSTART
  EXPECT_EQ(log_.count(std::string(kId) + ": a.ics skipped for control (-4)"), 1);
  EXPECT_EQ(log_.count(std::string(kId) + ": r.ics: RRULE outside the supported subset, only DTSTART controls"), 1);
  DeviceCalendarState_Invalidate(calendar_);
  ASSERT_EQ(Get(), 0);
  EXPECT_EQ(log_.count("skipped for control"), 1);
}

TEST_F(StateTest, LongChainsAreFollowedAcrossPasses)
{
  // 200 back-to-back half hours: more than one interval list.
  std::vector<File> files;
  for (int i = 0; i < 200; ++i) {
    const uint64_t start = Local(3, 2, 10) + i * 30 * kMinute;
    char a[32], b[32];
    DeviceCalendarIcs_FormatUtc(static_cast<int64_t>(start), a);
    DeviceCalendarIcs_FormatUtc(static_cast<int64_t>(start + 30 * kMinute), b);
    const std::string uid = "c" + std::to_string(i);
    files.push_back({uid + ".ics", Event(uid, std::string(":") + a, std::string(":") + b)});
  }
  Put(files);
  SetNow(Local(3, 2, 10, 10));
  ASSERT_EQ(Get(), 0);
  EXPECT_EQ(state_.count, 1);
  EXPECT_EQ(state_.chainEnd, Local(3, 2, 10) + 200 * 30 * kMinute);
}

TEST_F(StateTest, EndlessChainStopsAfterTheLastPassWithOneWarning)
{
  // Sixteen daily all-day series: the 4096 intervals the chain follows carry it 256 days on.
  std::vector<File> files;
  for (int i = 0; i < 16; ++i) {
    const std::string uid = "d" + std::to_string(i);
    files.push_back({uid + ".ics", Event(uid, ";VALUE=DATE:20260302", ";VALUE=DATE:20260303", "RRULE:FREQ=DAILY\r\n")});
  }
  Put(files);
  SetNow(Local(3, 2, 12));
  log_.clear();
  ASSERT_EQ(Get(), 0);
  EXPECT_EQ(state_.count, DeviceCalendarState_MAX_BOOKINGS);
  EXPECT_EQ(state_.chainEnd, Local(3, 2 + DeviceCalendarState_MAX_CHAIN / 16, 0));
  EXPECT_EQ(log_.count(std::string(kId) + ": the chain runs through more than 4096 occurrences; it ends here"), 1);
}

TEST_F(StateTest, MoreThanSixteenRunningBookings)
{
  std::vector<File> files;
  for (int i = 0; i < 18; ++i)
    files.push_back(Booking("m" + std::to_string(i), "100000", i == 17 ? "130000" : "110000"));
  Put(files);
  SetNow(Local(3, 2, 10, 30));
  ASSERT_EQ(Get(), 0);
  EXPECT_EQ(state_.count, DeviceCalendarState_MAX_BOOKINGS);
  EXPECT_EQ(state_.more, 1);
  EXPECT_EQ(state_.chainEnd, Local(3, 2, 13));  // also from a booking beyond the entries
}

// CPU time of this thread in ms, so that a loaded machine does not count.
double ThreadCpuMs()
{
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

TEST_F(StateTest, LargeCalendarsComputeWithinTheBudget)
{
  // Every computation below stays far inside the work budget: a walk starts near the window
  // and stops once its later slots cannot change the state, and each file is read once.
  const int kinds[] = {DeviceCalendarState_KIND_ACTIVE, DeviceCalendarState_KIND_ACTIVE,
                       DeviceCalendarState_KIND_ACTIVE, DeviceCalendarState_KIND_NEXT};
  for (size_t k = 0; k < std::size(vorn_test::kHeavyCalendars); ++k) {
    const vorn_test::HeavyCalendar& c = vorn_test::kHeavyCalendars[k];
    SCOPED_TRACE(c.name);
    for (int i = 0; i < static_cast<int>(DeviceCalendar_MAX_FILES); ++i) {
      vorn_test::WriteFile(kDir + "/h" + std::to_string(i) + ".ics", vorn_test::HeavyCalendarFile(c, i));
    }
    ASSERT_EQ(DeviceCalendar_Scan(calendar_), 0);
    ASSERT_EQ(calendar_->count, static_cast<uint32_t>(DeviceCalendar_MAX_FILES));
    SetNow(Local(3, 2, 23, 50));
    const double started = ThreadCpuMs();
    const int got = Get();
    const double ms = ThreadCpuMs() - started;
    RecordProperty(std::string("cpu ms, ") + c.name, static_cast<int>(ms));
    std::printf("%s: %.0f ms CPU, %llu steps\n", c.name, ms,
                static_cast<unsigned long long>(calendar_->stateCache->steps));
    ASSERT_EQ(got, 0);
    EXPECT_LT(calendar_->stateCache->steps, DeviceCalendarState_MAX_STEPS / 2);
    EXPECT_EQ(state_.kind, kinds[k]);
    if (c.allDay > 0) {
      // The all-day series chain from midnight to midnight through the window.
      EXPECT_EQ(state_.start, Local(3, 2, 0));
      EXPECT_GT(state_.chainEnd, Local(3, 3, 0));
    }
  }
}

TEST_F(StateTest, AComputationPastTheBudgetFailsAndKeepsTheLastState)
{
  KeepAStateThenGoOverTheBudget(Booking("a", "100000", "110000", "SUMMARY:First\r\n"));
  EXPECT_EQ(Get(), -4);
  EXPECT_EQ(state_.kind, DeviceCalendarState_KIND_ACTIVE);
  EXPECT_STREQ(state_.bookings[0].title, "First");
  EXPECT_EQ(log_.count(std::string(kId) +
                       ": the control state could not be computed (-6, more than 100000 steps of work), the previous "
                       "state kept, retried when the calendar changes or after 10 s, each wait twice the last up to "
                       "3600 s"),
            1);
  EXPECT_EQ(calendar_->stateCache->key.validUntil, Local(3, 2, 10, 30) + 10000);

  // The same work fails again: the retries slow down to one an hour.
  const uint64_t waits[] = {20, 40, 80, 160, 320, 640, 1280, 2560, 3600, 3600};
  uint32_t computations = Computations();
  for (const uint64_t wait : waits) {
    SCOPED_TRACE(wait);
    SetNow(calendar_->stateCache->key.validUntil - 1);
    EXPECT_EQ(Get(), -4);
    EXPECT_EQ(Computations(), computations);
    SetNow(calendar_->stateCache->key.validUntil);
    EXPECT_EQ(Get(), -4);
    EXPECT_EQ(Computations(), ++computations);
    EXPECT_EQ(calendar_->stateCache->key.validUntil - static_cast<uint64_t>(Platform_WallClockMS()), wait * 1000);
  }
  // A change of the calendar is tried at once. It adds no counting work, so it goes in although
  // the calendar is past the commits' limit.
  Put({Booking("b", "120000", "130000")});
  EXPECT_EQ(Get(), -4);
  EXPECT_EQ(Computations(), computations + 1);
  EXPECT_EQ(log_.count("could not be computed"), 1);
}

TEST_F(StateTest, AKeptStateEndsAtItsNextChangeNotAtTheHourlyRecomputation)
{
  KeepAStateThenGoOverTheBudget(Booking("a", "100000", "140000", "SUMMARY:Long\r\n"));
  const std::string ended = std::string(kId) +
                            ": the kept state passed its next change; no booking until the control state can be "
                            "computed (-6, more than 100000 steps of work)";
  struct Row {
    uint64_t now;
    int kind;
  };
  const Row rows[] = {
      {Local(3, 2, 11, 30), DeviceCalendarState_KIND_ACTIVE},  // past the hour the state was valid for
      {Local(3, 2, 13, 59), DeviceCalendarState_KIND_ACTIVE},
      {Local(3, 2, 14), DeviceCalendarState_KIND_NONE},  // the booking's end
      {Local(3, 2, 18), DeviceCalendarState_KIND_NONE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.now);
    SetNow(row.now);
    EXPECT_EQ(Get(), -4);
    EXPECT_EQ(state_.kind, row.kind);
    EXPECT_EQ(state_.count, row.kind == DeviceCalendarState_KIND_NONE ? 0 : 1);
    EXPECT_EQ(state_.protection, 1);
    EXPECT_EQ(log_.count(ended), row.kind == DeviceCalendarState_KIND_NONE ? 1 : 0);
  }
}

// A COUNT rule from 1700 that counts about 3,770 months before it runs out.
File LongCount(int i)
{
  const std::string uid = "c" + std::to_string(i);
  return {uid + ".ics",
          Event(uid, ":17000101T090000", ":17000101T100000", "RRULE:FREQ=MONTHLY;BYMONTHDAY=31;COUNT=2200\r\n")};
}

TEST_F(StateTest, CommitsKeepTheCountingWorkToHalfTheBudget)
{
  Put({Booking("a", "100000", "110000", "SUMMARY:Booked\r\n")});
  const auto commit = [this](const File& f, DeviceCalendarCommitResult* result) {
    const DeviceCalendarOp op{DeviceCalendar_OP_PUT, f.name.c_str(), f.text.data(),
                              static_cast<uint32_t>(f.text.size()), nullptr};
    return DeviceCalendar_Commit(calendar_, &op, 1, ("long" + f.name).c_str(), false, 0, false, "", result);
  };
  // Thirteen of the forty fit in half the budget (50000 periods); each later one is refused,
  // also after a reopen, which counts the files again.
  constexpr int kFitting = 13;
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    DeviceCalendarCommitResult result{};
    const int code = commit(LongCount(i), &result);
    if (i < kFitting) {
      EXPECT_EQ(code, 0);
      continue;
    }
    EXPECT_EQ(code, -6);
    EXPECT_EQ(result.index, 0);
    EXPECT_STREQ(result.message, "the RRULE COUNT rules of the calendar need more than 50000 periods");
  }
  DeviceCalendar_Dispose(calendar_);
  calendar_ = nullptr;
  ASSERT_EQ(DeviceCalendar_Open(kId, "Hall", 1767225600000, &calendar_), 0);
  DeviceCalendarCommitResult result{};
  EXPECT_EQ(commit(LongCount(kFitting), &result), -6);
  // A change that adds no counting work goes in.
  Put({Booking("b", "120000", "130000")});
  SetNow(Local(3, 2, 10, 30));
  ASSERT_EQ(Get(), 0);
  EXPECT_EQ(state_.kind, DeviceCalendarState_KIND_ACTIVE);
  EXPECT_STREQ(state_.bookings[0].title, "Booked");
  EXPECT_LT(calendar_->stateCache->steps, DeviceCalendarState_MAX_STEPS);
}

// Periods that counting one LongCount rule takes.
constexpr uint64_t kLongCountWork = 3769;
constexpr const char* kOverTheLimit = "the RRULE COUNT rules of the calendar need more than 50000 periods";
// The refusal of a calendar marked past the limit, which a count at the commit confirmed.
constexpr const char* kPastTheLimit =
    "the calendar is past its limit of 50000 RRULE COUNT periods; removing or shortening its COUNT rules brings it "
    "back";

// Forty long COUNT rules written behind the store's back, as files from before the commits'
// check, and scanned: the scan counts 13 in full, 1005 periods of the fourteenth and 1 of each
// later one.
void ScanFortyLongCounts(DeviceCalendar* calendar)
{
  for (int i = 0; i < 40; ++i) {
    const File f = LongCount(i);
    vorn_test::WriteFile(kDir + "/" + f.name, f.text);
  }
  ASSERT_EQ(DeviceCalendar_Scan(calendar), 0);
}

uint64_t RecordedWork(const DeviceCalendar* calendar)
{
  uint64_t work = 0;
  for (uint32_t k = 0; k < calendar->count; ++k)
    work += calendar->index[k].countSteps;
  return work;
}

// One commit of the operations: its code, and the failure in *result.
int CommitAll(DeviceCalendar* calendar, const std::vector<DeviceCalendarOp>& ops, const std::string& txid,
              DeviceCalendarCommitResult* result)
{
  return DeviceCalendar_Commit(calendar, ops.data(), static_cast<uint32_t>(ops.size()), txid.c_str(), false, 0, false,
                               "", result);
}

DeviceCalendarOp PutOp(const File& f)
{
  return {DeviceCalendar_OP_PUT, f.name.c_str(), f.text.data(), static_cast<uint32_t>(f.text.size()), nullptr};
}

DeviceCalendarOp RemoveOp(const char* name) { return {DeviceCalendar_OP_REMOVE, name, nullptr, 0, nullptr}; }

TEST_F(StateTest, ACalendarScannedPastTheCountingLimitTakesNoMoreCountingWork)
{
  Put({Booking("a", "100000", "110000", "SUMMARY:Booked\r\n")});
  ScanFortyLongCounts(calendar_);
  ASSERT_EQ(RecordedWork(calendar_), 50028u);
  // The files counted in full go (a change that adds no counting work): 26 periods are left on
  // record for 97,994.
  std::vector<std::string> counted;
  for (uint32_t k = 0; k < calendar_->count; ++k)
    if (calendar_->index[k].countSteps > 100) counted.emplace_back(calendar_->index[k].name);
  ASSERT_EQ(counted.size(), 14u);
  std::vector<DeviceCalendarOp> removes;
  for (const std::string& name : counted)
    removes.push_back(RemoveOp(name.c_str()));
  DeviceCalendarCommitResult result{};
  ASSERT_EQ(CommitAll(calendar_, removes, "shrink", &result), 0);
  ASSERT_EQ(RecordedWork(calendar_), 26u);

  // No put of counting work goes in, alone, together or after a put without it: counted again,
  // the calendar is still past the limit.
  for (int i = 40; i < 53; ++i) {
    SCOPED_TRACE(i);
    const File f = LongCount(i);
    EXPECT_EQ(CommitAll(calendar_, {PutOp(f)}, "long" + f.name, &result), -6);
    EXPECT_EQ(result.index, 0);
    EXPECT_STREQ(result.message, kPastTheLimit);
  }
  std::vector<File> files;
  for (int i = 40; i < 53; ++i)
    files.push_back(LongCount(i));
  std::vector<DeviceCalendarOp> puts;
  for (const File& f : files)
    puts.push_back(PutOp(f));
  EXPECT_EQ(CommitAll(calendar_, puts, "all", &result), -6);
  EXPECT_EQ(result.index, 0);
  const File b = Booking("b", "120000", "130000");
  EXPECT_EQ(CommitAll(calendar_, {PutOp(b), PutOp(files[0])}, "mixed", &result), -6);
  EXPECT_EQ(result.index, 1);
  EXPECT_STREQ(result.message, kPastTheLimit);
  EXPECT_EQ(RecordedWork(calendar_), 26u);
  EXPECT_EQ(calendar_->overCountWork, 1);
  // A change without counting work goes in, and the state is still computed: the 26 files left
  // take most of its budget.
  Put({b});
  SetNow(Local(3, 2, 10, 30));
  ASSERT_EQ(Get(), 0);
  EXPECT_EQ(state_.kind, DeviceCalendarState_KIND_ACTIVE);
  EXPECT_STREQ(state_.bookings[0].title, "Booked");
  EXPECT_GT(calendar_->stateCache->steps, 26 * kLongCountWork);
}

TEST_F(StateTest, OnlyAFullCountLiftsTheCountingLimitOfACalendarScannedPastIt)
{
  Put({Booking("a", "100000", "110000", "SUMMARY:Booked\r\n")});
  const File thirteenth = LongCount(40), fourteenth = LongCount(41);
  std::vector<File> gone;
  for (int i = 12; i < 40; ++i)
    gone.push_back(LongCount(i));
  std::vector<DeviceCalendarOp> removes;
  for (const File& f : gone)
    removes.push_back(RemoveOp(f.name.c_str()));
  // Twelve are left after the scan, 45,228 periods, and the mark stays: the figures on record
  // cannot tell. A full count lifts it, at a scan, a reopen or the commit that the mark alone
  // refuses: the thirteenth goes in, the fourteenth passes the limit.
  enum { kScan, kReopen, kCommit };
  for (const int count : {kScan, kReopen, kCommit}) {
    SCOPED_TRACE(count);
    const std::string tx = "count" + std::to_string(count) + "-";
    ScanFortyLongCounts(calendar_);
    DeviceCalendarCommitResult result{};
    ASSERT_EQ(CommitAll(calendar_, removes, tx + "shrink", &result), 0);
    EXPECT_EQ(calendar_->overCountWork, 1);

    if (count == kReopen) {
      DeviceCalendar_Dispose(calendar_);
      calendar_ = nullptr;
      ASSERT_EQ(DeviceCalendar_Open(kId, "Hall", 1767225600000, &calendar_), 0);
    } else if (count == kScan) {
      ASSERT_EQ(DeviceCalendar_Scan(calendar_), 0);
    }
    if (count != kCommit) EXPECT_EQ(RecordedWork(calendar_), 12 * kLongCountWork);
    EXPECT_EQ(CommitAll(calendar_, {PutOp(thirteenth)}, tx + "13", &result), 0);
    EXPECT_EQ(calendar_->overCountWork, 0);
    EXPECT_EQ(RecordedWork(calendar_), 13 * kLongCountWork);
    EXPECT_EQ(CommitAll(calendar_, {PutOp(fourteenth)}, tx + "14", &result), -6);
    EXPECT_EQ(result.index, 0);
    EXPECT_STREQ(result.message, kOverTheLimit);
    SetNow(Local(3, 2, 10, 30));
    ASSERT_EQ(Get(), 0);
    EXPECT_EQ(state_.kind, DeviceCalendarState_KIND_ACTIVE);
    EXPECT_STREQ(state_.bookings[0].title, "Booked");
    ASSERT_EQ(CommitAll(calendar_, {RemoveOp(thirteenth.name.c_str())}, tx + "drop", &result), 0);
  }
}

// The forty long COUNT rules written behind the store's back, as files from before the commits'
// check, and the calendar opened again: the opening marks it past the counting limit. Other
// event files go first.
void ReopenWithFortyLongCounts(DeviceCalendar** calendar)
{
  for (const auto& entry : std::filesystem::directory_iterator(kDir))
    if (entry.path().extension() == ".ics") std::filesystem::remove_all(entry.path());
  for (int i = 0; i < 40; ++i) {
    const File f = LongCount(i);
    vorn_test::WriteFile(kDir + "/" + f.name, f.text);
  }
  DeviceCalendar_Dispose(*calendar);
  *calendar = nullptr;
  ASSERT_EQ(DeviceCalendar_Open(kId, "Hall", 1767225600000, calendar), 0);
  ASSERT_EQ((*calendar)->overCountWork, 1);
}

// The files of a marked calendar whose figures on record fall short of their work (27 of the
// forty: the opening counted 13 in full), in index order.
std::vector<std::string> CountedShort(const DeviceCalendar* calendar)
{
  std::vector<std::string> names;
  for (uint32_t k = 0; k < calendar->count; ++k)
    if (calendar->index[k].countSteps < kLongCountWork) names.emplace_back(calendar->index[k].name);
  return names;
}

// Removes, in one commit, every event file but the first `kept` of those counted short.
void KeepCountedShort(DeviceCalendar* calendar, size_t kept, const std::string& txid)
{
  const std::vector<std::string> shortOnes = CountedShort(calendar);
  ASSERT_EQ(shortOnes.size(), 27u);
  std::vector<std::string> gone;
  for (uint32_t k = 0; k < calendar->count; ++k) {
    const std::string name = calendar->index[k].name;
    if (std::find(shortOnes.begin(), shortOnes.begin() + kept, name) == shortOnes.begin() + kept) gone.push_back(name);
  }
  std::vector<DeviceCalendarOp> removes;
  for (const std::string& name : gone)
    removes.push_back(RemoveOp(name.c_str()));
  DeviceCalendarCommitResult result{};
  ASSERT_EQ(CommitAll(calendar, removes, txid, &result), 0);
  ASSERT_EQ(calendar->count, kept);
  ASSERT_EQ(calendar->overCountWork, 1);  // removing files never lifts the mark
}

// A small series, FREQ=DAILY;COUNT=5, from 08:00 to 09:00 on 2026-03-02.
File DailyFive()
{
  return {"d.ics", Event("d", ":20260302T080000", ":20260302T090000", "RRULE:FREQ=DAILY;COUNT=5\r\n")};
}

TEST_F(StateTest, ACommitRefusedOnlyForTheMarkCountsTheCalendarAgain)
{
  // Each row keeps some of the files counted short, removes the rest by a commit and then puts
  // the daily series or a forty-first long rule, which the figures on record would let in. The
  // commit counts the files again: a count that gets through them within the limit lifts the
  // mark, puts the files' own figures on record and judges the put on them.
  constexpr const char* kUnreadable = "the calendar could not be read";
  struct Row {
    const char* what;
    size_t kept;
    bool daily;       // else LongCount(40)
    bool unreadable;  // one kept file turned into a folder
    int code;
    const char* message;
    uint8_t marked;  // after the commit; the recount's figures are on record when 0
  };
  const Row rows[] = {
      {"every long rule removed", 0, true, false, 0, nullptr, 0},
      {"twelve left, 45,228 periods", 12, true, false, 0, nullptr, 0},
      {"thirteen left, 48,997 periods: the long put passes the limit", 13, false, false, -6, kOverTheLimit, 0},
      {"twenty-six left, 97,994 periods: still past the limit", 26, true, false, -6, kPastTheLimit, 1},
      {"twelve left, one of them unreadable", 12, true, true, -7, kUnreadable, 1},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string tx = "row" + std::to_string(++n) + "-";
    ASSERT_NO_FATAL_FAILURE(ReopenWithFortyLongCounts(&calendar_));
    ASSERT_NO_FATAL_FAILURE(KeepCountedShort(calendar_, row.kept, tx + "shrink"));
    if (row.unreadable) {
      const std::string path = kDir + "/" + calendar_->index[0].name;
      ASSERT_EQ(std::remove(path.c_str()), 0);
      ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    }
    const uint64_t recorded = RecordedWork(calendar_);
    const uint64_t revision = calendar_->revision;

    const File put = row.daily ? DailyFive() : LongCount(40);
    DeviceCalendarCommitResult result{};
    EXPECT_EQ(CommitAll(calendar_, {PutOp(put)}, tx + "put", &result), row.code);
    EXPECT_EQ(calendar_->overCountWork, row.marked);
    uint64_t kept = 0;
    for (uint32_t k = 0; k < calendar_->count; ++k)
      if (calendar_->index[k].name != put.name) kept += calendar_->index[k].countSteps;
    EXPECT_EQ(kept, row.marked ? recorded : row.kept * kLongCountWork);
    if (row.code != 0) {
      EXPECT_EQ(result.index, row.code == -6 ? 0 : -1);
      EXPECT_STREQ(result.message, row.message);
      EXPECT_EQ(calendar_->revision, revision);
      EXPECT_EQ(DeviceCalendar_Find(calendar_, put.name.c_str()), -1);
      continue;
    }
    const int at = DeviceCalendar_Find(calendar_, put.name.c_str());
    EXPECT_GE(at, 0);
    if (at < 0) continue;
    EXPECT_GT(calendar_->index[at].countSteps, 0u);
    EXPECT_LT(calendar_->index[at].countSteps, 100u);
    SetNow(Local(3, 2, 8, 30));
    ASSERT_EQ(Get(), 0);
    EXPECT_EQ(state_.kind, DeviceCalendarState_KIND_ACTIVE);
    EXPECT_EQ(state_.start, Local(3, 2, 8));
  }
}

TEST_F(StateTest, CommitsThatPassOrAreRefusedForAnotherReasonDoNotCountAgain)
{
  // Twelve long rules left, within the limit, so any count would lift the mark: only the put
  // that the mark alone refuses does.
  ASSERT_NO_FATAL_FAILURE(ReopenWithFortyLongCounts(&calendar_));
  ASSERT_NO_FATAL_FAILURE(KeepCountedShort(calendar_, 12, "shrink"));
  const uint64_t recorded = RecordedWork(calendar_);
  const File daily = DailyFive();
  std::vector<DeviceCalendarOp> fourteen;
  std::vector<File> longOnes;
  for (int i = 40; i < 54; ++i)
    longOnes.push_back(LongCount(i));
  for (const File& f : longOnes)
    fourteen.push_back(PutOp(f));
  const File booking = Booking("b", "120000", "130000");
  const DeviceCalendarOp badName{DeviceCalendar_OP_PUT, "bad name.ics", daily.text.data(),
                                 static_cast<uint32_t>(daily.text.size()), nullptr};
  struct Row {
    const char* what;
    std::vector<DeviceCalendarOp> ops;
    bool staleRevision;
    int code;
  };
  const Row rows[] = {
      {"a put without counting work", {PutOp(booking)}, false, 0},
      {"a put beside an invalid name", {PutOp(daily), badName}, false, -1},
      {"a put on a changed calendar", {PutOp(daily)}, true, -409},
      {"puts past the limit on record too", fourteen, false, -6},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    DeviceCalendarCommitResult result{};
    const int code = DeviceCalendar_Commit(calendar_, row.ops.data(), static_cast<uint32_t>(row.ops.size()),
                                           ("other" + std::to_string(++n)).c_str(), row.staleRevision,
                                           calendar_->revision + 1, false, "", &result);
    EXPECT_EQ(code, row.code);
    if (code == -6) EXPECT_STREQ(result.message, kOverTheLimit);
    EXPECT_EQ(calendar_->overCountWork, 1);
    EXPECT_EQ(RecordedWork(calendar_), recorded);
  }
  DeviceCalendarCommitResult result{};
  EXPECT_EQ(CommitAll(calendar_, {PutOp(daily)}, "daily", &result), 0);
  EXPECT_EQ(calendar_->overCountWork, 0);
}

TEST_F(StateTest, TheCountAtACommitIsBoundedAsAnOpeningsIs)
{
  // 511 long rules behind the store's back (with the booking, the 512 files an index holds):
  // counted in full, 1.9 million periods, some twenty scans' worth of CPU. Those the opening
  // counted go; the count at the put that the mark refuses stops at the limit as the opening's
  // does, within twice what a scan of the folder costs.
  Put({Booking("a", "100000", "110000")});
  for (int i = 0; i < 511; ++i) {
    const File f = LongCount(i);
    vorn_test::WriteFile(kDir + "/" + f.name, f.text);
  }
  DeviceCalendar_Dispose(calendar_);
  calendar_ = nullptr;
  ASSERT_EQ(DeviceCalendar_Open(kId, "Hall", 1767225600000, &calendar_), 0);
  ASSERT_EQ(calendar_->count, DeviceCalendar_MAX_FILES);
  std::vector<std::string> counted;
  for (uint32_t k = 0; k < calendar_->count; ++k)
    if (calendar_->index[k].countSteps > 1) counted.emplace_back(calendar_->index[k].name);
  std::vector<DeviceCalendarOp> removes;
  for (const std::string& name : counted)
    removes.push_back(RemoveOp(name.c_str()));
  DeviceCalendarCommitResult result{};
  ASSERT_EQ(CommitAll(calendar_, removes, "shrink", &result), 0);
  ASSERT_EQ(calendar_->overCountWork, 1);

  const File daily = DailyFive();
  double started = ThreadCpuMs();
  const int code = CommitAll(calendar_, {PutOp(daily)}, "daily", &result);
  const double commitMs = ThreadCpuMs() - started;
  EXPECT_EQ(code, -6);
  EXPECT_STREQ(result.message, kPastTheLimit);
  started = ThreadCpuMs();
  ASSERT_EQ(DeviceCalendar_Scan(calendar_), 0);
  const double scanMs = ThreadCpuMs() - started;
  RecordProperty("cpu ms, refused commit", static_cast<int>(commitMs));
  RecordProperty("cpu ms, scan", static_cast<int>(scanMs));
  std::printf("refused commit: %.1f ms CPU, scan: %.1f ms CPU\n", commitMs, scanMs);
  EXPECT_LT(commitMs, 2 * scanMs);
}

int s_hookCalls = 0;

TEST_F(StateTest, BookingServiceRequests)
{
  EXPECT_EQ(DeviceCalendar_RequestSync(nullptr, 0), -1);
  EXPECT_EQ(DeviceCalendar_RequestSync(calendar_, 0), -2);
  EXPECT_EQ(DeviceCalendar_MigrateBlockConstants(nullptr, "c", "r", 7), -1);
  struct Row {
    const char* customer;
    const char* resources;
    int result;
  };
  const Row rows[] = {{"c", "r", -3}, {nullptr, "r", 0}, {"", "r", 0}, {"c", nullptr, 0}, {"c", "", 0}};
  for (const Row& row : rows)
    EXPECT_EQ(DeviceCalendar_MigrateBlockConstants(calendar_, row.customer, row.resources, 7), row.result);
  calendar_->migrated = 1;
  EXPECT_EQ(DeviceCalendar_MigrateBlockConstants(calendar_, "c", "r", 7), 0);
  calendar_->migrated = 0;
  g_DeviceCalendar_MigrateHook = [](DeviceCalendar*, const char*, const char*, int) { return ++s_hookCalls, 5; };
  EXPECT_EQ(DeviceCalendar_MigrateBlockConstants(calendar_, "c", "r", 7), 5);

  DeviceCalendarBasConnection connection{};
  std::strcpy(connection.provider, "hallbooking");
  std::strcpy(connection.customer, "11111111-0000-4000-8000-000000000001");
  std::strcpy(connection.resources[0], "22222222-0000-4000-8000-000000000001");
  connection.count = 1;
  connection.daysAhead = 7;
  ASSERT_EQ(DeviceCalendar_SetBas(calendar_, &connection), 0);
  EXPECT_EQ(DeviceCalendar_RequestSync(calendar_, 0), -3);
  EXPECT_EQ(DeviceCalendar_MigrateBlockConstants(calendar_, "c", "r", 7), 0);
  g_DeviceCalendar_SyncHook = [](DeviceCalendar*, uint64_t, int) { return 1; };
  EXPECT_EQ(DeviceCalendar_RequestSync(calendar_, 0), 1);
  EXPECT_EQ(s_hookCalls, 1);
}

}  // namespace
