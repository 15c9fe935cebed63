#pragma once
// The records that cross the borders of the task engine and their JSON forms:
// statuses, pools, features, log streams, progress values, intents, task
// records (envelopes) and task events; plus the in-memory records a feature
// hands to the hub (TaskSpec and its callables).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"

namespace core::task {

// ---------------------------------------------------------------- times

// An instant in UTC with nanosecond resolution.
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

Timestamp now_utc();

// RFC 3339 in UTC ending in "Z": no fraction when the sub-second part is
// zero, else 3, 6 or 9 digits, the fewest that show it exactly.
std::string format_time(Timestamp t);
// Any RFC 3339 time ("Z" or a numeric offset, "T"/"t"/" " separator, any
// number of fraction digits), converted to UTC; nothing for other text.
std::optional<Timestamp> parse_time(std::string_view text);

// ---------------------------------------------------------------- enumerations

enum class TaskStatus { Queued, Running, Canceling, Success, Failed, Canceled, Interrupted };
enum class Pool { Download, Local };
enum class LogStream { Stdout, Stderr, System };

// The feature a task belongs to: the id its module declares ("network"),
// as stored and shown. A default one has no id.
class Feature {
 public:
  Feature() = default;
  explicit Feature(std::string_view id) : id_(id) {}
  const std::string& id() const { return id_; }
  bool operator==(const Feature&) const = default;

 private:
  std::string id_;
};

std::string_view to_text(TaskStatus s);
std::string_view to_text(Pool p);
std::string_view to_text(const Feature& f);
std::string_view to_text(LogStream s);

// Exact, case-sensitive readers; the error is "unknown variant `X`, expected
// one of `a`, `b`, ...".
base::Result<TaskStatus> parse_status(std::string_view text);
base::Result<Pool> parse_pool(std::string_view text);
// The id of an installed feature module, else "unknown variant ...".
base::Result<Feature> parse_feature(std::string_view text);
base::Result<LogStream> parse_log_stream(std::string_view text);

// queued, running, canceling.
bool is_active(TaskStatus s);
// success, failed, canceled, interrupted.
inline bool is_finished(TaskStatus s) { return !is_active(s); }

// ---------------------------------------------------------------- progress

struct TaskProgress {
  std::optional<double> percent;
  std::optional<std::string> detail;
  bool operator==(const TaskProgress&) const = default;
};

base::Json to_json(const TaskProgress& p);

// ---------------------------------------------------------------- intent

// What a tool page submits: its form as received ("form") or a hand-edited
// argument list ("manual").
struct TaskIntent {
  enum class Kind { Form, Manual };
  Kind kind = Kind::Form;
  base::Json form;                // Kind::Form: any JSON value, kept as read
  std::vector<std::string> argv;  // Kind::Manual

  static TaskIntent make_form(base::Json value);
  static TaskIntent make_manual(std::vector<std::string> argv);
  bool operator==(const TaskIntent&) const = default;
};

// {"type":"form","data":…} or {"type":"manual","data":{"argv":[…]}}.
base::Json to_json(const TaskIntent& intent);
// Reads an object (keys in any order, unknown keys skipped) or a two-element
// list [tag, data]. Errors read like "missing field `data`".
base::Result<TaskIntent> intent_from_json(const base::Json& value);
// The same from JSON text (only white space may follow the value).
base::Result<TaskIntent> intent_from_text(std::string_view text);

// ---------------------------------------------------------------- envelope

// The task record as the page sees it and the store keeps it.
struct TaskEnvelope {
  std::string id;
  Feature feature;
  Pool pool = Pool::Download;
  std::string title;
  TaskStatus status = TaskStatus::Queued;
  Timestamp created_at{};
  std::optional<Timestamp> started_at;
  std::optional<Timestamp> finished_at;
  std::string tool;
  std::optional<std::string> tool_version;
  std::vector<std::string> argv_redacted;
  std::optional<std::string> working_dir;
  std::vector<std::string> output_paths;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> log_path;
  TaskIntent intent;
  std::optional<TaskProgress> progress;  // live records only; never stored
  bool operator==(const TaskEnvelope&) const = default;
};

// 16 keys in record order, plus "progress" when the record has one.
base::Json to_json(const TaskEnvelope& e);
base::Json to_json(const std::vector<TaskEnvelope>& list);

// ---------------------------------------------------------------- events

struct TaskEvent {
  struct Changed {
    TaskEnvelope envelope;
  };
  struct Log {
    std::string task_id;
    LogStream stream = LogStream::Stdout;
    std::string line;
    std::uint64_t seq = 0;
  };
  struct Progress {
    std::string task_id;
    TaskProgress progress;
  };
  std::variant<Changed, Log, Progress> value;
};

// {"type":"changed"|"log"|"progress","data":…}.
base::Json to_json(const TaskEvent& event);
// Reads the same forms back (object in any key order, or [tag, data]).
base::Result<TaskEvent> event_from_json(const base::Json& value);

// ---------------------------------------------------------------- in memory

// Removes a file or directory tree: a directory with its contents, a file or
// a symbolic link as one entry (never following the link); other kinds of
// entry and every error are left alone.
void remove_cleanup_dir(const std::filesystem::path& path);

// Owns an optional path and removes it (remove_cleanup_dir) when destroyed.
// Move-only; take() hands the path out and switches the removal off.
class CleanupDir {
 public:
  CleanupDir() = default;
  explicit CleanupDir(std::optional<std::filesystem::path> path) : path_(std::move(path)) {}
  CleanupDir(const CleanupDir&) = delete;
  CleanupDir& operator=(const CleanupDir&) = delete;
  CleanupDir(CleanupDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.reset(); }
  CleanupDir& operator=(CleanupDir&& other) noexcept;
  ~CleanupDir();

