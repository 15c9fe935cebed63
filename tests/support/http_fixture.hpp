#pragma once
// A small HTTP/1.1 server on 127.0.0.1 (port 0) for tests: serves byte
// strings by path (the request target as written, query removed), optionally
// slowly (a chunk, then a pause), with a chosen status, a Content-Length that
// may promise more than is sent or be left out, or without end; answers 404 for anything
// else, and also accepts absolute-form request targets, so it can stand in
// for an HTTP proxy in front of itself.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/write.hpp>

#include "support/http_request.hpp"
#include "support/loopback_acceptor.hpp"

namespace kelvaro_test {

class HttpFixture {
 public:
  struct Route {
    std::string body;
    std::string content_type = "video/mp4";
    std::size_t chunk = 0;  // 0: all at once
    std::chrono::milliseconds pause{0};
    std::string status = "200 OK";
    // Content-Length as sent: the body's size unless given; none at all
    // when announce_length is false (the body then ends with the connection).
    std::optional<std::size_t> announced_length{};
    bool announce_length = true;
    // The body sent again and again until the client hangs up (announce
    // no length with it).
    bool endless = false;
    // With endless: the answer ends after about this many bytes of the body
    // (0: never), so that a client that does not hang up cannot keep a test
    // running.
    std::size_t endless_limit = 0;
  };

  HttpFixture() = default;

  void add(const std::string& path, Route route) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(route);
  }

  std::uint16_t port() const { return server_.port(); }
  std::string url(const std::string& path) const { return server_.origin() + path; }

  // Bodies of this path that were sent to the end.
  int completed(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = completed_.find(path);
    return it == completed_.end() ? 0 : it->second;
  }
  // True while some body is being sent.
  bool sending() const { return sending_.load() > 0; }

  // Request heads seen, in order of arrival.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  using tcp = boost::asio::ip::tcp;

  void serve(tcp::socket& socket) {
    auto req = read_request(socket);
    if (!req) return;
    boost::system::error_code ec;
    const std::string& head = req->head;
    const std::string& method = req->method;
    std::string target = req->target;
    if (target.rfind("http://", 0) == 0) {
      auto slash = target.find('/', 7);
      target = slash == std::string::npos ? "/" : target.substr(slash);
    }
    if (auto q = target.find('?'); q != std::string::npos) target.resize(q);

    Route route;
    bool found = false;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(head);
      auto it = routes_.find(target);
      if (it != routes_.end()) {
        route = it->second;
        found = true;
      }
    }
    if (!found) {
      std::string body = "<html><body>not here</body></html>";
      std::string resp = "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      boost::asio::write(socket, boost::asio::buffer(resp), ec);
      socket.shutdown(tcp::socket::shutdown_both, ec);
      return;
    }
    std::string resp = "HTTP/1.1 " + route.status + "\r\nContent-Type: " + route.content_type + "\r\n";
    if (route.announce_length) {
      resp += "Content-Length: " + std::to_string(route.announced_length.value_or(route.body.size())) + "\r\n";
    }
    resp += "Accept-Ranges: none\r\nConnection: close\r\n\r\n";
    boost::asio::write(socket, boost::asio::buffer(resp), ec);
    if (ec || method == "HEAD") return;
    ++sending_;
    std::size_t chunk = route.chunk == 0 ? route.body.size() : route.chunk;
    std::size_t pos = 0;
    while (pos < route.body.size() && !server_.stopping()) {
      auto n = std::min(chunk, route.body.size() - pos);
      boost::asio::write(socket, boost::asio::buffer(route.body.data() + pos, n), ec);
      if (ec) break;
      pos += n;
      if (pos < route.body.size() && route.pause.count() > 0) std::this_thread::sleep_for(route.pause);
    }
    for (std::size_t sent = pos; route.endless && !ec && !route.body.empty() && !server_.stopping() &&
                                 (route.endless_limit == 0 || sent < route.endless_limit);
         sent += route.body.size()) {
      // An endless body keeps the pace of its first pass: a slow route
      // stays slow, so a test's client can't fill the disk behind it.
      if (route.pause.count() > 0) std::this_thread::sleep_for(route.pause);
      boost::asio::write(socket, boost::asio::buffer(route.body), ec);
    }
    if (pos == route.body.size() && !route.endless) {
      std::lock_guard lock(mu_);
      ++completed_[target];
    }
    --sending_;
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }

  std::atomic<int> sending_{0};
  mutable std::mutex mu_;
  std::map<std::string, Route> routes_;
  std::map<std::string, int> completed_;
  std::vector<std::string> requests_;
  LoopbackAcceptor server_{[this](tcp::socket& socket) { serve(socket); }};  // last: it goes first
};

}  // namespace kelvaro_test
