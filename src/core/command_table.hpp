#pragma once
// The typed table of the page's named commands. Each row names its command,
// whether it runs on the main thread or on the async runtime, and the
// arguments it reads from the call's JSON object under their camelCase keys;
// a missing or malformed argument is refused, naming the key and the
// command, before the handler runs. The application handle and the shared
// state are injected. Features, the core and the hosts each add their own
// rows; the table itself names none of them.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "core/app.hpp"
#include "core/runtime.hpp"

namespace core {

struct SharedState;

using Answer = base::Result<base::Json>;
// Called exactly once per served call, on the host's main thread.
using Responder = std::function<void(Answer)>;

// What a host calls for each command of the page: serves it and reports
// true, or reports false for a name it does not know (the host then answers
// command_not_found_error).
using CommandHandler = std::function<bool(const std::string& cmd, const base::Json& args, Responder respond)>;

// What every handler is given.
struct CommandContext {
  AppHandle app;
  std::shared_ptr<SharedState> state;
};

// A required argument read under `name`.
template <typename T>
struct Key {
  using value_type = T;
  const char* name;
  base::Result<T> (*read)(const base::Json&);
};

// An optional argument: absent or null gives none.
template <typename T>
struct OptKey {
  using value_type = std::optional<T>;
  const char* name;
  base::Result<T> (*read)(const base::Json&);
};

// The host's error texts.
std::string command_not_found_error(const std::string& cmd);
std::string invalid_args_error(const std::string& cmd, const std::string& key, const std::string& reason);
std::string missing_key_reason(const std::string& cmd, const std::string& key);

namespace command_detail {

const base::Json* lookup(const base::Json& args, const char* name);

template <typename T>
base::Result<T> read_arg(const std::string& cmd, const base::Json& args, const Key<T>& key) {
  const base::Json* v = lookup(args, key.name);
  if (!v) return base::err(invalid_args_error(cmd, key.name, missing_key_reason(cmd, key.name)));
  auto r = key.read(*v);
  if (!r) return base::err(invalid_args_error(cmd, key.name, r.error()));
  return r;
}

template <typename T>
base::Result<std::optional<T>> read_arg(const std::string& cmd, const base::Json& args, const OptKey<T>& key) {
  const base::Json* v = lookup(args, key.name);
  if (!v || v->is_null()) return std::optional<T>{};
  auto r = key.read(*v);
  if (!r) return base::err(invalid_args_error(cmd, key.name, r.error()));
  return std::optional<T>(std::move(*r));
}

// Reads the keys in order into slots; the first failure ends it.
template <typename Tuple, typename... Ks>
std::optional<std::string> decode(const std::string& cmd, const base::Json& args, Tuple& slots,
                                  const Ks&... keys) {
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

// Posts an answer (or the text of an exception that escaped the handler) to
// the main thread.
void post_answer(const CommandContext& ctx, Responder respond, Answer answer);
Answer failed_answer(const char* what);

template <typename Fn, typename Tuple>
boost::asio::awaitable<void> run_async(Fn fn, CommandContext ctx, Tuple slots, Responder respond) {
  std::optional<Answer> answer;
  try {
    answer.emplace(co_await std::apply([&](auto&... v) { return fn(ctx, std::move(*v)...); }, slots));
  } catch (const std::exception& e) {
    answer.emplace(failed_answer(e.what()));
  } catch (...) {
    answer.emplace(failed_answer(nullptr));
  }
  post_answer(ctx, std::move(respond), std::move(*answer));
}

}  // namespace command_detail

class CommandTable {
 public:
  using Serve = std::function<void(const CommandContext&, const std::string& cmd, const base::Json& args,
                                   Responder respond)>;
  struct Row {
    std::string name;
    bool sync = true;
    Serve serve;
  };

  // Decoded and run on the caller's (main) thread and answered before
  // dispatch returns: fn(const CommandContext&, values...) -> Answer.
  template <typename Fn, typename... Ks>
  void sync(std::string_view name, Fn fn, Ks... keys) {
    add(Row{std::string(name), true,
            [fn, keys...](const CommandContext& ctx, const std::string& cmd, const base::Json& args,
                          Responder respond) {
              std::tuple<std::optional<typename Ks::value_type>...> slots;
              if (auto e = command_detail::decode(cmd, args, slots, keys...)) return respond(base::err(std::move(*e)));
              Answer answer = std::apply([&](auto&... v) -> Answer { return fn(ctx, std::move(*v)...); }, slots);
              respond(std::move(answer));
            }});
  }

  // Decoded on the main thread, then run on the main thread with the
  // responder, which it calls once, now or later (dialogs):
  // fn(const CommandContext&, Responder, values...).
  template <typename Fn, typename... Ks>
  void deferred(std::string_view name, Fn fn, Ks... keys) {
    add(Row{std::string(name), true,
            [fn, keys...](const CommandContext& ctx, const std::string& cmd, const base::Json& args,
                          Responder respond) {
              std::tuple<std::optional<typename Ks::value_type>...> slots;
              if (auto e = command_detail::decode(cmd, args, slots, keys...)) return respond(base::err(std::move(*e)));
              std::apply([&](auto&... v) { fn(ctx, std::move(respond), std::move(*v)...); }, slots);
            }});
  }

  // Decoded on the main thread, run on the async runtime (on a strand of
  // its own, like every coroutine there); the answer comes
  // back to the main thread through the host's post():
  // fn(CommandContext, values...) -> boost::asio::awaitable<Answer>, taking
  // its parameters by value.
  template <typename Fn, typename... Ks>
  void async(std::string_view name, Fn fn, Ks... keys) {
    add(Row{std::string(name), false,
            [fn, keys...](const CommandContext& ctx, const std::string& cmd, const base::Json& args,
                          Responder respond) {
              std::tuple<std::optional<typename Ks::value_type>...> slots;
              if (auto e = command_detail::decode(cmd, args, slots, keys...)) return respond(base::err(std::move(*e)));
              runtime::spawn(command_detail::run_async(fn, ctx, std::move(slots), std::move(respond)),
                             boost::asio::detached);
            }});
  }

  // Serves one call and reports true, or reports false for a name that is
  // not in the table.
  bool dispatch(const CommandContext& ctx, const std::string& cmd, const base::Json& args, Responder respond) const;

  const Row* find(std::string_view name) const;
  // Names in the order they were added.
  std::vector<std::string> names() const;

 private:
  // A name added twice is a programming error: the first row stays.
  void add(Row row);

  std::vector<Row> rows_;
};

// A handler's result as an answer.
template <typename T>
Answer json_answer(const base::Result<T>& r) {
  if (!r) return base::err(r.error());
  return base::Json(*r);
}

inline Answer null_answer() { return base::Json(nullptr); }

}  // namespace core
