#pragma once
// The cancel signal of a preparation step and the sending end its running
// task holds.

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace core::task {

// A one-shot, thread-safe signal: fired by the hub, awaited by a
// preparation task. Firing twice is harmless.
class CancelSignal {
 public:
  CancelSignal();
  ~CancelSignal();
  CancelSignal(const CancelSignal&) = delete;
  CancelSignal& operator=(const CancelSignal&) = delete;

  void fire();
  bool fired() const;
  // Resolves once fired (at once when it already was). One waiter.
  boost::asio::awaitable<void> wait();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The sending end held by a running task: fires when told to, and also when
// it is dropped without that (the running entry went away).
class CancelSender {
 public:
  explicit CancelSender(std::shared_ptr<CancelSignal> signal) : signal_(std::move(signal)) {}
  CancelSender(CancelSender&&) noexcept = default;
  CancelSender& operator=(CancelSender&& other) noexcept;
  CancelSender(const CancelSender&) = delete;
  CancelSender& operator=(const CancelSender&) = delete;
  ~CancelSender();
  void send();

 private:
  std::shared_ptr<CancelSignal> signal_;
};

}  // namespace core::task
