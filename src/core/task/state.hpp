#pragma once
// The hub's state machine: HubState holds every live task and handles one
// HubMsg at a time. Its effects on the world outside the store and the sink
// go through HubEffects, so tests can drive it without threads or processes.

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/app.hpp"
#include "core/process/groups.hpp"
#include "core/task/logfile.hpp"
#include "core/task/queue.hpp"
#include "core/task/cancel.hpp"
#include "core/task/line_batch.hpp"
#include "core/task/output_claim.hpp"
#include "core/task/outputs.hpp"
#include "core/task/sink.hpp"
#include "core/task/store.hpp"
#include "core/task/types.hpp"

namespace core::task {

// What the hub does to the world besides its store and sink.
class HubEffects {
 public:
  virtual ~HubEffects() = default;
  virtual Timestamp now() = 0;
  // The process's current directory as text; none when it cannot be read.
  virtual std::optional<std::string> current_dir() = 0;
  virtual base::Result<std::unique_ptr<TaskLog>> create_log(const std::filesystem::path& logs_dir,
                                                            const std::string& task_id) = 0;
  // The proxy setting, read afresh.
  virtual std::optional<std::string> load_proxy(const core::AppHandle& app) = 0;
  // Starts the task's process in its own group and the readers and waiter
  // that report its lines and its exit through sender. Gives the process id
  // when it is known, or the system's error text.
  struct Started {
    std::optional<pid_t> pid;
    // The watched outputs no event watch could be had for: they are looked
    // at once a second instead.
    std::vector<std::filesystem::path> unwatched{};
  };
  virtual base::Result<Started> spawn(const std::string& task_id, PendingSpec& pending,
                                      const std::optional<std::string>& proxy, const HubSender& sender) = 0;
  // SIGKILL to the whole process group; the result is ignored.
  virtual void kill_group(pid_t pgid) = 0;
  // Runs the step outside the hub loop; ends by sending HubMsg::Prepared.
  virtual void start_preparation(std::string task_id, PreparationStep step, PreparationReporter reporter,
                                 std::unique_ptr<PendingSpec> pending, std::shared_ptr<CancelSignal> cancel,
                                 HubSender sender) = 0;
  // The identity of a started task's process group (read from /proc by
  // default); none when it cannot be known.
  virtual std::optional<core::process::GroupIdentity> identify_group(pid_t pid);
  // A fault the hub cannot tell the task's page alone (a store write that
  // failed): one line on standard error by default.
  virtual void report(const std::string& text);
  // The folder an output's name stands in (resolve_folder).
  virtual std::optional<OutputFolder> resolve_folder(const std::filesystem::path& output, bool follow);
  // Whether anything is at the output's name in the folder (name_taken).
  virtual bool name_taken(const OutputFolder& folder, const std::filesystem::path& output);
  // The regular file the output's name stands for in the folder
  // (regular_file_at).
  virtual std::optional<OutputFile> regular_file(const OutputFolder& folder, const std::filesystem::path& output);
  // Removes the name while it stands for that very file (remove_if_same);
  // true when it was removed.
  virtual bool remove_if_same(const OutputFolder& folder, const std::filesystem::path& output,
                              const OutputFile& file, bool same_state);
  // The regular files a recorded group's live processes hold open for
  // writing (held_files); none when the group is gone.
  virtual std::optional<std::vector<FileIdentity>> held_files(const core::process::GroupIdentity& group);
};

// The record of a task just submitted: status queued, created now, the
// working directory of the TaskSpec (else cwd). Every text that is shown or
// stored (title, argvRedacted, each string of the intent) has its URL
// credentials masked here, whatever the feature did.
TaskEnvelope queued_record(const std::string& id, const TaskSpec& spec, Timestamp now,
                           const std::optional<std::string>& cwd);

// The one writer of a hub note: the note names files and arguments, which
// may hold line breaks, so it is escaped to one line, then shown as every
// line of the task is (`secrets` masked, see sensitive_values), then
// written to the log when there is one. Gives the text written, which is
// also what the page is shown.
std::string write_hub_note(TaskLog* log, LogStream stream, const std::string& note,
                           const std::vector<std::string>& secrets);

// The note of the message key about the output's name.
std::string output_note(const char* key, const std::filesystem::path& path);

// The real effects: system clock, TaskLogWriter, load_app_settings,
// spawn_tree with spawn_and_stream, kill(-pgid), the shared runtime.
std::shared_ptr<HubEffects> system_effects();

// A reporter that sends each text as a stdout line of the task.
PreparationReporter make_reporter(std::string task_id, HubSender sender);

// One per dispatched task, from dispatch until its exit has been handled.
struct RunningTask {
  std::optional<CancelSender> prep_cancel;
  std::unique_ptr<TaskLog> log;
  CleanupDir cleanup;
  bool child_started = false;
  std::optional<pid_t> pid;
  ProgressParser progress_parser;
  // The task's removable outputs (resolved against its working directory)
  // that may become its own (OutputClaim::claimable, and no other active
  // task to write them), each in the folder its start resolved and with
  // what is known of whose the file there is.
  struct Output {
    std::filesystem::path path;
    OutputFolder folder;
    OutputClaim claim;
  };
  std::vector<Output> outputs;
  std::optional<core::process::GroupIdentity> group;
  // Values given to the tool that its output must not show (see
  // core::redaction::sensitive_values), longest first.
  std::vector<std::string> secrets;
};

class HubState {
 public:
  HubState(std::shared_ptr<RecordStore> store, std::shared_ptr<EventSink> sink, std::uint64_t download_capacity,
           std::uint64_t local_capacity, std::filesystem::path logs_dir, core::AppHandle app,
           std::shared_ptr<HubEffects> effects, HubSender self);

