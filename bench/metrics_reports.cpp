// Metrics and reports over a year of one-minute meter readings (525600 f32 values in one
// linear series file), side by side with rrdtool and SQLite on the same readings.
//
// MetricCatchUp: a 15-minute metric of delta() from 365 days back caught up to now, one pass
// at a time under the engine's budget of 512 series reads (35040 slots stored and synced).
// ReportBuild: a monthly report of 12 periods with delta, mean, maximum and count columns,
// built under the same budget.
// Counters: wall seconds, passes, series reads per pass, the longest pass in ms, the
// controller's time: the passes at one a 20 ms cycle, and the syncs this process made
// (fsync, fdatasync, msync; rrdtool's own are in its process).
//
// Peers, over the same readings, each loaded before its measurement; like ours, each stores
// its results durably before its time stops:
//   RrdXport:      "rrdtool xport" (the Debian program) of the year in 15-minute steps with
//                  AVERAGE and MAX, from an RRD of step 60 s with both 15-minute archives,
//                  its output written to a file and synced;
//   RrdXportMonths: the same, once per month with the month as its step (12 runs, 12 files);
//   SqliteQuarters: one GROUP BY over a table (t INTEGER PRIMARY KEY, v REAL) giving min, max,
//                  sum, count, avg and the rise (max - min) of the 35040 quarters, inserted
//                  into a table of a database file (synchronous=FULL, one transaction);
//   SqliteMonths:  the same with first and last per slot for the 12 local months (a bounds
//                  table joined on the time).
// Each case gives its wall and CPU seconds (rrdtool's CPU counted from its process); the
// ratios of ours to each peer's print at the end.
#include <rrd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sqlite3.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "../tests/points/SeriesFile.h"
#include "Libs/DateTimeMS.h"
#include "Libs/Metrics/MetricsDefinition.h"
#include "Libs/Platform.h"
#include "core/Progress.h"
#include "Libs/Report/ReportDefinition.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "Libs/VLog/VLog.h"

