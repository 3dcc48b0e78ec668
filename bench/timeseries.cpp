// Series appends: each round stores one value in each of N series (1, 64, 512), one slot a
// minute, on the disk of the build folder. Side by side for each N:
//  - TimeSeries:      linear series through the registry (value, second byte, valid byte,
//                     each synced);
//  - TimeSeriesRing:  the same as rings of 1440 slots (the header is written per block);
//  - RRD:             one RRD per series (DS GAUGE, RRA LAST of 1440 rows, step 60 s), each
//                     value through librrd's rrd_update_r, what "rrdtool update" runs;
//  - SQLite:          one table (series, time, value), one INSERT per value in its own
//                     transaction, PRAGMA synchronous=FULL, rollback journal.
// Counters: values/s, and syncs/value: the fsync, fdatasync and msync calls each one made,
// counted by this program's own definitions of them.
//
// Range reads: a day and a week of minute values in one linear series, read slot by slot with
// TimeSeries_GetValue (as metrics, reports and replay do), beside SQLite's
// SELECT ... BETWEEN over the same span in the table above. Counter: values/s.
#include "Libs/Communication/ComValue.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "Libs/uuid.h"

#include <benchmark/benchmark.h>
#include <rrd.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace {

std::atomic<uint64_t> s_syncs{0};
// While set, syncs are skipped: filling the range-read cases is not what they time.
std::atomic<bool> s_skipSyncs{false};

constexpr uint64_t kStartMS = 1767225600000;  // 2026-01-01T00:00:00Z
constexpr uint64_t kIntervalMS = 60000;
constexpr uint64_t kRingSlots = 1440;
// Values per case: enough rounds for about this many values, at least one ring block.
constexpr int kValuesPerCase = 512;
constexpr int kMinimumRounds = 8;

// A fresh folder under the build tree as the working folder for one case.
class Scratch {
public:
  Scratch()
  {
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(folder_);
  }
  ~Scratch()
  {
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(folder_);
  }

private:
  std::filesystem::path folder_ = std::filesystem::path(VORN_BINARY_DIR) / "bench-timeseries";
  std::filesystem::path previous_;
};

void Report(benchmark::State& state, int series)
{
  const double values = static_cast<double>(state.iterations()) * series;
  state.counters["values/s"] = benchmark::Counter(values, benchmark::Counter::kIsRate);
  state.counters["syncs/value"] = values > 0 ? static_cast<double>(s_syncs.load()) / values : 0;
}

double ValueOf(uint64_t round, int series) { return static_cast<double>(round) + series * 0.25; }

void TimeSeriesAppends(benchmark::State& state, int count, bool ring)
{
  Scratch scratch;
  std::vector<std::string> ids;
  std::vector<TimeSeries*> series;
  for (int i = 0; i < count; ++i) {
    uuid id{};
    uuid_GenerateHash(&id, ("bench-series-" + std::to_string(i)).c_str());
    TimeSeries* opened = nullptr;
    if (TimeSeriesRegistry_Acquire(id.text, TimeSeriesRegistry_WRITER, &opened) != TimeSeriesRegistry_NEW ||
        TimeSeries_Create(opened, kStartMS, kIntervalMS, ComValue_Type_DOUBLE) != 0 ||
        (ring && TimeSeries_SetCircular(opened, kRingSlots, kStartMS) != 0)) {
      state.SkipWithError("series not created");
      return;
    }
    ids.emplace_back(id.text);
    series.push_back(opened);
  }
  uint64_t round = 0;
  s_syncs = 0;
  for (auto _ : state) {
    for (int i = 0; i < count; ++i) {
      uint64_t t = kStartMS + round * kIntervalMS;
      ComValue value{};
      ComValue_SetDouble(&value, ValueOf(round, i), 1);
      if (TimeSeries_SetValue(series[i], &t, &value, 0) != TimeSeries_SET_WRITTEN) state.SkipWithError("not stored");
    }
    ++round;
  }
  Report(state, count);
  for (const std::string& id : ids)
    TimeSeriesRegistry_Release(id.c_str(), TimeSeriesRegistry_WRITER);
}

