// The "Calendar" service and the control state beside a peer doing the same work:
// - "read" of a calendar of 512 files of about 2 KB, page by page as an app asks for it,
//   through the service's request handler, beside SQLite answering the same pages (rows after
//   the last name, up to 16384 bytes of content) with the same JSON reply;
// - "commit" of one event through the handler beside SQLite storing one row in a
//   transaction with synchronous=FULL, on tmpfs (/dev/shm) and on the disk (/var/tmp);
// - the worst recomputation of the control state (512 files of about 8 KB whose daily rules
//   are expanded over 400 days) and the cached path, beside libical parsing the same files
//   and expanding the same rules over the same window.
#include "Libs/Communication/ComMessage.h"
#include "Libs/DeviceCalendar/DeviceCalendarRRule.h"
#include "Libs/DeviceCalendar/DeviceCalendarService.h"
#include "Libs/DeviceCalendar/DeviceCalendarState.h"
#include "Libs/Platform.h"
#include "Libs/Services/Services.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "core/VornCore.h"

#include "BenchSupport.h"
#include "CalendarSqlite.h"
#include "HeavyCalendars.h"

#include <benchmark/benchmark.h>
#include <libical/ical.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr const char* kId = "be4c5e00-0000-4000-8000-000000000001";
const char* const kPlaces[] = {"/dev/shm", "/var/tmp"};
constexpr int kFiles = 512;
constexpr size_t kPage = DeviceCalendarService_PAGE_BYTES;

// The service registered in the scratch folder, for the benchmark's life.
struct Running {
  Running()
  {
    VLog_Initialize();
    VLog_SetGlobalLevel(VLOG_LEVEL_ERR + 100);
    setenv("TZ", VornCore_DEFAULT_TZ, 1);
    tzset();
    StateMachineWorker_Initialize();
    Services_InitializeGlobal();
    DeviceCalendarService_Initialize();
  }
  ~Running()
  {
    DeviceCalendarService_Dispose();
    Services_DisposeGlobal();
    StateMachineWorker_Dispose();
    VornCore_ResetRecord(nullptr);
    VLog_Shutdown();
  }
};

// A weekly event padded with X-PAD lines to about size bytes.
std::string Event(const std::string& uid, size_t size, int round = 0)
{
  std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Bench//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
                     "\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20260105T080000Z\r\nDTEND:20260105T090000Z\r\n"
                     "RRULE:FREQ=WEEKLY;BYDAY=MO,WE\r\nSUMMARY:Round " +
                     std::to_string(round) + "\r\n";
  while (text.size() + 100 < size)
    text += "X-PAD:" + std::string(64, 'p') + "\r\n";
  return text + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

std::string Name(int i)
{
  char name[16];
  std::snprintf(name, sizeof name, "e%03d.ics", i);
  return name;
}

// One request through the service's handler: its code; the reply is dropped.
int Ask(const char* method, json_t* body, json_t** keep = nullptr)
{
  ComMessage message{};
  ComMessage_Initialize(&message, 0, 16);
  ComMessage_SetMethodString(&message, method);
  json_t* reply = nullptr;
  const int code = DeviceCalendarService_Received(g_DeviceCalendar, &message, body, &reply, 0);
  ComMessage_Dispose(&message);
  if (keep)
    *keep = reply;
  else
    json_decref(reply);
  return code;
}

void BM_ReadAllPages(benchmark::State& state)
{
  bench::Scratch scratch("vorn-bench", kPlaces[0]);
  Running running;
  DeviceCalendar* calendar = nullptr;
  DeviceCalendarService_Open(kId, "Bench", &calendar);
  std::vector<std::string> texts;
  std::vector<std::string> names;
  std::vector<DeviceCalendarOp> ops;
  for (int i = 0; i < kFiles; ++i) {
    names.push_back(Name(i));
    texts.push_back(Event(names.back().substr(0, 4), 2048));
  }
  for (int i = 0; i < kFiles; ++i)
    ops.push_back({DeviceCalendar_OP_PUT, names[i].c_str(), texts[i].data(), uint32_t(texts[i].size()), nullptr});
  // In commits of 32 files: a commit holds at most 131072 bytes.
  for (int i = 0; i < kFiles; i += 32)
    if (DeviceCalendar_Commit(calendar, ops.data() + i, 32, ("fill" + std::to_string(i)).c_str(), false, 0, false,
                              nullptr, nullptr) != 0)
      state.SkipWithError("fill");
  int pages = 0;
  for (auto _ : state) {
    pages = 0;
    json_t* after = json_null();
    while (true) {
      json_t* reply = nullptr;
      if (Ask("read", json_pack("{s:s,s:o}", "id", kId, "after", after), &reply) != 0) state.SkipWithError("read");
      ++pages;
      after = json_incref(json_object_get(reply, "next"));
      json_decref(reply);
      if (!after || json_is_null(after)) break;
    }
    json_decref(after);
  }
  state.counters["pages"] = pages;
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFiles) * 2048);
}

