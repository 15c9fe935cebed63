// Peak memory of the headless host fed one huge request line, side by side
// with the same host fed a line exactly as long as its cap (the largest
// line it serves) and with one fed a short request:
//  (a) a 256 MiB line is refused and read away: the host's peak (VmHWM) may
//      be no more than 1.1 times the peak of the host that served a line at
//      the cap;
//  (b) for scale, each peak against the short request's.
// Exits 1 when the goal is missed.
//
// Usage: request_line_memory [kelvaro-headless]   (default: beside this
// program's folder, ../kelvaro-headless)

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "host/headless/headless.hpp"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

class Host {
 public:
  Host(const std::string& exe, const fs::path& home) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::exit(2);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&fa, fd);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string s = *e;
      if (s.rfind("HOME=", 0) != 0 && s.rfind("XDG_", 0) != 0) env.push_back(s);
    }
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_DATA_HOME=" + (home / ".local/share").string());
    env.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string program = exe;
    char* argv[] = {program.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv, envp.data()) != 0) std::exit(2);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Host() {
    if (in_ >= 0) ::close(in_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(out_);
  }

  bool send(const std::string& bytes) {
    std::string_view rest = bytes;
    while (!rest.empty()) {
      ssize_t n = ::write(in_, rest.data(), rest.size());
      if (n <= 0) return false;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The next output line, or none within a minute.
  std::optional<std::string> line() {
    auto deadline = Clock::now() + std::chrono::minutes(1);
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{out_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Peak resident memory so far, in KiB.
  long peak_kib() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string key;
    long value = 0;
    while (in >> key) {
      if (key == "VmHWM:") {
        in >> value;
        return value;
      }
      in.ignore(1 << 20, '\n');
    }
    return 0;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
};

std::string padded_request(int id, std::size_t length) {
  std::string head = "{\"id\":" + std::to_string(id) + ",\"cmd\":\"pool_definitions\",\"pad\":\"";
  std::string tail = "\"}";
  return head + std::string(length - head.size() - tail.size(), 'x') + tail + "\n";
}

// The host's peak after it has answered the lines, each followed by a short
// request that must be answered too.
std::optional<long> peak_after(const std::string& exe, const fs::path& home, const std::string& lines, int answers) {
  Host host(exe, home);
  if (!host.send(lines + "{\"id\":99,\"cmd\":\"pool_definitions\"}\n")) return std::nullopt;
  for (int i = 0; i < answers + 1; ++i) {
    if (!host.line()) return std::nullopt;
  }
  return host.peak_kib();
}

}  // namespace

int main(int argc, char** argv) {
  fs::path self = fs::canonical("/proc/self/exe");
  std::string exe = argc > 1 ? argv[1] : (self.parent_path().parent_path() / "kelvaro-headless").string();
  fs::path root = fs::temp_directory_path() / fmt::format("kelvaro-bench-lines-{}", ::getpid());
  fs::create_directories(root);

  const std::size_t cap = host::headless::kMaxRequestLine;
  const std::string huge = std::string(std::size_t{256} << 20, 'x') + "\n";
  auto shortest = peak_after(exe, root / "short", "", 0);
  auto at_cap = peak_after(exe, root / "cap", padded_request(1, cap), 1);
  auto refused = peak_after(exe, root / "huge", huge, 1);
  std::error_code ec;
  fs::remove_all(root, ec);
  if (!shortest || !at_cap || !refused) {
    std::fprintf(stderr, "a host did not answer\n");
    return 1;
  }
  double ratio = static_cast<double>(*refused) / static_cast<double>(*at_cap);
  fmt::print("peak with a short request:          {:8} KiB\n", *shortest);
  fmt::print("peak with a line at the cap:        {:8} KiB ({:.2f}x the short one)\n", *at_cap,
             static_cast<double>(*at_cap) / static_cast<double>(*shortest));
  fmt::print("peak with a refused 256 MiB line:   {:8} KiB ({:.2f}x the short one)\n", *refused,
             static_cast<double>(*refused) / static_cast<double>(*shortest));
  fmt::print("refused / at the cap: {:.2f} (goal: at most 1.10)\n", ratio);
  return ratio <= 1.10 ? 0 : 1;
}
