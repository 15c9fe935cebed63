#include "core/deps/status.hpp"
#include "base/text.hpp"

#include <exception>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/deps/catalogue.hpp"
#include "core/deps/python.hpp"
#include "core/deps/resolve.hpp"
#include "core/language.hpp"
#include "core/process/decode.hpp"
#include "core/process/lines.hpp"
#include "core/process/probe.hpp"
#include "core/runtime.hpp"

// g++ 12 reports Asio's coroutine frames, which pair their own operator new
// and delete, as mismatched once the frame allocation is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace core::deps {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Requests that ask the same question while its probe runs share that
// probe's answer (a status round and an install watcher's import check, for
// one). The key names the question (the program, what it
// is asked, the search path it runs with). A request that started the probe
// and gave it up ends the round without an answer; those waiting then ask
// again.
template <typename T>
class SharedRounds {
 public:
  template <typename Probe>
  asio::awaitable<T> ask(std::string key, Probe probe) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<Channel> answer;
      {
        std::lock_guard lock(m_);
        auto [round, fresh] = rounds_.try_emplace(key);
        if (!fresh) {
          answer = std::make_shared<Channel>(ex, 1);
          round->second.push_back(answer);
        }
      }
      if (!answer) break;
      auto [ec, value] = co_await answer->async_receive(asio::as_tuple(asio::use_awaitable));
      if (!ec) co_return std::move(value);
    }
    // This request runs the round; whichever way it ends, those waiting hear.
    std::optional<T> value;
    Close close{*this, key, value};
    value = co_await probe();
    co_return *value;
  }

 private:
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

  struct Close {
    SharedRounds& rounds;
    const std::string& key;
    const std::optional<T>& value;
    ~Close() {
      std::vector<std::shared_ptr<Channel>> waiting;
      {
        std::lock_guard lock(rounds.m_);
        auto round = rounds.rounds_.find(key);
        waiting = std::move(round->second);
        rounds.rounds_.erase(round);
      }
      for (auto& w : waiting) {
        if (value)
          w->try_send(boost::system::error_code{}, *value);
        else
          w->try_send(asio::error::operation_aborted, T{});
      }
    }
  };

  std::mutex m_;
  std::map<std::string, std::vector<std::shared_ptr<Channel>>> rounds_;
};

// Never destroyed: runtime threads may still ask while statics go away.
template <typename T>
SharedRounds<T>& shared_rounds() {
  static auto* rounds = new SharedRounds<T>();
  return *rounds;
}

std::string round_key(std::string_view question, const fs::path& program) {
  std::string key(question);
  key += '\0';
  key += program.native();
  key += '\0';
  key += command_path();
  return key;
}

// Decodes one code point of valid UTF-8 at i (the text comes from
// utf8_lossy, so it is valid) and returns its length.
std::size_t code_point(std::string_view s, std::size_t i, char32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
  if (i + len > s.size()) {
    cp = c;
    return 1;
  }
  cp = c & (len == 2 ? 0x1f : len == 3 ? 0x0f : 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  return len;
}

bool unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
         cp == 0x3000;
}

