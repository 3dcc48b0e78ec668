// Our reader, writer and rule expansion beside independent ones: libical (its parser and
// icalrecur_iterator) and Python's icalendar and dateutil (tests/calendar/oracles/
// calendar_oracle.py, run by Debian's /usr/bin/python3).
//
// Rules are compared only inside the accepted subset. The deliberate differences, kept in
// mind by every comparison here:
// - DTSTART is always the first occurrence and counts towards COUNT: the oracles expand the
//   rule without COUNT and UNTIL, DTSTART is added to their instances, then UNTIL and COUNT
//   are applied (Expected below).
// - FREQ=YEARLY;BYDAY without BYMONTH or BYMONTHDAY stays in DTSTART's month, and BYDAY
//   ordinals always count within the month; a repeated BYDAY member of a WEEKLY rule or
//   BYMONTH member of a YEARLY rule weighs twice in BYSETPOS; ordinals of 6 or more never
//   match; BYMONTHDAY in WEEKLY rules and BYDAY ordinals in DAILY and WEEKLY rules are
//   accepted, the ordinals ignored. None of these is generated here; the rule tests check
//   them against their own values.
// - An EXDATE given as a date removes only a slot at local midnight; the limits (20000
//   periods, 5000 slots, the year 9999) lie outside the windows compared.
// - Wall times: a skipped one moves forward by the gap, a repeated one takes its first
//   occurrence. dateutil resolves its instances the same way (resolve_imaginary, fold 0);
//   libical's floating wall times are resolved by our LocalInstant, so libical checks which
//   days recur and dateutil also the instants.
// - libical 3.0.16 misses parts of the subset: it ignores BYSETPOS in WEEKLY rules, gives
//   nothing for a negative BYMONTHDAY in DAILY rules and keeps FREQ=YEARLY;BYMONTHDAY
//   without BYMONTH in DTSTART's month. There dateutil alone is the oracle (libical false).
//   Its iterator also refuses rules that can never recur (a BYSETPOS beyond every period's
//   candidates, a BYMONTHDAY that no BYDAY ordinal reaches); dateutil must then give none.
#include "IcalOracle.h"

#include "Libs/DeviceCalendar/DeviceCalendarIcs.h"
#include "Libs/DeviceCalendar/DeviceCalendarRRule.h"

#include "ChildProcess.h"
#include "LocalZone.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int64_t kDay = 86400000;
constexpr int kWindowDays = 400;

struct RuleCase {
  std::string dtstart;  // local wall time "YYYYMMDDTHHMMSS"
  std::string core;     // the rule without COUNT and UNTIL, as the oracles expand it
  uint64_t count = 0;
  std::string until;  // local wall time, empty without
  bool libical = true;
};

std::string Describe(const RuleCase& c)
{
  return "DTSTART:" + c.dtstart + " RRULE:" + c.core + (c.count ? ";COUNT=" + std::to_string(c.count) : "") +
         (c.until.empty() ? "" : ";UNTIL=" + c.until);
}

// The wall text "YYYYMMDDTHHMMSS" of a civil time given as UTC milliseconds.
std::string WallText(int64_t ms)
{
  char stamp[17];
  DeviceCalendarIcs_FormatUtc(ms, stamp);
  return std::string(stamp, 15);
}

int Collect(void* user, const DeviceCalendarOccurrence* o)
{
  static_cast<std::vector<int64_t>*>(user)->push_back(o->start);
  return 0;
}

class CalendarOracleTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_TRUE(python_.Start(
        {"/usr/bin/python3", std::string(VORN_SOURCE_DIR) + "/tests/calendar/oracles/calendar_oracle.py"}));
  }
  std::string Ask(const std::string& request)
  {
    python_.Send(request);
    std::string answer;
    EXPECT_TRUE(python_.ReadLine(&answer, 60000)) << request;
    EXPECT_EQ(answer.rfind("error:", 0), std::string::npos) << request << ": " << answer;
    return answer;
  }

  // Our starts, dateutil's and libical's (when asked) over 400 days from DTSTART.
  void Compare(const RuleCase& c, const char* zoneRule)
  {
    const std::string rule = Describe(c).substr(Describe(c).find("RRULE:") + 6);
    const std::string text =
        "BEGIN:VEVENT\r\nUID:r\r\nDTSTART:" + c.dtstart + "\r\nRRULE:" + rule + "\r\nEND:VEVENT\r\n";
    DeviceCalendarEvent event{};
    ASSERT_EQ(DeviceCalendarIcs_Parse(&event, text.data(), text.size(), nullptr, nullptr), 0) << Describe(c);
    ASSERT_EQ(event.ruleValid, 1) << Describe(c);
    const int year = std::stoi(c.dtstart.substr(0, 4)), month = std::stoi(c.dtstart.substr(4, 2)),
              day = std::stoi(c.dtstart.substr(6, 2));
    const std::string endWall = WallText(DeviceCalendarRRule_UtcInstant(year, month - 1, day + kWindowDays, 0, 0, 0));
    const int64_t to = DeviceCalendarRRule_LocalInstant(year, month - 1, day + kWindowDays, 0, 0, 0);
    std::vector<int64_t> ours;
    ASSERT_EQ(DeviceCalendarRRule_Expand(&event, nullptr, 0, event.start, to, Collect, &ours), 0);

    const auto expected = [&](std::vector<int64_t> instances) {
      instances.push_back(event.start);
      std::sort(instances.begin(), instances.end());
      instances.erase(std::unique(instances.begin(), instances.end()), instances.end());
      std::erase_if(instances, [&](int64_t t) {
        return t < event.start || t >= to || (event.rule.hasUntil && t > event.rule.until);
      });
      if (c.count && instances.size() > c.count) instances.resize(c.count);
      return instances;
    };

    std::vector<int64_t> dateutil;
    std::istringstream answer(
        Ask("expand\t" + std::string(zoneRule) + "\t" + c.dtstart + "\t" + c.core + "\t" + endWall));
    for (int64_t t; answer >> t;)
      dateutil.push_back(t);
    EXPECT_EQ(ours, expected(dateutil)) << "dateutil, " << zoneRule << ": " << Describe(c);

    if (!c.libical) return;
    const auto walls = vorn_test::IcalExpand(c.core, c.dtstart, endWall);
    if (!walls) {
      EXPECT_TRUE(dateutil.empty()) << "libical refused " << Describe(c);
      ++libicalRefused_;
      return;
    }
    std::vector<int64_t> libical;
    for (const auto& w : *walls)
      libical.push_back(DeviceCalendarRRule_LocalInstant(w.year, w.month - 1, w.day, w.hour, w.minute, w.second));
    EXPECT_EQ(ours, expected(libical)) << "libical, " << zoneRule << ": " << Describe(c);
  }

  vorn_test::ChildProcess python_;
  int libicalRefused_ = 0;
};

TEST_F(CalendarOracleTest, EdgeCaseRulesMatchBothOracles)
{
  const RuleCase cases[] = {
      {"20240116T110000", "FREQ=WEEKLY;BYDAY=MO,WE", 4, "", true},
      {"20240131T110000", "FREQ=MONTHLY", 0, "", true},
      {"20240115T080000", "FREQ=MONTHLY;BYMONTHDAY=-1", 0, "", true},
      {"20240101T090000", "FREQ=MONTHLY;BYDAY=-1FR", 0, "", true},
      {"20240101T090000", "FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU", 0, "", true},
      {"20240101T090000", "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1", 0, "", true},
      {"20240330T023000", "FREQ=DAILY", 0, "", true},
      {"20241026T023000", "FREQ=DAILY", 0, "", true},
      {"20240229T070000", "FREQ=YEARLY", 0, "", true},
      {"20240101T070000", "FREQ=DAILY;INTERVAL=3", 0, "20240301T070000", true},
      {"20371215T120000", "FREQ=WEEKLY;BYDAY=TU,FR", 0, "", true},
      {"20240103T073000", "FREQ=WEEKLY;INTERVAL=2;WKST=SU;BYDAY=SU,WE", 0, "", true},
      {"20240103T073000", "FREQ=WEEKLY;BYDAY=MO,FR;BYSETPOS=-1", 0, "", false},
      {"20240103T073000", "FREQ=DAILY;BYMONTHDAY=-1,-2", 0, "", false},
      {"20240103T073000", "FREQ=YEARLY;BYMONTHDAY=13;BYDAY=FR", 0, "", false},
  };
  for (const char* zoneRule : {"CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00", "EST5EDT,M3.2.0,M11.1.0", "IST-5:30"}) {
    vorn_test::LocalZone zone(zoneRule);
    for (const auto& c : cases)
      Compare(c, zoneRule);
  }
}

