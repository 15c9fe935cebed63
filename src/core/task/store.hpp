#pragma once
// The task history: every TaskEnvelope (without its live progress) in the
// SQLite file "tasks.db", one table "tasks", schema version in user_version.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "core/process/groups.hpp"
#include "core/task/types.hpp"

namespace core::task {

// What a write that succeeded did: it landed in the file, or (a store that
// queues its writes, see StoreWriter) it is kept to be written once the
// file takes it, and the records read back hold it meanwhile. A store
// whose writes land when they return gives only the first. A failure is
// an error as any Status's.
class WriteResult : public base::Status {
 public:
  WriteResult() = default;  // landed
  WriteResult(base::Status status) : base::Status(std::move(status)) {}
  WriteResult(base::Error error) : base::Status(std::move(error)) {}
  static WriteResult kept_to_write() {
    WriteResult r;
    r.kept_ = true;
    return r;
  }

  // Succeeded and in the file.
  bool landed() const { return ok() && !kept_; }
  // Succeeded and not in the file yet.
  bool kept() const { return ok() && kept_; }

 private:
  bool kept_ = false;
};

// What the hub and the expiry need of a store; TaskStore is the real one,
// tests may wrap it to watch the calls.
class RecordStore {
 public:
  virtual ~RecordStore() = default;

  // Every readable record, in the table's storage order. A row that cannot be
  // read back is skipped (the others are still given); only a failure of the
  // query itself is an error.
  virtual base::Result<std::vector<TaskEnvelope>> all() = 0;
  // The record with this id; none when no row has it; an error when the row
  // exists but cannot be read back.
  virtual base::Result<std::optional<TaskEnvelope>> get(const std::string& id) = 0;
  // Insert or replace the row of envelope.id (progress is not stored).
  // Success is that of WriteResult: in the file, or kept to be written.
  virtual WriteResult upsert(const TaskEnvelope& envelope) = 0;
  // Removes the row; an id without a row succeeds.
  virtual WriteResult remove(const std::string& id) = 0;
  // Removes the rows of every id in one commit: all of them or, when any
  // statement or the commit fails, none. Ids without a row succeed. This
  // default, for stores that have no transactions, removes one after the
  // other and stops at the first failure.
  virtual WriteResult remove_all(const std::vector<std::string>& ids);
  // Every queued, running or canceling row becomes interrupted.
  virtual WriteResult reconcile() = 0;

  // For a row that exists (readable or not): its log_path column when that is
  // a text. Used to clean up after a row that cannot be read back.
  struct RowProbe {
    bool exists = false;
    bool readable = false;  // the row reads back as a record
    std::optional<std::string> log_path;
  };
  virtual base::Result<RowProbe> probe(const std::string& id) = 0;

  // Writes every record in one transaction: all of them are stored, or none
  // is. (This default writes one after the other; TaskStore commits them
  // together.)
  virtual WriteResult upsert_all(const std::vector<TaskEnvelope>& envelopes);

  // The process group of a running task, kept beside its row until the
  // process has ended, so that a start after a crash can end what the
  // crashed run left behind. The defaults keep nothing.
  struct GroupRow {
    std::string task_id;
    core::process::GroupIdentity group;
  };
  virtual WriteResult record_group(const std::string& task_id, const core::process::GroupIdentity& group);
  virtual WriteResult forget_group(const std::string& task_id);
  // The groups recorded for rows whose status is queued, running or
  // canceling.
  virtual base::Result<std::vector<GroupRow>> active_groups();
  // Forgets every recorded group.
  virtual WriteResult clear_groups();

  // The outputs a running task may write (see TaskSpec::removable_outputs),
  // kept beside its row by their real bytes until it has ended: the folder
  // its start resolved for each, the regular file there at its start, and
  // the file its tool was seen holding under that name once that is known
  // (as last seen: where the file system gives no birth time, its size and
  // change time are kept anew as they change). A start after a crash
  // removes what the crashed run wrote and nothing else. The defaults keep
  // nothing.
  struct TaskOutput {
    std::filesystem::path path;
    std::optional<OutputFolder> folder;  // none in a record of an earlier layout
    std::optional<OutputFile> before;
    std::optional<OutputFile> written;
    bool operator==(const TaskOutput&) const = default;
  };
  struct TaskOutputs {
    std::string task_id;
    std::optional<std::string> log_path;
    std::vector<TaskOutput> outputs;  // in the order recorded
  };
  // Each output's name with its folder and its file before (`written` is
  // not taken from here).
  virtual WriteResult record_outputs(const std::string& task_id, const std::vector<TaskOutput>& outputs);
  // The file the task's tool was seen holding under one of its names, as
  // it is seen now.
  virtual WriteResult record_written(const std::string& task_id, const std::filesystem::path& path,
                                      const OutputFile& file);
  virtual WriteResult forget_outputs(const std::string& task_id);
  // Those recorded for rows whose status is queued, running or canceling,
  // one entry per task.
  virtual base::Result<std::vector<TaskOutputs>> active_outputs();
  // Forgets every recorded output.
  virtual WriteResult clear_outputs();

