// Recurrence rules: the accepted subset, the walk over its frequencies, the limits of an
// expansion, exclusions and overrides, and wall times across daylight-saving changes.
// Expected instants were computed with Python's zoneinfo (Europe/Berlin, America/New_York).
#include "Libs/DeviceCalendar/DeviceCalendarIcs.h"
#include "Libs/DeviceCalendar/DeviceCalendarRRule.h"
#include "Libs/WAllocator.h"

#include "LocalZone.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int64_t kDay = 86400000;
constexpr int64_t kHour = 3600000;

int Parse(DeviceCalendarRule* rule, const std::string& text)
{
  return DeviceCalendarRRule_Parse(rule, text.data(), text.size());
}

TEST(RRuleParseTest, AcceptAndRejectTable)
{
  struct Case {
    std::string text;
    int result;
  } cases[] = {
      {"FREQ=DAILY", 0},
      {" freq = weekly ; byday = mo , we ", 0},
      {"FREQ=MONTHLY;;BYMONTHDAY=1;NOEQUALS", 0},
      {"FREQ=HOURLY;FREQ=YEARLY", 0},
      {"FREQ=DAILY;INTERVAL=2X", 0},
      {"FREQ=DAILY;COUNT=+3", 0},
      {"FREQ=MONTHLY;BYDAY=-1FR,+2MO,10TU,SA", 0},
      {"FREQ=YEARLY;BYMONTH=+3,12;BYMONTHDAY=-31,31", 0},
      {"FREQ=MONTHLY;BYDAY=MO;BYSETPOS=366,-366,1", 0},
      {"FREQ=DAILY;UNTIL=20240101", 0},
      {"FREQ=DAILY;UNTIL=20240101T000000Z;WKST=SU", 0},
      {"FREQ=WEEKLY;BYMONTHDAY=1;BYDAY=1MO", 0},
      {"FREQ=\xC5\xBF"
       "ECONDLY",
       -1},
      {"FREQ=DAILY;BY\xEF\xAC\x86"
       "ART=1",
       -1},
      {"", -1},
      {" \xC2\xA0 ", -1},
      {"INTERVAL=2", -1},
      {"FREQ=HOURLY", -1},
      {"FREQ=MINUTELY", -1},
      {"FREQ=FORTNIGHTLY", -1},
      {"FREQ=DAILY;COUNT=2;UNTIL=20240101T000000Z", -1},
      {"FREQ=DAILY;BYHOUR=1", -1},
      {"FREQ=DAILY;BYWEEKNO=1", -1},
      {"FREQ=DAILY;BYYEARDAY=1", -1},
      {"FREQ=DAILY;RSCALE=GREGORIAN", -1},
      {"FREQ=DAILY;X-NAME=1", -1},
      {"FREQ=WEEKLY;BYDAY=+MO", -1},
      {"FREQ=WEEKLY;BYDAY=MO,", -1},
      {"FREQ=WEEKLY;BYDAY=M", -1},
      {"FREQ=WEEKLY;BYDAY=1M0", -1},
      {"FREQ=WEEKLY;BYDAY=XX", -1},
      {"FREQ=WEEKLY;BYDAY=1.MO", -1},
      {"FREQ=DAILY;INTERVAL=0", -1},
      {"FREQ=DAILY;INTERVAL=-1", -1},
      {"FREQ=DAILY;INTERVAL=X2", -1},
      {"FREQ=DAILY;COUNT=", -1},
      {"FREQ=DAILY;COUNT=" + std::string(400, '9'), -1},
      {"FREQ=YEARLY;BYMONTH=-1", -1},
      {"FREQ=YEARLY;BYMONTH=13", -1},
      {"FREQ=YEARLY;BYMONTH=0", -1},
      {"FREQ=MONTHLY;BYMONTHDAY=0", -1},
      {"FREQ=MONTHLY;BYMONTHDAY=32", -1},
      {"FREQ=MONTHLY;BYMONTHDAY=0001", -1},
      {"FREQ=MONTHLY;BYMONTHDAY=1X", -1},
      {"FREQ=MONTHLY;BYSETPOS=367", -1},
      {"FREQ=MONTHLY;BYSETPOS=-0", -1},
      {"FREQ=DAILY;WKST=XX", -1},
      {"FREQ=DAILY;UNTIL=2024", -1},
      {"FREQ=DAILY;UNTIL=20240101T000000z", -1},
  };
  for (const auto& c : cases) {
    DeviceCalendarRule rule;
    std::memset(&rule, 0x5A, sizeof rule);
    EXPECT_EQ(Parse(&rule, c.text), c.result) << c.text;
    if (c.result != 0) {
      const DeviceCalendarRule zero{};
      EXPECT_EQ(std::memcmp(&rule, &zero, sizeof rule), 0) << c.text;
    }
  }
  DeviceCalendarRule rule{};
  EXPECT_EQ(DeviceCalendarRRule_Parse(nullptr, "FREQ=DAILY", 10), -2);
  EXPECT_EQ(DeviceCalendarRRule_Parse(&rule, nullptr, 0), -2);
}

