#pragma once
// The hub's messages and its unbounded first-in first-out queue.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "core/task/types.hpp"

namespace core::task {

// The launch part of a TaskSpec, kept from submission until the process
// starts. Dropping it removes its cleanup path.
struct PendingSpec {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> working_dir;
  std::optional<std::string> path_env;
  CleanupDir cleanup;
  ProgressParser progress_parser;
  std::optional<PreparationStep> preparation;
};

// One-shot reply slot of a request (defined with the hub loop).
template <typename T>
class Reply;

class HubQueue;

// The output of one task process on its way to the hub: its readers append
// lines and progress segments in the order they arrive (both pipes into the
// same batch, so the order between stdout and stderr is kept) and send one
// HubMsg::Output whenever the batch turns non-empty; the hub takes the whole
// batch at once. A reader that finds more than kBatchLimitBytes waiting
// stops reading until the hub has taken them, so a fast child cannot make
// the hub's memory grow with its output.
class OutputBatch : public std::enable_shared_from_this<OutputBatch> {
 public:
  static constexpr std::size_t kBatchLimitBytes = std::size_t{1} << 20;

  struct Entry {
    LogStream stream = LogStream::Stdout;
    bool segment = false;  // a carriage-return segment: for the progress parser only
    std::string text;      // decoded, not yet redacted
  };

  OutputBatch(std::string task_id, std::shared_ptr<HubQueue> sender);
  ~OutputBatch();
  OutputBatch(const OutputBatch&) = delete;
  OutputBatch& operator=(const OutputBatch&) = delete;

  // Reader side (the batch must be owned by a shared_ptr). Appends an entry;
  // false once the hub is gone.
  bool push(Entry entry);
  // Appends several entries at once (one chunk of a pipe); entries is left empty.
  bool push_all(std::vector<Entry>& entries);
  // Waits while more than the limit is waiting for the hub.
  boost::asio::awaitable<void> wait_for_room();

  // Hub side: everything waiting, in arrival order; wakes paused readers.
  std::vector<Entry> take();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

struct HubMsg {
  struct Submit {
    std::string id;
    std::unique_ptr<TaskSpec> spec;
  };
  struct Cancel {
    std::string id;
  };
  struct CancelAll {};
  struct Shutdown {};
  struct Promote {
    std::string id;
  };
  struct Snapshot {
    std::shared_ptr<Reply<std::vector<TaskEnvelope>>> reply;
  };
  struct Delete {
    std::vector<std::string> ids;
    std::shared_ptr<Reply<std::vector<std::string>>> reply;
  };
  // One output line of a task: decoded, not yet redacted.
  struct Line {
    std::string id;
    std::string text;
    LogStream stream = LogStream::Stdout;
  };
  struct Prepared {
    std::string id;
    base::Result<PreparedLaunch> outcome;
    std::unique_ptr<PendingSpec> pending;
  };
  struct Exited {
    std::string id;
    std::optional<std::int32_t> code;
  };
  // Text between two carriage returns of a line that has not ended yet (a
  // tool redrawing its progress): for the task's progress parser only.
  struct Segment {
    std::string id;
    std::string text;
  };
  // The task's output batch has entries (lines and segments of its pipes).
  struct Output {
    std::string id;
    std::shared_ptr<OutputBatch> batch;
  };

  std::variant<Submit, Cancel, CancelAll, Shutdown, Promote, Snapshot, Delete, Line, Prepared, Exited,
               Segment, Output>
      value;
};

// The unbounded queue: many senders, one receiver (the hub loop). Sending
// never waits; it fails only once the queue is closed.
class HubQueue {
 public:
  HubQueue();
  ~HubQueue();
  HubQueue(const HubQueue&) = delete;
  HubQueue& operator=(const HubQueue&) = delete;

  bool send(HubMsg msg);
  // Closes the queue: later sends fail, the receiver ends after the messages
  // already queued.
  void close();
  bool closed() const;

  // Next message, or none when the queue is closed and drained. One receiver.
  boost::asio::awaitable<std::optional<HubMsg>> receive();
  // Non-waiting variant (tests).
  std::optional<HubMsg> try_receive();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

using HubSender = std::shared_ptr<HubQueue>;

// Answers a request; an undelivered reply reads as empty to the asker.
void deliver(Reply<std::vector<TaskEnvelope>>& reply, std::vector<TaskEnvelope> value);
void deliver(Reply<std::vector<std::string>>& reply, std::vector<std::string> value);

}  // namespace core::task
