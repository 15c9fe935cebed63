/*
 * Passes messages from senders on any thread to one receiving coroutine, in the order they were
 * queued. The mutex guards the deque and both flags, while the bell carries no data and only wakes
 * the receiver, which then checks the deque again.
 */
#include "core/task/queue.hpp"

#include <deque>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime.hpp"

namespace asio = boost::asio;

namespace core::task {

namespace {

using Doorbell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

}  // namespace

struct HubQueue::Impl {
  std::mutex mu;
  std::deque<HubMsg> items;
  bool closed = false;
  bool waiting = false;  // the receiver found the queue empty and waits for the bell
  // Room for one ring keeps a wake-up that arrives after receive() unlocks but before it waits on
  // the bell.
  Doorbell bell{core::runtime::io(), 1};
};

HubQueue::HubQueue() : impl_(std::make_unique<Impl>()) {}
HubQueue::~HubQueue() = default;

bool HubQueue::send(HubMsg msg) {
  bool ring = false;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return false;
    impl_->items.push_back(std::move(msg));
    if (impl_->waiting) {
      impl_->waiting = false;
      ring = true;
    }
  }
  if (ring) impl_->bell.try_send(boost::system::error_code{});
  return true;
}

void HubQueue::close() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
    impl_->waiting = false;
  }
  // Rung whether or not anyone waits: a leftover ring only costs receive() one more turn of its
  // loop.
  impl_->bell.try_send(boost::system::error_code{});
}

bool HubQueue::closed() const {
  std::lock_guard lock(impl_->mu);
  return impl_->closed;
}

std::optional<HubMsg> HubQueue::try_receive() {
  std::lock_guard lock(impl_->mu);
  if (impl_->items.empty()) return std::nullopt;
  HubMsg m = std::move(impl_->items.front());
  impl_->items.pop_front();
  return m;
}

asio::awaitable<std::optional<HubMsg>> HubQueue::receive() {
  for (;;) {
    {
      std::lock_guard lock(impl_->mu);
      if (!impl_->items.empty()) {
        HubMsg m = std::move(impl_->items.front());
        impl_->items.pop_front();
        co_return std::optional<HubMsg>(std::move(m));
      }
      // Checked after the items, so two messages queued before close() are both delivered before
      // the receiver gets none.
      if (impl_->closed) co_return std::nullopt;
      impl_->waiting = true;
    }
    co_await impl_->bell.async_receive(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace core::task
