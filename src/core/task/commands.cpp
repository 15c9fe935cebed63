/*
 * Turns requests from the page into calls on the hub handle and shapes the answers as JSON or
 * text. Cancel and promote only send a message, while the snapshot, delete and export coroutines
 * wait for the hub's reply. Shutdown must send its two messages before it starts polling, since it
 * then watches the snapshots for the tasks to finish. The diagnostics export joins a task's record
 * with machine facts and hands both to the diagnostics functions.
 */
#include "core/task/commands.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "core/language.hpp"
#include "core/process/groups.hpp"
#include "core/task/diagnostics.hpp"
#include "core/task/hub.hpp"
#include "platform/system_facts.hpp"

namespace core::task::commands {

namespace asio = boost::asio;

void task_cancel(const TaskHub& hub, const std::string& task_id) { hub.cancel(task_id); }

void task_promote(const TaskHub& hub, const std::string& task_id) { hub.promote(task_id); }

asio::awaitable<base::Json> tasks_snapshot(const TaskHub& hub) {
  // Tells the notices object, if the hub has one, that the page is asking, before the wait for the
  // list begins.
  hub.page_asks_for_tasks();
  auto list = co_await hub.snapshot();
  co_return to_json(list);
}

asio::awaitable<base::Json> task_delete(const TaskHub& hub, std::vector<std::string> task_ids) {
  auto deleted = co_await hub.delete_tasks(std::move(task_ids));
  base::Json out = base::Json::array();
  for (auto& id : deleted) out.push_back(std::move(id));
  co_return out;
}

asio::awaitable<void> shutdown_app(const AppHandle& app, const TaskHub& hub) {
  using clock = std::chrono::steady_clock;
  hub.shutdown();
  hub.cancel_all();
  const auto deadline = clock::now() + std::chrono::seconds(8);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (clock::now() < deadline) {
    auto tasks = co_await hub.snapshot();
    // all_of is true for an empty list, so the wait also ends when there are no tasks or when the
    // hub no longer takes messages, as snapshot then answers with an empty list.
    bool settled = std::all_of(tasks.begin(), tasks.end(), [](const TaskEnvelope& t) { return is_finished(t.status); });
    if (settled) break;
    timer.expires_after(std::chrono::milliseconds(200));
    co_await timer.async_wait(asio::use_awaitable);
  }
  // What is still running outside the tasks (a music search) or was left
  // by a tool that ended ends with the application.
  (void)core::process::end_child_groups();
  if (app.host) app.host->exit(0);
}

SystemInfo platform_system_info() {
  auto facts = platform::collect_system_facts();
  std::string unknown = translate_message("backend.task.diagnostics.unknown");
  SystemInfo info;
  info.os_version = facts.os_version.value_or(unknown);
  info.os_build = facts.os_build.value_or(unknown);
  info.cpu = facts.cpu.value_or(unknown);
  info.memory = facts.memory_bytes ? diagnostics::memory_text(*facts.memory_bytes) : unknown;
  return info;
}

namespace {

std::string trim_ws(const std::string& s) {
  const char* ws = " \t\n\v\f\r";
  auto b = s.find_first_not_of(ws);
  // Text of white space only gives an empty string; without this check, npos would reach substr as
  // a start position and make it throw.
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

asio::awaitable<base::Result<std::string>> task_export_diagnostics(const AppHandle& app, const TaskHub& hub,
                                                             std::string task_id, std::string target_path) {
  namespace fs = std::filesystem;
  std::string target_text = trim_ws(target_path);
  fs::path target(target_text);
  fs::path parent = target.parent_path();
  std::error_code ec;
  // The target needs a name and an existing folder: "/" has no relative path and "report.txt" has
  // an empty parent, so both are refused, while "/tmp/report.txt" passes if /tmp is a directory.
  // The error_code overload makes a failed lookup count as no directory instead of throwing.
  if (!target.has_relative_path() || parent.empty() || !fs::is_directory(parent, ec)) {
    co_return base::err(translate_message("backend.task.diagnostics.exportDirMissing"));
  }

  auto tasks = co_await hub.snapshot();
  auto it = std::find_if(tasks.begin(), tasks.end(), [&](const TaskEnvelope& t) { return t.id == task_id; });
  if (it == tasks.end()) co_return base::err(translate_message("backend.task.diagnostics.taskNotFound"));

  diagnostics::HeaderInput input;
  input.home = diagnostics::home_from_env();
  input.system = platform_system_info();
  input.created_at = diagnostics::rfc3339_offset(now_utc(), true);
  input.app_version = app.version;
  input.os = platform::build_os_name();
  input.arch = platform::build_arch_name();

  std::string text = diagnostics::compose(*it, input);
  auto written = diagnostics::write_beside(target, text);
  if (!written) co_return base::err(written.error());
  co_return target_text;
}

}  // namespace core::task::commands
