#pragma once
// Per-task log files "<logs>/<task id>.log", one line per output line, hub
// note or preparation line: "[HH:MM:SS][stream] text\n" in local time, a
// line break inside the text escaped so that a line is always one record; and the
// start-up expiry of old finished tasks with their logs.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/fd.hpp"
#include "base/result.hpp"
#include "core/task/types.hpp"

namespace core::task {

class RecordStore;

// A task's open log, as the hub uses it.
class TaskLog {
 public:
  virtual ~TaskLog() = default;
  // Writes one line and flushes it; errors are dropped.
  virtual void write_line(LogStream stream, std::string_view text) {
    append_line(stream, text);
    flush();
  }
  // The same for a run of lines that the hub handles at once: appended to the
  // buffer, then written by one flush before any of them is published.
  virtual void append_line(LogStream stream, std::string_view text) = 0;
  virtual void flush() = 0;
  virtual const std::filesystem::path& path() const = 0;
};

class TaskLogWriter final : public TaskLog {
 public:
  // Creates the directory (with parents) and the file (truncated if present).
  // The error is the system's text.
  static base::Result<std::unique_ptr<TaskLogWriter>> create(const std::filesystem::path& logs_dir,
                                                             const std::string& task_id);
  // Opens an existing log to add lines at its end (a last line a crash cut
  // short is ended first); never creates one. The error is the system's text.
  static base::Result<std::unique_ptr<TaskLogWriter>> reopen(const std::filesystem::path& path);
  ~TaskLogWriter() override;
  TaskLogWriter(const TaskLogWriter&) = delete;
  TaskLogWriter& operator=(const TaskLogWriter&) = delete;

  void append_line(LogStream stream, std::string_view text) override;
  void flush() override;
  const std::filesystem::path& path() const override { return path_; }

 private:
  TaskLogWriter(base::Fd fd, std::filesystem::path path);
  base::Fd fd_;
  std::filesystem::path path_;
  std::string buffer_;  // reused from line to line
  bool line_cut_ = false;  // a failed write ended the file inside a line
};

// A text as one log record: each CR and LF in it written as the two
// characters "\r" and "\n" (nothing else changes, so a text escaped once
// comes back the same). Every line of a task log passes it, whoever wrote
// the text (a tool, a file name, a hand-edited argument).
std::string escape_line_breaks(std::string_view text);

// The text of one log line for a given local wall-clock time (no I/O); the
// text is escaped as above.
std::string format_log_line(std::string_view hhmmss, LogStream stream, std::string_view text);

// 15 days.
inline constexpr std::chrono::seconds kRetention{1'296'000};

// Deletes every finished task created strictly before now - retention: its
// row first, then (only once the row is gone from the file, see
// RecordStore::after_writes) the log file it names. Rows
// that cannot be read are skipped; active tasks are never touched.
void cleanup_expired(RecordStore& store, Timestamp now, std::chrono::seconds retention = kRetention);

}  // namespace core::task