  // Calls fn once the last write asked of the store before it has landed;
  // drops it when that write fails (or never lands). This default, for stores whose writes
  // have landed when they return, calls it at once.
  virtual void after_writes(std::function<void()> fn);
  // Waits until no write asked of the store is still waiting to land, or
  // until the deadline; true when none is. This default has none waiting.
  virtual bool settle(std::chrono::steady_clock::time_point deadline);
};

class TaskStore final : public RecordStore {
 public:
  // Opens or creates the database (read-write, create, URI names, no SQLite
  // mutex; a lock another process holds is waited for up to kLockWait
  // before a statement fails), creates the table if missing and sets user_version 1 on a file
  // that has version 0. Any other version is accepted as it is. The file is
  // owner-only (created 0600, an existing one narrowed), and so are its
  // journal files, which SQLite gives the database's mode. Beside `tasks`
  // the file holds `task_processes`: the process group of each running
  // task; and `task_outputs`: the outputs each running task may write, with
  // the file it wrote under each once that is known. Both are added to a
  // file made without them, the columns an earlier `task_outputs` lacks are
  // added to it (its rows keep no folder and no file before), and the
  // `task_fresh_outputs` of an earlier layout (names without the file
  // written) become rows of `task_outputs`; `tasks` is never changed, so a
  // file of any layout reads the same.
  //
  // `lock_wait` is how long each statement of the opening waits for a lock
  // another process holds (what it is set to afterwards as well; see
  // wait_for_locks); `refused_by_lock`, when given, is set to whether the
  // opening failed on such a lock (tried again once it is gone it may
  // succeed) rather than for a reason of the file's own.
  static base::Result<TaskStore> open(const std::filesystem::path& path);
  static base::Result<TaskStore> open(const std::filesystem::path& path, std::chrono::milliseconds lock_wait,
                                      bool* refused_by_lock = nullptr);
  static constexpr std::chrono::milliseconds kLockWait{5000};

  TaskStore(TaskStore&&) noexcept;
  TaskStore& operator=(TaskStore&&) noexcept;
  ~TaskStore() override;

  base::Result<std::vector<TaskEnvelope>> all() override;
  base::Result<std::optional<TaskEnvelope>> get(const std::string& id) override;
  WriteResult upsert(const TaskEnvelope& envelope) override;
  WriteResult remove(const std::string& id) override;
  WriteResult remove_all(const std::vector<std::string>& ids) override;
  WriteResult reconcile() override;
  base::Result<RowProbe> probe(const std::string& id) override;
  WriteResult upsert_all(const std::vector<TaskEnvelope>& envelopes) override;
  WriteResult record_group(const std::string& task_id, const core::process::GroupIdentity& group) override;
  WriteResult forget_group(const std::string& task_id) override;
  base::Result<std::vector<GroupRow>> active_groups() override;
  WriteResult clear_groups() override;
  WriteResult record_outputs(const std::string& task_id, const std::vector<TaskOutput>& outputs) override;
  WriteResult record_written(const std::string& task_id, const std::filesystem::path& path,
                              const OutputFile& file) override;
  WriteResult forget_outputs(const std::string& task_id) override;
  base::Result<std::vector<TaskOutputs>> active_outputs() override;
  WriteResult clear_outputs() override;

  // The database's user_version.
  base::Result<std::int64_t> user_version();

  // Every row of `tasks` in the table's storage order: its id with the
  // record it reads back as or, for a row that cannot be read back, why
  // not and its log_path column when that is a text.
  struct Row {
    std::string id;
    base::Result<TaskEnvelope> record;
    std::optional<std::string> log_path;
  };
  base::Result<std::vector<Row>> rows();

  // How long a statement waits for a lock another connection holds on the
  // file before it fails (five seconds from open; zero fails at once).
  void wait_for_locks(std::chrono::milliseconds wait);
  // Whether the last operation failed on a lock another connection held
  // on the file (tried again once that is gone it may succeed), rather
  // than for a reason of its own.
  bool failed_on_lock() const;

  struct Impl;

 private:
  explicit TaskStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Column helpers of the store, exposed for tests.
// A list of texts as compact JSON array text.
std::string json_str(const std::vector<std::string>& list);

}  // namespace core::task
