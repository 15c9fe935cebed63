#pragma once
// The one-shot reply slot of a hub request (snapshot, delete): the hub
// delivers once; a reply dropped without an answer reads as closed to the
// asker.

#include <memory>
#include <utility>

#include <boost/asio/experimental/concurrent_channel.hpp>

namespace core::task {

template <typename T>
class Reply {
 public:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;
  explicit Reply(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() {
    // Dropped without an answer: the asker sees a closed channel.
    if (!sent_) ch_->close();
  }
  void deliver(T value) {
    if (sent_) return;
    sent_ = true;
    ch_->try_send(boost::system::error_code{}, std::move(value));
  }

 private:
  std::shared_ptr<Channel> ch_;
  bool sent_ = false;
};

}  // namespace core::task
