#pragma once
// The hub's unbounded first-in first-out queue.

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/task/messages.hpp"

namespace core::task {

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

}  // namespace core::task
