#pragma once
// A tasks.db of many finished tasks, written in one transaction straight
// into the store's table (the store itself commits every row on its own).

#include <fmt/format.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "core/task/store.hpp"
#include "core/task/types.hpp"

namespace bench {

using core::task::format_time;
using core::task::now_utc;
using core::task::TaskStore;

namespace detail {

inline bool fill(const std::filesystem::path& db, int count, std::string& error) {
  std::filesystem::remove(db);
  if (auto s = TaskStore::open(db); !s) return error = s.error(), false;
  sqlite3* h = nullptr;
  auto failed = [&] {
    error = sqlite3_errmsg(h);
    sqlite3_close(h);
    return false;
  };
  if (sqlite3_open(db.c_str(), &h) != SQLITE_OK) return failed();
  sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(h,
                     "INSERT INTO tasks (id, feature, pool, title, status, created_at, started_at, finished_at, "
                     "tool, tool_version, argv_redacted, working_dir, output_paths, exit_code, log_path, intent) "
                     "VALUES (?1,'network','download',?2,'success',?3,?3,?3,'yt-dlp',NULL,"
                     "'[\"--format\",\"best\",\"https://example.invalid/watch?v=abc\"]','/home/u/Downloads',"
                     "'[\"/home/u/Downloads/Kelvaro\"]',0,NULL,'{\"type\":\"form\",\"data\":{\"url\":\"x\"}}')",
                     -1, &st, nullptr);
  if (rc != SQLITE_OK) return failed();
  auto base = now_utc();
  for (int i = 0; i < count; ++i) {
    char id[37];
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", i, i);
    std::string title = fmt::format("Task number {}", i);
    std::string created = format_time(base - std::chrono::seconds(i));
    sqlite3_bind_text(st, 1, id, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, created.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) != SQLITE_DONE) {
      sqlite3_finalize(st);
      return failed();
    }
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  if (sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return failed();
  sqlite3_close(h);
  // Read back as the application reads them (a feature the installed
  // modules do not know would be skipped).
  auto store = TaskStore::open(db);
  if (!store) return error = store.error(), false;
  auto all = store->all();
  if (!all) return error = all.error(), false;
  if (all->size() != static_cast<std::size_t>(count))
    return error = fmt::format("{} of {} tasks read back (are the features installed?)", all->size(), count), false;
  return true;
}

}  // namespace detail

// Replaces the file at db by a store of `count` tasks created one second
// apart, the newest now, and reads them back. False, with the fault
// printed, when the store cannot be written or does not give back all of
// them: a benchmark over fewer would measure nothing.
inline bool fill_store(const std::filesystem::path& db, int count) {
  std::string error;
  if (detail::fill(db, count, error)) return true;
  fmt::print("    FAULT filling {}: {}\n", db.string(), error);
  return false;
}

}  // namespace bench

