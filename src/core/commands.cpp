/*
 * Binds the core's command names to the functions that do the work. Each row names the JSON keys
 * it reads and a small lambda that takes the decoded values, calls into the task hub, settings,
 * update or tool code through the injected context, and turns the result into an Answer. Rows
 * added with async() run as coroutines off the main thread, while those added with sync() finish
 * before dispatch returns.
 */
#include "core/commands.hpp"

#include <string>
#include <utility>
#include <vector>

#include "base/json_read.hpp"
#include "core/deps/encoders.hpp"
#include "core/deps/install.hpp"
#include "core/deps/mirror_install.hpp"
#include "core/deps/mirror_status.hpp"
#include "core/deps/status.hpp"
#include "core/deps/tool_name.hpp"
#include "core/language.hpp"
#include "core/settings.hpp"
#include "core/shared_state.hpp"
#include "core/task/commands.hpp"
#include "core/task/scheduler.hpp"
#include "core/task/types.hpp"
#include "core/update.hpp"

namespace core::commands {

namespace asio = boost::asio;
namespace tc = core::task::commands;
namespace st = core::settings;
using Ctx = CommandContext;

namespace {

// The coroutine lambdas here and below capture nothing and take the context and arguments by
// value, so the coroutine owns what it still needs after a suspension.
void task_rows(CommandTable& t) {
  t.async("tasks_snapshot", [](Ctx c) -> asio::awaitable<Answer> {
    co_return co_await tc::tasks_snapshot(c.state->hub);
  });
  t.sync(
      "task_cancel",
      [](const Ctx& c, std::string id) -> Answer {
        // The answer is null and says nothing about what the cancel did; the page has to learn
        // that from the task's own state.
        tc::task_cancel(c.state->hub, id);
        return null_answer();
      },
      Key<std::string>{"taskId", base::read_text});
  t.sync(
      "task_promote",
      [](const Ctx& c, std::string id) -> Answer {
        tc::task_promote(c.state->hub, id);
        return null_answer();
      },
      Key<std::string>{"taskId", base::read_text});
  t.async(
      "task_delete",
      [](Ctx c, std::vector<std::string> ids) -> asio::awaitable<Answer> {
        co_return co_await tc::task_delete(c.state->hub, std::move(ids));
      },
      Key<std::vector<std::string>>{"taskIds", base::read_text_list});
  // Needs no key: the pools are worked out from the caps held in the shared state at the time of
  // the call.
  t.sync("pool_definitions", [](const Ctx& c) -> Answer {
    return core::task::to_json(core::task::pool_definitions(c.state->caps));
  });
  t.async("shutdown_app", [](Ctx c) -> asio::awaitable<Answer> {
    // Awaited to its end before the null answer is given, so an answer reaches the page only after
    // this step has returned.
    co_await tc::shutdown_app(c.app, c.state->hub);
    co_return null_answer();
  });
  t.async(
      "task_export_diagnostics",
      [](Ctx c, std::string id, std::string target) -> asio::awaitable<Answer> {
        // Keys are decoded in the order they are listed, so a call lacking both is refused for
        // taskId, and targetPath is not looked at.
        auto r = co_await tc::task_export_diagnostics(c.app, c.state->hub, std::move(id), std::move(target));
        co_return json_answer(r);
      },
      Key<std::string>{"taskId", base::read_text}, Key<std::string>{"targetPath", base::read_text});
}

// A settings operation's answer: the settings as saved, with the folder a
// blank output folder sends a task to as it stands now (the page cannot
// tell whether the saved default still exists), or the error.
Answer settings_answer(const core::AppHandle& app, const base::Result<st::AppSettings>& r) {
  if (!r) return base::err(r.error());
  base::Json out = st::to_json(*r);
  // The result r was computed before this call, so after a save the folder is looked up with the
  // new settings already in place.
  auto in_force = st::output_directory_in_force(app).directory;
  out["effectiveOutputDirectory"] = in_force ? base::Json(*in_force) : base::Json(nullptr);
  return out;
}

// All these rows are synchronous: one settings call from the page runs to its end on the main
// thread before the next is dispatched, so reads and saves made through them do not interleave.
void settings_rows(CommandTable& t) {
  t.sync("app_settings", [](const Ctx& c) -> Answer { return settings_answer(c.app, st::app_settings(c.app)); });
  t.sync(
      "save_app_settings",
      [](const Ctx& c, st::GeneralSettingsDraft draft) -> Answer {
        return settings_answer(c.app, st::save_app_settings(c.app, draft));
      },
      Key<st::GeneralSettingsDraft>{"settings", st::general_settings_draft_from_json});
  t.sync(
      "set_language",
      [](const Ctx& c, core::language::LanguageChoice choice) -> Answer {
        return settings_answer(c.app, st::set_language(c.app, choice));
      },
      Key<core::language::LanguageChoice>{"language", core::language::language_choice_from_json});
  t.sync(
      "set_dependency_preference",
      [](const Ctx& c, st::DependencyPreference preference) -> Answer {
        return settings_answer(c.app, st::set_dependency_preference(c.app, preference));
      },
      Key<st::DependencyPreference>{"preference", st::dependency_preference_from_json});
}

void update_rows(CommandTable& t) {
  t.async("check_for_update", [](Ctx c) -> asio::awaitable<Answer> {
    auto r = co_await core::update::check_for_update(c.app);
    // The error is passed on by hand because the value goes through update's own to_json, not the
    // plain conversion that json_answer() uses.
    if (!r) co_return base::err(r.error());
    co_return core::update::to_json(*r);
  });
  t.async("install_update", [](Ctx c) -> asio::awaitable<Answer> {
    co_return json_answer(co_await core::update::install_update(c.app));
  });
}

void tool_rows(CommandTable& t) {
  t.async("dependency_status", [](Ctx c) -> asio::awaitable<Answer> {
    co_return co_await core::deps::dependency_status(c.app);
  });
  t.async(
      "dependency_install",
      [](Ctx c, core::deps::ToolName tool) -> asio::awaitable<Answer> {
        co_return co_await core::deps::dependency_install(c.app, tool);
      },
      Key<core::deps::ToolName>{"tool", core::deps::read_tool_name});
  t.async("dependency_mirror_status", [](Ctx c) -> asio::awaitable<Answer> {
    co_return co_await core::deps::dependency_mirror_status(c.app);
  });
  t.async(
      "dependency_install_mirror",
      [](Ctx c, std::vector<core::deps::ToolName> tools) -> asio::awaitable<Answer> {
        // Unlike the single install above, this one also gets the task hub and takes a whole list
        // of tools in one call.
        co_return co_await core::deps::dependency_install_mirror(c.app, c.state->hub, std::move(tools));
      },
      Key<std::vector<core::deps::ToolName>>{"tools", core::deps::read_tool_names});
  t.async("ffmpeg_encoders", [](Ctx c) -> asio::awaitable<Answer> {
    co_return co_await core::deps::ffmpeg_encoders_command(c.app);
  });
}

}  // namespace

// The order of these calls is the order names() reports. It also settles clashes: the table keeps
// the first row of a name, so a row registered earlier wins over a later one.
void register_commands(CommandTable& table) {
  task_rows(table);
  settings_rows(table);
  update_rows(table);
  tool_rows(table);
}

}  // namespace core::commands
