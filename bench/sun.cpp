// Sunrise and sunset beside libnova: our sunTime for both events of a day, libnova's
// ln_get_solar_rst (rise, transit and set in one call) for the same places and dates, and
// isNightPeriod per instant.
#include <benchmark/benchmark.h>
#include <libnova/solar.h>

#include <ctime>
#include <vector>

#include "Libs/SunTime.h"

namespace {

struct Day {
  double latitude, longitude;
  int64_t year;
  int month, day;
  double jd;        // 0h UT of the date
  double midnight;  // unix seconds of 0h UT
};

// Every day of 2025 at places from 60° south to 64° north.
const std::vector<Day>& Days()
{
  static const std::vector<Day> days = [] {
    const double places[][2] = {{59.3293, 18.0686}, {64.0, -21.9},    {51.5, -0.13},  {40.7, -74.0},
                                {0.0, 0.0},         {-33.87, 151.21}, {-60.0, -45.0}, {35.7, 139.7}};
    std::vector<Day> out;
    for (int64_t midnight = 1735689600; midnight < 1767225600; midnight += 86400) {
      const time_t at = midnight;
      std::tm utc{};
      gmtime_r(&at, &utc);
      for (const auto& place : places)
        out.push_back({place[0], place[1], utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                       2440587.5 + double(midnight) / 86400.0, double(midnight)});
    }
    return out;
  }();
  return days;
}

void BM_SunTimeRiseAndSet(benchmark::State& state)
{
  const std::vector<Day>& days = Days();
  size_t i = 0;
  for (auto _ : state) {
    const Day& d = days[i++ % days.size()];
    int hour, minute, second;
    benchmark::DoNotOptimize(sunTime(d.year, d.month, d.day, d.latitude, d.longitude, 1, &hour, &minute, &second));
    benchmark::DoNotOptimize(sunTime(d.year, d.month, d.day, d.latitude, d.longitude, 0, &hour, &minute, &second));
    benchmark::DoNotOptimize(hour + minute + second);
  }
}

void BM_LibnovaSolarRst(benchmark::State& state)
{
  const std::vector<Day>& days = Days();
  size_t i = 0;
  for (auto _ : state) {
    const Day& d = days[i++ % days.size()];
    ln_lnlat_posn observer{d.longitude, d.latitude};
    ln_rst_time rst{};
    benchmark::DoNotOptimize(ln_get_solar_rst(d.jd, &observer, &rst));
    benchmark::DoNotOptimize(rst.rise + rst.set);
  }
}

void BM_IsNightPeriod(benchmark::State& state)
{
  const std::vector<Day>& days = Days();
  size_t i = 0;
  for (auto _ : state) {
    const Day& d = days[i % days.size()];
    // An hour of the day that walks through the day as the dates repeat.
    const double at = d.midnight + double((i++ * 7919) % 86400);
    benchmark::DoNotOptimize(isNightPeriod(at, d.latitude, d.longitude));
  }
}

BENCHMARK(BM_SunTimeRiseAndSet)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_LibnovaSolarRst)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_IsNightPeriod)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