namespace {

constexpr const char* kMeter = "6a2f0c1e-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr uint64_t kMinute = 60000;
constexpr uint64_t kQuarter = 15 * kMinute;
constexpr size_t kReadings = 365 * 24 * 60;
constexpr int kBudget = 512;
// The controller's main loop runs one pass a cycle.
constexpr double kCycleSeconds = 0.020;
// 2026-12-15 00:00 local (CET): the clock stands here, one minute after the last reading.
constexpr uint64_t kNow = 1781478000000;
constexpr uint64_t kStart = kNow - kReadings * kMinute;

std::map<std::string, double> s_seconds;  // wall time of each case, for the ratios
std::map<std::string, double> s_cpu;      // CPU time of each case (this process and its children)
std::map<std::string, int> s_passes;      // passes of our cases
std::atomic<uint64_t> s_syncs{0};         // syncs of this process so far

double Seconds(std::chrono::steady_clock::time_point from)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// CPU seconds used so far by this process and its waited-for children (the rrdtool runs).
double CpuSeconds()
{
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  rusage self{}, children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  return seconds(self.ru_utime) + seconds(self.ru_stime) + seconds(children.ru_utime) + seconds(children.ru_stime);
}

// Wall and CPU time of one measured step, kept under the case's name.
template <typename Step>
void Measure(benchmark::State& state, const char* name, Step step)
{
  const double cpu = CpuSeconds();
  const uint64_t syncs = s_syncs.load();
  const auto start = std::chrono::steady_clock::now();
  step();
  s_seconds[name] = Seconds(start);
  s_cpu[name] = CpuSeconds() - cpu;
  state.counters["wall_s"] = s_seconds[name];
  state.counters["cpu_s"] = s_cpu[name];
  state.counters["syncs"] = static_cast<double>(s_syncs.load() - syncs);
}

float Reading(size_t i) { return 1000.0f + 0.25f * static_cast<float>(i + (i * 7) % 5); }

// The scratch folder with the series file, the clocks and the zone; made once.
struct Data {
  std::string folder = std::string(VORN_BINARY_DIR) + "/bench-metrics";
  Data()
  {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    if (chdir(folder.c_str()) != 0) std::abort();
    setenv("TZ", "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00", 1);
    tzset();
    g_DateTimeMS_TimeZoneApplied = 1;
    g_SystemTimeMS_IsSet = 1;
    VLog_Initialize();
    Progress_InitializeGlobal();
    Platform_UseManualClock(static_cast<int64_t>(kNow), 1000000);
    std::vector<float> values(kReadings);
    for (size_t i = 0; i < kReadings; ++i)
      values[i] = Reading(i);
    vorn_test::WriteFloatSeries(folder, kMeter, kStart, kMinute, values);
  }
};
Data& TheData()
{
  static Data data;
  return data;
}

std::vector<uint64_t> Months()
{
  std::vector<uint64_t> bounds;
  const time_t now = static_cast<time_t>(kNow / 1000);
  for (int m = -11; m <= 1; ++m) {
    struct tm tm {};
    localtime_r(&now, &tm);
    tm.tm_mday = 1;
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    tm.tm_mon += m;
    tm.tm_isdst = -1;
    bounds.push_back(static_cast<uint64_t>(mktime(&tm)) * 1000);
  }
  return bounds;
}

struct PassFigures {
  int passes = 0;
  long reads = 0;
  double worst = 0;
};

// One pass under the budget, timed.
template <typename Work>
void Pass(PassFigures& figures, Work work)
{
  int budget = kBudget;
  const auto start = std::chrono::steady_clock::now();
  work(&budget);
  figures.worst = std::max(figures.worst, Seconds(start) * 1000);
  figures.reads += kBudget - budget;
  figures.passes++;
}

void Report(benchmark::State& state, const char* name, const PassFigures& figures)
{
  s_passes[name] = figures.passes;
  state.counters["passes"] = figures.passes;
  state.counters["controller_s"] = figures.passes * kCycleSeconds;
  state.counters["reads_per_pass"] = figures.passes ? double(figures.reads) / figures.passes : 0;
  state.counters["worst_pass_ms"] = figures.worst;
}

void MetricCatchUp(benchmark::State& state)
{
  TheData();
  for (auto _ : state) {
    std::filesystem::remove_all("metrics");
    TimeSeriesRegistry_Dispose();
    char text[512];
    std::snprintf(text, sizeof text,
                  R"({"id":"0f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a","name":"Heat","interval":900000,"startTime":%llu,)"
                  R"j("sources":[{"id":"m","source":"%s"}],"expression":"delta(m)"})j",
                  static_cast<unsigned long long>(kStart), kMeter);
    json_t* json = json_loads(text, 0, nullptr);
    MetricsDefinition metric{};
    if (MetricsDefinition_Initialize(&metric, json) != 0) {
      state.SkipWithError("metric not loaded");
      return;
    }
    std::filesystem::remove_all("TS/" + std::string(metric.outputId.text) + ".ts");
    PassFigures figures;
    uint64_t now = 1000000;
    Measure(state, "MetricCatchUp", [&] {
      do {
        Pass(figures, [&](int* budget) { MetricsDefinition_Work(&metric, now++, budget); });
      } while (metric.nextSlot + kQuarter <= kNow && figures.passes < 200000);
    });
    if (metric.nextSlot + kQuarter <= kNow) state.SkipWithError("not caught up");
    MetricsDefinition_Dispose(&metric);
    Report(state, "MetricCatchUp", figures);
  }
}
BENCHMARK(MetricCatchUp)->Iterations(1)->Unit(benchmark::kMillisecond);

void ReportBuild(benchmark::State& state)
{
  TheData();
  for (auto _ : state) {
    std::filesystem::remove_all("reports");
    char text[768];
    std::snprintf(
        text, sizeof text,
        R"({"id":"3c1d7a52-9e84-4b6f-a0d2-5e8f1b7c9a30","name":"Energy","interval":"monthly","periods":12,)"
        R"j("sources":[{"id":"m","ts":"%s"}],"columns":[{"id":"use","expression":"delta(m)"},)j"
        R"j({"id":"avg","expression":"avg(m)"},{"id":"max","expression":"max(m)"},{"id":"n","expression":"count(m)"}]})j",
        kMeter);
    json_t* json = json_loads(text, 0, nullptr);
    ReportDefinition report{};
    if (ReportDefinition_Initialize(&report, json) != 0) {
      state.SkipWithError("report not loaded");
      return;
    }
    PassFigures figures;
    uint64_t now = 1000000;
    Measure(state, "ReportBuild", [&] {
      do {
        Pass(figures, [&](int* budget) { ReportDefinition_Work(&report, now++, budget); });
      } while (report.lastGenerated == 0 && figures.passes < 200000);
    });
    if (report.lastGenerated == 0) state.SkipWithError("no output");
    ReportDefinition_Dispose(&report);
    Report(state, "ReportBuild", figures);
  }
}
BENCHMARK(ReportBuild)->Iterations(1)->Unit(benchmark::kMillisecond);

// The RRD of the readings (made once): step 60 s, AVERAGE and MAX archives of 15 minutes
// over the year, and of single readings for the month exports.
const std::string& Rrd()
{
  static const std::string path = [] {
    const std::string file = TheData().folder + "/meter.rrd";
    char start[32], rra[3][48];
    std::snprintf(start, sizeof start, "%llu", static_cast<unsigned long long>(kStart / 1000 - 60));
    std::snprintf(rra[0], sizeof rra[0], "RRA:AVERAGE:0.5:15:%zu", kReadings / 15 + 10);
    std::snprintf(rra[1], sizeof rra[1], "RRA:MAX:0.5:15:%zu", kReadings / 15 + 10);
    std::snprintf(rra[2], sizeof rra[2], "RRA:AVERAGE:0.5:1:%zu", kReadings + 10);
    const char* argv[] = {"DS:v:GAUGE:120:U:U", rra[0], rra[1], rra[2]};
    rrd_clear_error();
    if (rrd_create_r(file.c_str(), 60, std::strtoul(start, nullptr, 10), 4, argv) != 0) return std::string();
    std::vector<std::string> updates;
    std::vector<const char*> pointers;
    for (size_t i = 0; i < kReadings; i += 2000) {
      updates.clear();
      pointers.clear();
      for (size_t k = i; k < std::min(kReadings, i + 2000); ++k) {
        char line[48];
        std::snprintf(line, sizeof line, "%llu:%.9g", static_cast<unsigned long long>((kStart + k * kMinute) / 1000),
                      static_cast<double>(Reading(k)));
        updates.emplace_back(line);
      }
      for (const std::string& u : updates)
        pointers.push_back(u.c_str());
      if (rrd_update_r(file.c_str(), nullptr, static_cast<int>(pointers.size()), pointers.data()) != 0)
        return std::string();
    }
    return file;
  }();
  return path;
}

// Flushes and syncs the file and closes it: false when any step failed.
bool SyncClose(FILE* file)
{
  const bool synced = std::fflush(file) == 0 && fsync(fileno(file)) == 0;
  return std::fclose(file) == 0 && synced;
}

// One "rrdtool xport" run, its output stored in the file and synced: true when both ended
// well; the rows it printed into *rows.
bool Xport(const std::string& args, const std::string& file, int* rows)
{
  const std::string command = "/usr/bin/rrdtool xport --json --maxrows 100000 " + args + " 2>/dev/null";
  FILE* out = std::fopen(file.c_str(), "wb");
  if (!out) return false;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    std::fclose(out);
    return false;
  }
  char chunk[65536];
  int count = 0;
  bool written = true;
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) {
    count += static_cast<int>(std::count(chunk, chunk + n, '['));
    written = std::fwrite(chunk, 1, n, out) == n && written;
  }
  *rows = count;
  const bool ended = pclose(pipe) == 0;
  return SyncClose(out) && written && ended;
}