void BM_ReadAllPages_sqlite(benchmark::State& state)
{
  bench::Scratch scratch("vorn-bench", kPlaces[0]);
  sqlite3* db = nullptr;
  sqlite3_open("bench.db", &db);
  sqlite3_exec(db, "CREATE TABLE f (name TEXT PRIMARY KEY, etag TEXT, ics TEXT);", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO f VALUES (?, ?, ?)", -1, &insert, nullptr);
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = Name(i), text = Event(name.substr(0, 4), 2048);
    char etag[DeviceCalendar_ETAG_SIZE];
    DeviceCalendar_EtagOf(text.data(), text.size(), etag);
    sqlite3_bind_text(insert, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, etag, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_stmt* page = nullptr;
  sqlite3_prepare_v2(db, "SELECT name, etag, ics FROM f WHERE name > ? ORDER BY name", -1, &page, nullptr);
  int pages = 0;
  for (auto _ : state) {
    pages = 0;
    std::string after;
    while (true) {
      json_t* files = json_array();
      size_t bytes = 0;
      std::string last;
      bool more = false;
      sqlite3_bind_text(page, 1, after.c_str(), -1, SQLITE_TRANSIENT);
      while (sqlite3_step(page) == SQLITE_ROW) {
        const int size = sqlite3_column_bytes(page, 2);
        if (json_array_size(files) > 0 && bytes + size_t(size) > kPage) {
          more = true;
          break;
        }
        const char* name = reinterpret_cast<const char*>(sqlite3_column_text(page, 0));
        json_array_append_new(files, json_pack("{s:s,s:s,s:s%}", "name", name, "etag", sqlite3_column_text(page, 1),
                                               "ics", sqlite3_column_text(page, 2), size_t(size)));
        bytes += size_t(size);
        last = name;
      }
      sqlite3_reset(page);
      json_t* reply = json_pack("{s:o,s:s?,s:i}", "files", files, "next", more ? last.c_str() : nullptr, "revision", 1);
      benchmark::DoNotOptimize(reply);
      json_decref(reply);
      ++pages;
      if (!more) break;
      after = last;
    }
  }
  sqlite3_finalize(page);
  sqlite3_close(db);
  state.counters["pages"] = pages;
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFiles) * 2048);
}

void BM_CommitOne(benchmark::State& state)
{
  bench::Scratch scratch("vorn-bench", kPlaces[state.range(0)]);
  Running running;
  DeviceCalendar* calendar = nullptr;
  DeviceCalendarService_Open(kId, "Bench", &calendar);
  int round = 0;
  for (auto _ : state) {
    ++round;
    const std::string text = Event("e", 2048, round);
    char txid[16];
    std::snprintf(txid, sizeof txid, "t%d", round);
    json_t* body = json_pack("{s:s,s:s,s:[{s:s,s:s,s:s}]}", "id", kId, "txid", txid, "ops", "op", "put", "name",
                             "e.ics", "ics", text.c_str());
    if (Ask("commit", body) != 0) state.SkipWithError("commit");
    json_decref(body);
  }
}

