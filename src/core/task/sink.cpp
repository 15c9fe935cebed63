#include "core/task/sink.hpp"

namespace core::task {

void UiEventSink::emit(const TaskEvent& event) {
  try {
    app_.emit("task-event", to_json(event));
  } catch (...) {
    // A host that cannot deliver the event changes nothing for the hub.
  }
}

}  // namespace core::task

namespace core::task {

void StoreNotices::tell(const std::string& color, const std::string& message) {
  base::Json notice{{"color", color}, {"message", message}};
  std::lock_guard lock(mu_);
  if (!asked_) {
    held_.push_back(std::move(notice));
    return;
  }
  publish(notice);  // under the lock: notices reach the page in order
}

void StoreNotices::page_asked() {
  std::lock_guard lock(mu_);
  if (asked_) return;
  asked_ = true;
  for (const auto& notice : held_) publish(notice);
  held_.clear();
}

void StoreNotices::publish(const base::Json& notice) {
  try {
    app_.emit("task-store-notice", notice);
  } catch (...) {
    // A host that cannot deliver the notice changes nothing.
  }
}

}  // namespace core::task
