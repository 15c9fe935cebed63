// The dispatcher over a hub queue the test reads itself: argument decoding
// and its errors, name matching, which thread answers.

#include "app/dispatcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "core/shared_state.hpp"
#include "core/task/hub.hpp"
#include "core/task/messages.hpp"

namespace {

using base::Json;

// A host whose main thread is the test's: post() queues, run_posted() runs.
class QueueHost : public core::Host {
 public:
  void emit(const std::string&, const Json&) override {}
  void post(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
    cv_.notify_all();
  }
  void exit(int code) override { exit_code = code; }

  // Waits for one posted function and runs it here.
  bool run_one(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::function<void()> fn;
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, limit, [&] { return !queue_.empty(); })) return false;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
    return true;
  }

  std::optional<int> exit_code;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

struct Fixture {
  std::shared_ptr<QueueHost> host = std::make_shared<QueueHost>();
  std::shared_ptr<core::task::HubQueue> queue = std::make_shared<core::task::HubQueue>();
  std::shared_ptr<core::SharedState> state = std::make_shared<core::SharedState>(
      core::task::TaskHub(queue), core::task::PoolCaps{3, 6}, platform::InstanceLock{});
  app::Dispatcher dispatcher{core::AppHandle{host}, state};

  struct Outcome {
    bool handled = false;
    bool answered_inline = false;
    std::optional<app::Answer> answer;
  };

  // Dispatches and collects the answer (running posted answers on this
  // thread, as a host's main loop would).
  Outcome call(const std::string& cmd, const Json& args) {
    Outcome out;
    out.handled = dispatcher.dispatch(cmd, args, [&](app::Answer a) { out.answer.emplace(std::move(a)); });
    out.answered_inline = out.answer.has_value();
    while (out.handled && !out.answer && host->run_one()) {
    }
    return out;
  }
};

