#pragma once
// TaskHub: the handle through which commands and features reach the hub loop,
// the one owner of every live task. Only the sending end of the hub's queue.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/app.hpp"
#include "core/task/queue.hpp"
#include "core/task/sink.hpp"
#include "core/task/store.hpp"
#include "core/task/store_writer.hpp"
#include "base/result.hpp"
#include "core/task/types.hpp"

namespace core::task {

class HubEffects;

class TaskHub {
 public:
  // Marks stored active tasks interrupted (reconcile, failure ignored; what
  // a crashed run left of them is recover_interrupted_run's, before), then
  // starts the hub loop on the shared runtime. Callable from any thread.
  // The hub uses the store through a StoreWriter: no lock another process
  // holds on the file stalls it, and what such a lock refuses, or what
  // fails once it is gone, is written once the file takes it (told as
  // store_trouble_report tells).
  static TaskHub create(TaskStore store, std::shared_ptr<EventSink> sink, std::uint64_t download_capacity,
                        std::uint64_t local_capacity, std::filesystem::path logs_dir, core::AppHandle app);
  // The same over any store (the start's StoreWriter; tests, bench) and
  // with the hub's effects given. `notices`, when given, hears when the
  // page first asks for the tasks (see StoreNotices).
  static TaskHub create(std::shared_ptr<RecordStore> store, std::shared_ptr<EventSink> sink,
                        std::uint64_t download_capacity, std::uint64_t local_capacity,
                        std::filesystem::path logs_dir, core::AppHandle app,
                        std::shared_ptr<HubEffects> effects = nullptr,
                        std::shared_ptr<StoreNotices> notices = nullptr);
  // A handle over an existing queue (a closed one stands for a hub that is
  // gone). Without a store it cannot make a durable submission.
  explicit TaskHub(HubSender sender, std::shared_ptr<RecordStore> store = nullptr,
                   std::shared_ptr<HubEffects> effects = nullptr, std::shared_ptr<StoreNotices> notices = nullptr)
      : sender_(std::move(sender)),
        store_(std::move(store)),
        effects_(std::move(effects)),
        notices_(std::move(notices)) {}

  // New version 4 UUID; sends the TaskSpec to the hub and returns at once. When
  // the hub is gone its cleanup path is removed and the id is still
  // returned.
  std::string submit(TaskSpec spec) const;

  // The durable submission: the queued record is given to the store on the
  // calling thread before the hub hears of the task. When nothing waits to
  // be written it is committed there, so the id it gives names a task that
  // survives a crash a moment later; while the store keeps writes waiting
  // (another process holds the file, or it refused them for a reason of
  // its own), the record is kept to be written after them, and a crash
  // before they land loses it. An error text
  // (translated "backend.task.storeFailed") when the record cannot be
  // stored or the hub cannot take the task; then nothing runs, nothing stays
  // stored and the TaskSpec's cleanup path is removed.
  base::Result<std::string> submit_durable(TaskSpec spec) const;
  // The same for several tasks: every record in one transaction before any
  // is queued, so all of them are taken or none. Ids in the order of specs.
  base::Result<std::vector<std::string>> submit_all(std::vector<TaskSpec> specs) const;
  // Plain sends; a failed send is ignored.
  void cancel(const std::string& id) const;
  void promote(const std::string& id) const;
  void cancel_all() const;
  void shutdown() const;  // HubMsg::Shutdown only: later submissions are canceled at once
  // Waits until no write of the store waits to land (behind a lock another
  // process holds, or tried again after a failure of its own), or until the
  // deadline; true when none does. For the end of the process.
  bool settle_writes(std::chrono::steady_clock::time_point deadline) const;

  // The page asks for the tasks (it listens to events before it does):
  // what it was to be told of the store and has not been is told now.
  void page_asks_for_tasks() const;

  // Every stored task (live records in place of stored rows), newest first;
  // empty when the hub is gone or the store cannot be read.
  boost::asio::awaitable<std::vector<TaskEnvelope>> snapshot() const;
  // The ids actually deleted, in request order (finished tasks only).
  boost::asio::awaitable<std::vector<std::string>> delete_tasks(std::vector<std::string> ids) const;

  bool send(HubMsg msg) const;
  const HubSender& sender() const { return sender_; }

  // Closes the queue: the loop ends after the messages already queued and
  // drops its state (tests and benchmarks; the application never does this).
  void close() const;

 private:
  HubSender sender_;
  std::shared_ptr<RecordStore> store_;
  std::shared_ptr<HubEffects> effects_;
  std::shared_ptr<StoreNotices> notices_;
};

// How the writer of the hub's store tells what it cannot write: on the
// hub's report channel (standard error) and to the page through notices
// (when given), each once for a stall and once when it ends.
StoreWriter::Report store_trouble_report(std::shared_ptr<HubEffects> effects, std::shared_ptr<StoreNotices> notices);

// A new random version 4 UUID in lower-case hyphenated form.
std::string new_task_id();

}  // namespace core::task