void RrdAppends(benchmark::State& state, int count)
{
  Scratch scratch;
  std::vector<std::string> paths;
  const std::string rows = "RRA:LAST:0.5:1:" + std::to_string(kRingSlots);
  const char* definition[] = {"DS:v:GAUGE:120:U:U", rows.c_str()};
  const time_t startS = static_cast<time_t>(kStartMS / 1000);
  for (int i = 0; i < count; ++i) {
    paths.push_back(std::to_string(i) + ".rrd");
    if (rrd_create_r(paths.back().c_str(), kIntervalMS / 1000, startS - 60, 2, definition) != 0) {
      state.SkipWithError(rrd_get_error());
      return;
    }
  }
  uint64_t round = 0;
  s_syncs = 0;
  char update[64];
  for (auto _ : state) {
    for (int i = 0; i < count; ++i) {
      std::snprintf(update, sizeof(update), "%" PRIu64 ":%.2f", static_cast<uint64_t>(startS) + round * 60,
                    ValueOf(round, i));
      const char* argv[] = {update};
      if (rrd_update_r(paths[i].c_str(), nullptr, 1, argv) != 0) state.SkipWithError(rrd_get_error());
    }
    ++round;
  }
  Report(state, count);
}

void SqliteAppends(benchmark::State& state, int count)
{
  Scratch scratch;
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_open("series.db", &db) != SQLITE_OK ||
      sqlite3_exec(db,
                   "PRAGMA synchronous=FULL;"
                   "CREATE TABLE v(series INTEGER, t INTEGER, value REAL, PRIMARY KEY(series, t)) WITHOUT ROWID;",
                   nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, "INSERT INTO v VALUES(?, ?, ?)", -1, &insert, nullptr) != SQLITE_OK) {
    state.SkipWithError(sqlite3_errmsg(db));
    sqlite3_close(db);
    return;
  }
  uint64_t round = 0;
  s_syncs = 0;
  for (auto _ : state) {
    for (int i = 0; i < count; ++i) {
      sqlite3_bind_int(insert, 1, i);
      sqlite3_bind_int64(insert, 2, static_cast<sqlite3_int64>(kStartMS + round * kIntervalMS));
      sqlite3_bind_double(insert, 3, ValueOf(round, i));
      if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
      sqlite3_reset(insert);
    }
    ++round;
  }
  Report(state, count);
  sqlite3_finalize(insert);
  sqlite3_close(db);
}

