/*
 * Builds the shell script that installs or repairs a tool, hands it to a terminal and then polls
 * until the tool can be found. dependency_install drives the rest: it resolves the tool, checks
 * musicdl's health to choose between install and repair, asks for the script, launches it and
 * starts the watcher. Nothing here waits for the terminal's result, so the watcher's own search is
 * what tells that the tool has arrived. Musicdl gets a pipx script of its own; other tools get a
 * single brew command, or nothing when they have no formula.
 */
#include "core/deps/install.hpp"
#include "base/text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/deps/catalogue.hpp"
#include "core/deps/python.hpp"
#include "core/deps/resolve.hpp"
#include "core/deps/status.hpp"
#include "core/language.hpp"
#include "core/process/decode.hpp"
#include "core/runtime.hpp"
#include "platform/terminal.hpp"

namespace core::deps {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Both fallbacks set the same shell variable as the branch for a binary already found, so the
// later lines can use $python and $pipx either way.
constexpr std::string_view kBrewPython =
    "brew install python@3.13\n"
    "python=\"$(brew --prefix python@3.13)/bin/python3.13\"";
constexpr std::string_view kBrewPipx =
    "brew install pipx\n"
    "pipx=\"$(brew --prefix)/bin/pipx\"";

// True when `inner` lies inside (or is) `outer`, component by component.
bool lies_inside(const fs::path& inner, const fs::path& outer) {
  // Whole components are compared, so /a/env2 is not inside /a/env, as a text prefix test would
  // claim. Paths are taken as written, with no links resolved.
  auto a = inner.begin();
  for (auto b = outer.begin(); b != outer.end(); ++b) {
    // A trailing slash, as in /a/env/, gives an empty last component that must not count as a
    // mismatch.
    if (b->empty()) continue;
    while (a != inner.end() && a->empty()) ++a;
    if (a == inner.end() || *a != *b) return false;
    ++a;
  }
  return true;
}

// `find_python` is held by reference across a co_await, so the caller has to keep it alive until
// this coroutine ends.
boost::asio::awaitable<std::optional<std::string>> musicdl_script(std::optional<fs::path> path, bool repair,
                                                                  const PythonFinder& find_python) {
  std::optional<fs::path> environment;
  if (repair) {
    // A repair reinstalls an existing pipx environment, so without a launcher that leads to one
    // there is no script to offer.
    if (!path) co_return std::nullopt;
    environment = musicdl_pipx_environment(*path);
    if (!environment) co_return std::nullopt;
  }
  std::optional<fs::path> preferred;
  if (path) {
    auto own = musicdl_python(*path);
    if (own) preferred = *own;
  }
  auto python = co_await find_python(preferred);
  auto pipx = find_distinct_system_binary("pipx", std::nullopt);

  std::string exports;
  std::string command = "install musicdl";
  if (environment) {
    // pipx keeps its environments in PIPX_HOME/venvs, so /u/pipx/venvs/musicdl gives /u/pipx.
    // Without the export pipx would search its default home and could miss this environment.
    fs::path pipx_home = environment->parent_path().parent_path();
    exports += "export PIPX_HOME=" + shell_single_quote(pipx_home) + "\n";
    fs::path launcher_dir = path->parent_path();
    // Keeps the launcher where the user has it, say /u/bin. A path inside the environment itself,
    // such as /u/pipx/venvs/musicdl/bin, says nothing about that place, and a bare file name has
    // no directory to export.
    if (!launcher_dir.empty() && !lies_inside(launcher_dir, *environment)) {
      exports += "export PIPX_BIN_DIR=" + shell_single_quote(launcher_dir) + "\n";
    }
    command = "reinstall " + shell_single_quote(environment->filename());
  }

  // The parentheses make a subshell, so `set -e` and the exports end with it. A failed brew step
  // stops the script before pipx runs with an unset variable.
  std::string script = "(\nset -e\n";
  script += python ? "python=" + shell_single_quote(*python) : std::string(kBrewPython);
  script += "\n";
  script += pipx ? "pipx=" + shell_single_quote(*pipx) : std::string(kBrewPipx);
  script += "\n";
  script += exports;
  script += "\"$pipx\" " + command + " --python \"$python\"\n";
  script += "\"$pipx\" ensurepath\n)";
  co_return script;
}

}  // namespace