TEST(RRuleParseTest, StoredFields)
{
  vorn_test::LocalZone zone;
  DeviceCalendarRule rule{};
  ASSERT_EQ(Parse(&rule, "FREQ=DAILY;INTERVAL=99999999999;COUNT=9999999999999999999"), 0);
  EXPECT_EQ(rule.freq, 1);
  EXPECT_EQ(rule.interval, 1000000000u);
  EXPECT_EQ(rule.count, 1000000000000000u);
  EXPECT_EQ(rule.weekStart, 1);

  ASSERT_EQ(Parse(&rule, "FREQ=WEEKLY;BYDAY=MO,mo,-1FR,+10TU;BYDAY=2MO;WKST=SU;INTERVAL=1e3"), 0);
  EXPECT_EQ(rule.freq, 2);
  EXPECT_EQ(rule.interval, 1u);
  EXPECT_EQ(rule.weekStart, 0);
  EXPECT_EQ(rule.byDayCount, 5);
  EXPECT_EQ(rule.byDayWeight[1], 3);
  EXPECT_EQ(rule.byDayOrdinals[1], (1 << 6) | (1 << 8));
  EXPECT_EQ(rule.byDayOrdinals[5], 1 << 5);
  EXPECT_EQ(rule.byDayOrdinals[2], 1 << 12);

  ASSERT_EQ(
      Parse(&rule, "FREQ=YEARLY;BYMONTH=1,1;BYMONTH=3,3,12;BYMONTHDAY=5;BYMONTHDAY=-1,2;BYSETPOS=1;BYSETPOS=-2,366"),
      0);
  EXPECT_EQ(rule.byMonthWeight[0], 0);
  EXPECT_EQ(rule.byMonthWeight[2], 2);
  EXPECT_EQ(rule.byMonthWeight[11], 1);
  EXPECT_EQ(rule.byMonthDayPositive, 1u << 2);
  EXPECT_EQ(rule.byMonthDayNegative, 1u << 1);
  EXPECT_EQ(rule.bySetPosPositive[0], 0);
  EXPECT_EQ(rule.bySetPosPositive[366 / 8], 1 << (366 % 8));
  EXPECT_EQ(rule.bySetPosNegative[0], 1 << 2);

  ASSERT_EQ(Parse(&rule, "FREQ=DAILY;UNTIL=20240115"), 0);
  EXPECT_EQ(rule.hasUntil, 1);
  EXPECT_EQ(rule.until, 1705273200000);  // local midnight
  ASSERT_EQ(Parse(&rule, "FREQ=DAILY;UNTIL=20240115T100000Z"), 0);
  EXPECT_EQ(rule.until, 1705312800000);

  std::string many = "FREQ=WEEKLY;BYDAY=MO";
  for (int i = 0; i < 500; ++i)
    many += ",MO";
  ASSERT_EQ(Parse(&rule, many), 0);
  EXPECT_EQ(rule.byDayCount, 501);
  EXPECT_EQ(rule.byDayWeight[1], 400);
}

// ---- expansion ------------------------------------------------------------------------------

struct Delivered {
  std::vector<DeviceCalendarOccurrence> all;
  size_t stopAfter = 0;  // 0: never stop
};

int Collect(void* user, const DeviceCalendarOccurrence* occurrence)
{
  auto* out = static_cast<Delivered*>(user);
  out->all.push_back(*occurrence);
  return out->stopAfter && out->all.size() >= out->stopAfter;
}

// Local wall time "YYYY-MM-DD HH:MM" of an instant.
std::string Wall(int64_t ms)
{
  DeviceCalendarCivilTime t{};
  DeviceCalendarRRule_LocalParts(ms, &t);
  char text[40];
  std::snprintf(text, sizeof text, "%04lld-%02d-%02d %02d:%02d", static_cast<long long>(t.year), t.month + 1, t.day,
                t.hour, t.minute);
  return text;
}

class RRuleExpandTest : public ::testing::Test {
protected:
  DeviceCalendarEvent Event(const std::string& lines, const char* region = "Europe/Berlin")
  {
    const std::string text = "BEGIN:VEVENT\r\n" + lines + "END:VEVENT\r\n";
    DeviceCalendarEvent event{};
    EXPECT_EQ(DeviceCalendarIcs_Parse(&event, text.data(), text.size(), "uid", region), 0) << lines;
    return event;
  }
  // Start instants delivered in [from, to).
  std::vector<int64_t> Starts(const DeviceCalendarEvent& event, int64_t from, int64_t to)
  {
    Delivered out;
    EXPECT_EQ(DeviceCalendarRRule_Expand(&event, nullptr, 0, from, to, Collect, &out), 0);
    std::vector<int64_t> starts;
    for (const auto& o : out.all)
      starts.push_back(o.start);
    return starts;
  }
  std::vector<std::string> WallsOf(const std::string& dtstart, const std::string& rule, int64_t to = 2000000000000)
  {
    const DeviceCalendarEvent event = Event("DTSTART:" + dtstart + "\r\nRRULE:" + rule + "\r\n");
    EXPECT_EQ(event.ruleValid, 1) << rule;
    std::vector<std::string> walls;
    for (int64_t t : Starts(event, 0, to))
      walls.push_back(Wall(t));
    return walls;
  }
  vorn_test::LocalZone zone_;
};