void TimeSeriesRangeReads(benchmark::State& state, uint64_t slots)
{
  Scratch scratch;
  uuid id{};
  uuid_GenerateHash(&id, "bench-range");
  TimeSeries* series = nullptr;
  if (TimeSeriesRegistry_Acquire(id.text, TimeSeriesRegistry_WRITER, &series) != TimeSeriesRegistry_NEW ||
      TimeSeries_Create(series, kStartMS, kIntervalMS, ComValue_Type_DOUBLE) != 0) {
    state.SkipWithError("series not created");
    return;
  }
  s_skipSyncs = true;
  for (uint64_t slot = 0; slot < slots; ++slot) {
    uint64_t t = kStartMS + slot * kIntervalMS;
    ComValue value{};
    ComValue_SetDouble(&value, ValueOf(slot, 0), 1);
    TimeSeries_SetValue(series, &t, &value, 0);
  }
  s_skipSyncs = false;
  double sum = 0;
  for (auto _ : state) {
    for (uint64_t slot = 0; slot < slots; ++slot) {
      uint64_t t = kStartMS + slot * kIntervalMS;
      ComValue value{};
      if (TimeSeries_GetValue(series, &t, &value, TimeSeries_MODE_EXACT) != TimeSeries_GET_FOUND)
        state.SkipWithError("value missing");
      sum += ComValue_ToDouble(&value);
    }
  }
  benchmark::DoNotOptimize(sum);
  state.counters["values/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * slots), benchmark::Counter::kIsRate);
  TimeSeriesRegistry_Release(id.text, TimeSeriesRegistry_WRITER);
}

void SqliteRangeReads(benchmark::State& state, uint64_t slots)
{
  Scratch scratch;
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* select = nullptr;
  if (sqlite3_open("series.db", &db) != SQLITE_OK ||
      sqlite3_exec(db,
                   "PRAGMA synchronous=FULL;"
                   "CREATE TABLE v(series INTEGER, t INTEGER, value REAL, PRIMARY KEY(series, t)) WITHOUT ROWID;"
                   "BEGIN;",
                   nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, "INSERT INTO v VALUES(0, ?, ?)", -1, &insert, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, "SELECT t, value FROM v WHERE series = 0 AND t BETWEEN ? AND ?", -1, &select, nullptr) !=
          SQLITE_OK) {
    state.SkipWithError(sqlite3_errmsg(db));
    sqlite3_close(db);
    return;
  }
  for (uint64_t slot = 0; slot < slots; ++slot) {
    sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(kStartMS + slot * kIntervalMS));
    sqlite3_bind_double(insert, 2, ValueOf(slot, 0));
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
  double sum = 0;
  uint64_t rows = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(select, 1, static_cast<sqlite3_int64>(kStartMS));
    sqlite3_bind_int64(select, 2, static_cast<sqlite3_int64>(kStartMS + (slots - 1) * kIntervalMS));
    while (sqlite3_step(select) == SQLITE_ROW) {
      sum += sqlite3_column_double(select, 1);
      ++rows;
    }
    sqlite3_reset(select);
  }
  if (rows != state.iterations() * slots) state.SkipWithError("rows missing");
  benchmark::DoNotOptimize(sum);
  state.counters["values/s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
  sqlite3_finalize(insert);
  sqlite3_finalize(select);
  sqlite3_close(db);
}

const int s_registered = [] {
  for (const auto& [span, slots] : {std::pair{"day", uint64_t{1440}}, std::pair{"week", uint64_t{7 * 1440}}}) {
    benchmark::RegisterBenchmark((std::string("TimeSeriesRangeRead/") + span).c_str(), TimeSeriesRangeReads, slots)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("SQLiteRangeRead/") + span).c_str(), SqliteRangeReads, slots)
        ->Unit(benchmark::kMillisecond);
  }
  for (const int count : {1, 64, 512}) {
    const int64_t rounds = std::max(kMinimumRounds, kValuesPerCase / count);
    const std::string suffix = "/series:" + std::to_string(count);
    benchmark::RegisterBenchmark(("TimeSeries" + suffix).c_str(), TimeSeriesAppends, count, false)
        ->Iterations(rounds)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("TimeSeriesRing" + suffix).c_str(), TimeSeriesAppends, count, true)
        ->Iterations(rounds)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("RRD" + suffix).c_str(), RrdAppends, count)
        ->Iterations(rounds)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("SQLite" + suffix).c_str(), SqliteAppends, count)
        ->Iterations(rounds)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  return 0;
}();

}  // namespace

// Every sync of this program passes here first, the libraries' included.
extern "C" int fsync(int fd)
{
  ++s_syncs;
  if (s_skipSyncs) return 0;
  return static_cast<int>(syscall(SYS_fsync, fd));
}

extern "C" int fdatasync(int fd)
{
  ++s_syncs;
  if (s_skipSyncs) return 0;
  return static_cast<int>(syscall(SYS_fdatasync, fd));
}

extern "C" int msync(void* address, size_t length, int flags)
{
  ++s_syncs;
  return static_cast<int>(syscall(SYS_msync, address, length, flags));
}

BENCHMARK_MAIN();