// Splits valid UTF-8 at runs of Unicode white space.
std::vector<std::string_view> unicode_words(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    char32_t cp;
    std::size_t len = code_point(s, i, cp);
    if (unicode_space(cp)) {
      if (start != std::string_view::npos) words.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

std::string_view unicode_trim(std::string_view s) {
  std::size_t i = 0, first = s.size(), last = 0;
  while (i < s.size()) {
    char32_t cp;
    std::size_t len = code_point(s, i, cp);
    if (!unicode_space(cp)) {
      if (first == s.size()) first = i;
      last = i + len;
    }
    i += len;
  }
  if (first == s.size()) return {};
  return s.substr(first, last - first);
}

std::string first_chars(std::string_view s, std::size_t count) {
  std::size_t i = 0, n = 0;
  while (i < s.size() && n < count) {
    char32_t cp;
    i += code_point(s, i, cp);
    ++n;
  }
  return std::string(s.substr(0, i));
}

std::string path_text(const fs::path& p) { return base::utf8_lossy(p.native()); }

base::Json optional_text(const std::optional<std::string>& v) { return v ? base::Json(*v) : base::Json(nullptr); }

}  // namespace

base::Json to_json(const DependencyStatus& s) {
  base::Json j = base::Json::object();
  j["tool"] = s.tool;
  j["label"] = s.label;
  j["available"] = s.available;
  j["managedAvailable"] = s.managed_available;
  j["systemAvailable"] = s.system_available;
  j["source"] = optional_text(s.source);
  j["path"] = optional_text(s.path);
  j["version"] = optional_text(s.version);
  j["healthCheckFailed"] = s.health_check_failed;
  j["healthCheckError"] = optional_text(s.health_check_error);
  j["installCommand"] = optional_text(s.install_command);
  j["installShell"] = s.install_shell;
  j["required"] = s.required;
  j["installHint"] = optional_text(s.install_hint);
  return j;
}

std::optional<std::string> version_text(ToolName tool, std::string_view out, std::string_view err) {
  std::string text = base::utf8_lossy(out);
  if (unicode_trim(text).empty()) text = base::utf8_lossy(err);
  auto lines = base::text_lines(text);
  std::optional<std::string_view> chosen;
  if (tool == ToolName::Bbdown) {
    for (auto line : lines) {
      if (line.find("BBDown version") != std::string_view::npos) {
        chosen = line;
        break;
      }
    }
  }
  if (!chosen) {
    for (auto line : lines) {
      if (!unicode_trim(line).empty()) {
        chosen = line;
        break;
      }
    }
  }
  if (!chosen) return std::nullopt;
  std::string_view line = unicode_trim(*chosen);
  if (tool == ToolName::Ffmpeg || tool == ToolName::Ffprobe) {
    auto words = unicode_words(line);
    std::string joined;
    for (std::size_t i = 0; i < words.size() && i < 3; ++i) {
      if (i) joined += ' ';
      joined += words[i];
    }
    return joined;
  }
  return first_chars(line, 100);
}

boost::asio::awaitable<std::optional<std::string>> tool_version(ToolName tool, fs::path path) {
  std::string key = round_key("version " + std::string(tool_name_text(tool)), path);
  co_return co_await shared_rounds<std::optional<std::string>>().ask(
      std::move(key), [&]() -> asio::awaitable<std::optional<std::string>> {
        core::process::ProbeOptions options;
        options.args = {std::string(version_argument(tool))};
        options.path_env = command_path();
        options.time_limit = std::chrono::seconds(3);
        auto run = co_await core::process::run_probe(path, std::move(options));
        if (!run || run->timed_out()) co_return std::nullopt;
        co_return version_text(tool, run->out, run->err);
      });
}

boost::asio::awaitable<std::optional<std::string>> musicdl_health(fs::path launcher) {
  std::string key = round_key("musicdl health", launcher);
  co_return co_await shared_rounds<std::optional<std::string>>().ask(
      std::move(key), [&]() -> asio::awaitable<std::optional<std::string>> {
        auto python = musicdl_python(launcher);
        if (!python) co_return python.error();
        core::process::ProbeOptions options;
        options.args = {"-c", "from musicdl import musicdl"};
        options.path_env = command_path();
        options.env = {{"PYTHONIOENCODING", "utf-8"}};
        options.time_limit = std::chrono::seconds(10);
        auto run = co_await core::process::run_probe(*python, std::move(options));
        if (!run) co_return run.error();
        if (run->timed_out()) co_return core::translate_message("backend.deps.healthTimeout");
        if (run->success()) co_return std::nullopt;
        std::string err = base::utf8_lossy(run->err);
        std::string trimmed(unicode_trim(err));
        if (!trimmed.empty()) co_return trimmed;
        co_return run->status_text();
      });
}

namespace {

// The interpreters fit for musicdl that one round has looked for, by the
// preferred candidate: the install command of a missing musicdl and the
// python row ask the same question, and the round asks it once. Used by one
// round's coroutine only.
class RoundPythons {
 public:
  asio::awaitable<std::optional<fs::path>> find(std::optional<fs::path> preferred) {
    std::string key = preferred ? "+" + preferred->native() : "-";
    if (auto known = found_.find(key); known != found_.end()) co_return known->second;
    auto python = co_await compatible_python(std::move(preferred));
    found_.emplace(std::move(key), python);
    co_return python;
  }

 private:
  std::map<std::string, std::optional<fs::path>> found_;
};

// One round: the nine records, one tool after the other.
asio::awaitable<std::vector<DependencyStatus>> status_round(core::AppHandle app) {
  RoundPythons pythons;
  auto find_python = [&pythons](std::optional<fs::path> preferred) { return pythons.find(std::move(preferred)); };
  std::vector<DependencyStatus> list;
  for (ToolName tool : kAllTools) {
    DependencyStatus s;
    s.tool = tool;
    s.label = std::string(label(tool));
    s.required = is_required(tool);

    auto dir = managed_directory(app, tool);
    std::optional<fs::path> managed;
    if (dir) managed = installed_binary(*dir, tool);
    auto system = find_distinct_system_binary(std::string(executable_name(tool)), managed);

    std::optional<ResolvedTool> resolved;
    if (tool != ToolName::Python) {
      resolved = resolve_tool(app, tool);
    } else {
      std::optional<fs::path> interpreter;
      if (auto musicdl = resolve_tool(app, ToolName::Musicdl)) {
        auto own = musicdl_python(musicdl->path);
        if (own) interpreter = *own;
      }
      if (!interpreter) interpreter = co_await pythons.find(std::nullopt);
      system = interpreter;
      if (system) resolved = ResolvedTool{*system, false};
    }

    if (tool == ToolName::Musicdl && resolved) {
      if (auto problem = co_await musicdl_health(resolved->path)) {
        s.health_check_failed = true;
        s.health_check_error = *problem;
      }
    }
    s.available = resolved && !s.health_check_failed;
    s.managed_available = managed.has_value();
    s.system_available = system.has_value();

    if (!(s.available && system)) {
      std::optional<fs::path> path;
      if (resolved) path = resolved->path;
      s.install_command = co_await dependency_install_command(tool, path, s.health_check_failed, find_python);
    }

    if (s.available) {
      s.version = co_await tool_version(tool, resolved->path);
      if (!s.version && resolved->managed && dir) {
        if (auto record = installed_dependency(*dir)) s.version = record->version;
      }
    }

    if (s.health_check_failed && !s.install_command) {
      s.install_hint = core::translate_message("backend.deps.manualRepair");
    } else if (tool == ToolName::Bbdown && !s.available) {
      s.install_hint = core::translate_message("backend.deps.bbdownCdnHint");
    }

    if (resolved) {
      s.source = resolved->managed ? "managed" : "system";
      s.path = path_text(resolved->path);
    }
    list.push_back(std::move(s));
  }
  co_return list;
}


// Status requests of one application share rounds: a request asked while a
// round runs waits for the next one, which starts as soon as the running one
// ends and answers every request that waited for it. So each answer looks at
// the tools no earlier than its request was asked (a tool installed just
// before is seen), and hundreds of requests at once cost two rounds. Nothing
// is kept once a round has answered.
class StatusRounds {
 public:
  asio::awaitable<std::vector<DependencyStatus>> ask(core::AppHandle app) {
    auto ex = co_await asio::this_coro::executor;
    auto answer = std::make_shared<Channel>(ex, 1);
    bool start = false;
    {
      std::lock_guard lock(m_);
      auto& queue = queues_[app.host.get()];
      queue.next.push_back(answer);
      start = !queue.running;
      queue.running = true;
    }
    // The rounds run on a strand of their own, so that a request given up
    // does not end a round that others wait for.
    if (start) core::runtime::spawn(run(std::move(app)), asio::detached);
    auto [ec, failure, list] = co_await answer->async_receive(asio::as_tuple(asio::use_awaitable));
    if (failure) std::rethrow_exception(failure);
    if (ec || !list) throw boost::system::system_error(ec ? ec : asio::error::operation_aborted);
    co_return *list;
  }

 private:
  using List = std::shared_ptr<const std::vector<DependencyStatus>>;
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::exception_ptr, List)>;

  struct Queue {
    bool running = false;
    std::vector<std::shared_ptr<Channel>> next;  // waiting for the next round
  };

  asio::awaitable<void> run(core::AppHandle app) {
    const core::Host* key = app.host.get();
    for (;;) {
      std::vector<std::shared_ptr<Channel>> waiting;
      {
        std::lock_guard lock(m_);
        auto queue = queues_.find(key);
        waiting = std::move(queue->second.next);
        queue->second.next.clear();
        if (waiting.empty()) {
          queues_.erase(queue);
          co_return;
        }
      }
      List list;
      std::exception_ptr failure;
      try {
        list = std::make_shared<const std::vector<DependencyStatus>>(co_await status_round(app));
      } catch (...) {
        failure = std::current_exception();
      }
      for (auto& w : waiting) w->try_send(boost::system::error_code{}, failure, list);
    }
  }

  std::mutex m_;
  std::map<const core::Host*, Queue> queues_;
};

// Never destroyed: runtime threads may still ask while statics go away.
StatusRounds& status_rounds() {
  static auto* rounds = new StatusRounds();
  return *rounds;
}

}  // namespace

boost::asio::awaitable<std::vector<DependencyStatus>> dependency_statuses(core::AppHandle app) {
  co_return co_await status_rounds().ask(std::move(app));
}

boost::asio::awaitable<base::Result<base::Json>> dependency_status(core::AppHandle app) {
  auto list = co_await dependency_statuses(std::move(app));
  base::Json out = base::Json::array();
  for (const auto& s : list) out.push_back(to_json(s));
  co_return out;
}

}  // namespace core::deps
