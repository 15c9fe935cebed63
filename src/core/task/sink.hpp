#pragma once
// The hub's outlet to the page: one operation, emit a task event.

#include <memory>

#include "core/app.hpp"
#include "core/task/types.hpp"

namespace core::task {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Called by the hub loop only, one event at a time, in the order of its work.
  virtual void emit(const TaskEvent& event) = 0;
};

// Publishes each event as "task-event" on the application handle. Callable
// from any thread; failures of the host are dropped.
class UiEventSink final : public EventSink {
 public:
  explicit UiEventSink(core::AppHandle app) : app_(std::move(app)) {}
  void emit(const TaskEvent& event) override;

 private:
  core::AppHandle app_;
};

}  // namespace core::task
