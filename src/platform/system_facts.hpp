#pragma once
// Facts about this machine for diagnostics files: read from /etc/os-release,
// uname() and /proc, with a time limit so a stuck read never holds an export.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

struct SystemFacts {
  std::optional<std::string> os_version;  // "<ID> <VERSION_ID>" from os-release, e.g. "debian 12"
  std::optional<std::string> os_build;    // kernel release from uname, e.g. "6.1.0-18-amd64"
  std::optional<std::string> cpu;         // "model name" from /proc/cpuinfo
  std::optional<std::uint64_t> memory_bytes;  // MemTotal from /proc/meminfo
};

// Name of the operating system this program is built for ("linux").
const char* build_os_name();
// Processor architecture this program is built for ("x86_64", "aarch64", ...).
const char* build_arch_name();

// Where the facts are read from; tests point these at fixtures.
struct SystemFactSources {
  std::string os_release = "/etc/os-release";
  std::string cpuinfo = "/proc/cpuinfo";
  std::string meminfo = "/proc/meminfo";
};

// Reads the facts on a worker thread; anything not read within the limit
// (or unreadable) stays empty.
SystemFacts collect_system_facts(std::chrono::milliseconds limit = std::chrono::milliseconds(3000),
                                 const SystemFactSources& sources = {});

// Parsers for the individual files (exposed for tests).
std::optional<std::string> parse_os_release(const std::string& text);
std::optional<std::string> parse_cpu_model(const std::string& text);
std::optional<std::uint64_t> parse_mem_total(const std::string& text);

}  // namespace platform
