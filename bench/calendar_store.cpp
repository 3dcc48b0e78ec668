// The calendar store's durable changes beside SQLite on the same file system: a commit of 512
// new event files and a replacement with 600 bookings (502 written beside 10 local files),
// against SQLite inserting the same number of rows in one transaction with synchronous=FULL.
// Each runs on tmpfs (/dev/shm) and on the disk (/var/tmp); "fsyncs" counts the file and
// folder syncs of one operation, "ms" its wall time.
#include "Libs/DeviceCalendar/DeviceCalendar.h"
#include "Libs/DeviceCalendar/DeviceCalendarBas.h"
#include "Libs/File.h"

#include "BenchSupport.h"
#include "CalendarSqlite.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr const char* kId = "be4c0000-0000-4000-8000-000000000001";
const char* const kPlaces[] = {"/dev/shm", "/var/tmp"};
int s_syncs = 0;

void CountSyncs(int step) { s_syncs += step == File_AtomicStep_Sync || step == File_AtomicStep_FolderSync; }

std::string Event(const std::string& uid, int round)
{
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Bench//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
         "\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20260105T080000Z\r\nDTEND:20260105T090000Z\r\n"
         "RRULE:FREQ=WEEKLY;BYDAY=MO,WE\r\nSUMMARY:Round " +
         std::to_string(round) + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

void Report(benchmark::State& state, double ms, int syncs)
{
  state.counters["ms"] = ms;
  state.counters["fsyncs"] = syncs;
}

void BM_Commit512(benchmark::State& state)
{
  bench::Scratch scratch("vorn-bench", kPlaces[state.range(0)]);
  DeviceCalendar* calendar = nullptr;
  if (DeviceCalendar_Open(kId, "Bench", 1, &calendar) != 0) state.SkipWithError("open");
  int round = 0;
  double ms = 0;
  for (auto _ : state) {
    ++round;
    std::vector<std::string> names, texts;
    std::vector<DeviceCalendarOp> ops;
    for (int i = 0; i < 512; ++i) {
      names.push_back("e" + std::to_string(i) + ".ics");
      texts.push_back(Event("e" + std::to_string(i), round));
    }
    for (int i = 0; i < 512; ++i)
      ops.push_back(
          {DeviceCalendar_OP_PUT, names[i].c_str(), texts[i].data(), static_cast<uint32_t>(texts[i].size()), nullptr});
    s_syncs = 0;
    g_File_AtomicStepHook = CountSyncs;
    const auto start = std::chrono::steady_clock::now();
    const int rc = DeviceCalendar_Commit(calendar, ops.data(), 512, ("r" + std::to_string(round)).c_str(), false, 0,
                                         false, "", nullptr);
    ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    g_File_AtomicStepHook = nullptr;
    if (rc != 0) state.SkipWithError("commit");
  }
  Report(state, ms, s_syncs);
  DeviceCalendar_Dispose(calendar);
}

int GetBooking(void* user, uint32_t position, DeviceCalendarBasBooking* view)
{
  static std::vector<std::string> ids = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 600; ++i)
      out.push_back("booking-" + std::to_string(i));
    return out;
  }();
  const uint64_t start = 1767258000000 + position * 3600000ull;
  *view = DeviceCalendarBasBooking{ids[position].c_str(),
                                   "22222222-0000-4000-8000-000000000001",
                                   start,
                                   start + 1800000,
                                   0,
                                   *static_cast<int*>(user),
                                   "Booked",
                                   ""};
  return 0;
}

void BM_Replace600(benchmark::State& state)
{
  bench::Scratch scratch("vorn-bench", kPlaces[state.range(0)]);
  DeviceCalendar* calendar = nullptr;
  if (DeviceCalendar_Open(kId, "Bench", 1, &calendar) != 0) state.SkipWithError("open");
  std::vector<std::string> names, texts;
  std::vector<DeviceCalendarOp> ops;
  for (int i = 0; i < 10; ++i) {
    names.push_back("l" + std::to_string(i) + ".ics");
    texts.push_back(Event("l" + std::to_string(i), 0));
  }
  for (int i = 0; i < 10; ++i)
    ops.push_back(
        {DeviceCalendar_OP_PUT, names[i].c_str(), texts[i].data(), static_cast<uint32_t>(texts[i].size()), nullptr});
  DeviceCalendar_Commit(calendar, ops.data(), 10, "local", false, 0, false, "", nullptr);
  DeviceCalendarBasConnection connection{};
  std::snprintf(connection.provider, sizeof connection.provider, "bench");
  std::snprintf(connection.customer, sizeof connection.customer, "11111111-0000-4000-8000-000000000001");
  std::snprintf(connection.resources[0], sizeof connection.resources[0], "22222222-0000-4000-8000-000000000001");
  connection.count = 1;
  connection.daysAhead = 7;
  DeviceCalendar_SetBas(calendar, &connection);
  int heat = 0;
  double ms = 0;
  for (auto _ : state) {
    ++heat;  // every booking's content changes, so every file is written
    const DeviceCalendarBasList list{600, GetBooking, &heat};
    DeviceCalendarBasStats stats{};
    s_syncs = 0;
    g_File_AtomicStepHook = CountSyncs;
    const auto start = std::chrono::steady_clock::now();
    const int rc = DeviceCalendar_ReplaceBasEvents(calendar, &list, 0, 1767258000000 + 1000 * 3600000ull, 5, &stats);
    ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    g_File_AtomicStepHook = nullptr;
    if (rc != 0 || stats.written != 502) state.SkipWithError("replace");
  }
  Report(state, ms, s_syncs);
  DeviceCalendar_Dispose(calendar);
}

// SQLite storing the same number of rows of the same size in one transaction.
void Sqlite(benchmark::State& state, int rows)
{
  bench::Scratch scratch("vorn-bench", kPlaces[state.range(0)]);
  bench::CalendarSqlite sqlite;
  int round = 0;
  double ms = 0;
  for (auto _ : state) {
    ++round;
    const auto start = std::chrono::steady_clock::now();
    sqlite.Begin();
    for (int i = 0; i < rows; ++i)
      sqlite.Put("e" + std::to_string(i) + ".ics", Event("e" + std::to_string(i), round));
    if (!sqlite.Commit()) state.SkipWithError("commit");
    ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["ms"] = ms;
}

void BM_Sqlite512(benchmark::State& state) { Sqlite(state, 512); }
void BM_Sqlite502(benchmark::State& state) { Sqlite(state, 502); }

}  // namespace

// Argument 0: tmpfs, 1: disk.
BENCHMARK(BM_Commit512)->Arg(0)->Arg(1)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sqlite512)->Arg(0)->Arg(1)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Replace600)->Arg(0)->Arg(1)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sqlite502)->Arg(0)->Arg(1)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
