/*
 * Passes output lines from readers to the hub through a vector guarded by one mutex. The push that
 * sets the notified flag sends the Lines message, later pushes only append, and take() clears the
 * flag so that the next push sends again. Pushing never blocks on size; readers pause only by
 * awaiting wait_for_room().
 */
#include "core/task/line_batch.hpp"

#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime.hpp"
#include "core/task/queue.hpp"

namespace asio = boost::asio;

namespace core::task {

namespace {
using Bell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
}  // namespace

struct LineBatch::Impl {
  Impl(std::string id, HubSender sender) : id(std::move(id)), sender(std::move(sender)) {}
  std::string id;
  HubSender sender;
  std::mutex mu;
  std::vector<Entry> entries;
  std::size_t bytes = 0;
  bool notified = false;  // a Lines message is on its way
  bool gone = false;      // the hub cannot be reached any more
  int waiters = 0;
  Bell room{core::runtime::io(), 2};
};

LineBatch::LineBatch(std::string task_id, std::shared_ptr<HubQueue> sender)
    : impl_(std::make_unique<Impl>(std::move(task_id), std::move(sender))) {}
LineBatch::~LineBatch() = default;

bool LineBatch::push(Entry entry) {
  std::vector<Entry> one;
  one.push_back(std::move(entry));
  return push_all(one);
}

bool LineBatch::push_all(std::vector<Entry>& entries) {
  if (entries.empty()) return true;
  bool notify = false;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->gone) {
      entries.clear();
      return false;
    }
    for (auto& e : entries) {
      // The 16 makes empty lines count too: 65,536 of them come to exactly 1,048,576 bytes, which
      // wait_for_room() still lets pass; one more makes it wait.
      impl_->bytes += e.text.size() + 16;
      impl_->entries.push_back(std::move(e));
    }
    if (!impl_->notified) impl_->notified = notify = true;
  }
  entries.clear();
  // Sent with the mutex released. The message shares ownership of the batch, so it stays alive for
  // the hub after its readers let go.
  if (notify && !impl_->sender->send(HubMsg{HubMsg::Lines{impl_->id, shared_from_this()}})) {
    std::lock_guard lock(impl_->mu);
    impl_->gone = true;
    impl_->entries.clear();
    return false;
  }
  return true;
}

asio::awaitable<void> LineBatch::wait_for_room() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->gone || impl_->bytes <= kBatchLimitBytes) co_return;
    ++impl_->waiters;
  }
  co_await impl_->room.async_receive(asio::as_tuple(asio::use_awaitable));
}

std::vector<LineBatch::Entry> LineBatch::take() {
  std::vector<Entry> out;
  int wake = 0;
  {
    std::lock_guard lock(impl_->mu);
    out.swap(impl_->entries);
    impl_->bytes = 0;
    impl_->notified = false;
    wake = impl_->waiters;
    impl_->waiters = 0;
  }
  // The channel buffers two tokens, so a reader counted as waiting but not yet in async_receive
  // still finds its wake-up.
  for (int i = 0; i < wake; ++i) impl_->room.try_send(boost::system::error_code{});
  return out;
}

}  // namespace core::task