std::string XportArgs(uint64_t from, uint64_t to, uint64_t stepMS)
{
  const std::string& rrd = Rrd();
  char text[512];
  std::snprintf(text, sizeof text,
                "--start %llu --end %llu --step %llu DEF:a=%s:v:AVERAGE DEF:b=%s:v:MAX XPORT:a:avg XPORT:b:max",
                static_cast<unsigned long long>(from / 1000), static_cast<unsigned long long>(to / 1000),
                static_cast<unsigned long long>(stepMS / 1000), rrd.c_str(), rrd.c_str());
  return text;
}

void RrdXport(benchmark::State& state)
{
  if (Rrd().empty()) {
    state.SkipWithError(rrd_get_error());
    return;
  }
  for (auto _ : state) {
    int rows = 0;
    bool ok = false;
    Measure(state, "RrdXport",
            [&] { ok = Xport(XportArgs(kStart, kNow - kQuarter, kQuarter), "quarters.json", &rows); });
    if (!ok) state.SkipWithError("rrdtool xport failed");
    state.counters["rows"] = rows;
  }
}
BENCHMARK(RrdXport)->Iterations(1)->Unit(benchmark::kMillisecond);

void RrdXportMonths(benchmark::State& state)
{
  if (Rrd().empty()) {
    state.SkipWithError(rrd_get_error());
    return;
  }
  const std::vector<uint64_t> months = Months();
  for (auto _ : state) {
    int rows = 0;
    bool ok = true;
    Measure(state, "RrdXportMonths", [&] {
      for (size_t m = 0; m + 1 < months.size(); ++m) {
        int monthRows = 0;
        const std::string file = "month-" + std::to_string(m) + ".json";
        ok = Xport(XportArgs(months[m], months[m + 1], months[m + 1] - months[m]), file, &monthRows) && ok;
        rows += monthRows;
      }
    });
    if (!ok) state.SkipWithError("rrdtool xport failed");
    state.counters["rows"] = rows;
  }
}
BENCHMARK(RrdXportMonths)->Iterations(1)->Unit(benchmark::kMillisecond);

