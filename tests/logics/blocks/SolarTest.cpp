// The Solar block keeps each date's sunrise and sunset: its outputs over runs of ticks equal
// those of the sun functions asked afresh on every tick, in several zones, across midnights,
// with times far apart that share a kept slot, and after a zone is applied while it lives.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>

#include "../LogicsFixture.h"
#include "Libs/CivilTime.h"
#include "Libs/Clock.h"
#include "Libs/DateTimeMS.h"
#include "Libs/Logics/Blocks/Timing/Solar.h"
#include "Libs/Platform.h"
#include "Libs/SunTime.h"
#include "TestSupport.h"
#include "core/VornCore.h"

using logics_test::Block;
using logics_test::Json;

namespace {

constexpr double kDay = 86400.0;

// The outputs as the block's algorithm gives them from the plain sun functions, carrying the
// previous Next values where tomorrow has no event.
struct Outputs {
  double todaysSunset = 0, nextSunset = 0, timeToNextSunset = 0;
  double todaysSunrise = 0, nextSunrise = 0, timeToNextSunrise = 0;
  int isNight = 0, isDay = 0;
};

void FreshEvent(int64_t year, int month, int day, int64_t tYear, int tMonth, int tDay, double midnight, double clock,
                double latitude, double longitude, int rise, double* todays, double* next, double* timeTo)
{
  int h = 0, m = 0, s = 0;
  if (sunTime(year, month, day, latitude, longitude, rise, &h, &m, &s) != 0) {
    *todays = *next = *timeTo = -1.0;
    return;
  }
  *todays = midnight + 3600.0 * h + 60.0 * m + s;
  if (*todays >= clock) {
    *next = *todays;
  } else {
    if (sunTime(tYear, tMonth, tDay, latitude, longitude, rise, &h, &m, &s) != 0) return;
    *next = std::trunc(midnight + kDay) + 3600.0 * h + 60.0 * m + s;
  }
  *timeTo = *next - clock;
}

void Fresh(Outputs& o, double clock, double t, double latitude, double longitude, double nightOffset, double dayOffset)
{
  o.isNight = isNightPeriod(t + nightOffset, latitude, longitude);
  o.isDay = !isNightPeriod(t + dayOffset, latitude, longitude);
  int64_t year = 0, tYear = 0;
  int month = 0, day = 0, hour = 0, minute = 0, second = 0, tMonth = 0, tDay = 0;
  Clock_PrintDate(t, &year, &month, &day, &hour, &minute, &second);
  const double midnight = t - hour * 3600.0 - minute * 60.0 - second;
  Clock_PrintDate(midnight + kDay, &tYear, &tMonth, &tDay, &hour, &minute, &second);
  FreshEvent(year, month, day, tYear, tMonth, tDay, midnight, clock, latitude, longitude, 0, &o.todaysSunset,
             &o.nextSunset, &o.timeToNextSunset);
  FreshEvent(year, month, day, tYear, tMonth, tDay, midnight, clock, latitude, longitude, 1, &o.todaysSunrise,
             &o.nextSunrise, &o.timeToNextSunrise);
}

// Applies a zone rule as the core does; none leaves TZ unset (the system's zone file).
void ApplyZone(const char* rule)
{
  if (rule) {
    VornCore_ApplyTimeZone(rule);
    return;
  }
  unsetenv("TZ");
  tzset();
  CivilTime_ZoneApplied();
}

class SolarTest : public ::testing::Test {
protected:
  vorn_test::ManualClock clock_;
  Logic logic_{};
  json_t* object_ = nullptr;
  LogicBlock* block_ = nullptr;
  Logics_Solar* solar_ = nullptr;
  double time_ = 0, nightOffset_ = 0, dayOffset_ = 0;
  Outputs expected_;
  int32_t cycle_ = 0;

  void SetUp() override { logic_.saveInterval = Logic_SAVE_INTERVAL_S; }
  void TearDown() override
  {
    LogicBlock_Dispose(block_);
    json_decref(object_);
    ApplyZone(nullptr);
    g_VornCore.timeZoneApplied = 0;
    g_DateTimeMS_TimeZoneApplied = 0;
  }

