// The price store's statistics update (today, the period ahead and a month window of 2976
// quarter hours) and one spot-price selector tick, beside SQLite computing the same minimum,
// maximum and average over the same windows of the same 17664 values in a file; and weather
// cache queries per second.
#include <benchmark/benchmark.h>
#include <jansson.h>
#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "BenchSupport.h"
#include "Libs/Communication/ComValue.h"
#include "Libs/DateTimeMS.h"
#include "Libs/Logics/Logic.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/Platform.h"
#include "Libs/Spotprice/Spotprice.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/Weather/Weather.h"

namespace {

constexpr int64_t kNowMS = 1769900340000;  // 2026-01-31T22:59:00Z, 23:59 local: the longest month window
constexpr uint64_t kQuarter = Spotprice_INTERVAL_MS;

struct Fixture {
  bench::Scratch scratch{"vorn-bench-spotprice"};
  int user = 0;
  Spotprice* store = nullptr;
  sqlite3* db = nullptr;
  sqlite3_stmt* window = nullptr;
  sqlite3_stmt* firstMin = nullptr;
  sqlite3_stmt* firstMax = nullptr;

  Fixture()
  {
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    g_DateTimeMS_TimeZoneApplied = 1;
    Platform_UseManualClock(kNowMS, 1000000);
    StateMachineWorker_Initialize();
    Spotprice_InitializeGlobal(&user);
    store = g_Spotprice;
    TimeSeries* series = store->series;
    sqlite3_open("prices.db", &db);
    sqlite3_exec(db, "CREATE TABLE prices(t INTEGER PRIMARY KEY, v REAL); BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO prices VALUES(?, ?)", -1, &insert, nullptr);
    for (uint64_t i = 0; i < Spotprice_RING_SLOTS; ++i) {
      uint64_t t = series->start + i * kQuarter;
      const double price = 50.0 + static_cast<double>((i * 7919) % 1000) / 10.0;
      ComValue value{};
      ComValue_SetFloat(&value, static_cast<float>(price), 1);
      TimeSeries_SetValue(series, &t, &value, 1);
      sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(t));
      sqlite3_bind_double(insert, 2, price);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db, "SELECT MIN(v), MAX(v), AVG(v), COUNT(*) FROM prices WHERE t >= ? AND t < ?", -1, &window,
                       nullptr);
    // The earliest time of the minimum and of the maximum, as the store reports them.
    sqlite3_prepare_v2(db, "SELECT t FROM prices WHERE t >= ? AND t < ? ORDER BY v ASC, t ASC LIMIT 1", -1, &firstMin,
                       nullptr);
    sqlite3_prepare_v2(db, "SELECT t FROM prices WHERE t >= ? AND t < ? ORDER BY v DESC, t ASC LIMIT 1", -1, &firstMax,
                       nullptr);
  }
  ~Fixture()
  {
    sqlite3_finalize(window);
    sqlite3_finalize(firstMin);
    sqlite3_finalize(firstMax);
    sqlite3_close(db);
    Spotprice_DisposeGlobal(&user);
  }

  double Query(sqlite3_stmt* statement, uint64_t from, uint64_t to)
  {
    sqlite3_bind_int64(statement, 1, static_cast<sqlite3_int64>(from));
    sqlite3_bind_int64(statement, 2, static_cast<sqlite3_int64>(to));
    sqlite3_step(statement);
    const double value = sqlite3_column_double(statement, 0) + sqlite3_column_double(statement, 1);
    sqlite3_reset(statement);
    return value;
  }
};

Fixture& Get()
{
  static Fixture fixture;
  return fixture;
}

struct Window {
  uint64_t from, to;
};

// Today, the period ahead and the month so far, as the store walks them.
std::array<Window, 3> Windows()
{
  const uint64_t now = kNowMS;
  struct tm first {};
  const time_t seconds = now / 1000;
  localtime_r(&seconds, &first);
  first.tm_mday = 1;
  first.tm_hour = first.tm_min = first.tm_sec = 0;
  first.tm_isdst = -1;
  return {Window{Spotprice_LocalDayAt(now, 0, 0, 0), Spotprice_LocalDayAt(now, 1, 0, 0)},
          Window{Spotprice_LocalHourStart(now), Spotprice_LocalDayAt(now, 2, 0, 0)},
          Window{static_cast<uint64_t>(mktime(&first)) * 1000, now}};
}