// The readings in an in-memory SQLite table (made once), with the results' database file
// attached as "r" (synchronous=FULL, a rollback journal).
sqlite3* Sqlite()
{
  static sqlite3* db = [] {
    sqlite3* handle = nullptr;
    if (sqlite3_open(":memory:", &handle) != SQLITE_OK) return static_cast<sqlite3*>(nullptr);
    sqlite3_exec(handle,
                 "CREATE TABLE d(t INTEGER PRIMARY KEY, v REAL); CREATE TABLE s(i INTEGER, a INTEGER, b INTEGER);",
                 nullptr, nullptr, nullptr);
    sqlite3_exec(handle, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(handle, "INSERT INTO d VALUES(?, ?)", -1, &insert, nullptr);
    for (size_t i = 0; i < kReadings; ++i) {
      sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(kStart + i * kMinute));
      sqlite3_bind_double(insert, 2, static_cast<double>(Reading(i)));
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    const std::vector<uint64_t> months = Months();
    for (size_t m = 0; m + 1 < months.size(); ++m) {
      char line[128];
      std::snprintf(line, sizeof line, "INSERT INTO s VALUES(%zu, %llu, %llu)", m,
                    static_cast<unsigned long long>(months[m]), static_cast<unsigned long long>(months[m + 1]));
      sqlite3_exec(handle, line, nullptr, nullptr, nullptr);
    }
    sqlite3_exec(handle, "COMMIT", nullptr, nullptr, nullptr);
    const std::string results = TheData().folder + "/results.db";
    std::filesystem::remove(results);
    const std::string attach =
        "ATTACH '" + results + "' AS r; PRAGMA r.synchronous=FULL; PRAGMA r.journal_mode=DELETE;";
    if (sqlite3_exec(handle, attach.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
      return static_cast<sqlite3*>(nullptr);
    return handle;
  }();
  return db;
}

// Stores the query's rows in a fresh table r.<table> in one transaction (committed and synced
// before it returns); the rows stored, or -1.
int Store(sqlite3* db, const char* table, const char* query)
{
  const std::string sql = std::string("INSERT INTO r.") + table + " " + query;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return -1;
  return sqlite3_changes(db);
}

void SqliteCase(benchmark::State& state, const char* name, const char* table, const char* query)
{
  sqlite3* db = Sqlite();
  if (!db) {
    state.SkipWithError("sqlite3 not opened");
    return;
  }
  for (auto _ : state) {
    // A fresh results table of the query's columns, made outside the measurement.
    const std::string make =
        std::string("DROP TABLE IF EXISTS r.") + table + "; CREATE TABLE r." + table + " AS " + query + " LIMIT 0;";
    if (sqlite3_exec(db, make.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      state.SkipWithError("results table not made");
      return;
    }
    int rows = 0;
    Measure(state, name, [&] { rows = Store(db, table, query); });
    if (rows < 0) state.SkipWithError("query failed");
    state.counters["rows"] = rows;
  }
}

void SqliteQuarters(benchmark::State& state)
{
  SqliteCase(state, "SqliteQuarters", "quarters",
             "SELECT q, min(v), max(v), sum(v), count(v), avg(v), max(v) - min(v)"
             " FROM (SELECT t / 900000 AS q, v FROM d) GROUP BY q ORDER BY q");
}
BENCHMARK(SqliteQuarters)->Iterations(1)->Unit(benchmark::kMillisecond);

void SqliteMonths(benchmark::State& state)
{
  SqliteCase(state, "SqliteMonths", "months",
             "SELECT s.i, min(d.v), max(d.v), sum(d.v), count(d.v), avg(d.v),"
             " (SELECT v FROM d WHERE t >= s.a AND t < s.b ORDER BY t LIMIT 1),"
             " (SELECT v FROM d WHERE t >= s.a AND t < s.b ORDER BY t DESC LIMIT 1)"
             " FROM s JOIN d ON d.t >= s.a AND d.t < s.b GROUP BY s.i ORDER BY s.i");
}
BENCHMARK(SqliteMonths)->Iterations(1)->Unit(benchmark::kMillisecond);

void PrintRatios()
{
  auto ratio = [](const char* ours, const char* peer) {
    if (!s_seconds.count(ours) || !s_seconds.count(peer) || s_seconds[peer] <= 0 || s_cpu[peer] <= 0) return;
    std::printf("ratio %s / %s: wall %.2f, cpu %.2f\n", ours, peer, s_seconds[ours] / s_seconds[peer],
                s_cpu[ours] / s_cpu[peer]);
  };
  for (const auto& [name, passes] : s_passes)
    std::printf("%s: %d passes, %.1f s on the controller at one pass a 20 ms cycle\n", name.c_str(), passes,
                passes * kCycleSeconds);
  ratio("MetricCatchUp", "RrdXport");
  ratio("MetricCatchUp", "SqliteQuarters");
  ratio("ReportBuild", "RrdXportMonths");
  ratio("ReportBuild", "SqliteMonths");
}

}  // namespace

// Every sync of this process passes here first, the libraries' included.
extern "C" int fsync(int fd)
{
  ++s_syncs;
  return static_cast<int>(syscall(SYS_fsync, fd));
}

extern "C" int fdatasync(int fd)
{
  ++s_syncs;
  return static_cast<int>(syscall(SYS_fdatasync, fd));
}

extern "C" int msync(void* address, size_t length, int flags)
{
  ++s_syncs;
  return static_cast<int>(syscall(SYS_msync, address, length, flags));
}

int main(int argc, char** argv)
{
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintRatios();
  return 0;
}
