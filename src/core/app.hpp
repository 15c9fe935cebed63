#pragma once
// The application handle and the host interface: what the core needs of the
// host that runs it (main-thread posting, events, exit) and the desktop
// services the page may ask of it.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"

namespace core {

// A file or folder dialog as the page asks for it.
struct DialogRequest {
  bool save = false;
  bool directory = false;
  bool multiple = false;
  base::Json filters;  // [{"name", "extensions": [...]}, ...] or null
  std::string default_path;
};

// Implemented by each host (window, headless) and by test fakes.
class Host {
 public:
  virtual ~Host() = default;
  // Publishes a named event to the page. Callable from any thread; events
  // reach the page in the order of the calls.
  virtual void emit(const std::string& event, const base::Json& payload) = 0;
  // Runs fn on the host's main thread.
  virtual void post(std::function<void()> fn) = 0;
  // Ends the process with the given code (after the host's own clean-up).
  virtual void exit(int code) = 0;
  // Starts the application again (after an installed update).
  virtual void restart() { exit(0); }

  // Desktop services, called on the main thread. A host without a desktop
  // keeps these defaults: nothing happens and dialogs answer null.
  virtual void minimize_window() {}
  virtual void destroy_window() {}
  // "dark", "light" or anything else for the system's choice.
  virtual void set_theme(const std::string& theme) { (void)theme; }
  virtual base::Status open_url(const std::string& url) {
    (void)url;
    return {};
  }
  // Opens the file or folder, or (reveal) the folder that holds it.
  virtual base::Status open_path(const std::string& path, bool reveal) {
    (void)path;
    (void)reveal;
    return {};
  }
  // Shows the item in the desktop's file manager, selected in its folder;
  // `done` may be called later (on the main thread). Without a file manager
  // of its own a host opens the folder that holds the item.
  virtual void reveal_path(const std::string& path, std::function<void(base::Status)> done) {
    done(open_path(path, true));
  }
  // Answers the chosen path (text), paths (list, when multiple) or null.
  virtual void file_dialog(const DialogRequest& request, std::function<void(base::Result<base::Json>)> done) {
    (void)request;
    done(base::Json(nullptr));
  }
};

struct AppHandle {
  std::shared_ptr<Host> host;
  std::string version = KELVARO_VERSION;

  void emit(const std::string& event, const base::Json& payload) const {
    if (host) host->emit(event, payload);
  }
};

}  // namespace core
