#include "features/network/probe.hpp"

#include "core/redaction.hpp"
#include "base/text.hpp"

#include <utility>

#include <boost/asio/io_context.hpp>

#include "core/language.hpp"
#include "core/process/decode.hpp"
#include "core/process/probe.hpp"
#include "core/runtime.hpp"

namespace features::network {

namespace asio = boost::asio;

ProbePermits& probe_permits() {
  // Never destroyed: probes may still be finishing on the runtime's threads
  // while the process exits.
  static ProbePermits* permits = new ProbePermits(kProbePermitCount);
  return *permits;
}

std::string lossy_utf8(std::string_view s) { return base::utf8_lossy(s); }

std::string stderr_tail(std::string_view text, std::size_t max_lines) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    auto end = nl == std::string_view::npos ? text.size() : nl;
    auto line = text.substr(start, end - start);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  std::size_t first = lines.size() > max_lines ? lines.size() - max_lines : 0;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

asio::awaitable<base::Result<base::Json>> run_ytdlp_probe(ProbePermits& permits, ProbeLaunch launch) {
  auto permit = co_await permits.acquire();
  if (!permit) co_return base::err(core::translate_message("backend.network.commands.probe_channel_closed"));

  core::process::ProbeOptions options;
  options.args = std::move(launch.args);
  options.path_env = std::move(launch.path_env);
  if (launch.read_proxy) launch.proxy = launch.read_proxy();
  options.proxy = launch.proxy;
  options.time_limit = launch.time_limit;

  // What the probe is given to keep secret, for its error lines below.
  std::vector<std::string> secrets = core::redaction::sensitive_values(options.args, {});
  core::redaction::add_proxy_values(secrets, options.proxy);
  auto run = co_await core::process::run_probe(launch.program, std::move(options));
  if (!run) {
    co_return base::err(
        core::translate_message("backend.network.commands.ytdlp_start_failed", {{"e", run.error()}}));
  }
  const auto& out = *run;
  if (out.timed_out()) co_return base::err(core::translate_message("backend.network.commands.probe_timeout"));
  if (out.success()) co_return base::Json(lossy_utf8(out.out));
  // The tool's own words reach the user: each line passes the redaction of
  // task output lines, and what the probe was given to keep secret is
  // masked wherever it stands.
  const std::string tail = stderr_tail(lossy_utf8(out.err));
  std::string shown;
  bool first = true;
  for (auto line : base::text_lines(tail)) {
    if (!first) shown += '\n';
    first = false;
    shown += core::redaction::redact_task_line(core::redaction::mask_values(line, secrets));
  }
  co_return base::err(std::move(shown));
}

}  // namespace features::network
