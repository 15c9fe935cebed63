#include "app/dispatcher.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <fmt/format.h>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "app/args.hpp"
#include "app/state.hpp"
#include "core/language.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "core/task/commands.hpp"
#include "core/task/scheduler.hpp"
#include "core/task/types.hpp"
#include "core/deps/encoders.hpp"
#include "core/deps/install.hpp"
#include "core/deps/status.hpp"
#include "core/deps/tool_name.hpp"
#include "features/network/commands.hpp"

namespace app {

namespace asio = boost::asio;
using core::Json;

std::string command_not_found_error(const std::string& cmd) { return fmt::format("command {} not found", cmd); }

std::string missing_key_reason(const std::string& cmd, const std::string& key) {
  return fmt::format("command {} missing required key {}", cmd, key);
}

std::string invalid_args_error(const std::string& cmd, const std::string& key, const std::string& reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, cmd, reason);
}

namespace {

// What every handler is given: the application handle and the shared state.
struct Ctx {
  core::AppHandle app;
  std::shared_ptr<SharedState> state;
};

// A required argument read from the argument object under `name`.
template <typename T>
struct Key {
  using value_type = T;
  const char* name;
  core::Result<T> (*read)(const Json&);
};

// An optional argument: absent or null gives none.
template <typename T>
struct OptKey {
  using value_type = std::optional<T>;
  const char* name;
  core::Result<T> (*read)(const Json&);
};

const Json* lookup(const Json& args, const char* name) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(name);
  return it == args.end() ? nullptr : &*it;
}

template <typename T>
core::Result<T> read_arg(const std::string& cmd, const Json& args, const Key<T>& key) {
  const Json* v = lookup(args, key.name);
  if (!v) return core::err(invalid_args_error(cmd, key.name, missing_key_reason(cmd, key.name)));
  auto r = key.read(*v);
  if (!r) return core::err(invalid_args_error(cmd, key.name, r.error()));
  return r;
}

template <typename T>
core::Result<std::optional<T>> read_arg(const std::string& cmd, const Json& args, const OptKey<T>& key) {
  const Json* v = lookup(args, key.name);
  if (!v || v->is_null()) return std::optional<T>{};
  auto r = key.read(*v);
  if (!r) return core::err(invalid_args_error(cmd, key.name, r.error()));
  return std::optional<T>(std::move(*r));
}

// Reads the keys in order into slots; the first failure ends it.
template <typename Tuple, typename... Ks>
std::optional<std::string> decode(const std::string& cmd, const Json& args, Tuple& slots, const Ks&... keys) {
  std::optional<std::string> error;
  auto one = [&](auto& slot, const auto& key) {
    if (error) return;
    auto r = read_arg(cmd, args, key);
    if (!r) {
      error = r.error();
    } else {
      slot.emplace(std::move(*r));
    }
  };
  std::apply([&](auto&... slot) { (one(slot, keys), ...); }, slots);
  return error;
}

using Serve = std::function<void(const Ctx&, const std::string& cmd, const Json& args, Responder respond)>;

struct Entry {
  std::string_view name;
  bool sync;
  Serve serve;
};

// Synchronous: decoded and run on the caller's thread, answered before
// dispatch returns. fn(ctx, values...) gives an Answer.
template <typename Fn, typename... Ks>
Entry sync_command(std::string_view name, Fn fn, Ks... keys) {
  return Entry{name, true, [fn, keys...](const Ctx& ctx, const std::string& cmd, const Json& args, Responder respond) {
                 std::tuple<std::optional<typename Ks::value_type>...> slots;
                 if (auto e = decode(cmd, args, slots, keys...)) return respond(core::err(std::move(*e)));
                 Answer answer = std::apply([&](auto&... v) -> Answer { return fn(ctx, std::move(*v)...); }, slots);
                 respond(std::move(answer));
               }};
}

// Runs the handler and posts its answer (or the text of an exception that
// escaped it) to the main thread.
template <typename Fn, typename Tuple>
asio::awaitable<void> run_async(Fn fn, Ctx ctx, Tuple slots, Responder respond) {
  std::optional<Answer> answer;
  try {
    answer.emplace(co_await std::apply([&](auto&... v) { return fn(ctx, std::move(*v)...); }, slots));
  } catch (const std::exception& e) {
    answer.emplace(core::err(fmt::format("command failed: {}", e.what())));
  } catch (...) {
    answer.emplace(core::err("command failed"));
  }
  if (ctx.app.host) {
    ctx.app.host->post([respond = std::move(respond), a = std::move(*answer)] { respond(a); });
  }
}

// Asynchronous: runs on the runtime; the answer crosses back to the main
// thread through the host's post(). fn(ctx, values...) gives an
// awaitable<Answer>; it takes its parameters by value.
template <typename Fn, typename... Ks>
Entry async_command(std::string_view name, Fn fn, Ks... keys) {
  return Entry{name, false, [fn, keys...](const Ctx& ctx, const std::string& cmd, const Json& args, Responder respond) {
                 std::tuple<std::optional<typename Ks::value_type>...> slots;
                 if (auto e = decode(cmd, args, slots, keys...)) return respond(core::err(std::move(*e)));
                 asio::co_spawn(core::runtime::io(), run_async(fn, ctx, std::move(slots), std::move(respond)),
                                asio::detached);
               }};
}

template <typename T>
Answer json_answer(const core::Result<T>& r) {
  if (!r) return core::err(r.error());
  return Json(*r);
}

Answer null_answer() { return Json(nullptr); }

namespace tc = core::task::commands;
namespace st = core::settings;

