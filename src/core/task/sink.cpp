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
