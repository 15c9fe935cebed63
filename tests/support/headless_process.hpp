#pragma once
// kelvaro-headless as a real child process of a test: requests in, answers
// and event lines out, a hard kill, and a few loopback helpers.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fd_io.hpp"
#include "base/json.hpp"
#include "support/source_paths.hpp"

extern char** environ;

namespace kelvaro_test {

namespace fs = std::filesystem;
using base::Json;
using namespace std::chrono_literals;

// One run of the headless host with its own HOME.
class Headless {
 public:
  struct Options {
    std::vector<std::string> env;      // extra NAME=value entries
    std::vector<std::string> wrapper;  // a command the host runs under (its program first)
    std::optional<mode_t> umask;       // the child's umask
  };

  // Runs `exe` (the build's kelvaro-headless unless given) with `args`.
  explicit Headless(const fs::path& home, std::vector<std::string> args, fs::path exe = {})
      : Headless(home, Options{}, std::move(args), std::move(exe)) {}

  explicit Headless(const fs::path& home, const Options& options = {}, std::vector<std::string> host_args = {},
                    fs::path exe = {}) {
    int in[2], out[2], err[2];
    if (pipe(in) || pipe(out) || pipe(err)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) posix_spawn_file_actions_addclose(&fa, fd);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string s = *e;
      if (s.rfind("HOME=", 0) == 0 || s.rfind("XDG_", 0) == 0) continue;
      env.push_back(s);
    }
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_DATA_HOME=" + (home / ".local/share").string());
    env.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
    for (const auto& e : options.env) env.push_back(e);
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = options.wrapper;
    args.push_back(exe.empty() ? headless_exe() : exe.string());
    args.insert(args.end(), host_args.begin(), host_args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    mode_t old_mask = 0;
    if (options.umask) old_mask = ::umask(*options.umask);
    int rc = posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
    if (options.umask) ::umask(old_mask);
    if (rc != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }

  ~Headless() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0 && !exit_code_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
    close(err_);
  }

  void send(const std::string& line) {
    std::string s = line + "\n";
    ASSERT_EQ(write(in_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  void send(const Json& request) { send(base::dump_json(request)); }

  // Writes bytes to the host's input as they are (from any thread); false
  // once the host no longer reads it.
  bool write_input(std::string_view bytes) { return base::write_all(in_, bytes) == 0; }

  void close_input() {
    close(in_);
    in_ = -1;
  }

  // Next stdout line, or none when the limit passes or stdout ends.
  std::optional<std::string> line(std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The next answer line with this id (event lines before it are kept, and
  // so are answers to other ids); each line waited for up to `limit`.
  Json answer(const Json& id, std::chrono::milliseconds limit = 20s) {
    for (;;) {
      auto l = line(limit);
      if (!l) {
        ADD_FAILURE() << "no answer for id " << base::dump_json(id);
        return Json();
      }
      Json j;
      if (!base::parse_json(*l, j)) {
        ADD_FAILURE() << "not JSON: " << *l;
        continue;
      }
      if (j.contains("event")) {
        events.push_back(j);
        continue;
      }
      if (base::dump_json(j["id"]) == base::dump_json(id)) return j;  // same value, same JSON type
      others.push_back(j);
    }
  }

  Json call(const Json& id, const std::string& cmd, const Json& args = Json::object()) {
    send(Json{{"id", id}, {"cmd", cmd}, {"args", args}});
    return answer(id);
  }

  // Waits for the exit; none when it does not come in time.
  std::optional<int> wait(std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_code_;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  std::string stderr_text() {
    std::string s;
    char chunk[4096];
    pollfd p{err_, POLLIN, 0};
    while (poll(&p, 1, 0) > 0) {
      ssize_t n = read(err_, chunk, sizeof chunk);
      if (n <= 0) break;
      s.append(chunk, static_cast<std::size_t>(n));
    }
    return s;
  }

  // Reads standard error until it holds `needle` or the limit passes (or
  // it ends); gives what was read, which stderr_text() gives no more.
  std::string stderr_until(std::string_view needle, std::chrono::milliseconds limit = 20s) {
    std::string s;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (s.find(needle) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{err_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char chunk[4096];
      ssize_t n = read(err_, chunk, sizeof chunk);
      if (n <= 0) break;
      s.append(chunk, static_cast<std::size_t>(n));
    }
    return s;
  }

  void kill_hard() {
    kill(pid_, SIGKILL);
    wait();
  }

  pid_t pid() const { return pid_; }
  static std::string headless_exe() { return kelvaro_test::binary_dir().string() + "/kelvaro-headless"; }

  std::vector<Json> events;
  std::vector<Json> others;

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string buf_;
  std::optional<int> exit_code_;
};

// A loopback server that accepts connections and never answers: a download
// from it stays running until it is canceled.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/video.mp4"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

inline std::string status_of(const Json& snapshot, const std::string& id) {
  for (const auto& t : snapshot["ok"]) {
    if (t["id"] == id) return t["status"];
  }
  return "missing";
}

inline fs::path data_dir(const fs::path& home) { return home / ".local/share/org.ostrel.kelvaro"; }

}  // namespace kelvaro_test
