#pragma once
// The head of one HTTP/1.1 request, as the tests' loopback servers read it.

#include <cctype>
#include <map>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>

namespace kelvaro_test {

struct HttpRequest {
  std::string method;
  std::string target;  // as sent, with its query
  std::string path;    // without the query
  std::string query;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string head;                            // the whole request head
};

// Reads up to the blank line that ends the head; nullopt when the
// connection ends first.
inline std::optional<HttpRequest> read_request(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  boost::asio::streambuf buf;
  boost::asio::read_until(socket, buf, "\r\n\r\n", ec);
  if (ec) return std::nullopt;
  std::string all(boost::asio::buffers_begin(buf.data()), boost::asio::buffers_end(buf.data()));
  HttpRequest req;
  req.head = all.substr(0, all.find("\r\n\r\n"));
  auto line_end = req.head.find("\r\n");
  std::string request_line = req.head.substr(0, line_end);
  auto sp1 = request_line.find(' ');
  auto sp2 = request_line.find(' ', sp1 + 1);
  req.method = request_line.substr(0, sp1);
  req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  req.path = req.target;
  if (auto q = req.path.find('?'); q != std::string::npos) {
    req.query = req.path.substr(q + 1);
    req.path.resize(q);
  }
  std::size_t pos = line_end == std::string::npos ? req.head.size() : line_end + 2;
  while (pos < req.head.size()) {
    auto end = req.head.find("\r\n", pos);
    if (end == std::string::npos) end = req.head.size();
    std::string line = req.head.substr(pos, end - pos);
    if (auto colon = line.find(':'); colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      req.headers[name] = value;
    }
    pos = end + 2;
  }
  return req;
}

}  // namespace kelvaro_test
