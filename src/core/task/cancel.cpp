/*
 * Lets one side stop a running step: firing sets an atomic flag and rings a channel that the
 * waiter sleeps on, and a sender fires the signal it still holds when it is told to, replaced or
 * destroyed.
 */
#include "core/task/cancel.hpp"

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime.hpp"

namespace asio = boost::asio;

namespace core::task {

struct CancelSignal::Impl {
  std::atomic<bool> fired{false};
  asio::experimental::concurrent_channel<void(boost::system::error_code)> bell{core::runtime::io(), 1};
};

CancelSignal::CancelSignal() : impl_(std::make_unique<Impl>()) {}
CancelSignal::~CancelSignal() = default;

void CancelSignal::fire() {
  if (!impl_->fired.exchange(true)) impl_->bell.try_send(boost::system::error_code{});
}

bool CancelSignal::fired() const { return impl_->fired.load(); }

asio::awaitable<void> CancelSignal::wait() {
  if (fired()) co_return;
  // The channel holds one message, so a fire between the check above and this receive is kept, not
  // lost; as_tuple returns an error instead of throwing it.
  co_await impl_->bell.async_receive(asio::as_tuple(asio::use_awaitable));
}

CancelSender& CancelSender::operator=(CancelSender&& other) noexcept {
  if (this != &other) {
    send();
    signal_ = std::move(other.signal_);
  }
  return *this;
}

CancelSender::~CancelSender() { send(); }

void CancelSender::send() {
  if (signal_) signal_->fire();
  signal_.reset();
}

}  // namespace core::task
