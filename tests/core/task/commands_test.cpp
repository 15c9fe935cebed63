// The task commands against a hub loop of the test's own that records every
// message and answers snapshots from a script: message order, the shutdown
// wait and its deadline, the gone hub.

#include "core/task/commands.hpp"
#include "core/task/reply.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <variant>

#include "core/runtime.hpp"
#include "core/task/hub.hpp"
#include "core/task/messages.hpp"

namespace {

using core::task::HubMsg;
using core::task::TaskEnvelope;
using core::task::TaskStatus;

class ExitRecorder : public core::Host {
 public:
  void emit(const std::string&, const base::Json&) override {}
  void post(std::function<void()> fn) override { fn(); }
  void exit(int code) override {
    std::lock_guard lock(mu);
    codes.push_back(code);
  }
  std::mutex mu;
  std::vector<int> codes;
};

TaskEnvelope task(const std::string& id, TaskStatus status) {
  TaskEnvelope e;
  e.id = id;
  e.status = status;
  return e;
}

// Receives the hub's messages; answers the n-th snapshot with script[n]
// (the last entry once the script is used up). Its loop owns its state, so
// it may outlive the test's handle.
struct ScriptedHub {
  struct State {
    std::shared_ptr<core::task::HubQueue> queue = std::make_shared<core::task::HubQueue>();
    std::vector<std::vector<TaskEnvelope>> script;
    std::mutex mu;
    std::vector<std::string> log;  // message kinds in arrival order
    std::vector<std::string> ids;  // ids of cancel / promote
  };
  std::shared_ptr<State> state = std::make_shared<State>();
  std::shared_ptr<core::task::HubQueue>& queue = state->queue;
  core::task::TaskHub hub{state->queue};
  std::vector<std::vector<TaskEnvelope>>& script = state->script;
  std::vector<std::string>& ids = state->ids;

  ~ScriptedHub() { state->queue->close(); }

  static boost::asio::awaitable<void> loop(std::shared_ptr<State> s) {
    std::size_t snapshots = 0;
    while (auto msg = co_await s->queue->receive()) {
      std::lock_guard lock(s->mu);
      std::visit(
          [&](auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, HubMsg::Snapshot>) {
              s->log.push_back("snapshot");
              if (s->script.empty()) s->script.emplace_back();
              auto& list = s->script[std::min(snapshots, s->script.size() - 1)];
              ++snapshots;
              m.reply->deliver(list);
            } else if constexpr (std::is_same_v<M, HubMsg::Shutdown>) {
              s->log.push_back("shutdown");
            } else if constexpr (std::is_same_v<M, HubMsg::CancelAll>) {
              s->log.push_back("cancel-all");
            } else if constexpr (std::is_same_v<M, HubMsg::Cancel>) {
              s->log.push_back("cancel");
              s->ids.push_back(m.id);
            } else if constexpr (std::is_same_v<M, HubMsg::Promote>) {
              s->log.push_back("promote");
              s->ids.push_back(m.id);
            } else {
              s->log.push_back("other");
            }
          },
          msg->value);
    }
  }

  void start() { core::runtime::spawn(loop(state), boost::asio::detached); }

  std::vector<std::string> messages() {
    std::lock_guard lock(state->mu);
    return state->log;
  }
};