void BM_StatisticsUpdate(benchmark::State& state)
{
  Fixture& f = Get();
  for (auto _ : state) {
    Spotprice_Update(f.store);
    benchmark::DoNotOptimize(f.store->month.avg);
  }
  state.counters["month_slots"] = static_cast<double>((Windows()[2].to - Windows()[2].from) / kQuarter);
}
BENCHMARK(BM_StatisticsUpdate)->Unit(benchmark::kMicrosecond);

void BM_SqliteStatistics(benchmark::State& state)
{
  Fixture& f = Get();
  const auto windows = Windows();
  for (auto _ : state) {
    double sum = 0;
    for (const Window& w : windows)
      sum += f.Query(f.window, w.from, w.to) + f.Query(f.firstMin, w.from, w.to) + f.Query(f.firstMax, w.from, w.to);
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_SqliteStatistics)->Unit(benchmark::kMicrosecond);

void BM_WholeRingSpan(benchmark::State& state)
{
  Fixture& f = Get();
  SpotpriceStats stats{};
  for (auto _ : state) {
    SpotpriceServer_GetSpanStats(f.store, 1000, 4102444800000, &stats);
    benchmark::DoNotOptimize(stats.avg);
  }
}
BENCHMARK(BM_WholeRingSpan)->Unit(benchmark::kMicrosecond);

void BM_SqliteWholeRing(benchmark::State& state)
{
  Fixture& f = Get();
  for (auto _ : state) {
    const double value = f.Query(f.window, 0, UINT32_MAX * 1000ull) + f.Query(f.firstMin, 0, UINT32_MAX * 1000ull) +
                         f.Query(f.firstMax, 0, UINT32_MAX * 1000ull);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_SqliteWholeRing)->Unit(benchmark::kMicrosecond);

void BM_SelectorTick(benchmark::State& state)
{
  Get();
  json_t* object = json_loads(R"({"id":1,"type":1403,"uuid":"3d1c8b7e-0000-4000-8000-000000000001",)"
                              R"("constant":{"Quarters":8}})",
                              0, nullptr);
  Logic logic{};
  LogicBlock* block = nullptr;
  if (LogicBlock_Initialize(&logic, object, &block) != LogicBlock_OK) {
    state.SkipWithError("block not built");
    return;
  }
  int32_t cycle = 0;
  for (auto _ : state)
    LogicBlock_Work(block, cycle, cycle), ++cycle;
  LogicBlock_Dispose(block);
  json_decref(object);
}
BENCHMARK(BM_SelectorTick)->Unit(benchmark::kMicrosecond);

void BM_WeatherQueries(benchmark::State& state)
{
  static int user = 0;
  Get();
  Weather_InitializeGlobal(&user);
  const uint64_t now = kNowMS / 1000;
  std::string body = R"({"utc_offset_seconds":3600,"current":{"time":)" + std::to_string(now) + R"(,"interval":900)";
  for (int s = 0; s < Weather_SERIES; ++s)
    body += std::string(",\"") + Weather_NAMES[s] + "\":" + std::to_string(s);
  body += R"(},"hourly":{"time":[)";
  for (int i = 0; i < 72; ++i)
    body += (i ? "," : "") + std::to_string(now - now % 3600 + 3600 * (i - 1));
  body += "]";
  for (int s = 0; s < Weather_SERIES; ++s) {
    body += std::string(",\"") + Weather_NAMES[s] + "\":[";
    for (int i = 0; i < 72; ++i)
      body += (i ? "," : "") + std::to_string(s * 10 + i % 13);
    body += "]";
  }
  body += "}}";
  Weather_TakeReply(g_Weather, body.data(), body.size());
  uint64_t queries = 0;
  float value = 0;
  for (auto _ : state) {
    for (uint32_t mode = 0; mode <= 4; ++mode)
      Weather_GetValueAt(mode % Weather_TYPES, mode, mode ? now + 86400 : now + 7200, &value);
    queries += 5;
    benchmark::DoNotOptimize(value);
  }
  state.counters["queries_per_s"] = benchmark::Counter(static_cast<double>(queries), benchmark::Counter::kIsRate);
  Weather_DisposeGlobal(&user);
}
BENCHMARK(BM_WeatherQueries);

}  // namespace

BENCHMARK_MAIN();