// A rule inside the subset that shows none of the deliberate differences.
RuleCase Generate(std::mt19937& rng)
{
  const auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); };
  static constexpr const char* kDays[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
  static constexpr const char* kFreqs[] = {"DAILY", "WEEKLY", "MONTHLY", "YEARLY"};
  static constexpr const char* kTimes[] = {"023000", "000000", "091500", "234500", "120000", "023000", "013000"};
  // Distinct members drawn from [low, high] without zero.
  const auto members = [&](int n, int low, int high) {
    std::vector<int> out;
    while (static_cast<int>(out.size()) < n) {
      const int m = pick(low, high);
      if (m != 0 && std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
    }
    return out;
  };
  const auto join = [](const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items)
      out += (out.empty() ? "" : ",") + item;
    return out;
  };

  RuleCase c;
  const int freq = pick(1, 4);
  int year = pick(2023, 2025), month = pick(1, 12), day = pick(1, 31);
  if (pick(0, 3) == 0) {  // shortly before a daylight-saving change
    year = 2024;
    month = pick(0, 1) ? 3 : 10;
    day = pick(20, 31);
  }
  const int length = static_cast<int>((DeviceCalendarRRule_UtcInstant(year, month, 1, 0, 0, 0) -
                                       DeviceCalendarRRule_UtcInstant(year, month - 1, 1, 0, 0, 0)) /
                                      kDay);
  day = std::min(day, length);
  char dtstart[20];
  std::snprintf(dtstart, sizeof dtstart, "%04d%02d%02dT%s", year, month, day, kTimes[pick(0, 6)]);
  c.dtstart = dtstart;

  std::vector<std::string> parts = {std::string("FREQ=") + kFreqs[freq - 1]};
  if (pick(0, 2) == 0) parts.push_back("INTERVAL=" + std::to_string(pick(2, 4)));
  const bool byMonth = pick(0, freq == 4 ? 1 : 2) == 0;
  const bool byMonthDay = freq != 2 && pick(0, 2) == 0;
  bool byDay = pick(0, 1) == 0;
  const bool ordinals = byDay && (freq == 3 || (freq == 4 && byMonth)) && pick(0, 1) == 0;
  if (freq == 4 && byDay && !byMonth && !byMonthDay) byDay = false;
  bool negativeMonthDay = false;
  if (byDay) {
    std::vector<std::string> items;
    for (int weekday : members(pick(1, 3), 1, 7))
      items.push_back((ordinals ? std::to_string(members(1, -5, 5)[0]) : "") + kDays[weekday - 1]);
    parts.push_back("BYDAY=" + join(items));
  }
  if (byMonthDay) {
    std::vector<std::string> items;
    for (int d : members(pick(1, 3), -31, 31)) {
      negativeMonthDay |= d < 0;
      items.push_back(std::to_string(d));
    }
    parts.push_back("BYMONTHDAY=" + join(items));
  }
  if (byMonth) {
    std::vector<std::string> items;
    for (int m : members(pick(1, 4), 1, 12))
      items.push_back(std::to_string(m));
    parts.push_back("BYMONTH=" + join(items));
  }
  // BYSETPOS goes with a BYDAY or BYMONTHDAY, as libical requires.
  const bool bySetPos = (freq == 3 || freq == 4 || freq == 2) && (byDay || byMonthDay) && pick(0, 3) == 0;
  if (bySetPos) {
    std::vector<std::string> items;
    for (int p : members(pick(1, 2), -3, 3))
      items.push_back(std::to_string(p));
    parts.push_back("BYSETPOS=" + join(items));
  }
  if (freq == 2 && pick(0, 2) == 0) parts.push_back(std::string("WKST=") + kDays[pick(0, 6)]);
  std::shuffle(parts.begin() + 1, parts.end(), rng);
  // Parts are joined by ";", members by ",".
  std::string core;
  for (size_t i = 0; i < parts.size(); ++i)
    core += (i ? ";" : "") + parts[i];
  c.core = core;

  const int limit = pick(0, 2);
  if (limit == 0) c.count = pick(1, 40);
  if (limit == 1) c.until = WallText(DeviceCalendarRRule_UtcInstant(year, month - 1, day + pick(20, 380), 12, 0, 0));
  c.libical = !(freq == 2 && bySetPos) && !(freq == 1 && negativeMonthDay) && !(freq == 4 && byMonthDay && !byMonth);
  return c;
}

