#pragma once
// Shared pieces of the task engine's tests: a sink that records every event
// (and lets a test wait for one), TaskSpec builders and small readers.

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/task/sink.hpp"
#include "core/task/types.hpp"
#include "support/files.hpp"

namespace task_test {

using namespace core::task;

class RecordingSink final : public EventSink {
 public:
  void emit(const TaskEvent& event) override {
    std::lock_guard lock(mu_);
    events_.push_back(event);
    cv_.notify_all();
  }

  std::vector<TaskEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

  // Waits (up to limit) until pred holds for the recorded events. pred runs
  // under the sink's lock: it must look only at its argument.
  bool wait_for(const std::function<bool(const std::vector<TaskEvent>&)>& pred,
                std::chrono::seconds limit = std::chrono::seconds(30)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pred(events_); });
  }

  // Waits until the task's last "changed" event has the given status.
  bool wait_status(const std::string& id, TaskStatus status,
                   std::chrono::seconds limit = std::chrono::seconds(30)) const {
    return wait_for([&](const auto& evs) { return last_status(evs, id) == status; }, limit);
  }

  // Waits until the task has at least n log (or progress) events.
  bool wait_logs(const std::string& id, size_t n = 1, std::chrono::seconds limit = std::chrono::seconds(30)) const {
    return wait_for([&](const auto& evs) { return count<TaskEvent::Log>(evs, id) >= n; }, limit);
  }
  bool wait_progress(const std::string& id, size_t n = 1,
                     std::chrono::seconds limit = std::chrono::seconds(30)) const {
    return wait_for([&](const auto& evs) { return count<TaskEvent::Progress>(evs, id) >= n; }, limit);
  }

  template <typename E>
  static size_t count(const std::vector<TaskEvent>& evs, const std::string& id) {
    size_t n = 0;
    for (const auto& e : evs)
      if (auto* x = std::get_if<E>(&e.value); x && x->task_id == id) ++n;
    return n;
  }

  static std::optional<TaskStatus> last_status(const std::vector<TaskEvent>& evs, const std::string& id) {
    std::optional<TaskStatus> s;
    for (const auto& e : evs)
      if (auto* c = std::get_if<TaskEvent::Changed>(&e.value); c && c->envelope.id == id) s = c->envelope.status;
    return s;
  }

  // The changed records of a task, in order.
  std::vector<TaskEnvelope> changes(const std::string& id) const {
    std::vector<TaskEnvelope> out;
    for (const auto& e : events())
      if (auto* c = std::get_if<TaskEvent::Changed>(&e.value); c && c->envelope.id == id)
        out.push_back(c->envelope);
    return out;
  }
  std::vector<TaskEvent::Log> logs(const std::string& id) const {
    std::vector<TaskEvent::Log> out;
    for (const auto& e : events())
      if (auto* l = std::get_if<TaskEvent::Log>(&e.value); l && l->task_id == id) out.push_back(*l);
    return out;
  }
  std::vector<TaskProgress> progress(const std::string& id) const {
    std::vector<TaskProgress> out;
    for (const auto& e : events())
      if (auto* p = std::get_if<TaskEvent::Progress>(&e.value); p && p->task_id == id) out.push_back(p->progress);
    return out;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<TaskEvent> events_;
};

// "changed:queued", "log:3", "progress" — a compact trace of events.
inline std::string describe(const TaskEvent& e) {
  if (auto* c = std::get_if<TaskEvent::Changed>(&e.value)) return "changed:" + std::string(to_text(c->envelope.status));
  if (auto* l = std::get_if<TaskEvent::Log>(&e.value)) return "log:" + std::to_string(l->seq);
  return "progress";
}

inline std::vector<std::string> trace(const std::vector<TaskEvent>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs) out.push_back(describe(e));
  return out;
}

inline TaskSpec spec(const std::string& program, std::vector<std::string> args = {}, Pool pool = Pool::Download) {
  TaskSpec s;
  s.title = "task " + program;
  s.tool = std::filesystem::path(program).filename().string();
  s.program = program;
  s.argv_redacted = args;
  s.args = std::move(args);
  s.pool = pool;
  s.feature = pool == Pool::Local ? Feature("media") : Feature("network");
  s.intent = TaskIntent::make_manual(s.args);
  return s;
}

using kelvaro_test::read_file;

// The lines of a log file without their "[HH:MM:SS]" stamps.
inline std::vector<std::string> log_lines(const std::filesystem::path& p) {
  std::vector<std::string> out;
  std::stringstream ss(read_file(p));
  for (std::string l; std::getline(ss, l);) out.push_back(l.size() >= 10 ? l.substr(10) : l);
  return out;
}

}  // namespace task_test
