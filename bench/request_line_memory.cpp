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
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "headless_host.hpp"
#include "host/headless/headless.hpp"

namespace fs = std::filesystem;

namespace {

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
  bench::HeadlessHost host(exe, home);
  expected.push_back("{\"id\":99,\"ok\":");
  if (!host.send(lines + "{\"id\":99,\"cmd\":\"pool_definitions\"}\n")) {
    fmt::print("FAULT {}: the host stopped reading\n", what);
    return std::nullopt;
  }
  for (const auto& prefix : expected) {
    auto answer = host.line(std::chrono::minutes(1));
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
