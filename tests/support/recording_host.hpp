#pragma once
// A host that records every event in order and runs posted work at once:
// the page of the feature tests.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "core/app.hpp"

namespace kelvaro_test {

class RecordingHost final : public core::Host {
 public:
  using Events = std::vector<std::pair<std::string, base::Json>>;

  // Called with each "task-event" payload as it is emitted, on the emitting
  // thread (set it before the events it should see).
  std::function<void(const base::Json&)> on_task_event;

  void emit(const std::string& event, const base::Json& payload) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(event, payload);
    if (event == "task-event" && on_task_event) on_task_event(payload);
    cv_.notify_all();
  }
  void post(std::function<void()> fn) override { fn(); }
  void exit(int) override {}

  Events events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Waits until pred holds; the guard only ends a hang.
  bool wait_until(const std::function<bool(const Events&)>& pred,
                  std::chrono::seconds guard = std::chrono::seconds(200)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, guard, [&] { return pred(events_); });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Events events_;
};

}  // namespace kelvaro_test