TEST(Dispatcher, RefusesMissingOrMalformedArgumentsNamingKeyAndCommand) {
  struct Case {
    const char* cmd;
    const char* args;
    const char* error;
  } cases[] = {
      {"task_cancel", "{}",
       "invalid args `taskId` for command `task_cancel`: command task_cancel missing required key taskId"},
      {"task_cancel", R"({"taskId":null})",
       "invalid args `taskId` for command `task_cancel`: invalid type: null, expected a string"},
      {"task_promote", R"({"taskId":7})",
       "invalid args `taskId` for command `task_promote`: invalid type: integer `7`, expected a string"},
      {"task_delete", R"({"taskIds":"a"})",
       "invalid args `taskIds` for command `task_delete`: invalid type: string \"a\", expected a sequence"},
      {"task_delete", R"({"taskIds":["a",true]})",
       "invalid args `taskIds` for command `task_delete`: invalid type: boolean `true`, expected a string"},
      // The first argument that cannot be had is the one named.
      {"task_export_diagnostics", R"({"targetPath":"/tmp/x"})",
       "invalid args `taskId` for command `task_export_diagnostics`: command task_export_diagnostics missing "
       "required key taskId"},
      {"task_export_diagnostics", R"({"taskId":"t","targetPath":{}})",
       "invalid args `targetPath` for command `task_export_diagnostics`: invalid type: map, expected a string"},
      {"network_probe", R"({"intent":{"type":"manual","data":{"argv":[]}},"kind":"formatz"})",
       "invalid args `kind` for command `network_probe`: "},
      {"network_preview", R"({"intent":{"type":"form"}})", "invalid args `intent` for command `network_preview`: "},
      {"dependency_install", R"({"tool":"ytdlp"})", "invalid args `tool` for command `dependency_install`: "},
      {"dependency_install_mirror", "{}",
       "invalid args `tools` for command `dependency_install_mirror`: command dependency_install_mirror missing "
       "required key tools"},
      {"dependency_install_mirror", R"({"tools":["deno","ffmpeg ","aria2"]})",
       "invalid args `tools` for command `dependency_install_mirror`: "},
      {"set_language", R"({"language":"fr"})", "invalid args `language` for command `set_language`: "},
      {"save_app_settings", "{}",
       "invalid args `settings` for command `save_app_settings`: command save_app_settings missing required key "
       "settings"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto out = f.call(c.cmd, Json::parse(c.args));
    ASSERT_TRUE(out.handled) << c.cmd;
    ASSERT_TRUE(out.answer.has_value()) << c.cmd;
    ASSERT_FALSE(out.answer->ok()) << c.cmd << " " << c.args;
    // Refused before the handler runs, on the calling thread.
    EXPECT_TRUE(out.answered_inline) << c.cmd;
    EXPECT_EQ(out.answer->error().rfind(c.error, 0), 0u) << c.cmd << " " << c.args << "\n  got: " << out.answer->error();
    EXPECT_FALSE(f.queue->try_receive().has_value()) << c.cmd << " reached the hub";
  }
}

TEST(Dispatcher, MatchesNamesExactlyAndIgnoresExtraKeys) {
  Fixture f;
  for (const char* name : {"Task_cancel", "task_cancel ", "TASK_CANCEL", "task_cance", "", "window.minimise"}) {
    EXPECT_FALSE(f.call(name, Json{{"taskId", "x"}}).handled) << "'" << name << "'";
  }
  auto out = f.call("task_promote", Json{{"taskId", "abc"}, {"taskIds", Json::array({1, 2})}});
  ASSERT_TRUE(out.handled);
  ASSERT_TRUE(out.answer && out.answer->ok());
  EXPECT_TRUE(out.answer->value().is_null());
  auto msg = f.queue->try_receive();
  ASSERT_TRUE(msg.has_value());
  auto* promote = std::get_if<core::task::HubMsg::Promote>(&msg->value);
  ASSERT_NE(promote, nullptr);
  EXPECT_EQ(promote->id, "abc");
}

TEST(Dispatcher, SynchronousCommandsAnswerInlineAsynchronousOnesThroughPost) {
  Fixture f;
  auto pools = f.call("pool_definitions", Json::object());
  ASSERT_TRUE(pools.answer && pools.answer->ok());
  EXPECT_TRUE(pools.answered_inline);
  EXPECT_EQ(base::dump_json(pools.answer->value()),
            R"([{"pool":"download","capacity":3},{"pool":"local","capacity":6}])");

  // tasks_snapshot is answered on the posting thread once the hub replies;
  // this hub never does, so close its queue: a hub that is gone answers [].
  f.queue->close();
  auto snap = f.call("tasks_snapshot", Json::object());
  ASSERT_TRUE(snap.answer && snap.answer->ok()) << (snap.answer ? snap.answer->error() : "no answer");
  EXPECT_FALSE(snap.answered_inline);
  EXPECT_EQ(base::dump_json(snap.answer->value()), "[]");
  // Cancel and promote to a gone hub still answer null.
  auto cancel = f.call("task_cancel", Json{{"taskId", "a"}});
  ASSERT_TRUE(cancel.answer && cancel.answer->ok());
  EXPECT_TRUE(cancel.answer->value().is_null());
}

TEST(Dispatcher, DeleteWithAGoneHubAnswersAnEmptyList) {
  Fixture f;
  f.queue->close();
  auto del = f.call("task_delete", Json{{"taskIds", Json::array({"a", "b"})}});
  ASSERT_TRUE(del.answer && del.answer->ok());
  EXPECT_FALSE(del.answered_inline);
  EXPECT_EQ(base::dump_json(del.answer->value()), "[]");
}

TEST(Dispatcher, ShutdownWithAGoneHubExitsAtOnceWithZero) {
  Fixture f;
  f.queue->close();
  auto out = f.call("shutdown_app", Json::object());
  ASSERT_TRUE(out.answer && out.answer->ok());
  EXPECT_EQ(f.host->exit_code, 0);
}

TEST(Dispatcher, TableHoldsTheTaskAndSettingsCommands) {
  auto names = app::Dispatcher::command_names();
  for (const char* n : {"tasks_snapshot", "task_cancel", "task_promote", "task_delete", "pool_definitions",
                        "shutdown_app", "task_export_diagnostics", "app_settings", "save_app_settings",
                        "set_language", "set_dependency_preference"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
  }
  struct Mode {
    const char* name;
    bool sync;
  } modes[] = {{"task_cancel", true},     {"task_promote", true},     {"pool_definitions", true},
               {"app_settings", true},    {"tasks_snapshot", false},  {"task_delete", false},
               {"shutdown_app", false},   {"task_export_diagnostics", false},
               {"check_for_update", false}, {"install_update", false}};
  for (const auto& m : modes) EXPECT_EQ(app::Dispatcher::is_synchronous(m.name), m.sync) << m.name;
}

TEST(Dispatcher, ToolRowsStandInTheirOrderAndRunOnTheRuntime) {
  auto names = app::Dispatcher::command_names();
  std::vector<std::size_t> at;
  for (const char* n : {"dependency_status", "dependency_install", "dependency_mirror_status",
                        "dependency_install_mirror", "ffmpeg_encoders"}) {
    auto it = std::find(names.begin(), names.end(), n);
    ASSERT_NE(it, names.end()) << n;
    at.push_back(static_cast<std::size_t>(it - names.begin()));
    EXPECT_FALSE(app::Dispatcher::is_synchronous(n)) << n;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
}

// The host's own services are rows of the same table: a headless host keeps
// the interface's defaults, and their arguments are read like any other.
TEST(Dispatcher, HostServicesAreRowsOfTheTable) {
  Fixture f;
  struct Case {
    const char* cmd;
    Json args;
    bool ok;
  } cases[] = {
      {"window.minimize", Json::object(), true},
      {"window.setTheme", Json{{"theme", "dark"}}, true},
      {"dialog.open", Json{{"directory", true}, {"multiple", false}}, true},
      {"dialog.save", Json{{"defaultPath", "/tmp/x.txt"}}, true},
      {"opener.openUrl", Json{{"url", "https://example.org/"}}, true},
      {"opener.openUrl", Json{{"url", "file:///etc/passwd"}}, false},
      {"opener.openPath", Json{{"path", ""}}, false},
      {"dialog.open", Json{{"multiple", "yes"}}, false},
  };
  for (const auto& c : cases) {
    auto out = f.call(c.cmd, c.args);
    ASSERT_TRUE(out.handled) << c.cmd;
    ASSERT_TRUE(out.answer) << c.cmd;
    EXPECT_EQ(out.answer->ok(), c.ok) << c.cmd << " " << c.args;
    if (c.ok) {
      EXPECT_TRUE(out.answer->value().is_null()) << c.cmd;
    }
  }
}

}  // namespace
