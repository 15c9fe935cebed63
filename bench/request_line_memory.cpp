// Peak memory of the headless host fed one huge request line, side by side
// with the same host fed a line exactly as long as its cap (the largest
// line it serves) and with one fed a short request:
//  (a) a 256 MiB line is refused and read away: the host's peak (VmHWM) may
//      be no more than 1.1 times the peak of the host that served a line at
//      the cap;
//  (b) for scale, each peak against the short request's.
// Each host must answer as it should: the short request and the line at the
// cap served, the refused line answered with the length error; a host that
// answers otherwise, or a peak that reads 0, is a fault. Exits 1 on a fault
// or when the goal is missed.
//
// Usage: request_line_memory [--quick] [kelvaro-headless]   (default: beside
// this program's folder, ../kelvaro-headless). --quick refuses a line only
// 1 MiB over the cap and judges no memory goal.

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
    // The start-up checks ask a closed port on this machine, never the
    // built-in addresses.
    std::vector<std::string> args{exe, "--tracker-list-origin", "http://127.0.0.1:9", "--distribution-base",
                                  "http://127.0.0.1:9"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) std::exit(2);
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

// The host's peak after it has answered the lines and then a short request,
// or none (with the fault printed) when an answer is missing or is not the
// one expected: each answer must begin with its expected prefix.
std::optional<long> peak_after(const std::string& exe, const fs::path& home, const std::string& lines,
                               std::vector<std::string> expected, const char* what) {
  Host host(exe, home);
  expected.push_back("{\"id\":99,\"ok\":");
  if (!host.send(lines + "{\"id\":99,\"cmd\":\"pool_definitions\"}\n")) {
    fmt::print("FAULT {}: the host stopped reading\n", what);
    return std::nullopt;
  }
  for (const auto& prefix : expected) {
    auto answer = host.line();
    if (!answer || answer->rfind(prefix, 0) != 0) {
      fmt::print("FAULT {}: expected an answer beginning {}, got {}\n", what, prefix,
                 answer ? answer->substr(0, 120) : std::string("none within a minute"));
      return std::nullopt;
    }
  }
  long peak = host.peak_kib();
  if (peak <= 0) {
    fmt::print("FAULT {}: no peak memory read\n", what);
    return std::nullopt;
  }
  return peak;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool quick = !args.empty() && args.front() == "--quick";
  if (quick) args.erase(args.begin());
  fs::path self = fs::canonical("/proc/self/exe");
  std::string exe = !args.empty() ? args.front() : (self.parent_path().parent_path() / "kelvaro-headless").string();
  fs::path root = fs::temp_directory_path() / fmt::format("kelvaro-bench-lines-{}", ::getpid());
  fs::create_directories(root);

  const std::size_t cap = host::headless::kMaxRequestLine;
  const std::size_t huge_mib = quick ? (cap >> 20) + 1 : 256;
  const std::string huge = std::string(huge_mib << 20, 'x') + "\n";
  const std::string refusal = "{\"id\":null,\"error\":\"" + host::headless::line_too_long_error();
  auto shortest = peak_after(exe, root / "short", "", {}, "a short request");
  auto at_cap = peak_after(exe, root / "cap", padded_request(1, cap), {"{\"id\":1,\"ok\":"}, "a line at the cap");
  auto refused = peak_after(exe, root / "huge", huge, {refusal}, "a refused line");
  std::error_code ec;
  fs::remove_all(root, ec);
  if (!shortest || !at_cap || !refused) return 1;
  double ratio = static_cast<double>(*refused) / static_cast<double>(*at_cap);
  fmt::print("peak with a short request:          {:8} KiB\n", *shortest);
  fmt::print("peak with a line at the cap:        {:8} KiB ({:.2f}x the short one)\n", *at_cap,
             static_cast<double>(*at_cap) / static_cast<double>(*shortest));
  fmt::print("peak with a refused {:3} MiB line:   {:8} KiB ({:.2f}x the short one)\n", huge_mib, *refused,
             static_cast<double>(*refused) / static_cast<double>(*shortest));
  if (quick) {
    fmt::print("refused / at the cap: {:.2f} (quick run, not judged; goal: at most 1.10)\n", ratio);
    return 0;
  }
  fmt::print("refused / at the cap: {:.2f} (goal: at most 1.10){}\n", ratio, ratio <= 1.10 ? "" : "  MISSED");
  return ratio <= 1.10 ? 0 : 1;
}