  // A Solar block at the place with Time and both offsets wired to the fixture's cells.
  void Build(double latitude, double longitude)
  {
    LogicBlock_Dispose(block_);
    json_decref(object_);
    char constants[128];
    std::snprintf(constants, sizeof constants, R"("constant":{"Latitude":%.6f,"Longitude":%.6f})", latitude, longitude);
    object_ = Json(Block(1, 609, constants));
    ASSERT_EQ(LogicBlock_Initialize(&logic_, object_, &block_), LogicBlock_OK);
    solar_ = static_cast<Logics_Solar*>(block_->instance);
    solar_->timeInput = &time_;
    solar_->nightOffsetInput = &nightOffset_;
    solar_->dayOffsetInput = &dayOffset_;
    expected_ = {};
  }

  // One tick at the wall clock (whole seconds) with the evaluated time t; the outputs are
  // checked against the fresh answers.
  void TickAndCheck(double wall, double t, const std::string& where)
  {
    Platform_UseManualClock(static_cast<int64_t>(wall) * 1000, 1000);
    time_ = t;
    ++cycle_;
    LogicBlock_Work(block_, cycle_, cycle_);
    Fresh(expected_, wall, t, solar_->latitude, solar_->longitude, nightOffset_, dayOffset_);
    SCOPED_TRACE(where + " wall " + std::to_string(wall) + " t " + std::to_string(t));
    EXPECT_EQ(solar_->systemTime, wall);
    EXPECT_EQ(solar_->todaysSunset, expected_.todaysSunset);
    EXPECT_EQ(solar_->nextSunset, expected_.nextSunset);
    EXPECT_EQ(solar_->timeToNextSunset, expected_.timeToNextSunset);
    EXPECT_EQ(solar_->todaysSunrise, expected_.todaysSunrise);
    EXPECT_EQ(solar_->nextSunrise, expected_.nextSunrise);
    EXPECT_EQ(solar_->timeToNextSunrise, expected_.timeToNextSunrise);
    EXPECT_EQ(solar_->isNight, expected_.isNight);
    EXPECT_EQ(solar_->isDay, expected_.isDay);
  }
};

struct Place {
  const char* name;
  double latitude, longitude;
};
constexpr Place kPlaces[] = {
    {"Stockholm", 59.3293, 18.0686}, {"Tromso", 69.6492, 18.9553},   {"Sydney", -33.87, 151.21},
    {"Quito", -0.18, -78.47},        {"Reykjavik", 64.1466, -21.94}, {"date line", 12.0, 179.9},
    {"Longyearbyen", 78.22, 15.65},
};
// Days from 1970 of runs that start at 00:00 UTC: equinox, midsummer, midwinter, a change of
// daylight saving, the polar night's edge at Tromso, and before 1970.
constexpr double kStarts[] = {19802 * kDay, 19895 * kDay, 20078 * kDay, 20387 * kDay, 20065 * kDay, -2 * kDay};
constexpr const char* kZones[] = {nullptr, "CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0", "IST-5:30",
                                  "NZST-12NZDT,M9.5.0,M4.1.0/3"};

TEST_F(SolarTest, OutputsEqualTheFreshAnswersOverDatesPlacesAndZones)
{
  for (const char* zone : kZones) {
    ApplyZone(zone);
    for (const Place& place : kPlaces) {
      Build(place.latitude, place.longitude);
      nightOffset_ = 1800;
      dayOffset_ = -3 * kDay;
      for (const double start : kStarts) {
        // Two and a half days, every 47 minutes and a few seconds, the wall clock a little
        // ahead (before 1970 it stays at midsummer 2024).
        const double ahead = start < 0 ? 1718971200 - start : 3700;
        for (double t = start; t < start + 2.5 * kDay; t += 47 * 60 + 13)
          TickAndCheck(t + ahead, t, std::string(zone ? zone : "unset") + " " + place.name);
        // Far apart, sharing the kept slots of the dates above (eight days on).
        TickAndCheck(start + 8 * kDay + ahead, start + 8 * kDay + 600, "eight days on");
        TickAndCheck(start + ahead, start, "back");
      }
    }
  }
}

TEST_F(SolarTest, AZoneAppliedWhileTheBlockLivesIsFollowed)
{
  // Stockholm at the equinox: AbsTime reads the zone, and the events move by seconds with it.
  const double wall = 19802 * kDay + 6 * 3600;
  ApplyZone(nullptr);
  Build(59.3293, 18.0686);
  TickAndCheck(wall, wall, "first zone");
  const double before = solar_->todaysSunset;
  ApplyZone("EST5EDT,M3.2.0,M11.1.0");
  TickAndCheck(wall + 1, wall + 1, "zone applied");
  EXPECT_NE(solar_->todaysSunset, before) << "the zones should give different answers on this date";
}

}  // namespace
