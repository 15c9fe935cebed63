#pragma once
// Short yt-dlp probe runs outside the task hub: at most two at a time in the
// whole process, each under its own time limit, answering yt-dlp's standard
// output or the tail of its standard error.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "core/permits.hpp"

namespace features::network {

inline constexpr std::chrono::seconds kProbeTimeLimit{90};
inline constexpr std::size_t kProbePermitCount = 2;
inline constexpr std::size_t kStderrTailLines = 8;

// The probes' semaphore (waiters served in arrival order).
using ProbePermits = core::Permits;

// PROBE_PERMITS: two permits, created with the process, never closed.
ProbePermits& probe_permits();

// Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The last max_lines lines of a text (split at "\n", a trailing "\r" and the
// final line ending dropped), in order, joined with "\n".
std::string stderr_tail(std::string_view text, std::size_t max_lines = kStderrTailLines);

struct ProbeLaunch {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::string path_env;
  std::optional<std::string> proxy;  // trimmed, not blank
  // When set, read once the permit is held and used in place of `proxy`
  // (the settings are read afresh after the wait).
  std::function<std::optional<std::string>()> read_proxy;
  std::chrono::milliseconds time_limit = kProbeTimeLimit;
};

// Takes a permit from `permits`, runs the probe and answers: stdout as a
// JSON string on exit code 0; the stderr tail on any other end; the
// translated start-failure, time-out or closed-semaphore message.
boost::asio::awaitable<base::Result<base::Json>> run_ytdlp_probe(ProbePermits& permits, ProbeLaunch launch);

}  // namespace features::network
