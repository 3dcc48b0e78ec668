// The control state of generated calendars (series with EXDATEs and moved occurrences across
// a daylight-saving change) beside a state built from libical's expansion of the same rules.
// The rules stay in the part of the subset where libical and our expansion agree (DAILY and
// WEEKLY with INTERVAL and COUNT, DTSTART on a recurring day).
#include "IcalOracle.h"

#include "Libs/DeviceCalendar/DeviceCalendar.h"
#include "Libs/DeviceCalendar/DeviceCalendarIcs.h"
#include "Libs/DeviceCalendar/DeviceCalendarRRule.h"
#include "Libs/DeviceCalendar/DeviceCalendarState.h"

#include "LocalZone.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr const char* kId = "0a1b2c3d-0000-4000-8000-0000000000c8";
constexpr int64_t kMinute = 60000;

struct Interval {
  int64_t start, end;
};

std::string Utc(int64_t ms)
{
  char text[32];
  DeviceCalendarIcs_FormatUtc(ms, text);
  return text;
}

std::string Floating(const vorn_test::IcalWall& w)
{
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02d", w.year, w.month, w.day, w.hour, w.minute, w.second);
  return text;
}

int64_t Local(const vorn_test::IcalWall& w)
{
  return DeviceCalendarRRule_LocalInstant(w.year, w.month - 1, w.day, w.hour, w.minute, w.second);
}

// What the state must say at now for these occurrences.
DeviceCalendarState Expected(std::vector<Interval> all, int64_t now)
{
  DeviceCalendarState state;
  DeviceCalendarState_None(&state);
  std::erase_if(all, [&](const Interval& i) { return i.end <= now; });
  std::sort(all.begin(), all.end(), [](const Interval& a, const Interval& b) { return a.start < b.start; });
  if (all.empty()) return state;
  std::vector<Interval> reported;
  for (const Interval& i : all)
    if (i.start <= now) reported.push_back(i);
  state.kind = reported.empty() ? DeviceCalendarState_KIND_NEXT : DeviceCalendarState_KIND_ACTIVE;
  if (reported.empty())
    for (const Interval& i : all)
      if (i.start == all.front().start) reported.push_back(i);
  state.start = static_cast<uint64_t>(reported.front().start);
  int64_t chainEnd = 0;
  for (const Interval& i : reported)
    chainEnd = std::max(chainEnd, i.end);
  for (const Interval& i : all) {
    if (i.start > chainEnd) break;
    chainEnd = std::max(chainEnd, i.end);
  }
  state.chainEnd = static_cast<uint64_t>(chainEnd);
  state.count = std::min<int>(static_cast<int>(reported.size()), DeviceCalendarState_MAX_BOOKINGS);
  return state;
}

TEST(StateOracleTest, GeneratedSeriesAgreeWithLibical)
{
  vorn_test::TempRoot root;
  vorn_test::LocalZone zone;
  for (unsigned seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    const auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    DeviceCalendar* opened = nullptr;
    ASSERT_EQ(DeviceCalendar_Open(kId, "Oracle", 1767225600000, &opened), 0);
    const std::unique_ptr<DeviceCalendar, decltype(&DeviceCalendar_Dispose)> owner(opened, &DeviceCalendar_Dispose);
    DeviceCalendar* calendar = owner.get();
    std::vector<DeviceCalendarOp> ops;
    std::vector<std::pair<std::string, std::string>> files;  // name, text
    std::vector<Interval> expected;
    for (int m = 0; m < 6; ++m) {
      const std::string uid = "s" + std::to_string(seed) + "m" + std::to_string(m);
      const vorn_test::IcalWall first{2026, 3, pick(20, 27), pick(6, 18), pick(0, 3) * 15, 0};
      const int64_t duration = pick(1, 12) * 15 * kMinute;
      const std::string rule =
          (pick(0, 1) ? "FREQ=DAILY;INTERVAL=" + std::to_string(pick(1, 3)) : std::string("FREQ=WEEKLY;INTERVAL=1")) +
          ";COUNT=" + std::to_string(pick(4, 20));
      const auto walls = vorn_test::IcalExpand(rule, Floating(first), "20270601T000000");
      ASSERT_TRUE(walls.has_value()) << rule;
      ASSERT_GE(walls->size(), 4u);
      // The second instance excluded, the third moved by two hours.
      const int64_t excluded = Local((*walls)[1]);
      const int64_t moved = Local((*walls)[2]);
      std::string master = "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTART:" + Floating(first) +
                           "\r\nDTEND:" + Utc(Local(first) + duration) + "\r\nRRULE:" + rule +
                           "\r\nEXDATE:" + Utc(excluded) + "\r\nEND:VEVENT\r\n";
      // DTEND in UTC and DTSTART floating give the duration of the first instance.
      files.push_back({uid + ".ics", master});
      files.push_back({uid + "~" + Utc(moved) + ".ics",
                       "BEGIN:VEVENT\r\nUID:" + uid + "\r\nRECURRENCE-ID:" + Utc(moved) +
                           "\r\nDTSTART:" + Utc(moved + 2 * 60 * kMinute) +
                           "\r\nDTEND:" + Utc(moved + 2 * 60 * kMinute + duration) + "\r\nEND:VEVENT\r\n"});
      for (const vorn_test::IcalWall& w : *walls) {
        const int64_t start = Local(w);
        if (start == excluded) continue;
        if (start == moved)
          expected.push_back({start + 2 * 60 * kMinute, start + 2 * 60 * kMinute + duration});
        else
          expected.push_back({start, start + duration});
      }
    }
    for (const auto& [name, text] : files)
      ops.push_back({DeviceCalendar_OP_PUT, name.c_str(), text.data(), static_cast<uint32_t>(text.size()), nullptr});
    DeviceCalendarCommitResult result{};
    ASSERT_EQ(DeviceCalendar_Commit(calendar, ops.data(), static_cast<uint32_t>(ops.size()), "gen", false, 0, false, "",
                                    &result),
              0)
        << (result.message ? result.message : "");
    const int64_t from = DeviceCalendarRRule_LocalInstant(2026, 2, 19, 0, 0, 0);
    for (int64_t now = from; now < from + 60LL * 86400000; now += 97 * kMinute) {
      DeviceCalendarState state;
      ASSERT_EQ(DeviceCalendar_GetState(calendar, static_cast<uint64_t>(now), true, "", &state), 0);
      const DeviceCalendarState want = Expected(expected, now);
      ASSERT_EQ(state.kind, want.kind) << Utc(now);
      ASSERT_EQ(state.start, want.start) << Utc(now);
      ASSERT_EQ(state.chainEnd, want.chainEnd) << Utc(now);
      ASSERT_EQ(state.count, want.count) << Utc(now);
    }
    ASSERT_EQ(std::system((std::string("rm -rf calendars/") + kId).c_str()), 0);
  }
}

}  // namespace
