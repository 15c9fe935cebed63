#pragma once
// StoreWriter: the task store as the hub uses it once it runs. The records
// are answered from memory, which holds what the file holds with every
// write asked since; the writes go to the file in the order they were
// asked. Another process holding the file's lock (a backup, the sqlite3
// shell) makes a write wait, never its caller: the write that finds the
// file locked, and every one asked after it, wait in a queue that a thread
// of the writer's own writes out, in order, once the lock is gone.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/task/store.hpp"

namespace core::task {

class StoreWriter final : public RecordStore {
 public:
  // Told, on the writer's thread, of a write that waited and then failed
  // for a reason other than a lock (it is dropped): the ids of the tasks
  // it was for (none for one of every row) and the error.
  using Report = std::function<void(const std::vector<std::string>& task_ids, const std::string& error)>;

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

  // Writes. While none waits, one is done at once on the calling thread
  // and fails as the store fails; one that finds the file locked, and
  // every one after it while any waits, is kept in the queue and succeeds.
  // The records in memory change with each write that lands or is kept.
  base::Status upsert(const TaskEnvelope& envelope) override;
  base::Status upsert_all(const std::vector<TaskEnvelope>& envelopes) override;
  base::Status remove(const std::string& id) override;
  base::Status remove_all(const std::vector<std::string>& ids) override;
  base::Status reconcile() override;
  base::Status record_group(const std::string& task_id, const core::process::GroupIdentity& group) override;
  base::Status forget_group(const std::string& task_id) override;
  base::Status clear_groups() override;
  base::Status record_outputs(const std::string& task_id, const std::vector<TaskOutput>& outputs) override;
  base::Status record_written(const std::string& task_id, const std::filesystem::path& path,
                              const OutputFile& file) override;
  base::Status forget_outputs(const std::string& task_id) override;
  base::Status clear_outputs() override;

  // Read from the file as it is, without what still waits to be written:
  // the reads of the start-up, before the hub runs.
  base::Result<std::vector<GroupRow>> active_groups() override;
  base::Result<std::vector<TaskOutputs>> active_outputs() override;

  // fn runs on the thread that lands the write (at once when none waits).
  void after_writes(std::function<void()> fn) override;
  bool settle(std::chrono::steady_clock::time_point deadline) override;
  // Whether a write is waiting to land.
  bool waiting() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace core::task