using Walls = std::vector<std::string>;

TEST_F(RRuleExpandTest, Frequencies)
{
  struct Case {
    const char* dtstart;
    const char* rule;
    Walls walls;
  } cases[] = {
      // DTSTART counts, also when the rule would not produce it.
      {"20240116T110000",
       "FREQ=WEEKLY;BYDAY=MO,WE;COUNT=4",
       {"2024-01-16 11:00", "2024-01-17 11:00", "2024-01-22 11:00", "2024-01-24 11:00"}},
      {"20240131T110000",
       "FREQ=MONTHLY;COUNT=5",
       {"2024-01-31 11:00", "2024-03-31 11:00", "2024-05-31 11:00", "2024-07-31 11:00", "2024-08-31 11:00"}},
      {"20240115T080000",
       "FREQ=MONTHLY;BYMONTHDAY=-1;COUNT=4",
       {"2024-01-15 08:00", "2024-01-31 08:00", "2024-02-29 08:00", "2024-03-31 08:00"}},
      {"20240101T090000",
       "FREQ=MONTHLY;BYDAY=-1FR;COUNT=4",
       {"2024-01-01 09:00", "2024-01-26 09:00", "2024-02-23 09:00", "2024-03-29 09:00"}},
      {"20240101T090000",
       "FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU;COUNT=3",
       {"2024-01-01 09:00", "2024-03-31 09:00", "2025-03-30 09:00"}},
      // Without BYMONTH a yearly BYDAY stays in DTSTART's month.
      {"20240205T090000",
       "FREQ=YEARLY;BYDAY=MO;COUNT=6",
       {"2024-02-05 09:00", "2024-02-12 09:00", "2024-02-19 09:00", "2024-02-26 09:00", "2025-02-03 09:00",
        "2025-02-10 09:00"}},
      {"20240101T090000",
       "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1;COUNT=4",
       {"2024-01-01 09:00", "2024-01-31 09:00", "2024-02-29 09:00", "2024-03-29 09:00"}},
      // A repeated weekday holds two positions.
      {"20240108T090000",
       "FREQ=WEEKLY;BYDAY=MO,MO,TU;BYSETPOS=2;COUNT=3",
       {"2024-01-08 09:00", "2024-01-15 09:00", "2024-01-22 09:00"}},
      {"20240108T090000",
       "FREQ=WEEKLY;BYDAY=MO,TU;BYSETPOS=2;COUNT=3",
       {"2024-01-08 09:00", "2024-01-09 09:00", "2024-01-16 09:00"}},
      {"20240229T070000", "FREQ=YEARLY;COUNT=3", {"2024-02-29 07:00", "2028-02-29 07:00", "2032-02-29 07:00"}},
      {"20240101T070000",
       "FREQ=DAILY;INTERVAL=10;BYDAY=MO,SU;COUNT=4",
       {"2024-01-01 07:00", "2024-01-21 07:00", "2024-03-11 07:00", "2024-03-31 07:00"}},
      {"20240101T070000",
       "FREQ=DAILY;BYMONTH=2;BYMONTHDAY=-1,1;COUNT=5",
       {"2024-01-01 07:00", "2024-02-01 07:00", "2024-02-29 07:00", "2025-02-01 07:00", "2025-02-28 07:00"}},
      {"20240103T070000",
       "FREQ=WEEKLY;INTERVAL=2;WKST=SU;BYDAY=SU,WE;COUNT=4",
       {"2024-01-03 07:00", "2024-01-14 07:00", "2024-01-17 07:00", "2024-01-28 07:00"}},
      {"20240103T070000",
       "FREQ=WEEKLY;INTERVAL=2;BYDAY=SU,WE;COUNT=4",
       {"2024-01-03 07:00", "2024-01-07 07:00", "2024-01-17 07:00", "2024-01-21 07:00"}},
      {"20240110T070000",
       "FREQ=YEARLY;BYMONTHDAY=10;BYDAY=FR;COUNT=3",
       {"2024-01-10 07:00", "2024-05-10 07:00", "2025-01-10 07:00"}},
      {"20240101T070000",
       "FREQ=YEARLY;BYMONTH=2,2,3;BYMONTHDAY=1;BYSETPOS=2;COUNT=3",
       {"2024-01-01 07:00", "2024-02-01 07:00", "2025-02-01 07:00"}},
      // Ordinals of 6 never match; those of DAILY and WEEKLY rules are ignored.
      {"20240101T070000", "FREQ=MONTHLY;BYDAY=6MO;COUNT=2", {"2024-01-01 07:00"}},
      {"20240101T070000",
       "FREQ=WEEKLY;BYDAY=1TU;COUNT=3",
       {"2024-01-01 07:00", "2024-01-02 07:00", "2024-01-09 07:00"}},
      {"20240101T070000",
       "FREQ=DAILY;UNTIL=20240103T070000",
       {"2024-01-01 07:00", "2024-01-02 07:00", "2024-01-03 07:00"}},
      {"20240101T070000", "FREQ=DAILY;UNTIL=20240103T065959", {"2024-01-01 07:00", "2024-01-02 07:00"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(WallsOf(c.dtstart, c.rule), c.walls) << c.rule;
}

TEST_F(RRuleExpandTest, WallTimesAcrossDaylightSavingChanges)
{
  // Spring 02:30 gives 03:30, autumn the first 02:30; the clock time stays on other days.
  EXPECT_EQ(Starts(Event("DTSTART:20240330T023000\r\nRRULE:FREQ=DAILY;COUNT=3\r\n"), 0, 2000000000000),
            (std::vector<int64_t>{1711762200000, 1711848600000, 1711931400000}));
  EXPECT_EQ(Starts(Event("DTSTART:20241026T023000\r\nRRULE:FREQ=DAILY;COUNT=3\r\n"), 0, 2000000000000),
            (std::vector<int64_t>{1729902600000, 1729989000000, 1730079000000}));
  // The region's TZID gives the second 02:30 of the autumn day, without TZID the first.
  EXPECT_EQ(Event("DTSTART;TZID=Europe/Berlin:20241027T023000\r\n").start, 1729992600000);
  EXPECT_EQ(Event("DTSTART:20241027T023000\r\n").start, 1729989000000);
  EXPECT_EQ(DeviceCalendarRRule_LocalInstant(2024, 9, 27, 2, 30, 0), 1729989000000);
  EXPECT_EQ(DeviceCalendarRRule_ZonedInstant(2024, 9, 27, 2, 30, 0), 1729992600000);
  EXPECT_EQ(DeviceCalendarRRule_ZonedInstant(2024, 2, 31, 2, 30, 0), 1711848600000);
  EXPECT_EQ(DeviceCalendarRRule_LocalInstant(2024, 2, 31, 2, 30, 0), 1711848600000);
  EXPECT_EQ(DeviceCalendarRRule_LocalOffset(1711848600000), 2 * kHour);
  EXPECT_EQ(DeviceCalendarRRule_LocalOffset(1711848600000 - kHour - 1), kHour);

  // Both resolvers move a wall time of the spring gap forward by the gap. Of a repeated wall
  // time LocalInstant gives the first occurrence, ZonedInstant the one whose offset holds at
  // the wall time read as UTC: the first west of Greenwich, the second east of it.
  struct Case {
    const char* rule;
    int64_t springDay, autumnDay, springHour, autumnHour;  // 2024-03-<day>, 2024-10/11-<day>
    int autumnMonth;
    int64_t spring;  // both resolvers
    int64_t autumnLocal, autumnZoned;
  } zones[] = {
      // 02:30 EST does not exist on 10 March: 03:30 EDT. 01:30 on 3 November is EDT, then EST.
      {"EST5EDT,M3.2.0,M11.1.0", 10, 3, 2, 1, 10, 1710055800000, 1730611800000, 1730611800000},
      {"CST6CDT,M3.2.0,M11.1.0", 10, 3, 2, 1, 10, 1710059400000, 1730615400000, 1730615400000},
      // Half-hour zone east of Greenwich, changing at 02:00 and 03:00 local time.
      {"IST-5:30IDT,M3.5.0,M10.5.0/3", 31, 27, 2, 2, 9, 1711832400000, 1729972800000, 1729976400000},
      {vorn_test::kCentralEuropeZone, 31, 27, 2, 2, 9, 1711848600000, 1729989000000, 1729992600000},
  };
  for (const auto& z : zones) {
    SCOPED_TRACE(z.rule);
    vorn_test::LocalZone zone(z.rule);
    EXPECT_EQ(DeviceCalendarRRule_LocalInstant(2024, 2, z.springDay, z.springHour, 30, 0), z.spring);
    EXPECT_EQ(DeviceCalendarRRule_ZonedInstant(2024, 2, z.springDay, z.springHour, 30, 0), z.spring);
    EXPECT_EQ(DeviceCalendarRRule_LocalInstant(2024, z.autumnMonth, z.autumnDay, z.autumnHour, 30, 0), z.autumnLocal);
    EXPECT_EQ(DeviceCalendarRRule_ZonedInstant(2024, z.autumnMonth, z.autumnDay, z.autumnHour, 30, 0), z.autumnZoned);
    // An hour before the spring change both resolvers agree.
    const int64_t before = DeviceCalendarRRule_LocalInstant(2024, 2, z.springDay, z.springHour - 1, 30, 0);
    EXPECT_EQ(DeviceCalendarRRule_ZonedInstant(2024, 2, z.springDay, z.springHour - 1, 30, 0), before);
    EXPECT_EQ(z.spring - before, kHour);
  }
  vorn_test::LocalZone india("IST-5:30");
  EXPECT_EQ(DeviceCalendarRRule_LocalInstant(2024, 0, 15, 10, 0, 0), 1705293000000);
  EXPECT_EQ(DeviceCalendarRRule_LocalOffset(0), 19800000);
}

TEST_F(RRuleExpandTest, LocalTimeAfter2038KeepsTheZone)
{
  // 2040 and 9999 keep central European time; the conversion does not stop at 32-bit seconds.
  EXPECT_EQ(DeviceCalendarRRule_LocalOffset(2224749600000), 2 * kHour);
  EXPECT_EQ(DeviceCalendarRRule_LocalOffset(2210238000000), kHour);
  EXPECT_EQ(DeviceCalendarRRule_LocalInstant(2040, 6, 1, 12, 0, 0), 2224749600000);
  EXPECT_EQ(DeviceCalendarRRule_LocalInstant(9999, 6, 1, 12, 0, 0), 253386439200000);
  EXPECT_EQ(DeviceCalendarRRule_LocalInstant(2040, 2, 25, 2, 30, 0), 2216251800000);
  DeviceCalendarCivilTime t{};
  DeviceCalendarRRule_LocalParts(2224749600000, &t);
  EXPECT_EQ(t.hour, 12);
  // Before 1901 too.
  EXPECT_EQ(DeviceCalendarRRule_LocalOffset(DeviceCalendarRRule_UtcInstant(1850, 0, 1, 0, 0, 0)), kHour);
  // A window in 2037/2038 keeps the slots on their local clock time across the boundary.
  const DeviceCalendarEvent event = Event("DTSTART:20371231T120000\r\nRRULE:FREQ=MONTHLY\r\n");
  std::vector<std::string> walls;
  for (int64_t s : Starts(event, 0, DeviceCalendarRRule_UtcInstant(2038, 7, 1, 0, 0, 0)))
    walls.push_back(Wall(s));
  EXPECT_EQ(walls, (Walls{"2037-12-31 12:00", "2038-01-31 12:00", "2038-03-31 12:00", "2038-05-31 12:00",
                          "2038-07-31 12:00"}));
  EXPECT_EQ(Starts(event, 0, 2210238000000).back(), DeviceCalendarRRule_UtcInstant(2039, 11, 31, 11, 0, 0));
}

TEST_F(RRuleExpandTest, LimitsOfTheWalk)
{
  // A daily rule from 1970 stops after 20000 periods, in October 2024.
  const DeviceCalendarEvent old = Event("DTSTART:19700101T120000Z\r\nRRULE:FREQ=DAILY\r\n");
  EXPECT_TRUE(Starts(old, DeviceCalendarRRule_UtcInstant(2030, 0, 1, 0, 0, 0),
                     DeviceCalendarRRule_UtcInstant(2031, 0, 1, 0, 0, 0))
                  .empty());
  const std::vector<int64_t> last = Starts(old, DeviceCalendarRRule_UtcInstant(2024, 0, 1, 0, 0, 0),
                                           DeviceCalendarRRule_UtcInstant(2031, 0, 1, 0, 0, 0));
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(Wall(last.back()), "2024-10-03 13:00");  // day 19999, at the local clock time of DTSTART

  // 10000 daily slots in the window: the first 5000.
  const DeviceCalendarEvent daily = Event("DTSTART:20000101T120000Z\r\nRRULE:FREQ=DAILY\r\n");
  const std::vector<int64_t> slots = Starts(daily, 0, DeviceCalendarRRule_UtcInstant(2027, 5, 1, 0, 0, 0));
  ASSERT_EQ(slots.size(), 5000u);
  EXPECT_EQ(slots.back(), DeviceCalendarRRule_LocalInstant(2000, 0, 5000, 13, 0, 0));

  // Nothing after the year 9999; windows are clamped to its end.
  const DeviceCalendarEvent yearly = Event("DTSTART:99980101T120000Z\r\nRRULE:FREQ=YEARLY\r\n");
  EXPECT_EQ(Starts(yearly, 0, -1).size(), 2u);
  const DeviceCalendarEvent weekly = Event("DTSTART:99991225T120000Z\r\nRRULE:FREQ=WEEKLY;BYDAY=MO,TH,SA\r\n");
  std::vector<std::string> walls;
  for (int64_t s : Starts(weekly, 0, INT64_MAX))
    walls.push_back(Wall(s));
  EXPECT_EQ(walls, (Walls{"9999-12-25 13:00", "9999-12-27 13:00", "9999-12-30 13:00"}));
}

TEST_F(RRuleExpandTest, WalksStartingNearTheWindowDeliverWhatAWalkFromDtstartDoes)
{
  // Each series started years before the window: a walk from DTSTART cut to the window is
  // what the walk that starts near the window must deliver, COUNT counted from DTSTART.
  // The windows start inside a period and on the day of a daylight-saving change.
  const char* const rules[] = {
      "FREQ=DAILY",
      "FREQ=DAILY;INTERVAL=3;COUNT=700",
      "FREQ=DAILY;BYDAY=MO,WE;COUNT=500",
      "FREQ=DAILY;BYDAY=SU;INTERVAL=4;COUNT=80",
      "FREQ=DAILY;BYMONTH=3,10;BYMONTHDAY=-1;COUNT=14",
      "FREQ=DAILY;UNTIL=20260401T000000Z",
      "FREQ=WEEKLY;BYDAY=MO,FR;COUNT=560",
      "FREQ=WEEKLY;COUNT=200",
      "FREQ=WEEKLY;INTERVAL=2;BYDAY=TU,TH,SA;BYSETPOS=-1,1;WKST=SU",
      "FREQ=WEEKLY;BYDAY=MO,MO,WE;BYSETPOS=2;COUNT=300",
      "FREQ=MONTHLY;BYDAY=-1FR;COUNT=70",
      "FREQ=MONTHLY;BYMONTHDAY=31",
      "FREQ=MONTHLY;INTERVAL=5;BYMONTHDAY=1,-1",
      "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=1,-1;COUNT=130",
      "FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU",
      "FREQ=YEARLY;BYMONTH=1,4,7,10;BYMONTHDAY=1,15;BYSETPOS=2,-3;COUNT=40",
      ("FREQ=YEARLY;BYMONTHDAY=1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31;"
       "BYSETPOS=1,100,-1,-200"),
      "FREQ=YEARLY;UNTIL=20260329T020000",
  };
  const char* const dtstarts[] = {"20210328T023000", "20200131T090000", "20221030T023000Z"};
  const int64_t windows[] = {DeviceCalendarRRule_LocalInstant(2026, 2, 29, 0, 0, 0),
                             DeviceCalendarRRule_LocalInstant(2026, 9, 14, 17, 30, 0)};
  for (const char* rule : rules) {
    for (const char* dtstart : dtstarts) {
      const DeviceCalendarEvent event = Event(std::string("DTSTART:") + dtstart + "\r\nRRULE:" + rule + "\r\n");
      ASSERT_EQ(event.ruleValid, 1) << rule;
      for (int64_t from : windows) {
        SCOPED_TRACE(std::string(rule) + " from " + dtstart + " window " + Wall(from));
        const int64_t to = from + 400 * kDay;
        std::vector<int64_t> expected;
        for (int64_t t : Starts(event, event.start, to))
          if (t >= from) expected.push_back(t);
        DeviceCalendarRRule_Budget near{0, UINT64_MAX}, whole{0, UINT64_MAX};
        Delivered out;
        ASSERT_EQ(DeviceCalendarRRule_ExpandCounted(&event, nullptr, 0, from, to, Collect, &out, &near), 0);
        std::vector<int64_t> starts;
        for (const auto& o : out.all)
          starts.push_back(o.start);
        EXPECT_EQ(starts, expected);
        Delivered all;
        ASSERT_EQ(DeviceCalendarRRule_ExpandCounted(&event, nullptr, 0, event.start, to, Collect, &all, &whole), 0);
        EXPECT_LE(near.steps, whole.steps);
      }
    }
  }
}

TEST_F(RRuleExpandTest, WorkOfAWalkIsCountedAndBounded)
{
  // A yearly rule from the year 100 with every day selected: only the window's slots cost a
  // conversion, and a budget stops the walk where it is spent.
  std::string setpos;
  for (int p = 1; p <= 366; ++p)
    setpos += (setpos.empty() ? "" : ",") + std::to_string(p);
  const DeviceCalendarEvent event = Event(
      "DTSTART:01000101T090000\r\nDTEND:01000101T093000\r\nRRULE:FREQ=YEARLY;BYMONTHDAY=1,2,3,4,5,6,7,8,9,"
      "10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31;BYSETPOS=" +
      setpos + "\r\n");
  ASSERT_EQ(event.ruleValid, 1);
  const int64_t from = DeviceCalendarRRule_LocalInstant(2026, 2, 2, 0, 0, 0);
  const int64_t to = from + 400 * kDay;
  DeviceCalendarRRule_Budget budget{0, UINT64_MAX};
  Delivered out;
  ASSERT_EQ(DeviceCalendarRRule_ExpandCounted(&event, nullptr, 0, from, to, Collect, &out, &budget), 0);
  ASSERT_EQ(out.all.size(), 400u);
  EXPECT_EQ(Wall(out.all.front().start), "2026-03-02 09:00");
  EXPECT_LE(budget.steps, 420u);  // a conversion a slot, with the days around the window

  DeviceCalendarRRule_Budget small{0, 100};
  Delivered cut;
  EXPECT_EQ(DeviceCalendarRRule_ExpandCounted(&event, nullptr, 0, from, to, Collect, &cut, &small),
            DeviceCalendarRRule_OVER_BUDGET);
  EXPECT_LT(cut.all.size(), 100u);

  // Counting a COUNT rule's slots before the window: by whole weeks for a weekly rule, period
  // by period for a monthly one, and past any limit for a count that never runs out.
  struct Row {
    const char* lines;
    uint64_t atMost, atLeast;
  };
  const Row rows[] = {
      {"DTSTART:19800107T090000\r\nRRULE:FREQ=WEEKLY;BYDAY=MO,TH;COUNT=100000\r\n", 10, 1},
      {"DTSTART:19800107T090000\r\nRRULE:FREQ=DAILY;COUNT=1000000\r\n", 10, 1},
      {"DTSTART:20260107T090000\r\nRRULE:FREQ=MONTHLY;BYDAY=-1FR;COUNT=12\r\n", 12, 11},
      {"DTSTART:20260107T090000\r\nRRULE:FREQ=MONTHLY;BYMONTHDAY=30;BYMONTH=2;COUNT=2\r\n", 501, 501},
      {"DTSTART:20260107T090000\r\nRRULE:FREQ=DAILY\r\n", 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.lines);
    const DeviceCalendarEvent counted = Event(row.lines);
    const uint64_t steps = DeviceCalendarRRule_CountSteps(&counted, 500);
    EXPECT_LE(steps, row.atMost);
    EXPECT_GE(steps, row.atLeast);
  }
}

TEST_F(RRuleExpandTest, ExclusionsOverridesAndWindows)
{
  const std::string head =
      "UID:s\r\nDTSTART:20240101T100000Z\r\nDTEND:20240101T110000Z\r\nRRULE:FREQ=DAILY;COUNT=5\r\n";
  const int64_t jan1 = 1704103200000;
  // An EXDATE one second off leaves the slot; one on the slot removes it.
  EXPECT_EQ(Starts(Event(head + "EXDATE:20240102T100001Z,20240103T100000Z\r\n"), 0, INT64_MAX),
            (std::vector<int64_t>{jan1, jan1 + kDay, jan1 + 3 * kDay, jan1 + 4 * kDay}));
  // A date EXDATE removes only a slot at local midnight.
  EXPECT_EQ(Starts(Event(head + "EXDATE;VALUE=DATE:20240102\r\n"), 0, INT64_MAX).size(), 5u);

  DeviceCalendarEvent event = Event(head + "EXDATE:20240105T100000Z\r\n");
  DeviceCalendarEvent moved = Event("UID:s\r\nRECURRENCE-ID:20240102T100000Z\r\nDTSTART:20240102T150000Z\r\n");
  DeviceCalendarEvent movedAgain = Event("UID:s\r\nRECURRENCE-ID:20240102T100000Z\r\nDTSTART:20240102T170000Z\r\n");
  DeviceCalendarEvent excluded = Event("UID:s\r\nRECURRENCE-ID:20240105T100000Z\r\nDTSTART:20240105T170000Z\r\n");
  DeviceCalendarEvent other = Event("UID:t\r\nRECURRENCE-ID:20240103T100000Z\r\nDTSTART:20240103T170000Z\r\n");
  DeviceCalendarEvent plain = Event("UID:s\r\nDTSTART:20240104T170000Z\r\n");
  const DeviceCalendarEvent* overrides[] = {&moved, &other, &excluded, &plain, &movedAgain};
  Delivered out;
  ASSERT_EQ(DeviceCalendarRRule_Expand(&event, overrides, 5, 0, INT64_MAX, Collect, &out), 0);
  ASSERT_EQ(out.all.size(), 4u);
  EXPECT_EQ(out.all[0].start, jan1);
  EXPECT_EQ(out.all[0].end, jan1 + kHour);
  EXPECT_EQ(out.all[0].hasRecurrenceId, 1);
  EXPECT_EQ(out.all[0].recurrenceId, jan1);
  EXPECT_EQ(out.all[0].event, &event);
  EXPECT_EQ(out.all[1].start, jan1 + 2 * kDay);
  EXPECT_EQ(out.all[2].start, jan1 + 3 * kDay);
  EXPECT_EQ(out.all[3].start, jan1 + kDay + 7 * kHour);  // the last override of that slot
  EXPECT_EQ(out.all[3].isOverride, 1);
  EXPECT_EQ(out.all[3].recurrenceId, jan1 + kDay);
  EXPECT_EQ(out.all[3].event, &movedAgain);

  // The consumer stops everything, overrides included.
  Delivered stopped;
  stopped.stopAfter = 1;
  ASSERT_EQ(DeviceCalendarRRule_Expand(&event, overrides, 5, 0, INT64_MAX, Collect, &stopped), 0);
  EXPECT_EQ(stopped.all.size(), 1u);

  // Errors.
  Delivered none;
  EXPECT_EQ(DeviceCalendarRRule_Expand(&moved, nullptr, 0, 0, INT64_MAX, Collect, &none), -1);
  EXPECT_EQ(DeviceCalendarRRule_Expand(nullptr, nullptr, 0, 0, INT64_MAX, Collect, &none), -2);
  EXPECT_EQ(DeviceCalendarRRule_Expand(&event, nullptr, 0, 0, INT64_MAX, nullptr, &none), -2);
  EXPECT_EQ(DeviceCalendarRRule_Expand(&event, nullptr, 1, 0, INT64_MAX, Collect, &none), -2);
  EXPECT_EQ(DeviceCalendarRRule_Expand(&event, nullptr, 0, jan1, jan1, Collect, &none), 0);
  g_WAllocator_FailHook = [](size_t) { return true; };
  const int result = DeviceCalendarRRule_Expand(&event, nullptr, 0, 0, INT64_MAX, Collect, &none);
  g_WAllocator_FailHook = nullptr;
  EXPECT_EQ(result, -3);
  EXPECT_EQ(none.all.size(), 1u);  // DTSTART went out before the buffer was needed

  // Single events overlap the window; slots start inside it.
  const DeviceCalendarEvent single = Event("UID:x\r\nDTSTART:20240101T100000Z\r\nDTEND:20240101T110000Z\r\n");
  EXPECT_EQ(Starts(single, jan1 + kHour - 1, jan1 + kHour).size(), 1u);
  EXPECT_EQ(Starts(single, jan1 + kHour, INT64_MAX).size(), 0u);
  EXPECT_EQ(Starts(single, 0, jan1).size(), 0u);
  const DeviceCalendarEvent instant = Event("UID:x\r\nDTSTART:20240101T100000Z\r\nDTEND:20240101T100000Z\r\n");
  EXPECT_EQ(Starts(instant, jan1, jan1 + 1).size(), 1u);
  EXPECT_EQ(Starts(Event(head), jan1 + 1, INT64_MAX).size(), 4u);
  EXPECT_EQ(Starts(Event(head), jan1 - 1, jan1 + kDay).size(), 1u);
  // A negative window end counts as beyond the limit; negative instants are never delivered.
  EXPECT_EQ(Starts(Event(head), 0, -5).size(), 5u);
  EXPECT_EQ(Starts(Event("UID:x\r\nDTSTART:19691231T100000Z\r\nRRULE:FREQ=DAILY;COUNT=3\r\n"), 0, INT64_MAX).size(),
            2u);
  EXPECT_EQ(Starts(Event("UID:x\r\nDTSTART:19691231T230000Z\r\nDTEND:19700101T010000Z\r\n"), 0, INT64_MAX).size(), 0u);
  // A rejected rule leaves DTSTART alone.
  EXPECT_EQ(Starts(Event("UID:x\r\nDTSTART:20240101T100000Z\r\nRRULE:FREQ=HOURLY\r\n"), 0, INT64_MAX),
            (std::vector<int64_t>{jan1}));
}

TEST(CivilTimeTest, DatesConvertExactlyBothWays)
{
  using namespace std::chrono;
  vorn_test::LocalZone zone("UTC0");
  const int64_t first = sys_days{year{-10000} / January / 1}.time_since_epoch().count();
  const int64_t last = sys_days{year{10000} / December / 31}.time_since_epoch().count();
  int64_t failures = 0;
  for (int64_t n = first; n <= last && failures < 10; ++n) {
    const year_month_day date{sys_days{days{n}}};
    const int64_t y = static_cast<int>(date.year());
    const int64_t m = static_cast<unsigned>(date.month());
    const int64_t d = static_cast<unsigned>(date.day());
    DeviceCalendarCivilTime parts{};
    DeviceCalendarRRule_LocalParts(n * kDay + kDay - 1, &parts);
    const weekday wd{sys_days{days{n}}};
    if (DeviceCalendarRRule_UtcInstant(y, m - 1, d, 0, 0, 0) != n * kDay || parts.year != y || parts.month != m - 1 ||
        parts.day != d || parts.hour != 23 || parts.second != 59 ||
        parts.weekday != static_cast<int>(wd.c_encoding())) {
      ADD_FAILURE() << "day " << n << " " << y << "-" << m << "-" << d;
      ++failures;
    }
  }
}

TEST(CivilTimeTest, FieldsCarryOver)
{
  vorn_test::LocalZone zone;
  struct Case {
    int64_t fields[6];
    int64_t utc;
  } cases[] = {
      {{2023, 12, 1, 0, 0, 0}, 1704067200000},   // month 12 is January of the next year
      {{2024, 0, 0, 0, 0, 0}, 1703980800000},    // day 0 is the last of the previous month
      {{2024, -1, 31, 0, 0, 0}, 1703980800000},  // month -1 is December
      {{2024, 0, 1, 25, 0, 0}, 1704157200000},   // hour 25 of 1 January
      {{2024, 0, 1, 0, -1, 0}, 1704067140000},   // a minute before midnight
      {{2024, 1, 30, 0, 0, 0}, 1709251200000},   // 30 February 2024 is 1 March
      {{1969, 11, 31, 23, 59, 59}, -1000},
  };
  for (const auto& c : cases) {
    const auto* f = c.fields;
    EXPECT_EQ(DeviceCalendarRRule_UtcInstant(f[0], f[1], f[2], f[3], f[4], f[5]), c.utc) << f[0] << "-" << f[1];
  }
  DeviceCalendarCivilTime t{};
  DeviceCalendarRRule_LocalParts(-1, &t);
  EXPECT_EQ(t.year, 1970);  // 00:59:59 local on 1 January 1970
  EXPECT_EQ(t.hour, 0);
  EXPECT_EQ(t.minute, 59);
  EXPECT_EQ(t.second, 59);
  EXPECT_EQ(t.weekday, 4);
}

}  // namespace
