// The SQLite peer of the calendar benches: "bench.db" in the working folder with one row per
// file (name, text), synced fully on every commit as the store syncs each file.
#pragma once

#include <sqlite3.h>

#include <string>

namespace bench {

struct CalendarSqlite {
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;  // INSERT OR REPLACE INTO f VALUES (?, ?)

  CalendarSqlite()
  {
    sqlite3_open("bench.db", &db);
    sqlite3_exec(db, "PRAGMA synchronous=FULL; CREATE TABLE f (name TEXT PRIMARY KEY, ics TEXT);", nullptr, nullptr,
                 nullptr);
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO f VALUES (?, ?)", -1, &insert, nullptr);
  }
  ~CalendarSqlite()
  {
    sqlite3_finalize(insert);
    sqlite3_close(db);
  }
  void Begin() { sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr); }
  void Put(const std::string& name, const std::string& text)
  {
    sqlite3_bind_text(insert, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  bool Commit() { return sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK; }
  CalendarSqlite(const CalendarSqlite&) = delete;
  CalendarSqlite& operator=(const CalendarSqlite&) = delete;
};

}  // namespace bench
