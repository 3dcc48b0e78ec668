// Our sunrise and sunset beside libnova (ln_get_solar_rst) and, through sun_oracle.py, Python's
// astral and ephem, over places from 64° south to 64° north and dates across four years: each
// of our events lies within a few minutes of the nearest event of the same kind libnova and
// astral find, and within 20 s of ephem looking for the sun's centre at -0:50 without refraction. A
// UTC day for which we find no such event (the event moves across midnight) has none in
// libnova either.
#include <fcntl.h>
#include <libnova/solar.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "Libs/SunTime.h"
#include "LocalZone.h"
#include "Peers.h"
#include "TestSupport.h"

namespace {

// The zone is cached at its first use in the process: every test runs in the default zone.
class SunOracle : public ::testing::Test {
protected:
  vorn_test::TempRoot root_;  // the oracle's input file
  vorn_test::LocalZone zone_;
};

constexpr double kLatitudes[] = {-64,  -60,  -51.7, -33.87, -23.4,   -8, 0,    6.5,
                                 23.4, 37.8, 48.9,  55.7,   59.3293, 60, 62.5, 64};
constexpr double kLongitudes[] = {-179.5, -122.4, -58.4, -3.7, 0, 18.0686, 77.2, 139.7, 179.9};

// One of our events: the place, the UTC date and its time.
struct Event {
  double latitude, longitude;
  int64_t year;
  int month, day, rise;
  double at;  // unix seconds; the day's midnight when the day has no such event
  bool none;  // no such event in the UTC day
};

// Every place, every stepDays days from 2023-01-01 to the end of 2026, rise and set.
std::vector<Event> OurEvents(int stepDays)
{
  std::vector<Event> events;
  const int64_t first = AbsTime(2023, 1, 1, 0, 0), last = AbsTime(2027, 1, 1, 0, 0);
  for (int64_t midnight = first; midnight < last; midnight += int64_t(stepDays) * 86400) {
    const time_t at = midnight;
    std::tm utc{};
    gmtime_r(&at, &utc);
    for (double latitude : kLatitudes)
      for (double longitude : kLongitudes)
        for (int rise : {1, 0}) {
          Event e{latitude, longitude, utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, rise, 0, false};
          int hour = 0, minute = 0, second = 0;
          e.none = sunTime(e.year, e.month, e.day, latitude, longitude, rise, &hour, &minute, &second) != 0;
          e.at = double(midnight + hour * 3600 + minute * 60 + second);
          events.push_back(e);
        }
  }
  return events;
}

// The allowed difference in seconds: up to 60° 2.5 minutes, beyond 3.5.
double Allowed(double latitude) { return std::fabs(latitude) <= 60.0 ? 150.0 : 210.0; }
// Debian's astral 1.6 differs most (ephem, with our horizon, within seconds of us): up to
// about 3.9 minutes at 60° and 4.8 at 64° on this grid.
constexpr double kAstralAllowed = 300.0;

// libnova's event of the same kind nearest to ours (unix seconds; NaN when none is found),
// from the day before ours to the day after. Its window is one day from the time given, and
// an event close to the window's edge can fall out of two neighbouring windows: windows a
// quarter day apart find every event. Its solar position is costly, so the search stops at a
// window that holds an event close enough, except for a day without one.
double Libnova(const Event& e)
{
  ln_lnlat_posn observer{e.longitude, e.latitude};  // east positive
  const double jd = 2440587.5 + std::floor(e.at / 86400.0);
  double nearest = NAN;
  for (double offset : {0.0, -0.25, 0.25, -0.5, 0.5, -0.75, 0.75, -1.0, 1.0}) {
    ln_rst_time rst{};
    if (ln_get_solar_rst(jd + offset, &observer, &rst) != 0) continue;
    const double at = ((e.rise ? rst.rise : rst.set) - 2440587.5) * 86400.0;
    if (e.none) {
      // The event nearest to the middle of the day.
      if (std::isnan(nearest) || std::fabs(at - e.at - 43200) < std::fabs(nearest - e.at - 43200)) nearest = at;
      continue;
    }
    if (std::isnan(nearest) || std::fabs(at - e.at) < std::fabs(nearest - e.at)) nearest = at;
    if (std::fabs(nearest - e.at) <= Allowed(e.latitude)) break;
  }
  return nearest;
}

// libnova's rises and sets from the day before the UTC day at midnight to the day after, in
// time order.
struct SunEvent {
  double at;
  bool rise;
};
std::vector<SunEvent> LibnovaEvents(double latitude, double longitude, double midnight)
{
  ln_lnlat_posn observer{longitude, latitude};
  const double jd = 2440587.5 + midnight / 86400.0;
  std::vector<SunEvent> events;
  for (double offset = -1.0; offset <= 1.0; offset += 0.25) {
    ln_rst_time rst{};
    if (ln_get_solar_rst(jd + offset, &observer, &rst) != 0) continue;
    for (const auto& [day, isRise] : {std::pair{rst.rise, true}, std::pair{rst.set, false}}) {
      const double at = (day - 2440587.5) * 86400.0;
      const bool rise = isRise;
      // Overlapping windows find an event more than once.
      if (std::none_of(events.begin(), events.end(),
                       [&](const SunEvent& e) { return e.rise == rise && std::fabs(e.at - at) < 3600; }))
        events.push_back({at, rise});
    }
  }
  std::sort(events.begin(), events.end(), [](const SunEvent& a, const SunEvent& b) { return a.at < b.at; });
  return events;
}

std::string Describe(const Event& e)
{
  std::ostringstream out;
  out << (e.rise ? "rise " : "set ") << e.latitude << ", " << e.longitude << " on " << e.year << "-" << e.month << "-"
      << e.day << " at " << std::fixed << e.at;
  return out.str();
}

TEST_F(SunOracle, LibnovaAgrees)
{
  double worst = 0;
  int none = 0;
  for (const Event& e : OurEvents(5)) {
    const double theirs = Libnova(e);
    ASSERT_FALSE(std::isnan(theirs)) << Describe(e);
    if (e.none) {
      // Their events lie at the day's ends at most.
      ++none;
      ASSERT_TRUE(theirs < e.at + Allowed(e.latitude) || theirs > e.at + 86400 - Allowed(e.latitude))
          << Describe(e) << " has no event, libnova " << std::fixed << theirs;
      continue;
    }
    worst = std::max(worst, std::fabs(theirs - e.at));
    ASSERT_LE(std::fabs(theirs - e.at), Allowed(e.latitude)) << Describe(e) << " libnova " << std::fixed << theirs;
  }
  EXPECT_GT(none, 0);  // the grid meets such days
  RecordProperty("worst_seconds", int(worst));
}

TEST_F(SunOracle, NightAndDayFollowLibnova)
{
  // Every day of two years that lacks an event at some place, and every 17th day.
  int checked = 0, skipping = 0;
  for (double latitude : kLatitudes)
    for (double longitude : kLongitudes)
      for (int64_t midnight = AbsTime(2025, 1, 1, 0, 0), n = 0; midnight < AbsTime(2027, 1, 1, 0, 0);
           midnight += 86400, ++n) {
        const time_t at = midnight;
        std::tm utc{};
        gmtime_r(&at, &utc);
        int hour, minute, second;
        bool skipped = false;
        for (int rise : {1, 0})
          skipped |= sunTime(utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, latitude, longitude, rise, &hour, &minute,
                             &second) != 0;
        if (!skipped && n % 17 != 0) continue;
        skipping += skipped;
        const std::vector<SunEvent> events = LibnovaEvents(latitude, longitude, double(midnight));
        for (double instant = double(midnight) + 1800; instant < double(midnight + 86400); instant += 3600) {
          const SunEvent* last = nullptr;
          bool near = false;
          for (const SunEvent& e : events) {
            near |= std::fabs(e.at - instant) <= Allowed(latitude);
            if (e.at <= instant) last = &e;
          }
          if (near) continue;
          ASSERT_NE(last, nullptr) << latitude << ", " << longitude << " at " << std::fixed << instant;
          ++checked;
          ASSERT_EQ(isNightPeriod(instant, latitude, longitude), last->rise ? 0 : 1)
              << latitude << ", " << longitude << " at " << std::fixed << instant
              << (skipped ? " (a day without an event)" : "");
        }
      }
  EXPECT_GT(skipping, 0);
  EXPECT_GT(checked, 10000);
}

TEST_F(SunOracle, AstralAndEphemAgree)
{
  VORN_REQUIRE_PEER(vorn_test::PythonHas({"astral", "ephem"}), "python3-astral and python3-ephem");
  std::vector<Event> events = OurEvents(11);
  std::erase_if(events, [](const Event& e) { return e.none; });
  std::string input;
  char line[128];
  for (const Event& e : events) {
    std::snprintf(line, sizeof line, "%.6f %.6f %.0f %d\n", e.latitude, e.longitude, e.at, e.rise);
    input += line;
  }
  vorn_test::WriteFile("events.txt", input);
  const int in = open("events.txt", O_RDONLY);
  ASSERT_GE(in, 0);
  vorn_test::ChildProcess oracle;
  vorn_test::ChildProcess::Options options;
  options.in = in;
  ASSERT_TRUE(oracle.Start({vorn_test::kPythonPath, std::string(VORN_SOURCE_DIR) + "/tests/calendar/sun/sun_oracle.py"},
                           options));
  close(in);
  ASSERT_EQ(oracle.WaitExit(300000), 0) << oracle.Output();

  std::istringstream answers(oracle.Output());
  double worstAstral = 0, worstEphem = 0;
  for (const Event& e : events) {
    double astral = NAN, ephem = NAN;
    ASSERT_TRUE(answers >> astral >> ephem) << Describe(e);
    ASSERT_FALSE(std::isnan(astral) || std::isnan(ephem)) << Describe(e);
    worstAstral = std::max(worstAstral, std::fabs(astral - e.at));
    worstEphem = std::max(worstEphem, std::fabs(ephem - e.at));
    ASSERT_LE(std::fabs(astral - e.at), kAstralAllowed) << Describe(e) << " astral " << std::fixed << astral;
    ASSERT_LE(std::fabs(ephem - e.at), 20.0) << Describe(e) << " ephem " << std::fixed << ephem;
  }
  RecordProperty("worst_astral_seconds", int(worstAstral));
  RecordProperty("worst_ephem_seconds", int(worstEphem));
}

}  // namespace