  // Handles one message to its end, scheduling where the message calls for it.
  void handle(HubMsg msg);

  // With `record` (already committed by the submitter) the live record is
  // that one and is published without a second write.
  void handle_submit(std::string id, std::unique_ptr<TaskSpec> spec, std::optional<TaskEnvelope> record = {});
  // A failed store write is reported as a system line of the task and on
  // the hub's report channel; the live record and the event go on.
  void persist_and_emit(TaskEnvelope envelope);
  std::vector<TaskEnvelope> snapshot();
  void try_dispatch();
  void promote(const std::string& id);
  void start_task(const std::string& id, TaskEnvelope record, std::unique_ptr<PendingSpec> pending);
  void start_process(const std::string& id, std::unique_ptr<PendingSpec> pending);
  // One line of the task (the hub's own system lines), as handle_lines.
  void handle_line(const std::string& id, LogStream stream, const std::string& line);
  // A run of lines and segments of one task, in arrival order: the lines are
  // redacted and written to the log by one flush, then each is given
  // unredacted to the progress parser and published.
  void handle_lines(const std::string& id, std::vector<LineBatch::Entry> entries);
  void handle_exited(const std::string& id, std::optional<std::int32_t> code);
  void handle_prepared(const std::string& id, base::Result<PreparedLaunch> outcome,
                       std::unique_ptr<PendingSpec> pending);
  void handle_cancel(const std::string& id);
  // What the watch of the task's outputs told (see OutputWatch).
  void handle_output_held(const std::string& id, const std::filesystem::path& path, const OutputFile& file);
  void handle_output_not_held(const std::string& id, const std::filesystem::path& path, const OutputFile& file);
  void handle_output_changed(const std::string& id, const std::filesystem::path& path, const OutputFile& file);
  void handle_output_events_lost(const std::string& id);
  void handle_output_written(const std::string& id, const std::filesystem::path& path);
  void cancel_all();
  std::vector<std::string> handle_delete(const std::vector<std::string>& ids);

  // Read-only views for tests.
  const std::deque<std::string>& queue() const { return queue_; }
  bool shutting_down() const { return shutting_down_; }
  const TaskEnvelope* live(const std::string& id) const;
  const RunningTask* running(const std::string& id) const;
  bool has_pending(const std::string& id) const { return pending_.count(id) != 0; }
  RecordStore& store() { return *store_; }

 private:
  void publish_progress(const std::string& id, std::vector<TaskProgress> values);
  void emit_changed(TaskEnvelope envelope);
  void report_store_failure(const std::string& id, const std::string& error);
  // Removable outputs as the task's process sees them: relative ones joined
  // to its working directory (when it has one), lexically normal.
  static std::vector<RemovableOutput> resolve_outputs(const std::vector<RemovableOutput>& outputs,
                                                      const std::optional<std::filesystem::path>& base);
  // Whether another active task is to write the name (writers_).
  bool claimed_by_other(const std::string& id, const std::filesystem::path& path) const;
  // The key of a name in writers_: absolute (a relative name joined to the
  // hub's working directory), lexically normal, by its bytes.
  std::string writer_key(const std::filesystem::path& path) const;
  void add_writer(const std::string& id, const std::vector<std::filesystem::path>& paths);
  void forget_writer(const std::string& id);
  // Calls fn with each output of the running task under that name (every
  // output with none).
  template <class Fn>
  void for_output(const std::string& id, const std::filesystem::path* path, Fn&& fn);
  // Right before a cancel's kill: a look at the files the tool holds open
  // judges the outputs.
  void judge_outputs(const std::string& id, RunningTask& entry);
  // After a canceled or failed end: removes the outputs whose names still
  // stand for the file the task wrote (OutputClaim::at_end), one system line
  // in its log for each, and one for each file kept that may be its
  // unfinished output (log records like the exit summary, not lines
  // published to the page).
  void remove_unfinished_outputs(const std::string& id, RunningTask& entry);

  core::AppHandle app_;
  std::filesystem::path logs_dir_;
  std::deque<std::string> queue_;
  std::shared_ptr<EventSink> sink_;
  std::unordered_map<std::string, TaskEnvelope> envelopes_;
  std::unordered_map<std::string, std::unique_ptr<PendingSpec>> pending_;
  std::unordered_map<std::string, RunningTask> running_;
  std::unordered_map<std::string, std::uint64_t> line_seq_;
  // The names the active tasks are to write, from submission until each
  // has ended (its removable outputs as its process sees them, and those
  // its record names): each name's tasks, and each task's names.
  std::unordered_map<std::string, std::vector<std::string>> writers_;
  std::unordered_map<std::string, std::vector<std::string>> writes_of_;
  std::shared_ptr<RecordStore> store_;
  std::uint64_t download_capacity_;
  std::uint64_t local_capacity_;
  bool shutting_down_ = false;
  std::shared_ptr<HubEffects> effects_;
  HubSender self_;
};

}  // namespace core::task
