#pragma once
// The application handle: what the core needs of the host that runs it.

#include <functional>
#include <memory>
#include <string>

#include "core/json.hpp"

namespace core {

// Implemented by each host (window, headless) and by test fakes.
class Host {
 public:
  virtual ~Host() = default;
  // Publishes a named event to the page. Callable from any thread; events
  // reach the page in the order of the calls.
  virtual void emit(const std::string& event, const Json& payload) = 0;
  // Runs fn on the host's main thread.
  virtual void post(std::function<void()> fn) = 0;
  // Ends the process with the given code (after the host's own clean-up).
  virtual void exit(int code) = 0;
  // Starts the application again (after an installed update).
  virtual void restart() { exit(0); }
};

struct AppHandle {
  std::shared_ptr<Host> host;
  std::string version = KELVARO_VERSION;

  void emit(const std::string& event, const Json& payload) const {
    if (host) host->emit(event, payload);
  }
};

}  // namespace core
