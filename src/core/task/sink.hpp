#pragma once
// The hub's outlet to the page: one operation, emit a task event.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.hpp"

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

// What the page is told of the task history itself (writes that cannot
// land for now, and land again; a start that waits for another program to
// let go of the file), each as "task-store-notice" {"color", "message"}
// with the message in the user's language. A notice given before the page
// first asks for the tasks (it listens before it asks) is held and given
// then, so that a page still loading loses none. Callable from any thread.
class StoreNotices {
 public:
  explicit StoreNotices(core::AppHandle app) : app_(std::move(app)) {}
  // color: "yellow" for a trouble, "green" for its end.
  void tell(const std::string& color, const std::string& message);
  // The page has asked for the tasks: what was held is given now.
  void page_asked();

 private:
  void publish(const base::Json& notice);
  core::AppHandle app_;
  std::mutex mu_;
  bool asked_ = false;
  std::vector<base::Json> held_;
};

}  // namespace core::task
