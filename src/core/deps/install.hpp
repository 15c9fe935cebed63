#pragma once
// Installing a tool in the user's terminal emulator through Homebrew or pipx,
// and watching for the tool to appear afterwards.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/app.hpp"
#include "core/deps/tool_name.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace core::deps {

// Wraps text in single quotes for sh; a single quote inside becomes '"'"'.
std::string shell_single_quote(std::string_view text);
std::string shell_single_quote(const std::filesystem::path& path);

// The install script for a tool, or nothing when it has no terminal install.
// `path` is the resolved executable (if any); `repair` is true only for
// musicdl when its import check failed.
boost::asio::awaitable<std::optional<std::string>> dependency_install_command(
    ToolName tool, std::optional<std::filesystem::path> path, bool repair);

// Answers what compatible_python answers for the preferred candidate given.
using PythonFinder = std::function<boost::asio::awaitable<std::optional<std::filesystem::path>>(
    std::optional<std::filesystem::path> preferred)>;

// The same script, with the interpreter for musicdl asked of `find_python`
// (the dependency status asks each question once in a round).
boost::asio::awaitable<std::optional<std::string>> dependency_install_command(
    ToolName tool, std::optional<std::filesystem::path> path, bool repair, PythonFinder find_python);

// Opens the terminal emulator on "sh -c <text>". Fails with the translated
// open-failed or script-failed message.
base::Status launch_install(const std::string& text);

// Looks for `name` along command_path every 3 seconds for up to 30 minutes
// (musicdl must also pass its import check) and then emits
// "dependency-install-finished" with the tool. Runs detached on the runtime.
void start_install_watcher(const core::AppHandle& app, ToolName tool);

// The watcher itself, for callers that want to run it on their own executor.
// `interval` and `limit` exist for tests.
boost::asio::awaitable<void> await_install_completion(core::AppHandle app, ToolName tool, std::string name,
                                                      std::chrono::milliseconds interval = std::chrono::seconds(3),
                                                      std::chrono::milliseconds limit = std::chrono::seconds(1800));

// Body of the command `dependency_install`: answers null once the terminal
// has been asked to run the install script.
boost::asio::awaitable<base::Result<base::Json>> dependency_install(core::AppHandle app, ToolName tool);

}  // namespace core::deps
