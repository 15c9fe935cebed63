#include "core/permits.hpp"

#include <atomic>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime.hpp"

namespace core {

namespace asio = boost::asio;

// A permit is a value in a bounded channel: sending waits while the channel
// is full, and taking a value out completes the oldest waiting send, so the
// waiters are served in arrival order.
struct Permits::Impl {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  explicit Impl(std::size_t count) : channel(core::runtime::io().get_executor(), count) {}
  Channel channel;
  std::atomic<std::size_t> held{0};
};

Permits::Permits(std::size_t count) : impl_(std::make_unique<Impl>(count)) {}
Permits::~Permits() = default;

Permits::Permit::~Permit() {
  if (owner_) owner_->release();
}

asio::awaitable<Permits::Permit> Permits::acquire() {
  boost::system::error_code ec;
  co_await impl_->channel.async_send(boost::system::error_code{}, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Permit{};
  impl_->held.fetch_add(1);
  co_return Permit{this};
}

void Permits::release() {
  impl_->held.fetch_sub(1);
  impl_->channel.try_receive([](boost::system::error_code) {});
}

void Permits::close() { impl_->channel.close(); }

std::size_t Permits::in_use() const { return impl_->held.load(); }

}  // namespace core