  const std::optional<std::filesystem::path>& path() const { return path_; }
  bool empty() const { return !path_.has_value(); }
  std::optional<std::filesystem::path> take();
  // Removes the held path now (if any) and leaves the value empty.
  void reset();

 private:
  std::optional<std::filesystem::path> path_;
};

// Turns one raw output line of a task (before redaction) into zero or more
// progress values, in the order they are to be applied. Shared and callable
// from any thread; an empty function means "no parser".
using ProgressParser = std::function<std::vector<TaskProgress>(std::string_view line)>;

// Reports one line of a preparation step; it becomes a stdout line of the
// task. Callable from any thread, any number of times; never waits.
using PreparationReporter = std::function<void(std::string line)>;

// The outcome of a successful preparation: the final arguments, their masked
// twin and an optional temporary directory (removed when this value is
// dropped, unless the hub takes it over as the task's cleanup directory).
struct PreparedLaunch {
  std::vector<std::string> args;
  std::vector<std::string> argv_redacted;
  CleanupDir temp_dir;
};

// Runs once after dispatch and before the process starts. The returned
// operation runs outside the hub loop on the shared runtime; a cancel drops
// it unfinished (it receives a terminal cancellation and is not waited for),
// so it must release what it holds when unwound.
using PreparationStep =
    std::function<boost::asio::awaitable<base::Result<PreparedLaunch>>(PreparationReporter reporter)>;

// Which file a name stands for, whatever it is called: its device and
// inode, and its birth time, so that a later file given the same inode
// number is another (where the file system tells no birth time, a newer
// file may share the rest).
struct FileIdentity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t born_ns = 0;  // 0: the file system does not tell
  bool operator==(const FileIdentity&) const = default;
};

// A regular file at an output's name: which file it is, and what changes
// whenever it is written or truncated.
struct OutputFile {
  FileIdentity identity;
  std::int64_t changed_ns = 0;  // its status change time
  std::uint64_t size = 0;
  bool operator==(const OutputFile&) const = default;
};

// The folder an output's name stands in, as its task's start found it: the
// path it is reached by with every link followed, and its device and inode,
// so that a folder put in its place later (a link to another, say) is not
// taken for it.
struct OutputFolder {
  std::filesystem::path path;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  bool operator==(const OutputFolder&) const = default;
};

// A file the tool writes under this very name (see TaskSpec).
struct RemovableOutput {
  std::filesystem::path path;
  // The line the tool prints when it leaves the name alone because a file
  // is there already (empty: it never does): a run that prints it has not
  // written that file.
  std::string refusal;
  bool operator==(const RemovableOutput&) const = default;
};

// What a feature hands to TaskHub::submit.
struct TaskSpec {
  std::string title;
  std::string tool;
  std::filesystem::path program;
  std::vector<std::string> args;
  std::vector<std::string> argv_redacted;
  std::vector<std::string> output_paths;
  // Files the tool creates (or, told to overwrite, truncates) under these
  // very names and leaves half-written when it is stopped or fails
  // (relative ones are taken from the working directory). The file such a
  // name stands for is the task's own once its tool has been seen holding it
  // open, or, when the tool ended on its own too soon to be seen, when it
  // came or changed during the run and the tool did not refuse the name. The
  // task's own is removed again when the task ends canceled or failed (or at
  // the next start, after a crash), unless another active task claims the
  // name. Only literal names belong here: no patterns, no files a tool
  // resumes from.
  std::vector<RemovableOutput> removable_outputs;
  std::optional<std::string> tool_version;
  std::optional<std::filesystem::path> working_dir;
  std::optional<std::string> path_env;
  std::optional<std::filesystem::path> cleanup;
  TaskIntent intent;
  ProgressParser progress_parser;              // empty: none
  std::optional<PreparationStep> preparation;  // none for most features
  Pool pool = Pool::Download;
  Feature feature;
  // The first system lines of the task's log, written when it starts: what
  // the user did not choose but should know, such as the folder used in
  // place of a default that is gone.
  std::vector<std::string> notes;
};

// Lossy UTF-8 text of a path (invalid bytes become U+FFFD).
std::string path_text(const std::filesystem::path& p);

}  // namespace core::task
