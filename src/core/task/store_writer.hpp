#pragma once
// StoreWriter: the task store as the hub uses it once it runs. The records
// are answered from memory, which holds what the file holds with every
// write asked since; the writes go to the file in the order they were
// asked. Another process holding the file's lock (a backup, the sqlite3
// shell) makes a write wait, never its caller: the write that finds the
// file locked, and every one asked after it, wait in a queue that a thread
// of the writer's own writes out, in order, once the lock is gone. A write
// of that queue that then fails for a reason of its own (a full disk, a
// journal that cannot be made) is kept in its place and tried again, as a
// locked one is, so that the file comes to hold what memory holds once the
// cause is gone.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/task/store.hpp"

namespace core::task {

class StoreWriter final : public RecordStore {
 public:
  // What the writer tells, on its own thread, of the writes that wait.
  struct Trouble {
    enum class Kind {
      // The first write of the queue failed for a reason other than a lock:
      // it is kept and tried again, and every write after it waits. Told
      // once until they land.
      stalled,
      // The writes that had stalled have landed.
      landed,
      // The read of every row at the start failed for a reason other than a
      // lock: the records are those written since.
      unread,
    };
    Kind kind;
    std::vector<std::string> task_ids;  // the stalled write's tasks (none for one of every row)
    std::string error;                  // stalled, unread
  };
  using Report = std::function<void(const Trouble&)>;

  // Reads every row of the store, waiting for a lock as long as the store
  // is set to; from then on its statements wait for none. A read the lock
  // refused is tried again before any write, and until it lands the
  // records are those written since.
  explicit StoreWriter(TaskStore store, Report report = {});
  // Ends the writer's thread; writes still waiting are dropped (settle
  // first to give them their chance).
  ~StoreWriter() override;
  StoreWriter(const StoreWriter&) = delete;
  StoreWriter& operator=(const StoreWriter&) = delete;

  // From memory.
  base::Result<std::vector<TaskEnvelope>> all() override;
  base::Result<std::optional<TaskEnvelope>> get(const std::string& id) override;
  base::Result<RowProbe> probe(const std::string& id) override;

  // Writes. While none waits, one is done at once on the calling thread:
  // it lands (WriteResult::landed) or fails as the store fails. One that
  // finds the file locked, and every one after it while any waits, is kept
  // in the queue (WriteResult::kept) until it lands. The records in memory
  // change with each write that lands or is kept.
  WriteResult upsert(const TaskEnvelope& envelope) override;
  WriteResult upsert_all(const std::vector<TaskEnvelope>& envelopes) override;
  WriteResult remove(const std::string& id) override;
  WriteResult remove_all(const std::vector<std::string>& ids) override;
  WriteResult reconcile() override;
  WriteResult record_group(const std::string& task_id, const core::process::GroupIdentity& group) override;
  WriteResult forget_group(const std::string& task_id) override;
  WriteResult clear_groups() override;
  WriteResult record_outputs(const std::string& task_id, const std::vector<TaskOutput>& outputs) override;
  WriteResult record_written(const std::string& task_id, const std::filesystem::path& path,
                             const OutputFile& file) override;
  WriteResult forget_outputs(const std::string& task_id) override;
  WriteResult clear_outputs() override;

  // The groups and outputs of running tasks are written, not kept in
  // memory: active_groups and active_outputs keep the defaults, which give
  // none. The start reads them from the file itself before the writer
  // takes it (read_left_records).

  // fn runs on the thread that lands the write (at once when none waits).
  void after_writes(std::function<void()> fn) override;
  bool settle(std::chrono::steady_clock::time_point deadline) override;
  // Whether a write is waiting to land.
  bool waiting() const;
  // What waits to land: how many writes, the tasks they are for (each
  // once, in the order asked) and, when the first of them failed for a
  // reason other than a lock at its last try, that error.
  struct Backlog {
    std::size_t writes = 0;
    std::vector<std::string> task_ids;
    std::optional<std::string> error;
  };
  Backlog backlog() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace core::task
