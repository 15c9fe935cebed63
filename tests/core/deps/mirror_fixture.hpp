/*
 * Runs a throwaway HTTP server in the test's own process and offers helpers that build, alter and
 * inspect archives and directory trees. One thread accepts connections and gives each to a worker,
 * which reads the request head, logs it, looks up the answer by path and sends it in the manner
 * its mode asks. Answers, request log, byte counts and the release flag are shared with the test
 * thread under one mutex, and one condition variable serves every wait. An answer has to be
 * registered before its request arrives; a path without one gets a 404.
 */
#pragma once
// A loopback mirror for the tool-manager tests: a small HTTP server on
// 127.0.0.1 that serves fixed answers by path (whole, without a length,
// cut short, as an error status, or held until released), records every
// request, and ZIP packages built by the tests with libzip.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace mirror_test {

namespace fs = std::filesystem;

// Endless: the body again and again without a length, until the client
// hangs up (or kEndlessCeiling bytes went out). Drip: the body one byte a
// second, with its length.
struct Answer {
  // CutShort announces the full length but sends half, 10 announced and 5 sent for instance, so
  // the client sees the connection close too early. Held sends the whole body, but only after
  // release().
  enum class Mode { Whole, NoLength, CutShort, Held, Endless, Drip } mode = Mode::Whole;
  int status = 200;
  std::string body;
};

class MirrorServer {
 public:
  // 64 MiB. It ends the worker even when a client never hangs up, and a test can compare sent()
  // with it to see that the client did.
  static constexpr std::uint64_t kEndlessCeiling = 64u << 20;

  MirrorServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays zero, so the system picks a free one and servers can run side by side;
    // getsockname then reads back which port it was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because the loop needs the listening socket.
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~MirrorServer() {
    // Wakes the workers that hold an answer back; without it the joins below would wait for them
    // without end.
    release();
    // Set before the socket is shut down, so that accept_loop, woken by the failing accept, sees
    // it and returns instead of trying again.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Joined before the workers, because this thread is the one that adds to workers_. After it
    // the vector no longer changes.
    thread_.join();
    for (auto& t : workers_) t.join();
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void serve(const std::string& path, Answer answer) {
    std::lock_guard lock(mu_);
    // Replaces an earlier answer for the path. A request already being answered keeps the copy it
    // took.
    answers_[path] = std::move(answer);
  }
  // Lets held answers go out (as whole answers).
  void release() {
    std::lock_guard lock(mu_);
    // The flag is not set back, so later Held answers go out at once.
    released_ = true;
    cv_.notify_all();
  }
  // Raw request heads, in arrival order.
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Body bytes the client took of that path, over every request.
  std::uint64_t sent(const std::string& path) {
    std::lock_guard lock(mu_);
    // Only Endless and Drip bodies are counted, as they go out piece by piece. For other modes, or
    // a path never asked for, this gives 0.
    return sent_[path];
  }
  bool wait_requests(std::size_t n) {
    std::unique_lock lock(mu_);
    // Counts heads since the server started, so a caller adds to the number it has already seen.
    // False after 30 seconds.
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return requests_.size() >= n; });
  }

 private:
  void accept_loop() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, c] { handle(c); });
    }
  }

  void handle(int c) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    // Takes the second word of the request line: "GET /a.zip HTTP/1.1" gives "/a.zip".
    std::string target = head.substr(head.find(' ') + 1);
    target = target.substr(0, target.find(' '));
    // A proxy is asked for the absolute address.
    if (target.rfind("http://", 0) == 0) target = target.substr(target.find('/', 7));
    Answer a{Answer::Mode::Whole, 404, "not found"};
    {
      std::unique_lock lock(mu_);
      // Logged and announced before a held answer starts to wait, so wait_requests can see a
      // request that has no answer yet.
      requests_.push_back(head);
      cv_.notify_all();
      // A copy, because the wait below gives up the lock and serve() may change the entry
      // meanwhile.
      if (auto it = answers_.find(target); it != answers_.end()) a = it->second;
      if (a.mode == Answer::Mode::Held) cv_.wait(lock, [&] { return released_; });
    }
    std::string out = "HTTP/1.1 " + std::to_string(a.status) + (a.status < 400 ? " OK" : " Error") + "\r\n";
    out += "Connection: close\r\n";
    std::string body = a.body;
    // The length is taken before the body is halved. NoLength and Endless send none, so there the
    // client learns the end only from the closed connection.
    if (a.mode == Answer::Mode::CutShort) {
      out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
      body = body.substr(0, body.size() / 2);
    } else if (a.mode != Answer::Mode::NoLength && a.mode != Answer::Mode::Endless) {
      out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    out += "\r\n";
    // send may take only part of the data, so the rest is sent again until nothing is left.
    // MSG_NOSIGNAL turns a client that hung up into a failed call; otherwise SIGPIPE would end the
    // test program.
    auto send_all = [&](std::string_view rest, bool counted) {
      while (!rest.empty()) {
        ssize_t n = ::send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        rest.remove_prefix(static_cast<std::size_t>(n));
        if (counted) {
          std::lock_guard lock(mu_);
          sent_[target] += static_cast<std::uint64_t>(n);
        }
      }
      return true;
    };
    if (a.mode == Answer::Mode::Endless) {
      bool open = send_all(out, false);
      // An empty body would never move the total, so it is kept out of the loop.
      for (std::uint64_t total = 0; open && !body.empty() && total < kEndlessCeiling && !stop_; total += body.size())
        open = send_all(body, true);
    } else if (a.mode == Answer::Mode::Drip) {
      bool open = send_all(out, false);
      for (std::size_t i = 0; open && i < body.size(); ++i) {
        open = send_all(std::string_view(body).substr(i, 1), true);
        std::unique_lock lock(mu_);
        // The pause waits on the condition variable instead of sleeping, so release() ends it at
        // once; the rest of the body is then not sent.
        if (cv_.wait_for(lock, std::chrono::seconds(1), [&] { return released_ || stop_.load(); })) break;
      }
    } else {
      out += body;
      send_all(out, false);
    }
    ::shutdown(c, SHUT_WR);
    // Reads until the client closes. Closing a socket with unread input can reset the connection
    // and lose the end of the answer.
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Finished workers stay here until the destructor joins them.
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> requests_;
  std::map<std::string, std::uint64_t> sent_;
};