// Runs shutdown_app to its end; gives the time it took.
std::chrono::milliseconds run_shutdown(const core::AppHandle& app, const core::task::TaskHub& hub) {
  auto start = std::chrono::steady_clock::now();
  std::promise<void> done;
  core::runtime::spawn(
      [&]() -> boost::asio::awaitable<void> {
        co_await core::task::commands::shutdown_app(app, hub);
        done.set_value();
      },
      boost::asio::detached);
  done.get_future().wait();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST(TaskCommands, CancelAndPromoteSendTheirIdAndReturnAtOnce) {
  ScriptedHub h;
  h.start();
  core::task::commands::task_cancel(h.hub, "id-1");
  core::task::commands::task_promote(h.hub, "id-2");
  core::task::commands::task_cancel(h.hub, "");
  // A snapshot after them is answered after both were handled.
  std::promise<void> p;
  core::runtime::spawn(
      [&]() -> boost::asio::awaitable<void> {
        (void)co_await core::task::commands::tasks_snapshot(h.hub);
        p.set_value();
      },
      boost::asio::detached);
  p.get_future().wait();
  EXPECT_EQ(h.messages(), (std::vector<std::string>{"cancel", "promote", "cancel", "snapshot"}));
  EXPECT_EQ(h.ids, (std::vector<std::string>{"id-1", "id-2", ""}));
  h.queue->close();
}

TEST(TaskCommands, ShutdownWaitsUntilNoTaskIsActiveThenExitsWithZero) {
  struct Case {
    const char* name;
    std::vector<std::vector<TaskEnvelope>> script;
    std::size_t snapshots;
  } cases[] = {
      {"no tasks", {{}}, 1},
      {"only finished tasks",
       {{task("a", TaskStatus::Success), task("b", TaskStatus::Failed), task("c", TaskStatus::Canceled),
         task("d", TaskStatus::Interrupted)}},
       1},
      {"a canceling task that ends at the third look",
       {{task("a", TaskStatus::Canceling)},
        {task("a", TaskStatus::Canceling), task("b", TaskStatus::Success)},
        {task("a", TaskStatus::Canceled)}},
       3},
  };
  for (auto& c : cases) {
    ScriptedHub h;
    h.script = c.script;
    h.start();
    auto host = std::make_shared<ExitRecorder>();
    run_shutdown(core::AppHandle{host}, h.hub);
    std::vector<std::string> want = {"shutdown", "cancel-all"};
    want.insert(want.end(), c.snapshots, "snapshot");
    EXPECT_EQ(h.messages(), want) << c.name;
    EXPECT_EQ(host->codes, std::vector<int>{0}) << c.name;
    h.queue->close();
  }
}

TEST(TaskCommands, SnapshotAnswersWhatTheHubGives) {
  ScriptedHub h;
  h.script = {{task("a", TaskStatus::Canceling), task("b", TaskStatus::Success)}};
  h.start();
  std::promise<std::string> p;
  core::runtime::spawn(
      [&]() -> boost::asio::awaitable<void> {
        auto j = co_await core::task::commands::tasks_snapshot(h.hub);
        std::string out;
        for (const auto& t : j) out += std::string(t["id"]) + ":" + std::string(t["status"]) + " ";
        p.set_value(out);
      },
      boost::asio::detached);
  EXPECT_EQ(p.get_future().get(), "a:canceling b:success ");
  h.queue->close();
}

TEST(TaskCommands, ShutdownGivesUpOnATaskThatNeverEndsAfterTheDeadline) {
  ScriptedHub h;
  h.script = {{task("a", TaskStatus::Running)}};
  h.start();
  auto host = std::make_shared<ExitRecorder>();
  auto took = run_shutdown(core::AppHandle{host}, h.hub);
  EXPECT_EQ(host->codes, std::vector<int>{0});
  // Polled every 200 ms for 8 s: about 40 looks, none after the deadline
  // (at most one sleep and one look beyond it).
  auto msgs = h.messages();
  auto looks = std::count(msgs.begin(), msgs.end(), "snapshot");
  EXPECT_GE(looks, 30);
  EXPECT_LE(looks, 42);
  EXPECT_GE(took, std::chrono::milliseconds(7900));
  h.queue->close();
}

TEST(TaskCommands, AGoneHubAnswersEmptyListsAndShutdownExitsAtOnce) {
  auto queue = std::make_shared<core::task::HubQueue>();
  queue->close();
  core::task::TaskHub hub(queue);
  core::task::commands::task_cancel(hub, "x");  // ignored, no error
  auto host = std::make_shared<ExitRecorder>();
  run_shutdown(core::AppHandle{host}, hub);
  EXPECT_EQ(host->codes, std::vector<int>{0});
  std::promise<std::string> p;
  core::runtime::spawn(
      [&]() -> boost::asio::awaitable<void> {
        p.set_value(base::dump_json(co_await core::task::commands::tasks_snapshot(hub)));
      },
      boost::asio::detached);
  EXPECT_EQ(p.get_future().get(), "[]");
}

}  // namespace
