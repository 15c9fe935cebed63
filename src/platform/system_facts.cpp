/*
 * Gathers machine facts from three text files and uname on a detached thread, while the caller
 * waits for at most a given time. Each parser takes the full text of a file and returns nothing
 * when the value is absent or malformed, so one bad source leaves only its own field empty. The
 * result comes back through a promise and is all or nothing: past the limit the caller gets an
 * empty SystemFacts, even if some facts were already read.
 */
#include "platform/system_facts.hpp"

#include "base/fd_io.hpp"

#include <sys/utsname.h>

#include <charconv>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

namespace platform {

namespace {

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Value of KEY=value in os-release syntax, quotes removed.
std::optional<std::string> os_release_value(const std::string& text, std::string_view key) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    // The size test makes sure that a character follows the key, and the equals sign keeps ID from
    // matching ID_LIKE.
    if (t.size() <= key.size() || t.compare(0, key.size(), key) != 0 || t[key.size()] != '=') continue;
    std::string v = trim(std::string_view(t).substr(key.size() + 1));
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
    }
    v = trim(v);
    // The first line with the key decides: an empty value ends the search, and later lines are not
    // tried.
    if (v.empty()) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

}  // namespace

const char* build_os_name() { return "linux"; }

const char* build_arch_name() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

std::optional<std::string> parse_os_release(const std::string& text) {
  auto id = os_release_value(text, "ID");
  auto version = os_release_value(text, "VERSION_ID");
  // ID=debian with VERSION_ID="12" gives "debian 12". If either is missing, PRETTY_NAME is
  // preferred to the one that is left.
  if (id && version) return *id + " " + *version;
  if (auto pretty = os_release_value(text, "PRETTY_NAME")) return pretty;
  if (version) return version;
  return id;
}

std::optional<std::string> parse_cpu_model(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  // x86 names it "model name"; some other architectures "Model" or "Hardware".
  for (std::string_view key : {"model name", "Model", "Hardware", "cpu model"}) {
    // Reading to the end leaves the stream in a failed state, so it must be cleared before the
    // seek. Each key scans the whole text again, which makes the order of the keys matter more
    // than the order of the lines.
    in.clear();
    in.seekg(0);
    while (std::getline(in, line)) {
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      if (trim(std::string_view(line).substr(0, colon)) != key) continue;
      std::string v = trim(std::string_view(line).substr(colon + 1));
      if (!v.empty()) return v;
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_mem_total(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("MemTotal:", 0) != 0) continue;
    // "MemTotal:" is 9 characters long. For "MemTotal: 2048 kB" the number is 2048, the unit "kB",
    // and the result 2097152 bytes.
    std::string rest = trim(std::string_view(line).substr(9));
    std::uint64_t kib = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), kib);
    if (ec != std::errc() || p == rest.data()) return std::nullopt;
    std::string unit = trim(std::string_view(p, rest.data() + rest.size() - p));
    if (unit != "kB" && unit != "KiB") return std::nullopt;
    // A larger count would wrap around when multiplied by 1024.
    if (kib > UINT64_MAX / 1024) return std::nullopt;
    return kib * 1024;
  }
  return std::nullopt;
}

SystemFacts collect_system_facts(std::chrono::milliseconds limit, const SystemFactSources& sources) {
  // The reader thread owns its own copy of everything it touches, so it can
  // outlive this call when the limit passes.
  auto promise = std::make_shared<std::promise<SystemFacts>>();
  // A future taken from a promise does not block when destroyed, unlike one from std::async, so
  // returning at the limit does not wait for the reader.
  auto future = promise->get_future();
  std::thread([promise, sources] {
    SystemFacts f;
    if (auto t = base::read_file(sources.os_release)) f.os_version = parse_os_release(*t);
    struct utsname u {};
    if (::uname(&u) == 0) {
      std::string release = trim(u.release);
      if (!release.empty()) f.os_build = release;
    }
    if (auto t = base::read_file(sources.cpuinfo)) f.cpu = parse_cpu_model(*t);
    if (auto t = base::read_file(sources.meminfo)) f.memory_bytes = parse_mem_total(*t);
    promise->set_value(std::move(f));
  }).detach();
  if (future.wait_for(limit) != std::future_status::ready) return {};
  return future.get();
}

}  // namespace platform