const std::vector<Entry>& table() {
  static const std::vector<Entry> entries = [] {
    std::vector<Entry> t;
    // Tasks.
    t.push_back(async_command("tasks_snapshot", [](Ctx c) -> asio::awaitable<Answer> {
      co_return co_await tc::tasks_snapshot(c.state->hub);
    }));
    t.push_back(sync_command(
        "task_cancel",
        [](const Ctx& c, std::string id) -> Answer {
          tc::task_cancel(c.state->hub, id);
          return null_answer();
        },
        Key<std::string>{"taskId", args::read_text}));
    t.push_back(sync_command(
        "task_promote",
        [](const Ctx& c, std::string id) -> Answer {
          tc::task_promote(c.state->hub, id);
          return null_answer();
        },
        Key<std::string>{"taskId", args::read_text}));
    t.push_back(async_command(
        "task_delete",
        [](Ctx c, std::vector<std::string> ids) -> asio::awaitable<Answer> {
          co_return co_await tc::task_delete(c.state->hub, std::move(ids));
        },
        Key<std::vector<std::string>>{"taskIds", args::read_text_list}));
    t.push_back(sync_command("pool_definitions", [](const Ctx& c) -> Answer {
      return core::task::to_json(core::task::pool_definitions(c.state->caps));
    }));
    t.push_back(async_command("shutdown_app", [](Ctx c) -> asio::awaitable<Answer> {
      co_await tc::shutdown_app(c.app, c.state->hub);
      co_return null_answer();
    }));
    t.push_back(async_command(
        "task_export_diagnostics",
        [](Ctx c, std::string id, std::string target) -> asio::awaitable<Answer> {
          auto r = co_await tc::task_export_diagnostics(c.app, c.state->hub, std::move(id), std::move(target));
          co_return json_answer(r);
        },
        Key<std::string>{"taskId", args::read_text}, Key<std::string>{"targetPath", args::read_text}));
    // Settings.
    t.push_back(sync_command("app_settings",
                             [](const Ctx& c) -> Answer { return st::to_json(st::app_settings(c.app)); }));
    t.push_back(sync_command(
        "save_app_settings",
        [](const Ctx& c, st::GeneralSettingsDraft draft) -> Answer {
          auto r = st::save_app_settings(c.app, draft);
          if (!r) return core::err(r.error());
          return st::to_json(*r);
        },
        Key<st::GeneralSettingsDraft>{"settings", st::general_settings_draft_from_json}));
    t.push_back(sync_command(
        "set_language",
        [](const Ctx& c, core::language::LanguageChoice choice) -> Answer {
          auto r = st::set_language(c.app, choice);
          if (!r) return core::err(r.error());
          return st::to_json(*r);
        },
        Key<core::language::LanguageChoice>{"language", core::language::language_choice_from_json}));
    t.push_back(sync_command(
        "set_dependency_preference",
        [](const Ctx& c, st::DependencyPreference preference) -> Answer {
          auto r = st::set_dependency_preference(c.app, preference);
          if (!r) return core::err(r.error());
          return st::to_json(*r);
        },
        Key<st::DependencyPreference>{"preference", st::dependency_preference_from_json}));
    // Tools.
    t.push_back(async_command("dependency_status", [](Ctx c) -> asio::awaitable<Answer> {
      co_return co_await core::deps::dependency_status(c.app);
    }));
    t.push_back(async_command(
        "dependency_install",
        [](Ctx c, core::deps::ToolName tool) -> asio::awaitable<Answer> {
          co_return co_await core::deps::dependency_install(c.app, tool);
        },
        Key<core::deps::ToolName>{"tool", core::deps::read_tool_name}));
    t.push_back(async_command("ffmpeg_encoders", [](Ctx c) -> asio::awaitable<Answer> {
      co_return co_await core::deps::ffmpeg_encoders_command(c.app);
    }));
    // Web video.
    t.push_back(sync_command(
        "network_preview",
        [](const Ctx& c, core::task::TaskIntent intent) -> Answer {
          return features::network::network_preview(c.app, intent);
        },
        Key<core::task::TaskIntent>{"intent", core::task::intent_from_json}));
    t.push_back(sync_command(
        "network_submit",
        [](const Ctx& c, core::task::TaskIntent intent) -> Answer {
          return features::network::network_submit(c.app, c.state->hub, intent);
        },
        Key<core::task::TaskIntent>{"intent", core::task::intent_from_json}));
    t.push_back(async_command(
        "network_probe",
        [](Ctx c, core::task::TaskIntent intent, features::network::ProbeKind kind) -> asio::awaitable<Answer> {
          co_return co_await features::network::network_probe(c.app, std::move(intent), kind);
        },
        Key<core::task::TaskIntent>{"intent", core::task::intent_from_json},
        Key<features::network::ProbeKind>{"kind", features::network::read_probe_kind}));
    return t;
  }();
  return entries;
}

const Entry* find_entry(const std::string& cmd) {
  for (const auto& e : table()) {
    if (e.name == cmd) return &e;
  }
  return nullptr;
}

}  // namespace

Dispatcher::Dispatcher(core::AppHandle app, std::shared_ptr<SharedState> state)
    : app_(std::move(app)), state_(std::move(state)) {}

bool Dispatcher::dispatch(const std::string& cmd, const Json& args, Responder respond) const {
  const Entry* e = find_entry(cmd);
  if (!e) return false;
  e->serve(Ctx{app_, state_}, cmd, args, std::move(respond));
  return true;
}

std::vector<std::string> Dispatcher::command_names() {
  std::vector<std::string> names;
  for (const auto& e : table()) names.emplace_back(e.name);
  return names;
}

bool Dispatcher::is_synchronous(const std::string& cmd) {
  const Entry* e = find_entry(cmd);
  return e && e->sync;
}

}  // namespace app
