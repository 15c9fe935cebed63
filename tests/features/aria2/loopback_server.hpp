/*
 * Answers HTTP requests from a test-supplied handler and provides the pieces such handlers are
 * built from. LoopbackServer reads a request, records it, passes it to the handler and writes the
 * returned Response with the framing headers added. A handler picks the answer by path, often
 * through ranged for file bodies or Tracker::announce for peers. The request log and the peer
 * table are each guarded by their own mutex, since tests read them while connections are being
 * served.
 */
#pragma once
// A small HTTP/1.1 server on 127.0.0.1 (port 0) for the torrent and link
// tests: each request goes to a handler that gives the whole answer; one
// connection per request. Serves files with byte ranges, a tracker list, and
// an HTTP BitTorrent tracker that hands every announcing peer the others.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/write.hpp>

#include "support/http_request.hpp"
#include "support/loopback_acceptor.hpp"

namespace aria2_test {

using Request = kelvaro_test::HttpRequest;

// Handlers leave out Content-Length and Connection, which serve adds itself; setting them here
// would send them twice.
struct Response {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

using Handler = std::function<Response(const Request&)>;

inline Response not_found() { return {404, "Not Found", {{"Content-Type", "text/plain"}}, "not here"}; }

// A body with byte-range support ("Range: bytes=a-b" or "bytes=a-").
inline Response ranged(const Request& req, const std::string& body) {
  Response r;
  r.headers = {{"Content-Type", "application/octet-stream"}, {"Accept-Ranges", "bytes"}};
  auto it = req.headers.find("range");
  if (it == req.headers.end() || !it->second.starts_with("bytes=")) {
    r.body = body;
    return r;
  }
  std::string spec = it->second.substr(6);
  auto dash = spec.find('-');
  std::size_t first = std::stoull(spec.substr(0, dash));
  std::size_t last = body.size() - 1;
  // An open range such as "bytes=4-" keeps the last index from above, and an end past the body is
  // pulled back to it. For a 10-byte body that gives bytes 4 to 9, "bytes 4-9/10" and a 6-byte
  // answer.
  if (dash + 1 < spec.size()) last = std::min<std::size_t>(std::stoull(spec.substr(dash + 1)), body.size() - 1);
  // Also catches an empty body, where size() - 1 has wrapped to a huge number: any first index is
  // then at or past the end.
  if (first >= body.size() || first > last) return {416, "Range Not Satisfiable", {}, ""};
  r.status = 206;
  r.reason = "Partial Content";
  r.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                              std::to_string(body.size()));
  r.body = body.substr(first, last - first + 1);
  return r;
}

// Needed for info_hash, which trackers receive as 20 raw bytes in escaped form, so the result may
// hold NUL or other unprintable bytes. "%41" becomes 4 x 16 + 1 = 65, the letter A. A percent sign
// without two hex digits after it is copied unchanged.
inline std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto hex = [](char c) {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

inline std::map<std::string, std::string> query_params(std::string_view query) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  // The start may equal the size after a trailing "&"; the piece is then empty, has no "=" and is
  // skipped. For a repeated key the last value wins.
  while (start <= query.size()) {
    auto amp = query.find('&', start);
    auto piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    auto eq = piece.find('=');
    if (eq != std::string_view::npos) out[std::string(piece.substr(0, eq))] = percent_decode(piece.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

class LoopbackServer {
 public:
  explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {}

  std::uint16_t port() const { return server_.port(); }
  std::string origin() const { return server_.origin(); }
  std::string url(const std::string& path) const { return origin() + path; }

  std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  using tcp = boost::asio::ip::tcp;

  void serve(tcp::socket& socket) {
    auto read = kelvaro_test::read_request(socket);
    if (!read) return;
    Request req = std::move(*read);
    boost::system::error_code ec;
    {
      // Recording comes before the handler runs, so a client that has its answer can rely on its
      // request being in requests(). The lock is released first, which lets a handler call
      // requests() without a deadlock.
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    Response r = handler_(req);
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + r.reason + "\r\n";
    for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
    head += "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n";
    boost::asio::write(socket, boost::asio::buffer(head), ec);
    // A HEAD answer still announces the body's length but sends none of it.
    if (!ec && req.method != "HEAD") {
      // In pieces, so a closed connection ends the answer early.
      std::size_t sent = 0;
      while (sent < r.body.size() && !server_.stopping()) {
        auto n = std::min<std::size_t>(64 * 1024, r.body.size() - sent);
        boost::asio::write(socket, boost::asio::buffer(r.body.data() + sent, n), ec);
        if (ec) break;
        sent += n;
      }
    }
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }

  Handler handler_;
  mutable std::mutex mu_;
  std::vector<Request> requests_;
  // Members are destroyed in reverse order, so the acceptor goes while the handler, mutex and
  // request list that serve uses still exist. Moving it up would break that.
  kelvaro_test::LoopbackAcceptor server_{[this](tcp::socket& socket) { serve(socket); }};  // last: it goes first
};

// An HTTP BitTorrent tracker: remembers the port of every announcing peer
// per info hash and answers with the other peers, compact, all on
// 127.0.0.1.
class Tracker {
 public:
  Response announce(const Request& req) {
    auto params = query_params(req.query);
    std::string hash = params["info_hash"];
    int port = params.count("port") ? std::stoi(params["port"]) : 0;
    std::string peers;
    {
      std::lock_guard lock(mu_);
      ++announces_;
      auto& known = peers_[hash];
      for (int p : known) {
        // All peers share one address, so the port alone identifies the caller, which must not be
        // told to connect to itself.
        if (p == port) continue;
        // The explicit length 4 is required because the address contains zero bytes. The port
        // follows high byte first: 6881 is 0x1AE1 and goes out as 1A E1.
        peers += std::string("\x7f\x00\x00\x01", 4);
        peers += static_cast<char>((p >> 8) & 0xFF);
        peers += static_cast<char>(p & 0xFF);
      }
      // The caller is added after the peer list is built. The first peer therefore gets an empty
      // list, and a stopped event or an absent port adds nothing.
      if (params["event"] != "stopped" && port > 0) known.insert(port);
    }
    // Bencoded keys must be in sorted order, as they are here. Each peer takes 6 bytes, so two
    // give "5:peers12:". The short intervals let an early peer ask again soon and learn of later
    // ones.
    std::string body = "d8:intervali2e12:min intervali1e5:peers" + std::to_string(peers.size()) + ":" + peers + "e";
    return {200, "OK", {{"Content-Type", "text/plain"}}, body};
  }

  int announces() const {
    std::lock_guard lock(mu_);
    return announces_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::set<int>> peers_;
  int announces_ = 0;
};

}  // namespace aria2_test
