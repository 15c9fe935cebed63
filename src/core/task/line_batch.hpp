#pragma once
// The lines of one task process on their way to the hub.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/task/types.hpp"

namespace core::task {

class HubQueue;

// The lines of one task process on their way to the hub: its readers append
// lines and progress segments in the order they arrive (both pipes into the
// same batch, so the order between stdout and stderr is kept) and send one
// HubMsg::Lines whenever the batch turns non-empty; the hub takes the whole
// batch at once. A reader that finds more than kBatchLimitBytes waiting
// stops reading until the hub has taken them, so a fast child cannot make
// the hub's memory grow with its output.
class LineBatch : public std::enable_shared_from_this<LineBatch> {
 public:
  static constexpr std::size_t kBatchLimitBytes = std::size_t{1} << 20;

  struct Entry {
    LogStream stream = LogStream::Stdout;
    bool segment = false;  // a carriage-return segment: for the progress parser only
    std::string text;      // decoded, not yet redacted
  };

  LineBatch(std::string task_id, std::shared_ptr<HubQueue> sender);
  ~LineBatch();
  LineBatch(const LineBatch&) = delete;
  LineBatch& operator=(const LineBatch&) = delete;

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

}  // namespace core::task