void BM_CommitOne_sqlite(benchmark::State& state)
{
  bench::Scratch scratch("vorn-bench", kPlaces[state.range(0)]);
  bench::CalendarSqlite sqlite;
  int round = 0;
  for (auto _ : state) {
    ++round;
    const std::string text = Event("e", 2048, round);
    sqlite.Begin();
    sqlite.Put("e.ics", text);
    if (!sqlite.Commit()) state.SkipWithError("commit");
  }
}

// 64 EXDATEs, attendees and a description: an event file just under 8192 bytes whose daily
// rule runs through the whole window.
std::string EightKilobytes(int i)
{
  std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Bench//EN\r\nBEGIN:VEVENT\r\nUID:s" +
                     std::to_string(i) + "\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20260101T" + (i % 2 ? "07" : "18") +
                     "3000Z\r\nDTEND:20260101T" + (i % 2 ? "08" : "19") + "3000Z\r\nRRULE:FREQ=DAILY\r\n";
  for (int k = 0; k < 64; ++k) {
    char day[64];
    std::snprintf(day, sizeof day, "EXDATE:2026%02d%02dT%s3000Z\r\n", 2 + k / 28, 1 + k % 28, i % 2 ? "07" : "18");
    text += day;
  }
  for (int k = 0; k < 20; ++k)
    text += "ATTENDEE;CN=Person " + std::to_string(k) + ":mailto:person" + std::to_string(k) + "@example.org\r\n";
  text += "SUMMARY:Heating " + std::to_string(i) + "\r\n";
  while (text.size() + 100 < 8000)
    text += "X-PAD:" + std::string(64, 'p') + "\r\n";
  return text + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

constexpr uint64_t kNow = 1767258000000;  // 2026-01-01T09:00:00Z

// 512 such files written straight into the calendar's folder.
DeviceCalendar* StateCalendar()
{
  const std::string dir = std::string("calendars/") + kId;
  std::filesystem::create_directories(dir);
  for (int i = 0; i < kFiles; ++i)
    std::ofstream(dir + "/s" + std::to_string(i) + ".ics", std::ios::binary) << EightKilobytes(i);
  DeviceCalendar* calendar = nullptr;
  DeviceCalendar_Open(kId, "Bench", 1, &calendar);
  return calendar;
}

void BM_StateWorst(benchmark::State& state)
{
  bench::Scratch scratch("vorn-bench", kPlaces[0]);
  setenv("TZ", VornCore_DEFAULT_TZ, 1);
  tzset();
  DeviceCalendar* calendar = StateCalendar();
  if (!calendar || calendar->count != uint32_t(kFiles)) state.SkipWithError("open");
  DeviceCalendarState out{};
  for (auto _ : state) {
    DeviceCalendarState_Invalidate(calendar);
    if (DeviceCalendar_GetState(calendar, kNow, true, nullptr, &out) != 0) state.SkipWithError("state");
  }
  state.counters["kind"] = out.kind;
  state.counters["entries"] = out.count;
  DeviceCalendar_Dispose(calendar);
}

void BM_StateCached(benchmark::State& state)
{
  bench::Scratch scratch("vorn-bench", kPlaces[0]);
  setenv("TZ", VornCore_DEFAULT_TZ, 1);
  tzset();
  DeviceCalendar* calendar = StateCalendar();
  DeviceCalendarState out{};
  DeviceCalendar_GetState(calendar, kNow, true, nullptr, &out);
  // Within the validity: the cached state with fresh ms-to fields.
  for (auto _ : state)
    benchmark::DoNotOptimize(DeviceCalendar_GetState(calendar, kNow + 60000, true, nullptr, &out));
  state.counters["computations"] = DeviceCalendarState_Computations(calendar);
  DeviceCalendar_Dispose(calendar);
}

void CountIcal(icalcomponent*, icaltime_span*, void* user) { ++*static_cast<int64_t*>(user); }

// libical reading the same 512 files and expanding each over the same 400 days.
void BM_StateWorst_libical(benchmark::State& state)
{
  setenv("TZ", VornCore_DEFAULT_TZ, 1);
  tzset();
  std::vector<std::string> texts;
  for (int i = 0; i < kFiles; ++i)
    texts.push_back(EightKilobytes(i));
  const icaltimetype start =
      icaltime_from_timet_with_zone(time_t(kNow / 1000 - 3600), 0, icaltimezone_get_utc_timezone());
  const icaltimetype end =
      icaltime_from_timet_with_zone(time_t(kNow / 1000 + 400 * 86400), 0, icaltimezone_get_utc_timezone());
  int64_t occurrences = 0;
  for (auto _ : state) {
    occurrences = 0;
    for (const std::string& text : texts) {
      icalcomponent* root = icalparser_parse_string(text.c_str());
      icalcomponent* event = icalcomponent_get_first_component(root, ICAL_VEVENT_COMPONENT);
      icalcomponent_foreach_recurrence(event, start, end, CountIcal, &occurrences);
      icalcomponent_free(root);
    }
  }
  state.counters["occurrences"] = double(occurrences);
}

// The calendars whose state once took seconds to minutes (tests/support/HeavyCalendars.h),
// computed at 2026-03-02 23:50 local time.
void BM_StateHeavy(benchmark::State& state)
{
  bench::Scratch scratch("vorn-bench", kPlaces[0]);
  setenv("TZ", VornCore_DEFAULT_TZ, 1);
  tzset();
  const vorn_test::HeavyCalendar& heavy = vorn_test::kHeavyCalendars[state.range(0)];
  const std::string dir = std::string("calendars/") + kId;
  std::filesystem::create_directories(dir);
  for (int i = 0; i < kFiles; ++i)
    std::ofstream(dir + "/h" + std::to_string(i) + ".ics", std::ios::binary) << vorn_test::HeavyCalendarFile(heavy, i);
  DeviceCalendar* calendar = nullptr;
  DeviceCalendar_Open(kId, "Bench", 1, &calendar);
  if (!calendar || calendar->count != uint32_t(kFiles)) state.SkipWithError("open");
  const auto now = static_cast<uint64_t>(DeviceCalendarRRule_LocalInstant(2026, 2, 2, 23, 50, 0));
  DeviceCalendarState out{};
  for (auto _ : state) {
    DeviceCalendarState_Invalidate(calendar);
    if (DeviceCalendar_GetState(calendar, now, true, nullptr, &out) != 0) state.SkipWithError("state");
  }
  state.SetLabel(heavy.name);
  state.counters["steps"] = double(calendar->stateCache->steps);
  DeviceCalendar_Dispose(calendar);
}

// libical reading the same files and expanding each over the same 400 days.
void BM_StateHeavy_libical(benchmark::State& state)
{
  setenv("TZ", VornCore_DEFAULT_TZ, 1);
  tzset();
  const vorn_test::HeavyCalendar& heavy = vorn_test::kHeavyCalendars[state.range(0)];
  std::vector<std::string> texts;
  for (int i = 0; i < kFiles; ++i)
    texts.push_back(vorn_test::HeavyCalendarFile(heavy, i));
  const auto now = DeviceCalendarRRule_LocalInstant(2026, 2, 2, 23, 50, 0) / 1000;
  const icaltimetype start = icaltime_from_timet_with_zone(time_t(now - 86400), 0, icaltimezone_get_utc_timezone());
  const icaltimetype end = icaltime_from_timet_with_zone(time_t(now + 400 * 86400), 0, icaltimezone_get_utc_timezone());
  int64_t occurrences = 0;
  for (auto _ : state) {
    occurrences = 0;
    for (const std::string& text : texts) {
      icalcomponent* root = icalparser_parse_string(text.c_str());
      icalcomponent_foreach_recurrence(root, start, end, CountIcal, &occurrences);
      icalcomponent_free(root);
    }
  }
  state.SetLabel(heavy.name);
  state.counters["occurrences"] = double(occurrences);
}

}  // namespace

// Argument 0: tmpfs, 1: disk.
BENCHMARK(BM_ReadAllPages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAllPages_sqlite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommitOne)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommitOne_sqlite)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StateWorst)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StateWorst_libical)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StateHeavy)->DenseRange(0, 3)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StateHeavy_libical)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StateCached)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
