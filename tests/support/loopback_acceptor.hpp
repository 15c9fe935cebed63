#pragma once
// The listening half of the tests' loopback HTTP servers: a socket on
// 127.0.0.1 (port 0) whose every connection is handed to the owner's
// function on a thread of its own. The destructor wakes the blocked accept
// and joins every thread, so it must be the owner's last member: it is
// destroyed first, while everything its connections use is still there.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace kelvaro_test {

class LoopbackAcceptor {
 public:
  using tcp = boost::asio::ip::tcp;
  using Connection = std::function<void(tcp::socket&)>;

  explicit LoopbackAcceptor(Connection on_connection)
      : on_connection_(std::move(on_connection)), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  LoopbackAcceptor(const LoopbackAcceptor&) = delete;
  LoopbackAcceptor& operator=(const LoopbackAcceptor&) = delete;

  ~LoopbackAcceptor() {
    stopping_ = true;
    boost::system::error_code ec;
    {
      // A blocked accept() does not return when its socket is closed: wake it.
      boost::asio::io_context io;
      tcp::socket wake(io);
      wake.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    }
    if (accept_thread_.joinable()) accept_thread_.join();
    acceptor_.close(ec);
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mu_);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
  }

  std::uint16_t port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // True once the server is going away: long answers stop early.
  bool stopping() const { return stopping_.load(); }

 private:
  void accept_loop() {
    while (!stopping_) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (stopping_) return;
      if (ec) continue;
      auto shared = std::make_shared<tcp::socket>(std::move(socket));
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, shared] { on_connection_(*shared); });
    }
  }

  Connection on_connection_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
};

}  // namespace kelvaro_test