// One entry of a test archive.
struct ZipEntry {
  std::string name;
  // For a link this is the target, which is how ZIP archives store links made on Unix.
  std::string data;
  // Without a value the attributes stay as libzip sets them.
  std::optional<std::uint32_t> mode;  // Unix mode, file type bits included
  bool directory = false;
};

inline constexpr std::uint32_t kFile = 0100644;
inline constexpr std::uint32_t kExe = 0100755;
inline constexpr std::uint32_t kLink = 0120777;

inline ZipEntry entry_file(std::string name, std::string data, std::uint32_t mode = kFile) {
  return {std::move(name), std::move(data), mode, false};
}
inline ZipEntry entry_link(std::string name, std::string target) { return {std::move(name), std::move(target), kLink, false}; }
inline ZipEntry entry_dir(std::string name) { return {std::move(name), "", 040755, true}; }

// Writes the archive; false when libzip refused.
inline bool make_zip(const fs::path& path, const std::vector<ZipEntry>& entries, bool compress = false) {
  fs::create_directories(path.parent_path());
  fs::remove(path);
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) return false;
  for (const auto& e : entries) {
    zip_int64_t idx;
    if (e.directory) {
      idx = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // libzip reads the data only in zip_close, so it needs a copy that lives until then. The
      // last argument of zip_source_buffer hands the copy over to be released with free, hence
      // malloc. The extra byte keeps the size above zero for empty data.
      auto* copy = static_cast<char*>(std::malloc(e.data.size() + 1));
      std::memcpy(copy, e.data.data(), e.data.size());
      zip_source_t* src = zip_source_buffer(za, copy, e.data.size(), 1);
      idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
      // After a failed add the source still belongs to the caller, so it is freed before the
      // archive is discarded.
      if (idx < 0) {
        zip_source_free(src);
        zip_discard(za);
        return false;
      }
      zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), compress ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    }
    if (idx < 0) {
      zip_discard(za);
      return false;
    }
    if (e.mode) {
      // ZIP keeps the Unix mode in the upper 16 bits of the external attributes: 0100755 is 0x81ED
      // and is stored as 0x81ED0000.
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX, *e.mode << 16);
    }
  }
  // The archive is written here, so a failure to write shows only in this result.
  return zip_close(za) == 0;
}

inline std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Replaces every occurrence of `from` by `to` (same length) in the file's
// bytes: both the local and the central header of a name.
inline int patch_bytes(const fs::path& p, const std::string& from, const std::string& to) {
  std::string bytes = read_bytes(p);
  int count = 0;
  for (auto at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + 1)) {
    // A different length would shift everything behind it and break the offsets the archive holds.
    bytes.replace(at, to.size(), to);
    ++count;
  }
  write_bytes(p, bytes);
  return count;
}

inline std::string sha256_hex(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  std::string out;
  static const char* digits = "0123456789abcdef";
  for (unsigned char b : md) {
    // High half first, so the byte 0xA7 gives "a7"; the digits are lower case.
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Every path below root (links not followed), relative, sorted.
inline std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  // A root that does not exist counts as an empty tree instead of throwing.
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    out.push_back(it->path().lexically_relative(root).string());
  }
  // Directory iteration has no fixed order, so without sorting the comparisons could differ
  // between runs.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace mirror_test