TEST_F(CalendarOracleTest, GeneratedRulesMatchBothOraclesAcrossDaylightSavingChanges)
{
  vorn_test::LocalZone zone;
  std::mt19937 rng(47);
  for (int i = 0; i < 300 && !HasFailure(); ++i)
    Compare(Generate(rng), vorn_test::kCentralEuropeZone);
  EXPECT_LT(libicalRefused_, 30);  // most rules are checked by both
}

TEST_F(CalendarOracleTest, WrittenEventsReadBackThroughIcalendarAndLibical)
{
  vorn_test::LocalZone zone;
  const std::string summaries[] = {
      "Room A, floor 2; east \\ west",
      std::string(150, 'a'),
      std::string(70, 'x') + "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\xA5 caf\xC3\xA9 " + std::string(80, ','),
      "two\nlines",
  };
  const std::string path = testing::TempDir() + "/oracle_event.ics";
  for (const std::string& summary : summaries) {
    const DeviceCalendarIcsProperty properties[] = {{"X-VORN-BAS-ID", "17"}};
    const DeviceCalendarIcsEvent written{
        "bas-1@vorn", 1705312800000, 1705737600000, 2224749600000, summary.c_str(), -3, 1, properties, 1};
    char buffer[8193];
    size_t length = 0;
    ASSERT_EQ(DeviceCalendarIcs_Write(&written, buffer, sizeof buffer, &length), 0);
    const std::string text(buffer, length);

    DeviceCalendarEvent ours{};
    ASSERT_EQ(DeviceCalendarIcs_Parse(&ours, text.data(), text.size(), nullptr, nullptr), 0);
    EXPECT_STREQ(ours.uid, written.uid);
    EXPECT_EQ(ours.start, written.start);
    EXPECT_EQ(ours.end, written.end);
    EXPECT_EQ(ours.summary, summary.substr(0, 128));
    EXPECT_EQ(ours.heat, -3);
    EXPECT_EQ(ours.sourceBas, 1);

    const auto ical = vorn_test::IcalRead(text);
    ASSERT_TRUE(ical) << text;
    EXPECT_EQ(ical->uid, written.uid);
    EXPECT_EQ(ical->start, written.start);
    EXPECT_EQ(ical->end, written.end);
    EXPECT_EQ(ical->summary, summary);
    EXPECT_EQ(ical->heat, "-3");
    EXPECT_EQ(ical->source, "BAS");

    std::ofstream(path, std::ios::binary) << text;
    json_error_t error;
    json_t* python = json_loads(Ask("ics\t" + path).c_str(), 0, &error);
    ASSERT_TRUE(python) << error.text;
    EXPECT_STREQ(json_string_value(json_object_get(python, "uid")), written.uid);
    EXPECT_EQ(json_integer_value(json_object_get(python, "start")), written.start);
    EXPECT_EQ(json_integer_value(json_object_get(python, "end")), written.end);
    EXPECT_STREQ(json_string_value(json_object_get(python, "summary")), summary.c_str());
    EXPECT_STREQ(json_string_value(json_object_get(python, "heat")), "-3");
    EXPECT_STREQ(json_string_value(json_object_get(python, "source")), "BAS");
    json_decref(python);
  }
  std::remove(path.c_str());
}

}  // namespace