std::string shell_single_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

std::string shell_single_quote(const fs::path& path) {
  return shell_single_quote(std::string_view(base::utf8_lossy(path.native())));
}

boost::asio::awaitable<std::optional<std::string>> dependency_install_command(ToolName tool,
                                                                              std::optional<fs::path> path,
                                                                              bool repair) {
  co_return co_await dependency_install_command(tool, std::move(path), repair, compatible_python);
}

boost::asio::awaitable<std::optional<std::string>> dependency_install_command(ToolName tool,
                                                                              std::optional<fs::path> path,
                                                                              bool repair, PythonFinder find_python) {
  if (tool == ToolName::Musicdl) co_return co_await musicdl_script(std::move(path), repair, find_python);
  auto formula = homebrew_formula(tool);
  if (!formula) co_return std::nullopt;
  co_return "brew install " + std::string(*formula);
}

base::Status launch_install(const std::string& text) {
  auto launch = platform::launch_terminal(text);
  switch (launch.outcome) {
    case platform::TerminalLaunch::Outcome::started: return {};
    case platform::TerminalLaunch::Outcome::open_failed:
      return base::err(core::translate_message("backend.deps.terminalOpenFailed", {{"error", launch.error}}));
    case platform::TerminalLaunch::Outcome::script_failed:
      return base::err(core::translate_message("backend.deps.terminalScriptFailed"));
  }
  return {};
}

// The parameters are taken by value because the coroutine may run detached, long after its caller
// has returned.
boost::asio::awaitable<void> await_install_completion(core::AppHandle app, ToolName tool, std::string name,
                                                      std::chrono::milliseconds interval,
                                                      std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The deadline is tested before a wait, not after it: with an interval of 3 s and a limit of 10
  // s the looks come at about 3, 6, 9 and 12 s. Running out of time emits nothing.
  while (std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(interval);
    co_await timer.async_wait(asio::use_awaitable);
    auto found = find_distinct_system_binary(name, std::nullopt);
    if (!found) continue;
    if (tool == ToolName::Musicdl) {
      // A value here is a failed check. During a repair the broken launcher is found from the
      // start, so only this test shows that the reinstall has worked.
      auto health = co_await musicdl_health(*found);
      if (health) continue;
    }
    // A throw while the event is built or sent is dropped, and the watcher still ends instead of
    // trying again.
    try {
      app.emit("dependency-install-finished", base::Json(tool));
    } catch (...) {
    }
    co_return;
  }
}

void start_install_watcher(const core::AppHandle& app, ToolName tool) {
  core::runtime::spawn(await_install_completion(app, tool, std::string(executable_name(tool))), asio::detached);
}

boost::asio::awaitable<base::Result<base::Json>> dependency_install(core::AppHandle app, ToolName tool) {
  auto resolved = resolve_tool(app, tool);
  std::optional<fs::path> path;
  if (resolved) path = resolved->path;
  bool repair = false;
  // Only musicdl can be repaired. Found but failing its check, it is reinstalled; found and
  // healthy, or not found at all, it gets the plain install script.
  if (tool == ToolName::Musicdl && path) repair = (co_await musicdl_health(*path)).has_value();
  auto text = co_await dependency_install_command(tool, path, repair);
  if (!text) co_return base::err(core::translate_message("backend.deps.installNotSupported"));
  auto launched = launch_install(*text);
  if (!launched) co_return base::err(launched.error());
  // Started last, so a refused script or a terminal that did not open leaves no watcher polling.
  start_install_watcher(app, tool);
  co_return base::Json(nullptr);
}

}  // namespace core::deps
