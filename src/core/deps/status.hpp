#pragma once
// The dependency status of the nine tools: which copy would run, its version
// and, for musicdl, whether its Python environment can import it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/app.hpp"
#include "core/deps/install.hpp"  // dependency_install, the other command body
#include "core/deps/tool_name.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace core::deps {

struct DependencyStatus {
  ToolName tool{};
  std::string label;
  bool available = false;
  bool managed_available = false;
  bool system_available = false;
  std::optional<std::string> source;  // "managed" or "system"
  std::optional<std::string> path;
  std::optional<std::string> version;
  bool health_check_failed = false;
  std::optional<std::string> health_check_error;
  std::optional<std::string> install_command;
  std::string install_shell = "sh";
  bool required = false;
  std::optional<std::string> install_hint;
};

// The fourteen keys, in record order.
base::Json to_json(const DependencyStatus& status);

// The version text of a tool (3 s probe), or nothing. Questions about the
// same program asked while its probe runs share that probe's answer, here
// and in musicdl_health.
boost::asio::awaitable<std::optional<std::string>> tool_version(ToolName tool, std::filesystem::path path);

// Picks the version text out of a probe's output (stdout, else stderr).
std::optional<std::string> version_text(ToolName tool, std::string_view out, std::string_view err);

// Nothing when musicdl imports under its launcher's interpreter (10 s
// limit), else why not.
boost::asio::awaitable<std::optional<std::string>> musicdl_health(std::filesystem::path launcher);

// The nine records, in tool order. Requests of one application asked while
// a round of probes runs share the next round, which starts when the running
// one ends: an answer never looks at a tool earlier than its request.
boost::asio::awaitable<std::vector<DependencyStatus>> dependency_statuses(core::AppHandle app);

// Body of the command `dependency_status`: the nine records as a JSON array.
boost::asio::awaitable<base::Result<base::Json>> dependency_status(core::AppHandle app);

}  // namespace core::deps
